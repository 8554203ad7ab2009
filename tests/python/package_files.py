"""Where the tests find the files the package ships: through the import system, never through the
repository, so that a run against the installed wheel uses the wheel's files (and fails when one
is missing) and a run on a build tree uses that tree's.

tools/run-tests runs the suite once against the wheel installed in a fresh virtual environment,
from a folder outside the repository, with PYKRV_TEST_INSTALLED=1: then everything must come from
that environment.
"""

import importlib.util
import os
import sys
from pathlib import Path

import pykrv_boards

INSTALLED = os.environ.get("PYKRV_TEST_INSTALLED") == "1"
NOT_INSTALLED = "only an installed package has it (tools/run-tests runs the suite on the wheel)"


def package_file(name):
    """A file of the pykrv_boards package, in any of its folders (the sources and the build tree's
    native part, or the installed package)."""
    for folder in pykrv_boards.__path__:
        path = Path(folder) / name
        if path.is_file():
            return path
    raise FileNotFoundError(f"{name} is in no folder of pykrv_boards: {pykrv_boards.__path__}")


def top_level_file(name):
    """A file beside the top-level modules, first on sys.path (the native module's stub)."""
    for entry in sys.path:
        path = Path(entry or ".") / name
        if path.is_file():
            return path
    raise FileNotFoundError(f"{name} is on no entry of sys.path")


def installed_problems():
    """Why this process does not test the installed package alone (empty when it does)."""
    problems = []
    if "PYKRV_VUSB_LIBRARY" in os.environ:
        problems.append("PYKRV_VUSB_LIBRARY is set: the simulator must come from the package")
    prefix = Path(sys.prefix).resolve()
    if prefix == Path(sys.base_prefix).resolve():
        problems.append(f"{sys.executable} is not a virtual environment's interpreter")
    for name in ("pykrv_boards", "pykrv_boards._native", "_pykrv_boards_pp"):
        found = importlib.util.find_spec(name)
        origin = Path(found.origin).resolve() if found and found.origin else None
        if origin is None or not origin.is_relative_to(prefix):
            problems.append(f"{name} comes from {origin}, not from {prefix}")
    return problems
