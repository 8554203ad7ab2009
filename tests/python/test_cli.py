"""The pykrv command on the simulated bus: listing, probing, rates, the udev rule, and the
one-line errors with their exit statuses."""

import json
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest
from package_files import package_file

from pykrv_boards import cli, open_recording, sim, udev

pytestmark = pytest.mark.timeout(120)

REPOSITORY = Path(__file__).resolve().parents[2]
PACED = 1_000_000  # frames per second: quick, and well below what the host keeps up with


def table(out):
    """The listing's rows as lists of cells, header first."""
    return [line.split() for line in out.splitlines() if line and not line.startswith(" ")]


def test_list_shows_each_board_with_maker_product_chip_and_place(run_cli, make_board):
    first = make_board()
    second = make_board(chip="FT232H")
    second.set_location(3, 7)
    make_board(manufacturer="Other", product="UART")
    done = run_cli("list")
    assert done.status == cli.EXIT_OK, done.err
    rows = table(done.out)
    assert rows[0] == ["SERIAL", "MANUFACTURER", "PRODUCT", "CHIP", "BUS", "ADDRESS"]
    by_serial = {row[0]: row for row in rows[1:3]}
    assert by_serial[first.test_serial][1:4] == ["KRV", "PCB_QEL", "FT2232H"]
    assert by_serial[second.test_serial][1:] == ["KRV", "PCB_QEL", "FT232H", "003", "007"]
    assert "1 other FTDI bridge (not PCB_QEL boards)" in done.out


def test_list_json_gives_scripts_the_same_facts(run_cli, make_board):
    board = make_board(chip="FT232H")
    board.set_location(3, 7)
    make_board(manufacturer="Other", product="UART")
    done = run_cli("list", "--json")
    assert done.status == cli.EXIT_OK, done.err
    assert json.loads(done.out) == {
        "boards": [
            {"serial": board.test_serial, "manufacturer": "KRV", "product": "PCB_QEL",
             "chip": "FT232H", "bus": 3, "address": 7},
        ],
        "no_permission": [],
        "other_bridges": 1,
    }  # fmt: skip
    assert run_cli("list", "--json").status == cli.EXIT_OK
    sim.detach_all()
    assert json.loads(run_cli("list", "--json").out)["boards"] == []


def test_list_on_an_empty_bus_says_so_and_hints_at_permissions(run_cli):
    done = run_cli("list")
    assert done.status == cli.EXIT_FAILURE
    assert "no PCB_QEL board found" in done.out and "pykrv udev-rule" in done.out


def test_list_tells_a_bridge_it_may_not_open(run_cli, make_board):
    locked = make_board()
    locked.fail_open("ACCESS")
    locked.set_location(2, 9)
    done = run_cli("list")
    assert "bus 002 address 009: no permission to open it" in done.out
    assert "pykrv udev-rule" in done.out


def test_simulate_brings_its_own_board(run_cli):
    done = run_cli("list", "--simulate")
    assert done.status == cli.EXIT_OK
    assert table(done.out)[1][:4] == [cli.SIM_SERIAL, "KRV", "PCB_QEL", "FT2232H"]


def test_probe_reports_the_bridge_the_rate_and_a_clean_verdict(run_cli, make_board):
    board = make_board(chip="FT232H", rate=PACED)
    done = run_cli("probe", board.test_serial, "--seconds", "0.5", "--latency", "4")
    assert done.status == cli.EXIT_OK, done.err
    assert "FT232H (release 9.00), interface A in synchronous FIFO mode" in done.out
    assert "latency timer 4 ms, 4,096 frames per block" in done.out
    assert "0 resyncs, 0 bytes discarded, 0 failed reads" in done.out
    assert "verdict: OK" in done.out


def test_probe_of_a_silent_board_says_no_data(run_cli, make_board):
    board = make_board(board="none")
    done = run_cli("probe", board.test_serial, "--seconds", "0.3")
    assert done.status == cli.EXIT_FAILURE
    assert "0 frames" in done.out and "verdict: NO DATA" in done.out


def test_probe_of_a_board_with_failing_reads_says_damaged(run_cli, make_board):
    board = make_board(rate=PACED)
    board.fail_reads("IO", nth=20, count=2)
    done = run_cli("probe", board.test_serial, "--seconds", "0.5")
    assert done.status == cli.EXIT_FAILURE
    assert "2 failed reads" in done.out and "verdict: DAMAGED" in done.out


def test_rate_prints_a_line_a_second_then_a_summary(run_cli, make_board):
    board = make_board(rate=PACED)
    done = run_cli("rate", board.test_serial, "--seconds", "3.5")
    assert done.status == cli.EXIT_OK, done.err
    lines = done.out.splitlines()
    per_second = [line for line in lines if " MB/s " in line and "loss:" in line]
    # A line a second: three, or two when a busy machine delays the third past the end.
    assert 2 <= len(per_second) <= 3
    for line in per_second:
        mb_s = float(line.split()[2])
        assert 0 < mb_s <= PACED * 12 / 1e6 * 1.2
        assert line.endswith("loss: none")
    assert lines[-1].startswith("summary: ") and lines[-1].endswith("loss: none")


def test_rate_reports_failed_reads_in_the_second_they_happen(run_cli, make_board):
    board = make_board(rate=PACED)
    board.fail_reads("IO", nth=50, count=1)
    done = run_cli("rate", board.test_serial, "--seconds", "1.5")
    assert done.status == cli.EXIT_OK, done.err
    assert "1 failed USB read" in done.out.splitlines()[-1]


def test_demo_runs_as_a_subcommand_and_checks_every_frame(run_cli, tmp_path):
    plot = tmp_path / "demo.png"
    done = run_cli("demo", "--seconds", "0.5", "--sim-rate", PACED * 12 / 1e6, "--plot", plot)
    assert done.status == cli.EXIT_OK, done.err
    assert "integrity: every frame present, in order" in done.out
    assert "pykrv view --simulate" in done.out
    assert plot.read_bytes().startswith(b"\x89PNG")


def test_udev_rule_is_the_shipped_file_and_covers_both_bridges(run_cli):
    done = run_cli("udev-rule")
    assert done.status == cli.EXIT_OK
    # The package carries the repository's file.
    shipped = package_file(udev.FILE_NAME).read_text(encoding="utf-8")
    source = REPOSITORY / "packaging" / "udev" / udev.FILE_NAME
    assert done.out == shipped == source.read_text(encoding="utf-8")
    rules = [line for line in done.out.splitlines() if line.startswith("SUBSYSTEM")]
    assert [r.split('ATTR{idProduct}=="')[1][:4] for r in rules] == ["6010", "6014"]
    assert all('ATTR{idVendor}=="0403"' in r and 'TAG+="uaccess"' in r for r in rules)


@pytest.mark.parametrize("command", ["probe", "rate", "record", "stream", "view"])
def test_an_unknown_board_is_one_line_and_status_3(run_cli, make_board, tmp_path, command):
    make_board()
    extra = {"record": ["-o", tmp_path / "x.h5"], "stream": ["--lsl", "--rate", "1000"]}
    done = run_cli(command, "NOSUCHBOARD", *extra.get(command, []))
    assert done.status == cli.EXIT_NOT_FOUND
    assert done.out == "" and done.err.count("\n") == 1
    assert done.err.startswith("pykrv: error: no attached PCB_QEL board") and "CLI" in done.err
    assert not (tmp_path / "x.h5").exists()


def test_a_board_without_permission_is_one_line_and_status_4(run_cli, make_board):
    locked = make_board()
    locked.fail_open("ACCESS")
    done = run_cli("probe", locked.test_serial)
    assert done.status == cli.EXIT_PERMISSION
    assert done.err.count("\n") == 1 and "no permission" in done.err
    assert "pykrv udev-rule" in done.err


def test_a_board_unplugged_while_measuring_is_one_line_and_status_5(run_cli, make_board):
    board = make_board(rate=PACED)
    board.unplug_at_read(30)
    done = run_cli("rate", board.test_serial, "--seconds", "60")
    assert done.status == cli.EXIT_BOARD_GONE
    assert done.err.count("\n") == 1 and "went away" in done.err
    assert "summary:" in done.out


@pytest.mark.parametrize(
    "argv",
    [
        ["probe"],
        ["record", "X"],
        ["plot"],
        ["rate", "X", "--seconds", "-1"],
        ["probe", "X", "--latency", "0"],
        ["bogus"],
        ["probe", "--simulate", "--sim-rate", "-5"],
        ["record", "X", "-o", "x.h5", "--seconds", "abc"],
        ["probe", "X", "--latency", "two"],
    ],
    ids=[
        "no_serial",
        "no_output",
        "no_file",
        "negative_seconds",
        "latency_0",
        "unknown_command",
        "negative_sim_rate",
        "seconds_not_a_number",
        "latency_not_a_number",
    ],
)
def test_usage_errors_exit_with_status_2(run_cli, capsys, argv):
    with pytest.raises(SystemExit) as exit_info:
        run_cli(*argv)
    assert exit_info.value.code == cli.EXIT_USAGE
    err = capsys.readouterr().err
    # argparse's usage and one line that names the option, never an internal function.
    assert err.count("pykrv") >= 1 and "error:" in err and "_" not in err.split("error:")[1]


def test_a_serial_prefix_is_recorded_as_the_full_serial_and_an_ambiguous_one_refused(
    run_cli, tmp_path
):
    first, second = sim.Device(serial="AB12-X"), sim.Device(serial="AB12-Y")
    try:
        done = run_cli("record", "AB12", "-o", tmp_path / "a.h5", "--frames", 10)
        assert done.status == cli.EXIT_USAGE and done.err.count("\n") == 1
        assert "AB12-X, AB12-Y" in done.err and not (tmp_path / "a.h5").exists()
        second.close()
        done = run_cli("record", "AB", "-o", tmp_path / "a.h5", "--frames", 10)
        assert done.status == cli.EXIT_OK, done.err
        with open_recording(tmp_path / "a.h5") as recording:
            assert recording.attributes["serial"] == "AB12-X"
    finally:
        first.close()
        second.close()
        sim.detach_all()


def test_a_pool_the_memory_cannot_hold_is_refused_before_it_is_made(run_cli, monkeypatch):
    monkeypatch.setattr("pykrv_boards.board._available_memory", lambda: 10**9)
    done = run_cli("probe", "--simulate", "--samples-count", "20000000")
    assert done.status == cli.EXIT_USAGE and done.err.count("\n") == 1
    assert "samples_count 20,000,000 needs 12,800,000,000 bytes" in done.err


def test_a_closed_pipe_ends_the_command_quietly(tmp_path):
    command = [sys.executable, "-m", "pykrv_boards", "probe", "--simulate", "--seconds", "0.2"]
    with subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE) as p:
        p.stdout.readline()
        p.stdout.close()  # as `| head -1` does
        err = p.stderr.read()
        p.wait(timeout=120)
    assert p.returncode == cli.EXIT_BROKEN_PIPE and err == b"", err


@pytest.mark.parametrize(
    "array", [np.zeros(10, np.int16), np.zeros((10, 3), np.int16)], ids=["1d", "3_channels"]
)
def test_plot_of_an_array_that_is_no_recording_is_one_line(run_cli, tmp_path, array):
    np.save(tmp_path / "a.npy", array)
    done = run_cli("plot", tmp_path / "a.npy", "-o", tmp_path / "a.png")
    assert done.status == cli.EXIT_FAILURE and done.err.count("\n") == 1
    assert "is not a pykrv recording" in done.err and "not (frames, 5)" in done.err
