"""The type stub agrees with the module, and the wheel installs and runs on its own."""

import ast
import json
import os
import re
import shutil
import subprocess
import sys
import tarfile
import textwrap
import zipfile
from pathlib import Path

import numpy as np
import pytest

import kestrune

ROOT = Path(__file__).resolve().parent.parent
ARGUMENTS = ["cct", "shape", "n0", "T", "tau", "rel_tau", "seed", "n_samples", "n_threads",
             "batch", "percentile"]

# The CPython versions kestrune is built and tested for, as the tools list them.
SUPPORTED = re.search(r'^SUPPORTED_PYTHONS="(.*)"$', (ROOT / "tools" / "setup.sh").read_text(),
                      re.MULTILINE).group(1).split()
THIS_PYTHON = "%d.%d" % sys.version_info[:2]

pytest.importorskip("mypy")


def installed_stub():
    # Installed as the folder kestrune/ beside the extension, which is what type checkers
    # read; the extension itself is what `import kestrune` loads.
    assert Path(kestrune.__file__).suffix == ".so"
    return Path(kestrune.__file__).parent / "kestrune" / "__init__.pyi"


def run(*command, **options):
    return subprocess.run(command, capture_output=True, text=True, timeout=300, **options)


def test_stub_signature_is_the_runtime_signature():
    # stubtest cannot read a compiled function's parameters, but the binding library
    # writes them into the docstring: compare them with the stub's, text for text.
    tree = ast.parse(installed_stub().read_text())
    (function,) = [node for node in tree.body if isinstance(node, ast.FunctionDef)]
    parameters = function.args.args
    defaults = function.args.defaults
    assert len(defaults) == len(parameters) and not function.args.kwonlyargs
    stub_parameters = ", ".join(
        f"{p.arg}: {ast.unparse(p.annotation)} = {ast.unparse(d)}"
        for p, d in zip(parameters, defaults)
    )
    runtime_signature = kestrune.sample.__doc__.splitlines()[0]
    assert runtime_signature == f"sample({stub_parameters}) -> numpy.ndarray"
    assert ast.unparse(function.returns) == "numpy.typing.NDArray[numpy.int64]"

    documentation = ast.get_docstring(function)
    undocumented = [name for name in ARGUMENTS if f"\n    {name}: " not in documentation]
    assert [p.arg for p in parameters] == ARGUMENTS and undocumented == []


def test_stubtest_accepts_the_stub():
    result = run(sys.executable, "-m", "mypy.stubtest", "kestrune", cwd=ROOT)
    assert result.returncode == 0, result.stdout + result.stderr


def test_examples_and_companion_type_check():
    pytest.importorskip("matplotlib")
    pytest.importorskip("dask")
    # The files and the strict settings come from pyproject.toml.
    result = run(sys.executable, "-m", "mypy", "--no-incremental", cwd=ROOT)
    assert result.returncode == 0, result.stdout + result.stderr


def test_supported_pythons_are_declared():
    classifiers = re.findall(r'"Programming Language :: Python :: (3\.\d+)"',
                             (ROOT / "pyproject.toml").read_text())
    assert classifiers == SUPPORTED and THIS_PYTHON in SUPPORTED


@pytest.fixture(scope="module")
def interpreters():
    """The supported CPython interpreters on this machine, by version, as tools/pythons finds them."""
    listed = run("bash", str(ROOT / "tools" / "pythons"))
    assert listed.returncode == 0, listed.stderr
    return dict(line.split(" ", 1) for line in listed.stdout.splitlines())


LOAD_ELSEWHERE = textwrap.dedent("""\
    import json, sys
    sys.path.insert(0, sys.argv[1])
    try:
        import kestrune
    except ImportError as error:
        print(json.dumps([str(error), sys.version]))
""")


@pytest.mark.parametrize("version", [v for v in SUPPORTED if v != THIS_PYTHON])
def test_another_python_refuses_this_build(version, interpreters, tmp_path):
    # A module is built for one CPython version: another one must refuse to import it,
    # through the binding library's version test where the dynamic loader links the
    # module (3.10 to 3.11 or 3.12, for example), or through the loader itself where the
    # versions' C APIs differ in a function the module calls.
    if version not in interpreters:
        pytest.skip(f"no CPython {version} on this machine")
    shutil.copy(kestrune.__file__, tmp_path / "kestrune.so")
    result = run(interpreters[version], "-I", "-c", LOAD_ELSEWHERE, str(tmp_path))
    assert result.returncode == 0 and result.stdout, result.stdout + result.stderr
    message, interpreter_version = json.loads(result.stdout)
    if "undefined symbol" not in message:
        assert message == (f"Python version mismatch: module was compiled for Python "
                           f"{THIS_PYTHON}, but the interpreter version is incompatible: "
                           f"{interpreter_version}.")


# A misuse that the stub must catch: if mypy did not find the stub, the ignore comment
# would be unused, which --warn-unused-ignores reports.
TYPED_USE = textwrap.dedent("""\
    import kestrune
    import numpy
    import numpy.typing

    totals: numpy.typing.NDArray[numpy.int64] = kestrune.sample(n_samples=2, T=1.0)
    kestrune.sample(shape=2.5)  # type: ignore[arg-type]
    version: str = kestrune.__version__
""")


@pytest.fixture(scope="module")
def wheel_environment(tmp_path_factory):
    """A new virtual environment with the wheel that `python -m build` made from the sdist."""
    pytest.importorskip("build")
    work = tmp_path_factory.mktemp("wheel")
    dist = work / "dist"
    # Without isolation the build uses this environment's scikit-build-core, pybind11,
    # cmake and ninja; the wheel is built from the sdist, so a file missing from the
    # sdist breaks it.
    built = run(sys.executable, "-m", "build", "--no-isolation", "--outdir", str(dist),
                f"-Cbuild-dir={work / 'build'}", str(ROOT))
    assert built.returncode == 0, built.stdout[-3000:] + built.stderr[-3000:]
    (sdist,) = dist.glob("kestrune-0.0.4.tar.gz")
    (wheel,) = dist.glob("kestrune-0.0.4-*.whl")

    venv = work / "venv"
    created = run(sys.executable, "-m", "venv", "--without-pip", str(venv))
    assert created.returncode == 0, created.stderr
    python = venv / "bin" / "python"
    # This environment's pip installs into the new one; numpy comes from pip's cache.
    installed = run(sys.executable, "-m", "pip", "--python", str(python), "install",
                    "--no-warn-script-location", "-q", str(wheel))
    assert installed.returncode == 0, installed.stdout + installed.stderr
    return sdist, wheel, python


@pytest.mark.wheel
def test_wheel_holds_extension_stub_and_companion(wheel_environment):
    sdist, wheel, _ = wheel_environment
    names = set(zipfile.ZipFile(wheel).namelist())
    assert {"kestrune/__init__.pyi", "kestrune/py.typed", "kestrune_dask/__init__.py",
            "kestrune_dask/py.typed"} <= names
    assert [n for n in names if n.startswith("kestrune.") and n.endswith(".so")]
    # No __init__.py beside the stub (it would shadow the extension), no test-only module.
    assert "kestrune/__init__.py" not in names
    assert not [n for n in names if "_kestrune_testing" in n]

    # The licence text travels with the sources and with the binary.
    license_text = (ROOT / "LICENSE").read_bytes()
    assert zipfile.ZipFile(wheel).read("kestrune-0.0.4.dist-info/licenses/LICENSE") == license_text
    with tarfile.open(sdist) as archive:
        assert archive.extractfile("kestrune-0.0.4/LICENSE").read() == license_text


@pytest.mark.wheel
def test_installed_wheel_imports_finds_openmp_and_samples(wheel_environment, tmp_path):
    _, _, python = wheel_environment
    script = textwrap.dedent("""\
        import kestrune, numpy
        totals = kestrune.sample(shape=3, n0=2, T=1, n_samples=4, n_threads=2, seed=5)
        print(kestrune.__file__)
        print(" ".join(sorted(a for a in vars(kestrune) if not a.startswith("__"))))
        print(kestrune.__version__)
        numpy.save("totals.npy", totals)
    """)
    # Run outside the source tree, with nothing from this environment on the path.
    environment = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    result = run(str(python), "-I", "-c", script, cwd=tmp_path, env=environment)
    assert result.returncode == 0, result.stderr
    extension, attributes, version = result.stdout.splitlines()
    assert extension.startswith(str(python.parent.parent)) and extension.endswith(".so")
    assert (attributes, version) == ("sample", "0.0.4")
    expected = kestrune.sample(shape=3, n0=2, T=1, n_samples=4, n_threads=2, seed=5)
    assert np.array_equal(np.load(tmp_path / "totals.npy"), expected)

    if shutil.which("ldd"):
        libraries = run("ldd", extension).stdout
        assert "libgomp" in libraries and "not found" not in libraries, libraries


@pytest.mark.wheel
def test_mypy_reads_the_stub_from_the_installed_wheel(wheel_environment, tmp_path):
    _, _, python = wheel_environment
    (tmp_path / "use.py").write_text(TYPED_USE)
    result = run(sys.executable, "-m", "mypy", "--python-executable", str(python),
                 "--strict", "--warn-unused-ignores", "--no-incremental",
                 "--config-file", os.devnull, "use.py", cwd=tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr
