"""What the reader records about the stream, as Board's blocks and stats show it: sequence and
frame numbers, host timestamps, and the losses since the previous block (each injected fault
kind in the next block's facts and in the totals; none on a clean stream)."""

import itertools
import time

import pytest
from streams import DEADLINE, frame_index, wait_until

from pykrv_boards import Board, sim

N = 16  # frames per block
LOSSES = ("discarded_bytes", "resyncs", "failed_reads", "purges", "raw_reads")
_serials = itertools.count(1)


def drain(board):
    """Stops the board and reads what it handed on."""
    board.stop()
    return list(iter(lambda: board.read(timeout=0), None))


def check_blocks(blocks):
    """The facts of every block the board handed on (from its first) agree with each other and
    with the counter board's rows: numbering, times, and no discontinuity in the rows that the
    block holding the row after it does not flag."""
    frames = 0
    for sequence, block in enumerate(blocks):
        assert (block.sequence, block.first_frame) == (sequence, frames), block
        frames += block.frames
        assert block.first_byte_monotonic_ns <= block.last_byte_monotonic_ns, block
        assert block.first_byte_wall_ns <= block.last_byte_wall_ns, block
    for previous, block in itertools.pairwise(blocks):
        assert previous.last_byte_monotonic_ns <= block.first_byte_monotonic_ns
    previous_index = None
    for block in blocks:
        index = [frame_index(row) for row in block.data]
        steps = zip([previous_index, *index[:-1]], index, strict=True)
        broken = any(a is not None and b != a + 1 for a, b in steps)
        assert not (broken and block.clean), f"{block} holds a discontinuity it does not flag"
        previous_index = index[-1]


def check_totals(blocks, stats):
    """The totals are the sums of what the blocks tell."""
    assert (stats.blocks, stats.frames) == (len(blocks), sum(b.frames for b in blocks))
    for name in LOSSES:
        assert getattr(stats, name) == sum(getattr(b, name) for b in blocks), name
    assert stats.queued_blocks == 0


@pytest.fixture
def device():
    serial = f"FACT{next(_serials):04d}"
    dev = sim.Device(serial=serial)
    dev.test_serial = serial
    yield dev
    dev.close()
    sim.detach_all()


def open_board(device, samples_count=N):
    return Board(device.test_serial, samples_count=samples_count, timeout=DEADLINE)


def test_a_clean_stream_has_numbered_timed_blocks_and_no_losses(device):
    with open_board(device) as board:
        monotonic_before, wall_before = time.monotonic_ns(), time.time_ns()
        board.start()
        blocks = [board.read() for _ in range(40)]
        monotonic_after, wall_after = time.monotonic_ns(), time.time_ns()
        blocks += drain(board)
        stats = board.stats
    check_blocks(blocks)
    check_totals(blocks, stats)
    assert all(b.clean and not b.losses for b in blocks)
    assert stats.clean and stats.last_error == 0 and stats.last_error_text == ""
    for block in blocks[:40]:
        assert monotonic_before <= block.first_byte_monotonic_ns
        assert block.last_byte_monotonic_ns <= monotonic_after
        assert wall_before <= block.first_byte_wall_ns and block.last_byte_wall_ns <= wall_after
        # Both clocks stamp the same reads.
        offset = block.first_byte_wall_ns - block.first_byte_monotonic_ns
        assert abs((block.last_byte_wall_ns - block.last_byte_monotonic_ns) - offset) < 50_000_000


def test_timestamps_follow_a_paced_board(device):
    rate = 2000.0  # frames per second: a block of 200 frames every 0.1 s
    rows = 200
    device.set_rate(rate)
    with open_board(device, samples_count=rows) as board:
        board.start()
        blocks = [board.read() for _ in range(12)]
        board.stop()
    # The first blocks may hold what the bridge gathered before the start.
    steady = blocks[2:]
    span = (steady[-1].last_byte_monotonic_ns - steady[0].last_byte_monotonic_ns) / 1e9
    expected = (len(steady) - 1) * rows / rate
    assert 0.7 * expected < span < 1.4 * expected, (span, expected)
    wall_span = (steady[-1].last_byte_wall_ns - steady[0].last_byte_wall_ns) / 1e9
    assert abs(wall_span - span) < 0.05


def inject_read_error(device, board):
    device.fail_reads("PIPE", nth=1, count=1)


def inject_purge(device, board):
    board.flush()


def inject_raw_read(device, board):
    assert board.raw(5).shape == (5,)


@pytest.mark.parametrize(
    "inject, fact",
    [(inject_read_error, "failed_reads"), (inject_purge, "purges"), (inject_raw_read, "raw_reads")],
    ids=["read_error", "purge", "raw_read"],
)
def test_each_fault_shows_in_the_next_block_and_in_the_totals(device, inject, fact):
    with open_board(device) as board:
        board.start()
        before = [board.read() for _ in range(3)]
        inject(device, board)
        after = []
        # Blocks finished before the fault, and the 1 MiB of transfers the reader keeps queued,
        # may still come ahead of the one that shows it.
        while len(after) < 20_000 and not any(getattr(b, fact) for b in after):
            after.append(board.read())
        blocks = before + after + drain(board)
        stats = board.stats
    assert all(b.clean for b in before)
    flagged = [b for b in blocks if not b.clean]
    assert flagged, f"no block shows the {fact.replace('_', ' ')}"
    if fact == "failed_reads":
        # A stall halts the endpoint: every transfer queued behind the one that stalled fails too,
        # until the reader clears the halt. They all show before the same block.
        assert getattr(flagged[0], fact) == getattr(stats, fact) >= 1
    else:
        assert getattr(flagged[0], fact) == 1 == getattr(stats, fact)
    check_blocks(blocks)
    check_totals(blocks, stats)
    if fact == "failed_reads":
        assert stats.last_error == -9 and "LIBUSB_ERROR_PIPE" in stats.last_error_text


def test_damaged_bytes_show_as_discarded_bytes_and_a_resync(device):
    # Seven bytes of noise in the middle of the third block's frames; then the stream goes on.
    cut = 12 * (2 * N + 5)
    stream = sim.counter_stream(0, cut) + b"\x55" * 7 + sim.counter_stream(cut, 12 * 3 * N)
    device.board_script(stream, repeat=False)
    with open_board(device) as board:
        board.start()
        wait_until(lambda: device.counters["status_only_packets"] > 0, "the end of the script")
        blocks = drain(board)
        stats = board.stats
    flagged = [b for b in blocks if not b.clean]
    assert flagged and flagged[0].discarded_bytes >= 7 and flagged[0].resyncs >= 1, blocks
    assert set(flagged[0].losses) <= {"discarded_bytes", "resyncs"}
    assert all(b.clean for b in blocks[:2])
    check_blocks(blocks)
    check_totals(blocks, stats)


def test_stats_show_the_queue_and_the_reader_waiting_for_a_slow_consumer(device):
    # Far more than the pool's 64 blocks, and a consumer that only takes a block once the queue
    # is full: the reader fills every block, then waits for the one taken. (Taking it the very
    # moment the reader hands on the last may spare that wait, so take another, and so on.)
    device.board_script(sim.counter_stream(0, 12 * 200 * N), repeat=False)
    with open_board(device) as board:
        board.start()
        blocks = []
        while True:
            wait_until(lambda: board.stats.queued_blocks == 64, "a full queue")
            if board.stats.pool_wait_ns > 0 or len(blocks) == 100:
                break
            blocks.append(board.read())
        blocks += drain(board)
        stats = board.stats
    assert stats.pool_wait_ns > 0
    check_blocks(blocks)
    check_totals(blocks, stats)
