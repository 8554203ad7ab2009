"""The view's memory of a board's recent frames, kept at several resolutions, and the reduction of
a window of them to a minimum and a maximum per pixel column per channel, with a trigger.

A spike of a single frame survives every level: a coarse level keeps, per chunk of frames, the
smallest and the largest sample of each channel, and a column is the minimum of the minimums and
the maximum of the maximums of the chunks it covers.
"""

from __future__ import annotations

import collections
import dataclasses
import threading
import time
from typing import Final, Literal

import numpy as np
import numpy.typing as npt

CHANNELS: Final = 5
# (frames per entry, entries kept). Each level is 16 times coarser than the one before; a window
# is reduced from the coarsest level that still gives a column at least 8 entries, so a column's
# work stays between 8 and 128 entries whatever the window. The capacities hold 10 s at the
# bridge's 40 MB/s (3.3 M frames/s) on the coarse levels and the short windows on the fine ones.
LEVELS: Final = ((1, 1 << 20), (16, 1 << 19), (256, 1 << 18), (4096, 1 << 14))
MIN_ENTRIES_PER_COLUMN: Final = 8
MAX_MARKS: Final = 1000
RATE_SPAN_NS: Final = 1_000_000_000  # the rate is measured over the last second of blocks

# Sent for a column with no frames (before the first frame, or older than what is kept).
EMPTY_MIN: Final = np.int16(32767)
EMPTY_MAX: Final = np.int16(-32768)

type Samples = npt.NDArray[np.int16]


@dataclasses.dataclass(frozen=True, slots=True)
class Trigger:
    """When to hold the trace still: the ``edge`` of ``channel`` through ``level``, placed at
    ``position`` (0 = left edge, 1 = right edge) of the window. ``auto`` shows the latest frames
    when no edge came for a while; ``normal`` keeps the last triggered window until the next."""

    channel: int = 0
    edge: Literal["rising", "falling"] = "rising"
    level: int = 0
    mode: Literal["auto", "normal"] = "auto"
    position: float = 0.5


@dataclasses.dataclass(slots=True)
class TriggerState:
    """What one viewer's trigger found so far: frames up to ``searched`` were looked at, the last
    edge was at frame ``frame`` when ``found_at_total`` frames had arrived. Belongs to one viewer;
    :meth:`Scope.reduce` updates it under the Scope's lock."""

    searched: int = 0
    frame: int | None = None
    found_at_total: int = 0


@dataclasses.dataclass(frozen=True, slots=True)
class Mark:
    """A discontinuity the reader reported: it lies in frames [first, end) of the view's count
    (after the previous block's last row, before this block's first or between its rows)."""

    first: int
    end: int
    text: str


@dataclasses.dataclass(frozen=True, slots=True)
class Trace:
    """A window reduced for drawing: column i covers frames
    ``first + i * frames_per_column`` .. ``+ frames_per_column - 1`` and holds each channel's
    minimum and maximum there (``mins``/``maxs``: (5, columns) int16; an empty column has
    EMPTY_MIN above EMPTY_MAX). ``triggered``: None without a trigger, else whether an edge placed
    the window (``trigger_frame``)."""

    first: int
    frames_per_column: int
    mins: Samples
    maxs: Samples
    entry_frames: int
    triggered: bool | None
    trigger_frame: int | None
    marks: list[Mark]

    @property
    def columns(self) -> int:
        return int(self.mins.shape[1])


def _extremes(mins: Samples, maxs: Samples, ratio: int) -> tuple[Samples, Samples]:
    """The minimum of every ``ratio`` rows of ``mins`` and the maximum of every ``ratio`` of
    ``maxs``. Laid out first as ``ratio`` contiguous rows, so the reduction runs over long rows:
    three times faster than numpy's reduction over the middle axis of (n, ratio, 5)."""
    n = len(mins) // ratio
    low = mins.reshape(n, ratio, CHANNELS).transpose(1, 0, 2).copy()
    high = low if maxs is mins else maxs.reshape(n, ratio, CHANNELS).transpose(1, 0, 2).copy()
    return np.minimum.reduce(low, axis=0), np.maximum.reduce(high, axis=0)


class _Level:
    """One resolution: owns a ring of the minimum and maximum of each ``frames``-frame chunk (for
    the finest level, the frames themselves: both rings are one array). Used only under the
    owning Scope's lock."""

    def __init__(self, frames: int, capacity: int) -> None:
        self.frames = frames
        self.capacity = capacity
        self.mins: Samples = np.empty((capacity, CHANNELS), np.int16)
        self.maxs: Samples = self.mins if frames == 1 else np.empty((capacity, CHANNELS), np.int16)
        self.count = 0  # entries written since the start

    @property
    def oldest(self) -> int:
        return max(0, self.count - self.capacity)

    def put(self, mins: Samples, maxs: Samples) -> None:
        n = len(mins)
        at = self.count % self.capacity
        head = min(n, self.capacity - at)
        self.mins[at : at + head] = mins[:head]
        self.mins[: n - head] = mins[head:]
        if self.maxs is not self.mins:
            self.maxs[at : at + head] = maxs[:head]
            self.maxs[: n - head] = maxs[head:]
        self.count += n

    def take(self, first: int, end: int) -> tuple[Samples, Samples]:
        """Entries [first, end), which must be kept; a view where they do not wrap."""
        a, b = first % self.capacity, end % self.capacity
        if end - first <= 0:
            empty = np.empty((0, CHANNELS), np.int16)
            return empty, empty
        if a < b or b == 0:
            stop = b or self.capacity
            low = self.mins[a:stop]
            return low, low if self.maxs is self.mins else self.maxs[a:stop]
        low = np.concatenate((self.mins[a:], self.mins[:b]))
        if self.maxs is self.mins:  # the frames themselves: one array serves both
            return low, low
        return low, np.concatenate((self.maxs[a:], self.maxs[:b]))


class Scope:
    """Owns the recent frames of one board at the resolutions of ``LEVELS``, the loss marks, and
    the measured frame rate.

    Thread contract: one thread appends (the view's reader); any thread reduces windows. One lock
    guards everything; an append holds it for a block's copy, a reduction for its numpy work (a
    millisecond or two), never across a wait.
    """

    def __init__(self, levels: tuple[tuple[int, int], ...] = LEVELS) -> None:
        self._levels = [_Level(frames, capacity) for frames, capacity in levels]
        self._lock = threading.Lock()
        self._marks: collections.deque[Mark] = collections.deque(maxlen=MAX_MARKS)
        self._arrivals: collections.deque[tuple[int, int]] = collections.deque()
        self._total = 0
        self._blocks = 0

    @property
    def total(self) -> int:
        """Frames appended since the start."""
        return self._total

    @property
    def blocks(self) -> int:
        return self._blocks

    @property
    def rate(self) -> float | None:
        """Frames per second over the last second of arrivals; None until two blocks came."""
        with self._lock:
            return self._rate_locked()

    def append(self, data: Samples, *, arrived_ns: int | None = None, loss: str = "") -> int:
        """Adds a block's rows; ``loss`` (not empty) marks a discontinuity somewhere up to its
        last row. Returns the view's index of the block's first frame."""
        data = np.ascontiguousarray(data, dtype=np.int16).reshape(-1, CHANNELS)
        now = time.monotonic_ns() if arrived_ns is None else arrived_ns
        # A piece never exceeds half the finest ring, so the coarser levels find the entries
        # they are built from still kept.
        piece = self._levels[0].capacity // 2
        with self._lock:
            first = self._total
            for at in range(0, len(data), piece):
                self._put(data[at : at + piece])
            self._total = first + len(data)
            self._blocks += 1
            if loss:
                self._marks.append(Mark(first, self._total, loss))
            self._arrivals.append((self._total, now))
            while len(self._arrivals) > 2 and now - self._arrivals[0][1] > RATE_SPAN_NS:
                self._arrivals.popleft()
        return first

    def _put(self, frames: Samples) -> None:
        self._levels[0].put(frames, frames)
        for finer, level in zip(self._levels, self._levels[1:], strict=False):
            ratio = level.frames // finer.frames
            ready = finer.count // ratio
            if ready == level.count:
                break  # no chunk completed here, so none on the coarser levels either
            mins, maxs = finer.take(level.count * ratio, ready * ratio)
            level.put(*_extremes(mins, maxs, ratio))

    def reduce(
        self,
        window: int,
        columns: int,
        trigger: Trigger | None = None,
        state: TriggerState | None = None,
    ) -> Trace | None:
        """The latest ``window`` frames (at least) in at most ``columns`` columns, or, with a
        trigger, the window around its latest edge. None when a trigger in normal mode has no
        window to show yet."""
        window = max(1, window)
        columns = max(1, columns)
        with self._lock:
            total = self._total
            level = self._level_for(window, columns)
            chunk = level.frames
            per_column = chunk * -(-window // (columns * chunk))
            count = -(-window // per_column)
            span = count * per_column
            trigger_frame = None
            triggered = None
            end = total // chunk * chunk
            if trigger is not None:
                state = state if state is not None else TriggerState()
                before = round(trigger.position * span)
                edge = self._find_edge(trigger, state, total, end - (span - before))
                if edge is None:
                    timeout = max(span, (self._rate_locked() or 0.0) * 0.2)
                    if trigger.mode == "auto" and (
                        state.frame is None or total - state.found_at_total > timeout
                    ):
                        edge = None  # free-running: the latest frames
                    else:
                        edge = state.frame
                        if edge is None:
                            return None
                if edge is not None:
                    trigger_frame = edge
                    end = (edge - before) // chunk * chunk + span
                triggered = edge is not None
            first = end - span
            mins, maxs = self._columns(level, first, count, per_column)
            marks = [m for m in self._marks if m.end > first and m.first < end]
        return Trace(first, per_column, mins, maxs, chunk, triggered, trigger_frame, marks)

    def _rate_locked(self) -> float | None:
        if len(self._arrivals) < 2:
            return None
        (f0, t0), (f1, t1) = self._arrivals[0], self._arrivals[-1]
        return (f1 - f0) * 1e9 / (t1 - t0) if t1 > t0 else None

    def _level_for(self, window: int, columns: int) -> _Level:
        """The coarsest level whose entries a column still counts at least 8 of, or a finer one
        that keeps the whole window; the coarsest when none keeps it."""
        per_column = window / columns
        chosen = self._levels[0]
        for level in self._levels:
            if level.frames * MIN_ENTRIES_PER_COLUMN <= per_column:
                chosen = level
        for level in self._levels[self._levels.index(chosen) :]:
            if level.frames * level.capacity >= window + per_column + level.frames:
                return level
        return self._levels[-1]

    def _find_edge(
        self, trigger: Trigger, state: TriggerState, total: int, last: int
    ) -> int | None:
        """The latest edge in frames not looked at yet, up to ``last`` (a later edge would leave
        the window short of frames); searched on the frames themselves."""
        raw = self._levels[0]
        first = max(state.searched, raw.oldest + 1, last - raw.capacity // 2)
        if last <= first:
            return None
        mins, _ = raw.take(first - 1, last)
        x = mins[:, trigger.channel]
        if trigger.edge == "rising":
            hits = np.flatnonzero((x[:-1] < trigger.level) & (x[1:] >= trigger.level))
        else:
            hits = np.flatnonzero((x[:-1] > trigger.level) & (x[1:] <= trigger.level))
        state.searched = last
        if len(hits) == 0:
            return None
        state.frame = first + int(hits[-1])
        state.found_at_total = total
        return state.frame

    def _columns(
        self, level: _Level, first: int, count: int, per_column: int
    ) -> tuple[Samples, Samples]:
        ratio = per_column // level.frames
        mins = np.full((count, CHANNELS), EMPTY_MIN, np.int16)
        maxs = np.full((count, CHANNELS), EMPTY_MAX, np.int16)
        # Whole columns whose entries are all kept; a column partly outside stays empty.
        lo = max(0, -(-(level.oldest * level.frames - first) // per_column))
        hi = min(count, (level.count * level.frames - first) // per_column)
        if hi > lo:
            a = (first + lo * per_column) // level.frames
            b = (first + hi * per_column) // level.frames
            mins[lo:hi], maxs[lo:hi] = _extremes(*level.take(a, b), ratio)
        return np.ascontiguousarray(mins.T), np.ascontiguousarray(maxs.T)
