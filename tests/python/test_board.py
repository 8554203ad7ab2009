"""pykrv_boards.Board on simulated boards: opening, lifetime, reading, iteration, threads."""

import datetime
import gc
import itertools
import os
import pickle
import signal
import sys
import textwrap
import threading

import numpy as np
import pytest
from streams import DEADLINE, counter_rows, frame_index, wait_until

from pykrv_boards import (
    AmbiguousSerialError,
    Block,
    Board,
    BoardClosedError,
    BoardError,
    BoardGoneError,
    BoardNotFoundError,
    BoardTimeoutError,
    list_boards,
    sim,
)

N = 16  # frames per block
_serials = itertools.count(1)


def handles_open():
    return sim.bus_stats()["handles_open"]


@pytest.fixture
def device():
    # Fixed-width serials: no serial is the beginning of another.
    serial = f"BRD{next(_serials):05d}"
    dev = sim.Device(serial=serial)
    dev.test_serial = serial
    yield dev
    dev.close()
    sim.detach_all()
    gc.collect()


def open_board(device, timeout=DEADLINE):
    """The board behind `device`; set the device's script or pause it first (opening purges
    what the bridge held, later settings find the bridge's buffer already filled)."""
    return Board(device.test_serial, samples_count=N, timeout=timeout)


@pytest.fixture
def board(device):
    with open_board(device) as b:
        yield b


# -- opening -----------------------------------------------------------------------------------


def test_importing_the_package_leaves_the_native_module_for_later(python_subprocess):
    result = python_subprocess(
        textwrap.dedent("""
        import sys
        import pykrv_boards
        assert "_pykrv_boards_pp" not in sys.modules, "imported with the package"
        from pykrv_boards import sim
        sim.activate()
        sim.assert_active()
        device = sim.Device(serial="LAZY-0001")
        with pykrv_boards.Board("LAZY-0001", samples_count=8, timeout=30.0) as board:
            board.start()
            assert board.read().data.shape == (8, 5)
        print("ok")
    """)
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "ok"


@pytest.mark.parametrize(
    "attached, refuse_open, asked, explained",
    [
        ([], False, "NOPE", "no attached PCB_QEL board has a serial number beginning with 'NOPE'"),
        (["NF-0001", "NF-0002"], False, "NOPE", "attached boards: NF-0001, NF-0002"),
        (["NF-0001"], True, "NF-0001", "attached but could not be opened"),
    ],
    ids=["none_attached", "others_attached", "open_refused"],
)
def test_a_board_that_cannot_be_opened_raises_with_the_attached_boards(
    attached, refuse_open, asked, explained
):
    devices = [sim.Device(serial=serial) for serial in attached]
    try:
        if refuse_open:
            devices[0].fail_claim("BUSY")
        with pytest.raises(BoardNotFoundError, match=explained) as caught:
            Board(asked)
        assert caught.value.serial == asked and caught.value.available == attached
        copy = pickle.loads(pickle.dumps(caught.value))  # e.g. from a worker process
        assert (str(copy), copy.serial, copy.available) == (str(caught.value), asked, attached)
        assert isinstance(caught.value, BoardError) and isinstance(caught.value, RuntimeError)
        assert list_boards() == attached
        del caught
        assert handles_open() == 0
    finally:
        for dev in devices:
            dev.close()


@pytest.mark.parametrize(
    "attached, asked, opened",
    [
        (["AB12-X"], "AB", "AB12-X"),
        (["AB12-X", "AB12-Y"], "AB12-Y", "AB12-Y"),
        (["AB12", "AB123"], "AB12", "AB12"),  # a full serial that begins another's
        (["AB12-X"], "", "AB12-X"),
        (["AB12-X", "AB12-Y"], "AB12", None),
        (["AB12-X", "CD34"], "", None),
    ],
)
def test_a_board_is_known_by_its_full_serial_and_a_prefix_names_one_board(attached, asked, opened):
    devices = [sim.Device(serial=serial) for serial in attached]
    try:
        if opened is None:
            with pytest.raises(AmbiguousSerialError) as caught:
                Board(asked)
            assert caught.value.matches == [s for s in attached if s.startswith(asked)]
            assert all(s in str(caught.value) for s in caught.value.matches)
            assert handles_open() == 0
        else:
            with Board(asked) as board:
                assert board.serial == opened
                assert opened in repr(board)
    finally:
        for dev in devices:
            dev.close()


def test_a_pool_larger_than_the_memory_is_refused_with_the_numbers(device, monkeypatch):
    monkeypatch.setattr("pykrv_boards.board._available_memory", lambda: 64 * 4096 * 10 - 1)
    with pytest.raises(ValueError, match=r"needs 2,621,440 bytes .* than the 2,621,439 bytes"):
        Board(device.test_serial, samples_count=4096)
    assert handles_open() == 0
    with Board(device.test_serial, samples_count=4095) as board:
        assert board.samples_count == 4095


@pytest.mark.parametrize(
    "kwargs, error",
    [
        ({"samples_count": 0}, ValueError),
        ({"latency": 256}, TypeError),
        ({"timeout": "1"}, TypeError),
        ({"timeout": True}, TypeError),
        ({"timeout": float("nan")}, ValueError),
    ],
)
def test_bad_arguments_are_refused_before_the_board_is_opened(device, kwargs, error):
    with pytest.raises(error):
        Board(device.test_serial, **kwargs)
    assert handles_open() == 0


@pytest.mark.parametrize(
    "value, seconds",
    [
        (None, None),
        (1.5, 1.5),
        (2, 2.0),
        (datetime.timedelta(milliseconds=250), 0.25),
        (0.0, 0.0),
        (-1.0, -1.0),
    ],
)
def test_timeout_takes_seconds_or_a_timedelta_and_reads_back_in_seconds(device, value, seconds):
    with Board(device.test_serial, timeout=value) as b:
        assert b.timeout == seconds
        b.timeout = 3
        assert b.timeout == 3.0
        b.timeout = value
        assert b.timeout == seconds


# -- lifetime ----------------------------------------------------------------------------------


def test_leaving_the_with_block_releases_the_device_at_once(device):
    gc.disable()  # the release must not wait for the collector
    try:
        with Board(device.test_serial, samples_count=N, timeout=DEADLINE) as b:
            assert not b.running  # entering starts nothing
            assert handles_open() == 1
            b.start()
            assert b.read() is not None
            assert b.running
            wait_until(lambda: b.stats.queued_blocks > 0, "a block the close will drop")
        assert handles_open() == 0
        assert b.closed and not b.running
        assert "closed" in repr(b)
        for call in (b.start, b.read, b.flush, lambda: b.raw(1), lambda: next(iter(b))):
            with pytest.raises(BoardClosedError, match="closed"):
                call()
        assert b.stats.queued_blocks > 0  # the totals at the close: blocks dropped unread
        b.stop()  # stopping and closing a closed board change nothing
        b.close()
    finally:
        gc.enable()


def test_dropping_the_last_reference_releases_the_device_without_the_collector(device):
    gc.disable()  # a reference cycle through the board would keep the device until a collection
    try:
        b = open_board(device)
        b.start()
        blocks = iter(b)
        assert next(blocks) is not None
        b.close()  # a suspended iteration does not hold the device either
        assert handles_open() == 0
        b = open_board(device)
        b.start()
        del b
        assert handles_open() == 0
    finally:
        gc.enable()


def test_an_exception_in_the_with_block_still_releases_the_device(device):
    with pytest.raises(KeyError), Board(device.test_serial, samples_count=N) as b:
        b.start()
        raise KeyError("inside")
    assert handles_open() == 0


def test_repr_identity_and_state(device):
    with Board(device.test_serial, samples_count=N, latency=4) as b:
        assert (b.serial, b.samples_count, b.latency) == (device.test_serial, N, 4)
        assert repr(b) == (
            f"<pykrv_boards.Board serial='{device.test_serial}' samples_count={N} latency=4 "
            "stopped>"
        )
        b.start()
        assert repr(b).endswith(" streaming>")


# -- reading -----------------------------------------------------------------------------------


def test_read_gives_blocks_with_the_samples_array(board):
    board.start()
    first, second = board.read(), board.read()
    board.stop()
    for block in (first, second):
        assert isinstance(block, Block) and block.frames == N
        assert block.data.dtype == np.int16 and block.data.shape == (N, 5)
        assert block.data.flags.c_contiguous and block.data.flags.owndata
    start = frame_index(first.data[0])
    assert np.array_equal(first.data, counter_rows(start, N))
    assert np.array_equal(second.data, counter_rows(start + N, N))


def test_read_returns_none_when_nothing_arrives_in_time(device):
    device.pause()
    board = open_board(device)
    board.start()
    assert board.read(timeout=0.05) is None
    assert board.read(timeout=0) is None
    board.timeout = datetime.timedelta(milliseconds=20)
    assert board.read() is None
    device.resume()
    assert board.read(timeout=DEADLINE) is not None


def test_raw_bytes_and_flush(board):
    raw = board.raw(30)
    assert raw.dtype == np.uint8 and bytes(raw) == sim.counter_stream(0, 30)
    board.flush()
    board.start()
    assert board.read() is not None
    with pytest.raises(ValueError, match="raw read size"):
        board.raw(-1)


def test_a_failed_raw_read_raises_a_board_error_with_libftdi_code(device, board):
    device.fail_reads("PIPE", nth=1, count=0)
    with pytest.raises(BoardError, match=r"-9 \(LIBUSB_ERROR_PIPE"):
        board.raw(1 << 20)


def test_read_after_unplug_gives_the_queued_blocks_then_the_cause(device):
    # One frame more than three blocks: a frame is handed on once the next one's sync follows.
    device.board_script(sim.counter_stream(0, 12 * (3 * N + 1)), repeat=False)
    board = open_board(device)
    board.start()
    wait_until(lambda: board.stats.queued_blocks == 3, "three queued blocks")
    # Once the bridge sends empty packets, the reader's read has taken every frame.
    wait_until(lambda: device.counters["status_only_packets"] > 0, "the end of the script")
    device.detach()
    # The script's last frame is never checked (no pair follows it), so it never comes out.
    blocks = [board.read() for _ in range(3)]
    with pytest.raises(BoardGoneError, match="gone") as caught:
        board.read()
    assert isinstance(caught.value, RuntimeError)
    assert [b.frames for b in blocks] == [N, N, N]
    assert np.array_equal(np.concatenate([b.data for b in blocks]), counter_rows(0, 3 * N))
    with pytest.raises(BoardGoneError):
        board.start()


# -- iteration ---------------------------------------------------------------------------------


def test_iteration_starts_the_reader_and_ends_after_stop_with_every_block(device, board):
    taken = []
    for block in board:
        taken.append(block)
        if len(taken) == 5:
            board.stop()
    # The stop hands on what the reader had: at least the five, all in order, nothing missing.
    assert len(taken) >= 5 and not board.running
    rows = np.concatenate([b.data for b in taken])
    assert np.array_equal(rows, counter_rows(frame_index(rows[0]), len(rows)))
    assert board.read(timeout=0) is None


def test_iteration_ends_with_the_cause_after_every_block_that_reached_the_host(device):
    total = 5 * N + 7
    device.board_script(sim.counter_stream(0, 12 * total), repeat=False)
    board = open_board(device)
    board.start()
    # Once the bridge sends empty packets, the reader's read has taken every frame.
    wait_until(lambda: device.counters["status_only_packets"] > 0, "the end of the script")
    device.detach()
    taken = []
    with pytest.raises(BoardGoneError, match="gone"):
        for block in board:
            taken.append(block)
    # All but the script's last frame, which no pair follows to check it.
    assert [b.frames for b in taken] == [N] * 5 + [6]
    assert np.array_equal(np.concatenate([b.data for b in taken]), counter_rows(0, total - 1))


def test_iteration_raises_a_timeout_when_the_stream_stalls(device):
    device.pause()
    board = open_board(device, timeout=0.2)
    with pytest.raises(BoardTimeoutError, match=r"within 0\.2 s") as caught:
        next(iter(board))
    assert isinstance(caught.value, TimeoutError) and isinstance(caught.value, BoardError)


@pytest.mark.parametrize("end", ["stop", "close"])
def test_iteration_waiting_in_another_thread_ends_when_the_board_is_stopped_or_closed(device, end):
    device.pause()
    board = open_board(device, timeout=None)
    started = threading.Event()
    outcome = []

    def iterate():
        try:
            started.set()
            outcome.append(list(board))
        except BaseException as error:  # the test reports whatever ended the iteration
            outcome.append(error)

    thread = threading.Thread(target=iterate)
    thread.start()
    assert started.wait(DEADLINE)
    wait_until(lambda: board.running or outcome, "the iteration to start the reader")
    getattr(board, end)()
    thread.join(DEADLINE)
    assert not thread.is_alive()
    assert outcome == [[]]
    if end == "close":
        assert handles_open() == 0


@pytest.mark.usefixtures("sigint_raises")
def test_ctrl_c_ends_an_iteration(device):
    device.pause()
    board = open_board(device, timeout=None)
    timer = threading.Timer(0.2, os.kill, args=(os.getpid(), signal.SIGINT))
    try:
        with pytest.raises(KeyboardInterrupt):
            timer.start()
            for _ in board:
                pass
    finally:
        timer.cancel()
    assert board.running  # Ctrl-C ends the wait, not the stream


def _interrupted_reads(device, take, tries):
    """`tries` times: reads with `take` until the paused board has nothing more, sends Ctrl-C
    while `take` waits in the module, lets the board go on at once (so a block arrives as the
    signal is handled) and reads once more. Returns (last block before, first block after)."""
    armed = threading.Event()
    main = threading.main_thread().ident

    def waiting_in_the_module():
        frame = sys._current_frames().get(main)
        return frame is not None and frame.f_code.co_name in ("_take", "<lambda>")

    def interrupter():
        if armed.wait(DEADLINE):
            wait_until(waiting_in_the_module, "the consumer to wait for a block")
            os.kill(os.getpid(), signal.SIGINT)
            device.resume()

    pairs = []
    for _ in range(tries):
        armed.clear()
        thread = threading.Thread(target=interrupter)
        thread.start()
        try:
            last = take()
            device.pause()
            armed.set()
            with pytest.raises(KeyboardInterrupt):
                while True:
                    last = take()
        finally:
            armed.set()
            thread.join(DEADLINE)
        pairs.append((last, take()))
    return pairs


def _board_iteration(device):
    board = Board(device.test_serial, samples_count=4096, timeout=DEADLINE)
    return board, lambda: next(iter(board)).data


def _module_samples(device):
    import _pykrv_boards_pp

    pcb = _pykrv_boards_pp.PCB_QEL(device.test_serial, 4096, 2)
    pcb.timeout = datetime.timedelta(seconds=DEADLINE)
    pcb.start()
    # As a consumer hands the block straight on: the call it goes into is where a pending
    # signal would be raised, after the module returned.
    return pcb, lambda: np.asarray(pcb.samples)


@pytest.mark.parametrize("surface", [_board_iteration, _module_samples])
def test_ctrl_c_while_blocks_flow_loses_no_block(surface):
    serial = f"BRD{next(_serials):05d}"
    device = sim.Device(serial=serial)
    device.test_serial = serial
    try:
        owner, take = surface(device)
        for before, after in _interrupted_reads(device, take, tries=5):
            assert frame_index(after[0]) == frame_index(before[-1]) + 1, "a block was dropped"
        del owner, take
    finally:
        device.close()
        sim.detach_all()
        gc.collect()


# -- threads -----------------------------------------------------------------------------------


def test_several_readers_get_each_block_once(board):
    board.start()
    per_thread = 50
    results = [[] for _ in range(4)]
    go = threading.Barrier(len(results))

    def consume(out):
        go.wait()
        for _ in range(per_thread):
            out.append(board.read())

    threads = [threading.Thread(target=consume, args=(out,)) for out in results]
    for t in threads:
        t.start()
    for t in threads:
        t.join(DEADLINE)
        assert not t.is_alive()
    board.stop()
    starts = sorted(frame_index(b.data[0]) for b in itertools.chain.from_iterable(results))
    assert starts == list(range(starts[0], starts[0] + N * len(starts), N))


def test_close_while_other_threads_read_ends_them_and_releases_the_device(device):
    b = Board(device.test_serial, samples_count=N, timeout=None)
    b.start()
    outcomes = [[] for _ in range(3)]
    reading = threading.Barrier(len(outcomes) + 1)

    def consume(out):
        reading.wait()
        try:
            while True:
                out.append(b.read())
                b.stats
        except BoardClosedError as error:
            out.append(error)

    threads = [threading.Thread(target=consume, args=(out,)) for out in outcomes]
    for t in threads:
        t.start()
    reading.wait()
    wait_until(lambda: all(len(out) > 2 for out in outcomes), "every thread to read blocks")
    b.close()
    for t in threads:
        t.join(DEADLINE)
        assert not t.is_alive()
    for out in outcomes:
        assert isinstance(out[-1], BoardClosedError)
        assert all(isinstance(block, Block) for block in out[:-1])
    assert handles_open() == 0  # the errors the threads keep do not keep the device


def test_close_cut_short_by_ctrl_c_leaves_the_board_whole_and_a_later_close_finishes(device):
    b = open_board(device)
    b.start()
    native = b._pcb

    class StopInterrupted:
        """The native board, whose first stop is cut short as Ctrl-C cuts its wait."""

        interrupted = False

        def __getattr__(self, name):
            return getattr(native, name)

        def stop(self):
            if not StopInterrupted.interrupted:
                StopInterrupted.interrupted = True
                raise KeyboardInterrupt
            native.stop()

    b._pcb = StopInterrupted()
    with pytest.raises(KeyboardInterrupt):
        b.close()
    assert not b.closed
    assert b.running
    b.stats  # the live totals, not "closing"
    b._pcb = native
    b.close()
    assert b.closed
    assert not b.running
    assert b.stats == b.stats  # the totals at the close
    native = None
    gc.collect()
    assert handles_open() == 0
