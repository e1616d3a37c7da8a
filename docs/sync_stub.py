"""Copies the run-time docstrings of `kestrune.simulate` and `kestrune.moments` into the type
stub, which IDEs read instead of the compiled module.

Their one source is the extension's own docstring (module/simulate_doc.hpp,
module/moments_doc.hpp); the stub's copy is checked against it by the test suite. Run it in
an environment where the changed kestrune is built:

    .venv-3.10/bin/python docs/sync_stub.py
"""

import ast
import inspect
import sys
from pathlib import Path

import kestrune

STUB = Path(__file__).resolve().parent.parent / "python" / "kestrune" / "__init__.pyi"
COPIED = ("simulate", "moments")


def stub_docstrings(source):
    """Each function of the stub's source that has a docstring: its name, and the docstring's
    text as ast reads it and the lines (1-based, inclusive) it spans."""
    found = {}
    for node in ast.parse(source).body:
        if isinstance(node, ast.FunctionDef) and ast.get_docstring(node) is not None:
            literal = node.body[0]
            found[node.name] = (ast.get_docstring(node), literal.lineno, literal.end_lineno)
    return found


def runtime_docstring(name):
    return inspect.cleandoc(getattr(kestrune, name).__doc__)


def as_stub_literal(text):
    if '"""' in text or "\\" in text:
        raise ValueError("the docstring needs quoting that this copy does not do")
    lines = text.splitlines()
    body = [("    " + line) if line else "" for line in lines[1:]]
    return ['    """' + lines[0], *body, '    """']


def main():
    source = STUB.read_text()
    lines = source.splitlines()
    found = stub_docstrings(source)
    # From the last to the first, so that the line numbers of the others stay right.
    for name in sorted(COPIED, key=lambda n: found[n][1], reverse=True):
        _, first, last = found[name]
        lines[first - 1:last] = as_stub_literal(runtime_docstring(name))
    STUB.write_text("\n".join(lines) + "\n")
    changed = [n for n in COPIED if stub_docstrings(STUB.read_text())[n][0] != found[n][0]]
    print(f"{STUB}: " + (f"copied {', '.join(changed)}" if changed else "already up to date"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
