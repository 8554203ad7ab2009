"""What must hold under faults, slow boards, odd input and many threads: every member returns
promptly or lets Ctrl-C through, no wait freezes the other threads, nothing crashes or hangs."""

import contextlib
import itertools
import os
import signal
import threading
import time

import numpy as np
import pytest
from streams import DEADLINE, wait_until

import _pykrv_boards_pp as m
from pykrv_boards import sim

_serials = itertools.count(1)


@pytest.fixture
def device():
    serial = f"REL{next(_serials):05d}"
    dev = sim.Device(serial=serial)
    dev.test_serial = serial
    yield dev
    dev.close()
    sim.detach_all()


def open_board(device, samples_count=16):
    board = m.PCB_QEL(device.test_serial, samples_count, 2)
    assert board.opened()
    board.timeout = DEADLINE
    return board


FIRST_TIMEOUT_USE = """
import sys, threading
from pykrv_boards import sim
sim.activate()
import _pykrv_boards_pp as m
sys.setswitchinterval(1e-6)
boards = [m.PCB_QEL("NOT-ATTACHED", 8, 2) for _ in range(4)]
barrier = threading.Barrier(4)
def first_use(board):
    barrier.wait()
    board.timeout
    board.timeout = 0.25
threads = [threading.Thread(target=first_use, args=(b,)) for b in boards]
for t in threads: t.start()
for t in threads: t.join()
print("done")
"""


def test_first_use_of_timeout_from_many_threads_never_hangs(python_subprocess):
    # The datetime interface used to be imported on first use, where racing threads deadlocked.
    for _ in range(12):
        done = python_subprocess(FIRST_TIMEOUT_USE, timeout=60)
        assert done.returncode == 0 and done.stdout.strip() == "done", done.stderr


@pytest.mark.parametrize("serial", [b"\xff\xfeQ", b"QEL\x00-1", "QEL\x00-1", b"\xc0\xaf"])
def test_serial_numbers_no_message_could_show_are_refused(serial):
    with pytest.raises(ValueError, match="serial_number must be text"):
        m.PCB_QEL(serial, 8, 2)


def test_any_text_serial_shows_in_every_message():
    board = m.PCB_QEL("QEL-ü'x", 8, 2)
    assert board.serial_number() == "QEL-ü'x" and repr(board) == "PCB_QEL(serial_number='QEL-ü'x')"
    board.start()  # never opened: the reader gives up at once, naming the board
    board.timeout = DEADLINE
    with pytest.raises(RuntimeError, match="QEL-ü'x"):
        board.samples


def ctrl_c_soon():
    timer = threading.Timer(0.3, os.kill, args=(os.getpid(), signal.SIGINT))
    timer.start()
    return timer


@pytest.mark.usefixtures("sigint_raises")
def test_ctrl_c_ends_a_raw_read_of_a_trickle_and_the_reader_goes_on(device):
    device.set_rate(200)  # 2,400 bytes/s: a megabyte would take seven minutes
    board = open_board(device)
    board.start()
    timer = ctrl_c_soon()
    started = time.monotonic()
    try:
        with pytest.raises(KeyboardInterrupt):
            board._get_raw_data(1 << 20)
    finally:
        timer.cancel()
    assert time.monotonic() - started < DEADLINE
    device.set_rate(0)
    assert board.samples is not None, "the reader runs again"
    board.stop()


def test_start_waiting_for_a_raw_read_leaves_other_threads_running(device):
    device.set_rate(2000)  # the raw read below takes about two seconds
    board = open_board(device)
    reading = threading.Thread(target=board._get_raw_data, args=(48_000,))
    reading.start()
    # The board was never started: its first transfers are the raw read's, under the lock.
    wait_until(lambda: device.counters["bulk_in_transfers"] > 0)
    starting = threading.Thread(target=board.start)
    starting.start()
    ticks = threading.Event()

    def ticker():
        sum(range(200_000))  # plain Python work: needs the interpreter
        ticks.set()

    threading.Thread(target=ticker).start()
    # An attached wait inside start() would hold the interpreter until the raw read ends.
    assert ticks.wait(DEADLINE)
    assert reading.is_alive(), "the other threads ran while start() waited"
    reading.join(DEADLINE)
    starting.join(DEADLINE)
    assert board.samples is not None
    board.stop()


def test_raw_read_of_the_largest_size_is_safe(device):
    # libftdi's own arithmetic overflows near INT_MAX when asked for such a read in one call.
    board = open_board(device)
    n = 2**31 - 1
    raw = board._get_raw_data(n)
    assert raw.shape == (n,)
    tail = 12 * 1000
    assert bytes(raw[-tail:]) == sim.counter_stream(n - tail, tail)
    del raw


@pytest.mark.parametrize("when", ["waiting", "stopping"])
def test_unplug_delivers_every_frame_that_reached_the_host(device, when):
    device.set_rate(100_000)
    board = open_board(device, samples_count=4096)
    board.start()
    wait_until(lambda: device.counters["frames_delivered"] > 1000)  # less than a block
    rows = []
    if when == "stopping":
        stopping = threading.Thread(target=board.stop)
        stopping.start()
        device.detach()
        stopping.join(DEADLINE)
        # When the stop came first, what the reader's transfers had brought waits for the next
        # run: starting again reads it, then meets the unplug (or says at once that it met it).
        with contextlib.suppress(RuntimeError):
            board.start()
    else:
        device.detach()
    with pytest.raises(RuntimeError, match="gone"):
        while True:
            block = board.samples
            assert block is not None
            rows.append(block)
    frames = np.concatenate(rows) if rows else np.empty((0, 5), np.int16)
    delivered = device.counters["frames_delivered"]
    # All of them, in order, but for those of the transfer that was receiving when the cable
    # went (libusb fails it: at most 4,080 bytes, 340 frames, and the frame torn after them) and
    # the last, whose successor's pair never arrived to check it.
    assert delivered - 342 <= len(frames) <= delivered
    expected = np.frombuffer(sim.counter_stream(0, 12 * len(frames)), np.uint8).reshape(-1, 12)
    assert np.array_equal(frames, expected[:, 2:].copy().view("<i2"))
