"""Shared set-up: the simulated bus is loaded before the extension module.

The virtual USB bus has to be in the process before libftdi is, so it is
activated here, at collection, ahead of every test module's import of
_pykrv_boards_pp. Tests that need the real libusb run in a subprocess.
"""

import os
import subprocess
import sys

import pytest

from pykrv_boards import sim

sim.activate()


def run_python(code, *, interpreter=sys.executable, timeout=120):
    """Runs `code` in a fresh interpreter (the bus is not loaded there unless the
    code activates it); returns the completed process."""
    return subprocess.run(
        [interpreter, "-c", code],
        env=dict(os.environ),
        capture_output=True,
        text=True,
        timeout=timeout,
        check=False,
    )


@pytest.fixture
def python_subprocess():
    return run_python
