"""Shared set-up: the simulated bus is loaded before the extension module.

The virtual USB bus has to be in the process before libftdi is, so it is
activated here, at collection, ahead of every test module's import of
_pykrv_boards_pp. Tests that need the real libusb run in a subprocess.
"""

import os
import signal
import subprocess
import sys

import pytest
from package_files import INSTALLED, installed_problems

from pykrv_boards import sim

if INSTALLED and (problems := installed_problems()):
    pytest.exit("not a run on the installed package: " + "; ".join(problems), returncode=1)
sim.activate()

# The Ctrl-C tests need Python's SIGINT handler, which Python leaves out when the process starts
# with SIGINT ignored (as a background job of a non-interactive shell is, e.g. `make test &`).
if signal.getsignal(signal.SIGINT) == signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)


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


# -- the pykrv command


@pytest.fixture
def run_cli(capsys):
    """Runs `pykrv ARGS...` in this process; returns (status, out, err)."""
    from types import SimpleNamespace

    from pykrv_boards.cli import main

    def run(*argv):
        status = main([str(arg) for arg in argv])
        out, err = capsys.readouterr()
        return SimpleNamespace(status=status, out=out, err=err)

    return run


_cli_boards_made = [0]


@pytest.fixture
def make_board():
    """Plugs in simulated boards (sim.Device arguments) with serials of their own, as
    `.test_serial`; unplugs them after the test."""
    made = []

    def make(**kwargs):
        _cli_boards_made[0] += 1
        # Fixed width: no serial is the beginning of another.
        serial = f"CLI{_cli_boards_made[0]:05d}"
        device = sim.Device(serial=serial, **kwargs)
        device.test_serial = serial
        made.append(device)
        return device

    yield make
    for device in made:
        device.close()
    sim.detach_all()
