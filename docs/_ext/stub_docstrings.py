"""Takes the documentation of `kestrune.sample` from the type stub.

The run-time docstring of `sample` is its signature alone, as it must stay; the arguments,
results and errors are documented once, in the stub that type checkers and IDEs read. This
extension puts that text where autodoc looks for it, so that the API reference shows it and
nothing is written twice.
"""

import ast
import inspect
from pathlib import Path

STUB = Path(__file__).resolve().parents[2] / "python" / "kestrune" / "__init__.pyi"


def stub_docstrings():
    tree = ast.parse(STUB.read_text())
    return {node.name: ast.get_docstring(node) for node in tree.body
            if isinstance(node, ast.FunctionDef) and ast.get_docstring(node)}


def fill_from_stub(app, what, name, obj, options, lines):
    if what != "function" or not name.startswith("kestrune."):
        return
    documented = app.env.kestrune_stub_docstrings.get(name.split(".", 1)[1])
    # Only where the run-time docstring holds nothing but the signature.
    if documented and not any(line.strip() for line in lines):
        lines[:] = inspect.cleandoc(documented).splitlines()


def remember_stub(app):
    app.env.kestrune_stub_docstrings = stub_docstrings()


def setup(app):
    app.connect("builder-inited", remember_stub)
    # Before napoleon, which turns the stub's Google-style sections into reStructuredText.
    app.connect("autodoc-process-docstring", fill_from_stub, priority=400)
    return {"parallel_read_safe": True, "parallel_write_safe": True}
