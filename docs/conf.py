"""Sphinx configuration of kestrune's documentation: the user guide, the API reference and
the design notes, built by tools/docs into build/docs/html."""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "_ext"))

import kestrune  # noqa: E402

project = "kestrune"
author = "the kestrune developers"
copyright = "2026, the kestrune developers"
release = kestrune.__version__
version = release

extensions = [
    "myst_parser",
    "sphinx.ext.autodoc",
    "sphinx.ext.autosummary",
    "sphinx.ext.napoleon",
    "sphinx.ext.mathjax",
    "stub_docstrings",
]
source_suffix = {".md": "markdown", ".rst": "restructuredtext"}
myst_enable_extensions = ["dollarmath", "colon_fence"]
myst_heading_anchors = 3
root_doc = "index"
exclude_patterns = ["_build", "_ext"]
# The module docstring of kestrune is an autosummary directive: it makes the page of
# `sample` in _generate/, which git ignores.
autosummary_generate = True
autodoc_default_options = {"members": False}
napoleon_google_docstring = True
napoleon_numpy_docstring = True
html_theme = "alabaster"
# Wide enough for the examples' lines of up to about 95 characters.
html_theme_options = {"page_width": "1140px"}
html_static_path = []
nitpicky = False
