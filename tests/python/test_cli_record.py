"""pykrv record and pykrv plot on the simulated bus: the file holds exactly the board's frames,
the facts of every block and how the recording ended, also when it ended badly."""

import errno
import os
import signal
import subprocess
import sys
import threading

import h5py
import numpy as np
import pytest
from streams import counter_rows, frame_index

from pykrv_boards import cli, record

pytestmark = pytest.mark.timeout(120)

BLOCK = 1000  # frames per block: a frame limit below lands inside a block


def check_counter_run(samples, table):
    """Every block of the file is an unbroken run of counter frames starting where its table
    row says; returns the frame index of each block's first row."""
    firsts = []
    assert table["row"].tolist() == np.concatenate(([0], np.cumsum(table["rows"])[:-1])).tolist()
    assert int(table["rows"].sum()) == len(samples)
    for entry in table:
        rows = samples[entry["row"] : entry["row"] + entry["rows"]]
        first = frame_index(rows[0])
        assert np.array_equal(rows, counter_rows(first, len(rows)))
        firsts.append(first)
    return firsts


@pytest.mark.parametrize("file_format", ["h5", "npy"])
def test_a_frame_limited_recording_is_exactly_the_boards_frames(
    run_cli, make_board, tmp_path, file_format
):
    board = make_board(rate=1_000_000)
    wanted = 10 * BLOCK + 123
    target = tmp_path / "run.h5"
    done = run_cli(
        "record", board.test_serial, "-o", target, "--frames", wanted,
        "--samples-count", BLOCK, "--latency", 3, "--format", file_format,
    )  # fmt: skip
    assert done.status == cli.EXIT_OK, done.err
    path = target.with_suffix(f".{file_format}")
    samples, table, attributes = record.read_recording(path)
    assert samples.shape == (wanted, 5) and samples.dtype == np.int16
    first = frame_index(samples[0])
    assert np.array_equal(samples, counter_rows(first, wanted))
    assert table["rows"].tolist() == [BLOCK] * 10 + [123]
    assert attributes["serial"] == board.test_serial
    assert attributes["samples_count"] == BLOCK and attributes["latency_ms"] == 3
    assert attributes["complete"] and attributes["end"] == "limit reached"
    assert attributes["frames"] == wanted and attributes["blocks"] == 11
    assert attributes["start_time_utc"].endswith("Z") and attributes["library_version"]
    assert attributes["command_line"].startswith(f"pykrv record {board.test_serial} -o ")
    assert "data lost: none" in done.out


def test_a_timed_recording_keeps_every_block_in_order(run_cli, make_board, tmp_path):
    board = make_board(rate=500_000)
    done = run_cli(
        "record", board.test_serial, "-o", tmp_path / "t.h5", "--seconds", 1, "--compress"
    )
    assert done.status == cli.EXIT_OK, done.err
    with h5py.File(tmp_path / "t.h5") as file:
        samples, table = file["samples"][()], file["blocks"][()]
        assert file.attrs["samples_count"] == cli.RECORD_SAMPLES_COUNT
        assert file["samples"].compression == "gzip"
        assert file.attrs["end"] == "after 1 s" and file.attrs["frames"] == len(samples)
    assert len(samples) > 0
    firsts = check_counter_run(samples, table)
    assert np.array_equal(samples, counter_rows(firsts[0], len(samples)))


def test_failed_reads_are_in_the_file_where_the_stream_breaks(run_cli, make_board, tmp_path):
    board = make_board(rate=1_000_000)
    board.fail_reads("IO", nth=60, count=2)
    done = run_cli(
        "record", board.test_serial, "-o", tmp_path / "f.h5", "--frames", 60 * BLOCK,
        "--samples-count", BLOCK,
    )  # fmt: skip
    assert done.status == cli.EXIT_OK, done.err
    samples, table, attributes = record.read_recording(tmp_path / "f.h5")
    # Where the counter breaks, the block holding the break (or starting at it) tells a failed
    # read, and no other block does.
    index = (samples[:, 0].astype(np.int64) & 0xFFFF) | (
        (samples[:, 1].astype(np.int64) & 0xFFFF) << 16
    )
    breaks = np.flatnonzero(np.diff(index) != 1) + 1
    assert len(breaks) > 0
    holding = set(np.searchsorted(table["row"], breaks, side="right") - 1)
    assert holding == set(np.flatnonzero(table["failed_reads"]))
    assert table["failed_reads"].sum() == 2
    assert table["sequence"].tolist() == list(range(len(table)))
    assert table["first_frame"].tolist() == table["row"].tolist()
    assert (np.diff(table["last_byte_monotonic_ns"]) >= 0).all()
    assert (table["first_byte_wall_ns"] <= table["last_byte_wall_ns"]).all()
    assert "failed USB read" in attributes["losses"]
    assert "data lost: YES, at 1 place (2 failed USB reads" in done.out
    assert "in or just before file rows" in done.out


def test_a_board_unplugged_mid_recording_leaves_a_valid_file_that_says_where_it_ends(
    run_cli, make_board, tmp_path
):
    board = make_board(rate=1_000_000)
    # Far enough in that the reader (which keeps many transfers queued) has handed blocks on.
    board.unplug_at_read(400)
    done = run_cli(
        "record", board.test_serial, "-o", tmp_path / "u.h5", "--seconds", 60,
        "--samples-count", BLOCK,
    )  # fmt: skip
    assert done.status == cli.EXIT_BOARD_GONE
    assert done.err.count("\n") == 1 and "went away" in done.err and "u.h5" in done.err
    samples, table, attributes = record.read_recording(tmp_path / "u.h5")
    assert attributes["complete"] and attributes["end"].startswith("the board is gone")
    assert attributes["frames"] == len(samples) > 0
    firsts = check_counter_run(samples, table)
    assert np.array_equal(samples, counter_rows(firsts[0], len(samples)))


def test_a_full_disk_is_one_line_and_leaves_what_was_written(
    run_cli, make_board, tmp_path, monkeypatch
):
    board = make_board(rate=1_000_000)
    write = record.Hdf5Writer.write
    written = []

    def write_until_full(self, blocks):
        if len(written) >= 3:
            raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))
        write(self, blocks)
        written.extend(len(data) for data, _ in blocks)

    monkeypatch.setattr(record.Hdf5Writer, "write", write_until_full)
    done = run_cli(
        "record", board.test_serial, "-o", tmp_path / "d.h5", "--samples-count", BLOCK,
        "--seconds", 60,
    )  # fmt: skip
    assert done.status == cli.EXIT_WRITE_FAILED
    assert done.err.count("\n") == 1 and "disk full" in done.err
    assert f"first {sum(written):,} frames" in done.err
    samples, table, attributes = record.read_recording(tmp_path / "d.h5")
    assert len(samples) == sum(written) and len(table) == len(written)
    assert attributes["end"].startswith("write failed")
    check_counter_run(samples, table)


def test_blocks_the_writer_cannot_take_are_counted_and_marked_in_the_file(
    run_cli, make_board, tmp_path, monkeypatch
):
    """A stalled disk: the writer holds its first block until the queue has refused one."""
    board = make_board(rate=0)
    refused = threading.Event()
    offer, write = record.QueuedWriter.offer, record.Hdf5Writer.write

    def offer_and_tell(self, data, facts):
        taken = offer(self, data, facts)
        if not taken:
            refused.set()
        return taken

    def stalled_write(self, blocks):
        assert refused.wait(60), "the queue never refused a block"
        write(self, blocks)

    monkeypatch.setattr(record.QueuedWriter, "offer", offer_and_tell)
    monkeypatch.setattr(record.Hdf5Writer, "write", stalled_write)
    done = run_cli(
        "record", board.test_serial, "-o", tmp_path / "s.h5", "--samples-count", BLOCK,
        "--frames", 50 * BLOCK, "--buffer-mb", 0.02,
    )  # fmt: skip
    assert done.status == cli.EXIT_OK, done.err
    samples, table, attributes = record.read_recording(tmp_path / "s.h5")
    dropped = int(attributes["dropped_blocks"])
    assert dropped > 0 and "not taken by the writer" in done.out and "data lost: YES" in done.out
    assert int(table["dropped_blocks"].sum()) + int("at the end of the file" in done.out) > 0
    firsts = check_counter_run(samples, table)
    # A gap in the file is exactly the frames the table says were dropped before the block.
    for k in range(1, len(table)):
        gap = firsts[k] - (firsts[k - 1] + table["rows"][k - 1])
        assert gap == table["dropped_frames"][k]


def test_ctrl_c_ends_a_recording_with_a_valid_complete_file(tmp_path):
    target = tmp_path / "i.h5"
    command = [sys.executable, "-m", "pykrv_boards", "record", "--simulate", "--sim-board"]
    command += ["counter", "--sim-rate", "4", "-o", str(target)]
    with subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) as p:
        try:
            started = p.stdout.readline()
            assert started.startswith("recording board SIM-QEL-0001"), p.stderr.read()
            p.send_signal(signal.SIGINT)
            out, err = p.communicate(timeout=60)
        finally:
            p.kill()
    assert p.returncode == cli.EXIT_OK, err
    assert "ended: interrupted (Ctrl-C)" in out
    samples, table, attributes = record.read_recording(target)
    assert attributes["complete"] and attributes["end"] == "interrupted (Ctrl-C)"
    assert attributes["frames"] == len(samples)
    if len(samples):
        check_counter_run(samples, table)


def test_plot_draws_a_window_of_a_recording(run_cli, make_board, tmp_path):
    board = make_board(rate=0)
    run_cli("record", board.test_serial, "-o", tmp_path / "p.h5", "--frames", 5000)
    done = run_cli(
        "plot", tmp_path / "p.h5", "-o", tmp_path / "p.png", "--start", 1000, "--frames", 2000
    )
    assert done.status == cli.EXIT_OK, done.err
    assert "frames 1,000 to 2,999" in done.out
    assert (tmp_path / "p.png").read_bytes().startswith(b"\x89PNG")


@pytest.mark.parametrize(
    ("name", "start", "message"),
    [("missing.h5", 0, "no such file"), ("p.h5", 99_999, "nothing from frame 99,999 on")],
)
def test_plot_errors_are_one_line(run_cli, make_board, tmp_path, name, start, message):
    board = make_board(rate=0)
    run_cli("record", board.test_serial, "-o", tmp_path / "p.h5", "--frames", 100)
    done = run_cli("plot", tmp_path / name, "-o", tmp_path / "x.png", "--start", start)
    assert done.status == cli.EXIT_FAILURE
    assert done.err.count("\n") == 1 and message in done.err
