"""What a user's `pip install` gives beyond the modules: the pykrv command as a script and as
`python -m pykrv_boards`, its man page, and the types a user's mypy sees (py.typed and the native
module's stub package). tools/run-tests runs this against the installed wheel; on a build tree
the parts only an installed package has are skipped."""

import argparse
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest
from package_files import INSTALLED, NOT_INSTALLED

from pykrv_boards import cli

pytestmark = pytest.mark.timeout(300)


def pykrv(how):
    if how == "module":
        return [sys.executable, "-m", "pykrv_boards"]
    # The environment's bin/ (not resolved: the interpreter there is a link to the system's).
    script = Path(sys.executable).with_name("pykrv")
    if not INSTALLED and not script.exists():
        pytest.skip(NOT_INSTALLED)
    return [str(script)]


@pytest.mark.parametrize("how", ["script", "module"])
def test_the_command_lists_a_simulated_board_and_knows_its_version(how):
    listing = subprocess.run(
        [*pykrv(how), "list", "--simulate"], capture_output=True, text=True, timeout=120
    )
    assert listing.returncode == cli.EXIT_OK, listing.stderr
    assert listing.stdout.splitlines()[1].split()[0] == cli.SIM_SERIAL, listing.stdout
    version = subprocess.run([*pykrv(how), "--version"], capture_output=True, text=True, timeout=60)
    assert version.returncode == 0, version.stderr
    # Installed, the version comes from the package's metadata.
    assert ("source tree" in version.stdout) != INSTALLED, version.stdout


def test_the_man_page_is_installed_and_names_every_command():
    if not INSTALLED:
        pytest.skip(NOT_INSTALLED)
    page = (Path(sys.prefix) / "share" / "man" / "man1" / "pykrv.1").read_text(encoding="utf-8")
    assert page.startswith('.TH PYKRV "1"'), page[:200]
    (commands,) = (
        action.choices
        for action in cli.build_parser()._actions
        if isinstance(action, argparse._SubParsersAction)
    )
    # Each command has a section of its own; roff writes a dash as \-.
    missing = [name for name in commands if f"'pykrv {name}'".replace("-", "\\-") not in page]
    assert missing == [], page


def test_a_users_mypy_sees_the_package_and_the_module_typed(tmp_path):
    """Without py.typed, or without the module's stub package, mypy --strict refuses the import."""
    if not INSTALLED:
        pytest.skip(NOT_INSTALLED)
    (tmp_path / "use.py").write_text(
        textwrap.dedent("""
        import _pykrv_boards_pp
        import pykrv_boards

        reveal_type(pykrv_boards.Board("").read())
        reveal_type(_pykrv_boards_pp.PCB_QEL("").samples)
        """)
    )
    done = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "use.py"],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        timeout=280,
    )
    assert done.returncode == 0, done.stdout + done.stderr
    revealed = [line.split("Revealed type is ")[1] for line in done.stdout.splitlines()[:2]]
    assert revealed[0] == '"pykrv_boards.board.Block | None"', done.stdout
    assert revealed[1].startswith('"numpy.ndarray[') and "_16Bit" in revealed[1], done.stdout
