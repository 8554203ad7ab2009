"""Shared set-up: the simulated bus is loaded before the extension module.

The virtual USB bus has to be in the process before libftdi is, so it is
activated here, at collection, ahead of every test module's import of
_pykrv_boards_pp. Tests that need the real libusb run in a subprocess.
"""

import os
import signal
import subprocess
import sys
import tempfile
from pathlib import Path
from typing import NamedTuple

import pytest
from hypothesis import HealthCheck, settings
from hypothesis.configuration import set_hypothesis_home_dir
from package_files import INSTALLED, installed_problems

from pykrv_boards import sim

if INSTALLED and (problems := installed_problems()):
    pytest.exit("not a run on the installed package: " + "; ".join(problems), returncode=1)
sim.activate()

# The Ctrl-C tests need Python's SIGINT handler, which Python leaves out when the process starts
# with SIGINT ignored (as a background job of a non-interactive shell is, e.g. `make test &`).
if signal.getsignal(signal.SIGINT) == signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)


class ModelProfile(NamedTuple):
    name: str
    timeout: int  # seconds the whole model-based test may take, per bus


# The stream model's Hypothesis profiles. "short" runs in `make test`: few examples, derandomized
# so that every run tries the same sequences. "long" (PYKRV_MODEL_PROFILE=long) runs by hand for
# minutes with fresh random sequences. Neither keeps an example database: the tests may run from
# a tree they must not write to; a failure prints its shrunk sequence instead.
_MODEL_PROFILES = {
    "short": (
        ModelProfile("pykrv-model-short", 600),
        {"max_examples": 100, "stateful_step_count": 30, "derandomize": True},
    ),
    "long": (
        ModelProfile("pykrv-model-long", 4 * 3600),
        {"max_examples": 2000, "stateful_step_count": 60},
    ),
}
for _profile, _settings in _MODEL_PROFILES.values():
    settings.register_profile(
        _profile.name,
        deadline=None,
        database=None,
        print_blob=False,
        suppress_health_check=[HealthCheck.too_slow, HealthCheck.filter_too_much],
        **_settings,
    )
MODEL_PROFILE = _MODEL_PROFILES[os.environ.get("PYKRV_MODEL_PROFILE", "short")][0]
# Hypothesis keeps caches in .hypothesis under the working folder: the build tree of the simulator
# under test (else the temporary folder) holds them instead, so a run writes nothing in the sources.
if "HYPOTHESIS_STORAGE_DIRECTORY" not in os.environ:
    _built = os.environ.get("PYKRV_VUSB_LIBRARY")
    _home = Path(_built).resolve().parents[1] if _built else Path(tempfile.gettempdir())
    set_hypothesis_home_dir(_home / "hypothesis")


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


@pytest.fixture
def sigint_raises():
    """Python's own Ctrl-C handler for a test that sends itself SIGINT. A process started in the
    background by a shell (`cmd &`) inherits SIGINT ignored, Python then leaves it ignored, and the
    wait the signal should end would last until the test's timeout."""
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    yield
    signal.signal(signal.SIGINT, previous)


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
