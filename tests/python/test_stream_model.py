"""One board driven through random sequences of operations and bus events, checked against the
counter board's known stream: a Hypothesis rule-based state machine.

The machine starts, stops and purges the board, takes raw bytes, reads blocks (with their facts,
and through the bare `samples`), and injects read errors, stalls, short packets, pauses, unplugs
and re-plugs, on the instant bus and on the USB 2.0 timing model. The oracle: every row is a true
frame; rows and raw bytes never go back in the stream and never share a byte; raw bytes are the
stream's next bytes; every gap lies where the block facts report a fault and costs no more than
that fault may; no call hangs. The profile (short in `make test`, long by hand) is chosen in
conftest.py.
"""

import collections
import dataclasses
import functools
import itertools
import math
import time

import numpy as np
import pytest
from conftest import MODEL_PROFILE
from hypothesis import note, settings
from hypothesis import strategies as st
from hypothesis.stateful import (
    RuleBasedStateMachine,
    initialize,
    precondition,
    rule,
    run_state_machine_as_test,
)
from streams import counter_rows

from pykrv_boards import Board, BoardError, BoardGoneError, sim

FRAME = 12
ROWS = 64  # rows of a block: small, so that a few reads cross many block boundaries

# What a fault may cost, in bytes of the stream that reach neither a row nor a raw read. Every gap
# the oracle finds is charged to the facts of the block it lies in (or before); the sum must stay
# within what those facts allow.
TRANSFER_PAYLOAD = 4080  # one 4 KiB bulk transfer: 8 packets of 512 bytes less 2 status bytes
# A break tears the frame it cuts, and the frame before it, which waits for its successor's sync
# pair, goes with the reader's carry.
TORN = 2 * FRAME
FAILED_READ_COST = TRANSFER_PAYLOAD + TORN  # a failed transfer: its payload and the torn frames
# A stall: the transfer that stalled; those queued behind it are cancelled and keep their bytes.
STALL_COST = TRANSFER_PAYLOAD + TORN
# Beyond the raw bytes themselves: the reader's carry (a frame waiting for its successor's pair)
# dropped before them, the frame they tear, and a frame of slack.
RAW_READ_COST = 3 * FRAME
PURGE_COST = math.inf  # a purge drops whatever the bridge held

OP_DEADLINE = 30.0  # seconds any one operation may take: generous, only a hang reaches it
BLOCK_WAIT = 10.0  # a reader that runs on a board with data hands on a block well within this
IDLE_WAIT = 0.02  # a read where no block is due

_LOSSES = ("discarded_bytes", "resyncs", "failed_reads", "purges", "raw_reads")
_serials = itertools.count(1)


@dataclasses.dataclass
class Counts:
    """The loss counts of one block's facts, or of the totals no block's facts told."""

    discarded_bytes: int = 0
    resyncs: int = 0
    failed_reads: int = 0
    purges: int = 0
    raw_reads: int = 0

    @classmethod
    def of(cls, record):
        return cls(**{name: getattr(record, name) for name in _LOSSES})

    def __sub__(self, other):
        return Counts(**{n: getattr(self, n) - getattr(other, n) for n in _LOSSES})

    def __add__(self, other):
        return Counts(**{n: getattr(self, n) + getattr(other, n) for n in _LOSSES})


@dataclasses.dataclass
class RawRead:
    data: bytes | None  # None: the read failed
    blocks_before: int  # blocks handed on before the read began
    exact: bool  # the reader was stopped: exactly blocks_before blocks precede the read


def locate(data):
    """Where `data` lies in the counter board's stream, from a whole frame in it; None when it is
    too short to hold one, -1 when it is nowhere in the stream."""
    if len(data) < 2 * FRAME:
        return None
    for offset in range(FRAME):
        if data[offset] == 0xF0 and data[offset + 1] == 0x0F:
            s = np.frombuffer(data[offset + 2 : offset + FRAME], "<u2").astype(np.int64)
            k = int(s[0]) | int(s[1]) << 16 | int(s[4]) << 32
            start = FRAME * k - offset
            if start >= 0 and sim.counter_stream(start, len(data)) == data:
                return start
    return -1


def frame_indices(rows):
    """Each row's counter-board frame index, after checking that every row is a true frame."""
    u = rows.view(np.uint16).astype(np.int64)
    index = u[:, 0] | (u[:, 1] << 16) | (u[:, 4] << 32)
    # Check run by run against the board's own frames.
    breaks = np.flatnonzero(np.diff(index) != 1) + 1
    for run in np.split(np.arange(len(index)), breaks):
        first = int(index[run[0]])
        assert first >= 0 and np.array_equal(rows[run], counter_rows(first, len(run))), (
            f"rows {run[0]}..{run[-1]} of a block are not the counter board's frames"
        )
    return index


class StreamOracle:
    """The stream of one board object as the host saw it, in stream order: rows (from blocks, in
    the order they are read) and raw reads (placed before the block whose facts tell them).

    `cursor` is the stream offset after the last row or raw byte (None while a purge or a re-plug
    left it unknown); nothing may start before `floor`."""

    def __init__(self, cursor=0, floor=0):
        self.cursor = cursor
        self.floor = floor
        self.pending = collections.deque()  # raw reads no block has placed yet
        self.blocks = 0
        self.frames = 0
        self.told = Counts()  # the sum of the facts of the blocks read with their facts
        self.unattributed_gap = 0  # gaps in blocks read without facts, and after the last block
        self.stalls = 0  # stalls injected on this board object
        self.failed_raw = 0
        self.previous = None  # the facts of the last block read, for messages

    # -- items in stream order
    def _advance(self, start, end, what):
        """One item covering stream bytes [start, end); returns the gap before it (0 when the
        cursor is unknown)."""
        assert start >= self.floor, (
            f"{what} starts at stream byte {start}, before byte {self.floor}, which the host had "
            "already seen: out of order, or twice"
        )
        gap = 0 if self.cursor is None else start - self.cursor
        self.cursor = end
        self.floor = end
        return gap

    def _place_raw(self, raw, budget):
        """The gap before a raw read's bytes; budget: how far past the cursor they may begin."""
        if raw.data is None:
            self.failed_raw += 1
            return 0
        start = locate(raw.data)
        assert start != -1, "raw bytes that are nowhere in the board's stream"
        if start is None:
            if self.cursor is None or math.isinf(budget):
                # Too short to place: only the floor moves.
                self.floor += len(raw.data)
                self.cursor = None
                return 0
            window = sim.counter_stream(self.cursor, int(budget) + len(raw.data))
            found = window.find(raw.data)
            assert found >= 0, (
                f"raw bytes {raw.data.hex()} are not the stream's bytes at byte {self.cursor} "
                f"(or within {budget} bytes after it): out of order"
            )
            start = self.cursor + found
        return self._advance(start, start + len(raw.data), f"a raw read of {len(raw.data)} bytes")

    def _budget(self, counts):
        """The most the faults these counts tell may cost."""
        if counts.purges:
            return PURGE_COST
        budget = counts.failed_reads * FAILED_READ_COST + counts.raw_reads * RAW_READ_COST
        budget += counts.discarded_bytes + (TORN if counts.resyncs else 0)
        if counts.failed_reads and self.stalls:
            budget += STALL_COST
        return budget + self.failed_raw * FAILED_READ_COST

    # -- events
    def raw_read(self, raw):
        self.pending.append(raw)

    def block(self, data, facts):
        """A block read from the board; facts None when it came through `samples`."""
        index = frame_indices(data)
        if facts is not None:
            assert (facts.sequence, facts.first_frame) == (self.blocks, self.frames), (
                f"{facts}: a block went missing or came twice (expected block {self.blocks} "
                f"from frame {self.frames})"
            )
            counts = Counts.of(facts)
            self.told = self.told + counts
            budget = self._budget(counts)
        else:
            counts = None
            budget = math.inf
        self.blocks += 1
        self.frames += len(data)
        # The raw reads the facts place before this block: all of those made while the reader
        # was stopped with fewer blocks handed on; of those made while it ran, as many as the
        # facts count.
        told = counts.raw_reads if counts is not None else 0
        placed = []
        while self.pending and self.pending[0].blocks_before <= self.blocks - 1:
            raw = self.pending[0]
            if not raw.exact and len(placed) >= told:
                break
            placed.append(self.pending.popleft())
        spent = 0
        for raw in placed:
            spent += self._place_raw(raw, budget)
        if counts is not None:
            budget = self._budget(counts)  # a failed raw read placed here adds its cost
        starts = index * FRAME
        steps = starts[1:] - (starts[:-1] + FRAME)
        before = self._advance(int(starts[0]), int(starts[0]) + FRAME, "a block's first row")
        assert (steps >= 0).all(), "rows of a block go back in the stream, or repeat"
        spent += before + int(steps.sum())
        # Where the gaps lie, for the message: (row, frame index, bytes missing before it).
        gaps = [(0, int(index[0]), before)] if before else []
        gaps += [(int(r) + 1, int(index[r + 1]), int(steps[r])) for r in np.flatnonzero(steps)]
        self.cursor = self.floor = int(starts[-1]) + FRAME
        self.failed_raw = 0
        previous, self.previous = self.previous, facts if facts is not None else "via samples"
        if facts is None:
            self.unattributed_gap += spent
            return
        assert spent <= budget, (
            f"{facts}: {spent} bytes of the stream are missing before or in this block (gaps "
            f"as (row, frame, bytes) {gaps[:5]}); its facts ({counts}) allow {budget}; the "
            f"block before it: {previous}"
        )

    def purge(self):
        pass  # its cost shows in the facts; the position of what follows is then unknown

    def finish(self, stats):
        """After the last block was read: the raw reads after it, and the totals."""
        assert (stats.blocks, stats.frames) == (self.blocks, self.frames), (
            f"totals {stats} disagree with the {self.blocks} blocks and {self.frames} rows read"
        )
        rest = Counts.of(stats) - self.told
        budget = self._budget(rest)
        for raw in self.pending:
            self.unattributed_gap += self._place_raw(raw, budget)
        self.pending.clear()
        assert self.unattributed_gap <= self._budget(rest), (
            f"{self.unattributed_gap} bytes are missing where no block's facts tell it; the "
            f"totals leave {rest} untold, which allow {budget}"
        )


# Read faults, as (kind, argument, argument). Bursts reach up to 40 transfers ahead: past the
# dozen the reader takes to fill every block of its pool, so a failure may wait in a stopped
# reader's queue.
READ_FAULTS = st.one_of(
    st.tuples(st.just("io_random"), st.sampled_from([0.2, 0.5]), st.integers(0, 2**16)),
    st.tuples(st.just("io_burst"), st.integers(1, 40), st.integers(1, 3)),
    st.tuples(st.just("stall"), st.integers(1, 8), st.just(1)),
    st.tuples(st.just("short_packets"), st.sampled_from([7, 100, 509]), st.just(0)),
    st.tuples(st.just("clear"), st.just(0), st.just(0)),
)


def step(method):
    """Runs a step unless an earlier one failed, and keeps the first failure for the teardown to
    raise. A failure that depends on thread timing may come a step earlier or later when
    Hypothesis replays a sequence; since every step still runs (and draws its arguments), the
    replay draws what the first run drew, which Hypothesis needs to shrink it."""

    @functools.wraps(method)
    def run(self, **kwargs):
        if self.failure is None:
            try:
                method(self, **kwargs)
            except Exception as failure:
                self.failure = failure

    return run


class BoardMachine(RuleBasedStateMachine):
    """One counter board and the Board that reads it."""

    timing = "instant"

    def __init__(self):
        super().__init__()
        self.serial = f"MDL{next(_serials):05d}"
        self.device = sim.Device(serial=self.serial, timing=self.timing)
        self.board = None
        self.oracle = None
        self.running = False
        self.paused = False
        self.plugged = True  # False once unplugged, or an unplug is armed
        self.unplug_armed = False  # an unplug waits for a bulk read
        self.failure = None  # the first step that failed
        self.faulted = False  # a read fault was injected on this board object

    # Half the sequences begin with a read fault armed, half with the reader running: the
    # interplay of faults, the reader's queue and raw reads then comes within a few steps.
    @initialize(fault=READ_FAULTS, armed=st.booleans(), running=st.booleans())
    @step
    def open(self, fault, armed, running):
        self._open(StreamOracle())
        if armed:
            self.read_faults.__wrapped__(self, fault=fault)
        if running:
            self.start.__wrapped__(self)

    def _open(self, oracle):
        self.board = Board(self.serial, samples_count=ROWS, latency=2)
        self.oracle = oracle
        self.running = False

    def teardown(self):
        try:
            if self.failure is None and self.board is not None:
                self._finish_board()
        finally:
            if self.board is not None:
                self.board.close()
            self.device.close()
            sim.detach_all()
        if self.failure is not None:
            raise self.failure

    # -- helpers
    def _timed(self, what, call, *args):
        began = time.monotonic()
        try:
            return call(*args)
        finally:
            took = time.monotonic() - began
            assert took < OP_DEADLINE, f"{what} took {took:.1f} s"

    @property
    def attached(self):
        return self.device.attached

    @property
    def sending(self):
        """The board sends as fast as the host reads and stays plugged in: a read brings bytes
        or fails."""
        return self.attached and not self.paused and not self.unplug_armed

    @property
    def healthy(self):
        """Sending, and no read fault was ever injected on this board object (a failed transfer
        may wait in a stopped reader's queue for its turn long after the fault was cleared)."""
        return self.sending and not self.faulted

    def _read_block(self, wait):
        try:
            block = self._timed("Board.read", self.board.read, wait)
        except BoardGoneError:
            assert not self.attached, "the board reported gone while attached"
            return None
        if block is not None:
            self.oracle.block(block.data, block)
        return block

    def _finish_board(self):
        """Stops the reader, reads every block it handed on and checks the totals."""
        self._timed("stop", self.board.stop)
        self.running = False
        while self._read_block(0) is not None:
            pass
        self.oracle.finish(self.board.stats)

    # -- the stream
    @rule()
    @step
    def start(self):
        try:
            self._timed("start", self.board.start)
        except BoardGoneError:
            assert not self.attached, "start refused on an attached board"
        self.running = True

    @rule()
    @step
    def stop(self):
        self._timed("stop", self.board.stop)
        self.running = False

    @rule()
    @step
    def flush(self):
        try:
            self._timed("flush", self.board.flush)
        except RuntimeError:
            assert not self.attached, "flush failed on an attached board"
        self.oracle.purge()

    # A few in a row: each goes on where the one before it ended.
    @rule(
        sizes=st.lists(st.sampled_from([1, 5, 12, 100, 4080, 4097, 30_000]), min_size=1, max_size=6)
    )
    @step
    def raw(self, sizes):
        for n in sizes:
            self._raw(n)

    def _raw(self, n):
        exact = not self.board.running
        before = self.board.stats.blocks
        try:
            data = self._timed(f"raw({n})", self.board.raw, n)
        except BoardError as error:
            data = error
        if isinstance(data, BoardError):
            assert not self.healthy, f"raw({n}) failed on a healthy board: {data}"
            self.oracle.raw_read(RawRead(None, before, exact))
            return
        assert data.dtype == np.uint8 and 0 <= len(data) <= n
        note(f"raw({n}) -> {len(data)} bytes")
        if len(data) == 0:
            assert not self.sending, (
                f"raw({n}) returned no byte and no error while the board had data"
            )
            return
        self.oracle.raw_read(RawRead(bytes(data), before, exact))

    @rule(count=st.integers(1, 3))
    @step
    def read(self, count):
        for _ in range(count):
            due = self.running and self.sending
            block = self._read_block(BLOCK_WAIT if due else IDLE_WAIT)
            assert block is not None or not due, f"no block within {BLOCK_WAIT} s"
            if block is None:
                return

    @rule()
    @step
    def samples(self):
        # The bare property: its block's facts are not seen, so its gaps count against the
        # facts no block told (checked at the end). Not while a raw read made beside a running
        # reader waits for the facts that place it.
        if any(not raw.exact for raw in self.oracle.pending):
            return
        pcb = self.board._pcb
        due = self.running and self.sending
        pcb.timeout = BLOCK_WAIT if due else IDLE_WAIT
        try:
            data = self._timed("samples", lambda: pcb.samples)
        except RuntimeError:
            assert not self.attached, "samples reported the board gone while attached"
            return
        assert data is not None or not due, f"no block within {BLOCK_WAIT} s"
        if data is not None:
            self.oracle.block(data, None)

    # -- bus events
    @rule(fault=READ_FAULTS)
    @step
    def read_faults(self, fault):
        kind, a, b = fault
        self.faulted = self.faulted or kind in ("io_random", "io_burst", "stall")
        if kind == "io_random":
            self.device.fail_reads_randomly("IO", a, b)
        elif kind == "io_burst":
            self.device.fail_reads("IO", nth=a, count=b)
        elif kind == "stall":
            self.device.fail_reads("PIPE", nth=a, count=b)
            self.oracle.stalls += 1
        elif kind == "short_packets":
            self.device.short_packets(a)
        else:
            self.device.clear_faults()
            self.unplug_armed = False

    @rule(running=st.booleans())
    @step
    def pause_or_resume(self, running):
        if running:
            self.device.resume()
        else:
            self.device.pause()
        self.paused = not running

    # Preconditions read only the machine's own state (Hypothesis replays them), never the bus.
    @precondition(lambda self: self.plugged)
    @rule(at_read=st.integers(0, 20))
    @step
    def unplug(self, at_read):
        """Now (0), or at the at_read-th bulk read from now."""
        if at_read:
            self.device.unplug_at_read(at_read)
            self.unplug_armed = True
        else:
            self.device.detach()
        self.plugged = False

    @precondition(lambda self: not self.plugged)
    @rule()
    @step
    def replug(self):
        self.device.detach()  # when the armed read never came
        self._finish_board()
        floor = self.oracle.floor
        self.board.close()
        self.board = None
        self.device.clear_faults()
        self.unplug_armed = False
        self.device.attach()
        self.plugged = True
        self.faulted = False
        # What the bridge held goes with the new open's purge: the stream goes on from an
        # unknown byte, never an earlier one.
        self._open(StreamOracle(cursor=None, floor=floor))


class UsbTimingMachine(BoardMachine):
    timing = "usb2"


@pytest.mark.parametrize("machine", [BoardMachine, UsbTimingMachine], ids=["instant", "usb2"])
@pytest.mark.timeout(MODEL_PROFILE.timeout)
def test_stream_integrity_under_random_operations(machine):
    run_state_machine_as_test(machine, settings=settings.get_profile(MODEL_PROFILE.name))
