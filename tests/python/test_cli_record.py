"""pykrv record and pykrv plot on the simulated bus: the file holds exactly the board's frames,
the facts of every block and how the recording ended, also when it ended badly."""

import ctypes
import errno
import json
import os
import signal
import subprocess
import sys
import threading

import h5py
import numpy as np
import pytest
from streams import counter_rows, frame_index, wait_until

from pykrv_boards import cli, open_recording, record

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
    path = tmp_path / f"run.{file_format}"
    done = run_cli(
        "record", board.test_serial, "-o", path, "--frames", wanted,
        "--samples-count", BLOCK, "--latency", 3,
    )  # fmt: skip
    assert done.status == cli.EXIT_OK, done.err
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


# -- the target, and what is already there


def _existing(path, file_format):
    """Files of an earlier recording at `path`, with contents to recognise them by."""
    files = record.files_of(path, file_format)
    for k, target in enumerate(files):
        target.write_bytes(b"earlier recording %d" % k)
    return files


@pytest.mark.parametrize("file_format", ["h5", "npy"])
def test_an_existing_recording_is_kept_unless_overwrite(run_cli, make_board, tmp_path, file_format):
    board = make_board(rate=0)
    path = tmp_path / f"run.{file_format}"
    for present in record.files_of(path, file_format):
        # Any one of the recording's files is enough to refuse.
        for target in record.files_of(path, file_format):
            target.unlink(missing_ok=True)
        present.write_bytes(b"earlier")
        done = run_cli("record", board.test_serial, "-o", path, "--frames", 100)
        assert done.status == cli.EXIT_WRITE_FAILED
        assert done.err.count("\n") == 1 and "--overwrite" in done.err and present.name in done.err
        assert present.read_bytes() == b"earlier"
    files = _existing(path, file_format)
    done = run_cli("record", board.test_serial, "-o", path, "--frames", 100, "--overwrite")
    assert done.status == cli.EXIT_OK, done.err
    assert all(not f.read_bytes().startswith(b"earlier") for f in files)
    with open_recording(path) as recording:
        assert recording.frames == 100


@pytest.mark.parametrize(
    ("output", "extra", "status", "message"),
    [
        ("missing/run.h5", [], cli.EXIT_WRITE_FAILED, "no such folder"),
        ("folder.h5", [], cli.EXIT_WRITE_FAILED, "is a folder"),
        ("file/run.h5", [], cli.EXIT_WRITE_FAILED, "not a folder"),
        ("run.txt", [], cli.EXIT_USAGE, "name it .h5 (HDF5) or .npy"),
        ("run.h5", ["--format", "npy"], cli.EXIT_USAGE, "--format npy does not match"),
        ("run.npy", ["--compress"], cli.EXIT_USAGE, "--compress is for HDF5"),
    ],
)
def test_a_target_that_cannot_be_written_is_refused_before_the_board_is_opened(
    run_cli, tmp_path, output, extra, status, message
):
    (tmp_path / "folder.h5").mkdir()
    (tmp_path / "file").write_bytes(b"")
    # No board is attached: a check made after the open would fail with "not found".
    done = run_cli("record", "NO-SUCH-BOARD", "-o", tmp_path / output, "--frames", 10, *extra)
    assert (done.status, done.err.count("\n")) == (status, 1), done.err
    assert message in done.err and "Traceback" not in done.err
    assert sorted(p.name for p in tmp_path.iterdir()) == ["file", "folder.h5"]


@pytest.mark.skipif(os.geteuid() == 0, reason="root writes into a read-only folder")
def test_a_read_only_folder_is_refused(run_cli, tmp_path):
    folder = tmp_path / "ro"
    folder.mkdir()
    folder.chmod(0o500)
    done = run_cli("record", "NO-SUCH-BOARD", "-o", folder / "run.h5", "--frames", 10)
    assert done.status == cli.EXIT_WRITE_FAILED and "not writable" in done.err


# -- a full disk


@pytest.fixture
def small_disk(tmp_path):
    """A folder on a tmpfs of 8 MiB, mounted for the test (the build root runs tests as root)."""
    libc = ctypes.CDLL(None, use_errno=True)
    folder = tmp_path / "small"
    folder.mkdir()
    if libc.mount(b"tmpfs", bytes(folder), b"tmpfs", 0, b"size=8m") != 0:
        pytest.skip(f"cannot mount a tmpfs here: {os.strerror(ctypes.get_errno())}")
    yield folder
    libc.umount2(bytes(folder), 2)  # MNT_DETACH


@pytest.mark.parametrize("file_format", ["h5", "npy"])
def test_a_recording_that_fills_the_disk_opens_and_says_where_it_ends(small_disk, file_format):
    target = small_disk / f"full.{file_format}"
    command = [sys.executable, "-m", "pykrv_boards", "record", "--simulate", "--sim-board"]
    command += ["counter", "-o", str(target), "--seconds", "60", "-q"]
    done = subprocess.run(command, capture_output=True, text=True, timeout=120, check=False)
    assert done.returncode == cli.EXIT_WRITE_FAILED, done.stderr
    assert done.stderr.count("\n") == 1 and "disk full" in done.stderr, done.stderr
    assert "data lost: none" not in done.stdout
    assert "data lost: YES - the file ends at frame" in done.stdout
    with open_recording(target) as recording:
        assert recording.complete and recording.end.startswith("write failed")
        assert recording.attributes["frames"] == recording.frames > 0
        samples, table = recording.samples[()], recording.blocks
    assert f"the file holds the first {len(samples):,} frames" in done.stderr
    check_counter_run(samples, table)


# -- kill -9


def test_an_npy_recording_killed_keeps_its_block_table(tmp_path):
    target = tmp_path / "k.npy"
    command = [sys.executable, "-m", "pykrv_boards", "record", "--simulate", "--sim-board"]
    command += ["counter", "--sim-rate", "4", "-o", str(target), "-q"]
    sidecar = target.with_suffix(".json")

    def sidecar_tells_blocks():
        try:
            return json.loads(sidecar.read_text())["blocks"]["rows"] >= 2
        except OSError, ValueError, KeyError:
            return False

    with subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE) as p:
        try:
            wait_until(sidecar_tells_blocks, "the sidecar to tell blocks")
        finally:
            p.kill()
            p.communicate(timeout=60)
    with open_recording(target) as recording:
        assert not recording.complete and len(recording.blocks) >= 2
        table = recording.blocks
        assert int(table["row"][-1] + table["rows"][-1]) <= recording.frames
        samples = recording.samples[: int(table["row"][-1] + table["rows"][-1])]
        check_counter_run(samples, table)
        assert (recording.host_time_ns(table["row"]) > 0).all()
