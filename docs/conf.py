"""Sphinx configuration of the reference documentation (`make docs`)."""

import importlib.machinery
import importlib.util
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
# The package's Python is all autodoc and the command's parser need: nothing here loads the
# native module.
sys.path.insert(0, str(ROOT / "python"))
sys.dont_write_bytecode = True


def _module_from_its_stub(name: str) -> None:
    """Documents the native module from its stub: the stub carries its docstrings and types, and
    stubtest and the tests keep it true to the module."""
    path = ROOT / "python" / f"{name}.pyi"
    loader = importlib.machinery.SourceFileLoader(name, str(path))
    found = importlib.util.spec_from_loader(name, loader)
    assert found is not None
    module = importlib.util.module_from_spec(found)
    loader.exec_module(module)
    sys.modules[name] = module


_module_from_its_stub("_pykrv_boards_pp")

project = "pykrv_boards"
copyright = "the pykrv_boards developers"
version = release = "0.1.0"

extensions = ["myst_parser", "sphinx.ext.autodoc", "sphinxarg.ext"]
source_suffix = {".md": "markdown"}
exclude_patterns = ["_build"]
html_theme = "furo"
html_title = "pykrv_boards"

myst_enable_extensions = ["colon_fence"]
myst_heading_anchors = 3

autodoc_member_order = "bysource"
autodoc_typehints = "signature"
autodoc_class_signature = "separated"
# Signatures name the alias as the package exports it.
autodoc_type_aliases = {"Timeout": "pykrv_boards.Timeout"}

# Every reference to this project's own objects must resolve; the Python and numpy references in
# signatures cannot without their inventories (the build has no network).
nitpicky = True
nitpick_ignore_regex = [(r"py:.*", r"(?!pykrv_boards\b|_pykrv_boards_pp\b).*")]
