"""Samples and raw bytes from simulated boards, as Python receives them."""

import gc
import itertools
import os
import signal
import threading
import time

import numpy as np
import pytest
from streams import DEADLINE, counter_rows, frame_index

import _pykrv_boards_pp as m
from pykrv_boards import sim

N = 16  # frames per block in most tests
_serials = itertools.count(1)


@pytest.fixture
def device():
    # Fixed-width serials: no serial is the beginning of another.
    serial = f"QEL{next(_serials):05d}"
    dev = sim.Device(serial=serial)
    dev.test_serial = serial
    yield dev
    dev.close()
    sim.detach_all()


def open_board(device, samples_count=N, timeout=DEADLINE):
    """Opens the board behind `device`; timeout None leaves the board's wait unlimited."""
    board = m.PCB_QEL(device.test_serial, samples_count, 2)
    assert board.opened()
    if timeout is not None:
        board.timeout = float(timeout)
    return board


def take(board, count):
    blocks = []
    for _ in range(count):
        block = board.samples
        assert block is not None, "no block before the deadline"
        blocks.append(block)
    return blocks


def assert_board_released():
    gc.collect()
    stats = sim.bus_stats()
    assert stats["handles_open"] == 0 and stats["contexts_open"] == 0, stats


def test_block_layout_values_and_ownership(device):
    board = open_board(device)
    board.start()
    first, second = take(board, 2)
    board.stop()
    for block in (first, second):
        assert block.dtype == np.int16 and block.shape == (N, 5) and block.strides == (10, 2)
        assert block.flags.c_contiguous and block.flags.owndata and block.flags.writeable
        assert block.base is None
    start = frame_index(first[0])
    assert np.array_equal(first, counter_rows(start, N))
    assert np.array_equal(second, counter_rows(start + N, N))
    assert not np.shares_memory(first, second)
    first[:] = 0
    assert frame_index(second[0]) == start + N


def test_sign_of_sample_words(device):
    frame = bytes([0xF0, 0x0F, 0xFF, 0xFF, 0x00, 0x80, 0xFF, 0x7F, 0x01, 0x00, 0x00, 0x00])
    device.board_script(frame, repeat=True)
    board = open_board(device)
    board.start()
    block = board.samples
    board.stop()
    assert block[0].tolist() == [-1, -32768, 32767, 1, 0]
    assert (block == block[0]).all()


def test_counter_pattern_continuous_over_many_blocks(device):
    board = open_board(device, samples_count=64)
    board.start()
    blocks = take(board, 300)
    board.stop()
    rows = np.concatenate(blocks)
    start = frame_index(rows[0])
    assert np.array_equal(rows, counter_rows(start, len(rows)))


def test_parallel_consumers_receive_each_block_exactly_once(device):
    board = open_board(device)
    board.start()
    per_thread = 100
    results = [[] for _ in range(4)]
    go = threading.Barrier(len(results))

    def consume(out):
        go.wait()
        for _ in range(per_thread):
            block = board.samples
            out.append((frame_index(block[0]), block))

    threads = [threading.Thread(target=consume, args=(out,)) for out in results]
    for t in threads:
        t.start()
    for t in threads:
        t.join(DEADLINE)
        assert not t.is_alive()
    board.stop()
    got = sorted(itertools.chain.from_iterable(results), key=lambda item: item[0])
    starts = [k for k, _ in got]
    assert len(set(starts)) == len(starts) == 4 * per_thread
    assert starts == list(range(starts[0], starts[0] + N * len(starts), N))
    for k, block in got:
        assert np.array_equal(block, counter_rows(k, N))


def test_a_waiting_consumer_gets_the_block_another_thread_lets_through(device):
    device.pause()
    board = open_board(device, timeout=None)
    board.start()
    received = []
    waiting = threading.Thread(target=lambda: received.append(board.samples))
    waiting.start()
    device.resume()
    waiting.join(DEADLINE)
    assert not waiting.is_alive()
    board.stop()
    assert received[0] is not None and received[0].shape == (N, 5)


def test_timeout_zero_and_a_block_that_is_late(device):
    device.set_rate(10.0)  # a block of N frames takes 1.6 s
    board = open_board(device, timeout=0.05)
    board.start()
    assert board.samples is None
    board.timeout = 0.0
    assert board.samples is None
    board.stop()


@pytest.mark.usefixtures("sigint_raises")
def test_ctrl_c_ends_a_wait_and_no_block_is_lost(device):
    # Blocks larger than what libftdi fetches ahead (4 KiB), and exactly 64 blocks' worth of
    # frames plus one: the bridge hands over the last frame only once the reader has filled all
    # 64 blocks, so with a block gone missing the stream would stall short of it.
    rows = 512
    total = 64 * rows + 1
    device.board_script(sim.counter_stream(0, 12 * total), repeat=False)
    device.pause()
    board = open_board(device, samples_count=rows, timeout=None)
    board.start()
    timer = threading.Timer(0.2, os.kill, args=(os.getpid(), signal.SIGINT))
    try:
        with pytest.raises(KeyboardInterrupt):
            timer.start()
            board.samples  # a board that sends nothing: this would wait for ever
    finally:
        timer.cancel()
    device.resume()
    deadline = time.monotonic() + DEADLINE
    while device.counters["frames_delivered"] < total and time.monotonic() < deadline:
        time.sleep(0.01)
    assert device.counters["frames_delivered"] == total, "the reader ran out of blocks"
    blocks = take(board, 64)
    board.stop()
    assert np.array_equal(np.concatenate(blocks), counter_rows(0, 64 * rows))


def test_partly_filled_block_comes_out_with_its_fresh_rows_only(device):
    device.board_script(sim.counter_stream(0, 12 * (N + 3)), repeat=False)
    board = open_board(device)
    board.start()
    full = board.samples
    # The reader reads what the bridge has and then waits for more: the bridge's first empty
    # packet shows it has every byte. Stopping then hands on a block of the 2 frames after the
    # first block; the script's last frame has no successor whose pair would check it.
    deadline = time.monotonic() + DEADLINE
    while device.counters["status_only_packets"] == 0 and time.monotonic() < deadline:
        time.sleep(0.01)
    board.stop()
    board.timeout = 0.0
    partial = board.samples
    assert full.shape == (N, 5) and np.array_equal(full, counter_rows(0, N))
    assert partial is not None and partial.shape == (2, 5)
    assert np.array_equal(partial, counter_rows(N, 2))
    assert board.samples is None


def test_raw_data_while_stopped_continues_the_stream(device):
    board = open_board(device)
    raw = board._get_raw_data(30)
    assert raw.dtype == np.uint8 and raw.shape == (30,) and raw.flags.owndata
    assert bytes(raw) == sim.counter_stream(0, 30)
    assert board._get_raw_data(0).shape == (0,)
    # The reader picks up 30 bytes in, in the middle of frame 2: it realigns and goes on.
    board.start()
    block = board.samples
    board.stop()
    k = frame_index(block[0])
    assert k >= 3 and np.array_equal(block, counter_rows(k, N))


def test_raw_data_while_streaming_pauses_and_resumes_the_reader(device):
    board = open_board(device)
    board.start()
    take(board, 2)
    raw = board._get_raw_data(48)
    assert raw.shape == (48,)
    # Whatever frame it falls in, the raw bytes are an unbroken run of the counter stream.
    data = bytes(raw)
    offset = data.find(bytes([0xF0, 0x0F]))
    k = frame_index(np.frombuffer(data[offset + 2 : offset + 6], dtype="<i2"))
    assert data == sim.counter_stream(12 * k - offset, 48)
    block = board.samples  # the reader runs again
    assert block is not None
    board.stop()


def test_failed_raw_read_raises_with_libftdi_code_and_restarts_the_reader(device):
    board = open_board(device)
    board.start()
    take(board, 1)
    device.fail_reads("PIPE", nth=1, count=0)  # every read fails from now on
    # The purge also empties libftdi's own buffer, so the raw read's first transfer fails.
    board.flush()
    with pytest.raises(RuntimeError, match=r"-9 \(LIBUSB_ERROR_PIPE"):
        board._get_raw_data(1 << 20)
    device.clear_faults()
    assert board.samples is not None
    board.stop()


def test_unplug_during_a_wait_raises_after_the_queued_blocks(device):
    device.pause()
    board = open_board(device)
    board.start()
    outcome = []

    def wait():
        try:
            outcome.append(board.samples)
        except RuntimeError as error:
            outcome.append(error)

    waiting = threading.Thread(target=wait)
    waiting.start()
    device.detach()
    waiting.join(DEADLINE)
    assert not waiting.is_alive()
    assert isinstance(outcome[0], RuntimeError) and "gone" in str(outcome[0])
    with pytest.raises(RuntimeError, match="gone"):
        board.samples
    board.stop()


def test_board_never_opened_and_started_raises_instead_of_waiting():
    board = m.PCB_QEL("NO-SUCH-BOARD", N)
    board.timeout = DEADLINE
    board.start()
    with pytest.raises(RuntimeError, match=r"gone|unavailable"):
        board.samples
    board.stop()


def test_destruction_while_streaming_closes_every_handle(device):
    board = open_board(device)
    board.start()
    take(board, 1)
    del board
    assert_board_released()


def test_destruction_while_a_block_is_out_keeps_memory_valid(device):
    board = open_board(device)
    board.start()
    block = board.samples
    del board
    gc.collect()
    assert block.sum() is not None  # the array owns its memory
    assert_board_released()


def test_signal_board_streams_the_period_it_publishes():
    # The demo checks every frame against sim.signal_period(); the two must agree.
    dev = sim.Device(serial="SIGNAL-00001", board="signal")
    try:
        board = m.PCB_QEL("SIGNAL-00001", 4096, 2)
        board.timeout = DEADLINE
        board.start()
        blocks = take(board, 20)  # more than one period of 65536 frames
        board.stop()
        period = sim.signal_period()
        assert period.shape == (65536, 5) and period.dtype == np.int16
        rows = np.concatenate(blocks)
        assert np.array_equal(rows, period[np.arange(len(rows)) % len(period)])
    finally:
        dev.close()
        sim.detach_all()
