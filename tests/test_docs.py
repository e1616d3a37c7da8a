"""Every code example of the README and the user guide runs, in a new environment that holds
only what the README's install gives (with the extras the example names where it needs them),
and where an example shows its output, the output is what it shows.

Examples are the fenced blocks of README.md and docs/**/*.md. A ```python block runs as a
script of its own, in a folder of its own (a block that starts worker processes guards itself
with `if __name__ == "__main__":`, as it must). A ```pycon block is a doctest: every `>>>`
line's output is compared; a page's doctests share one namespace, in order. An HTML comment
`<!-- not run: why -->` right before a block leaves it out (one that needs a cluster, say).

The API reference shows the run-time docstrings, whose examples are doctests as well, and the
type stub's copies of them, which IDEs show, are the run-time ones.
"""

import ast
import doctest
import inspect
import re
import subprocess
import sys
from pathlib import Path

import pytest

import kestrune
from conftest import ROOT, run

PAGES = [ROOT / "README.md"] + sorted(
    p for p in (ROOT / "docs").rglob("*.md") if "_generate" not in p.parts)
FENCE = re.compile(r"(?P<skip><!-- not run: [^>]*-->\s*\n)?^```(?P<info>[^\n]*)\n(?P<code>.*?)^```\s*$",
                   re.MULTILINE | re.DOTALL)
# What the README's install does not give: the extras that bring them.
EXTRA_MODULES = {"dask": "dask", "distributed": "dask", "kestrune_dask": "dask", "matplotlib": "examples",
                 "zarr": "zarr"}


def examples(page):
    """The page's (language, code) blocks that run, in order."""
    found = []
    for match in FENCE.finditer(page.read_text()):
        language = match["info"].strip().split(" ")[0]
        if language in ("python", "pycon") and not match["skip"]:
            found.append((language, match["code"]))
    return found


def needs(code):
    imported = set(re.findall(r"^\s*(?:import|from)\s+(\w+)", code, re.MULTILINE))
    return {EXTRA_MODULES[name] for name in imported if name in EXTRA_MODULES}


@pytest.fixture(scope="module")
def environments(release, tmp_path_factory):
    """Python interpreters of new environments: the repaired wheel alone, and with its extras
    dask and examples (and zarr, which the README names)."""
    made = {}
    for name, extras, more in (("bare", "", []), ("extras", "[dask,examples]", ["zarr"])):
        venv = tmp_path_factory.mktemp(f"docs-{name}")
        assert run(sys.executable, "-m", "venv", "--without-pip", str(venv)).returncode == 0
        python = venv / "bin" / "python"
        done = run(sys.executable, "-m", "pip", "--python", str(python), "install", "-q",
                   "--no-warn-script-location", str(release["repaired"]) + extras, *more)
        assert done.returncode == 0, done.stdout + done.stderr
        made[name] = python
    return made


@pytest.mark.wheel
@pytest.mark.parametrize("page", PAGES, ids=lambda p: str(p.relative_to(ROOT)))
def test_every_example_runs(page, environments, tmp_path):
    blocks = examples(page)
    if not blocks:
        pytest.skip("no examples")
    for number, (language, code) in enumerate(blocks):
        if language != "python":
            continue
        folder = tmp_path / f"block-{number}"
        folder.mkdir()
        (folder / "block.py").write_text(code)
        python = environments["extras" if needs(code) else "bare"]
        done = subprocess.run([str(python), "block.py"], cwd=folder, capture_output=True,
                              text=True, timeout=600)
        assert done.returncode == 0, (f"block {number} of {page.name}:\n{code}\n"
                                      + done.stdout[-3000:] + done.stderr[-3000:])
    doctests = "\n".join(code for language, code in blocks if language == "pycon")
    if doctests:
        python = environments["extras" if needs(doctests) else "bare"]
        (tmp_path / "page.txt").write_text(doctests)
        done = subprocess.run([str(python), "-m", "doctest", "-o", "NORMALIZE_WHITESPACE",
                               "-o", "ELLIPSIS", "page.txt"], cwd=tmp_path,
                              capture_output=True, text=True, timeout=600)
        assert done.returncode == 0, done.stdout[-3000:] + done.stderr[-3000:]


# The functions whose run-time docstring is their documentation, and which the stub repeats.
DOCUMENTED_AT_RUN_TIME = ["simulate", "moments"]


@pytest.mark.parametrize("name", DOCUMENTED_AT_RUN_TIME)
def test_docstring_examples_run(name):
    function = getattr(kestrune, name)
    test = doctest.DocTestParser().get_doctest(function.__doc__, {}, f"kestrune.{name}", None, 0)
    assert test.examples, f"kestrune.{name} shows no example"
    runner = doctest.DocTestRunner(optionflags=doctest.NORMALIZE_WHITESPACE | doctest.ELLIPSIS)
    reports = []
    runner.run(test, out=reports.append)
    assert runner.failures == 0, "".join(reports)


@pytest.mark.parametrize("name", DOCUMENTED_AT_RUN_TIME)
def test_stub_docstring_is_the_runtime_docstring(name):
    tree = ast.parse((ROOT / "python" / "kestrune" / "__init__.pyi").read_text())
    (function,) = [node for node in tree.body if isinstance(node, ast.FunctionDef) and node.name == name]
    assert ast.get_docstring(function) == inspect.cleandoc(getattr(kestrune, name).__doc__), (
        "the stub's copy is stale: .venv-3.X/bin/python docs/sync_stub.py copies it")
