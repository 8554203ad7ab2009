"""The view's reduction: every column's minimum and maximum are exactly those of the frames it
covers, at every resolution and across the rings' wrap; the trigger holds a periodic signal
still; losses are marked where they happened."""

import numpy as np
import pytest

from pykrv_boards.view import Scope, Trigger, TriggerState
from pykrv_boards.view.scope import EMPTY_MAX, EMPTY_MIN

pytestmark = pytest.mark.timeout(60)

# Small rings (four levels, 4 times coarser each) so that a test stream wraps every one of them.
LEVELS = ((1, 4096), (4, 2048), (16, 1024), (64, 512))
TOTAL = 50_000  # frames fed: more than every level keeps


def feed(scope, frames, sizes=(1000, 4096, 7, 333)):
    """Appends `frames` in blocks of varied sizes (none a multiple of a chunk)."""
    at, i = 0, 0
    while at < len(frames):
        n = sizes[i % len(sizes)]
        scope.append(frames[at : at + n], arrived_ns=at * 1000)
        at, i = at + n, i + 1


@pytest.fixture(scope="module")
def noise():
    rng = np.random.default_rng(7)
    frames = rng.integers(-2000, 2000, size=(TOTAL, 5), dtype=np.int16)
    frames[TOTAL - 777, 3] = 30000  # a spike of one frame
    frames[TOTAL - 9000, 1] = -30000
    scope = Scope(LEVELS)
    feed(scope, frames)
    return frames, scope


def expected(frames, first, per_column, columns, kept_from=0):
    """Each column's (min, max) per channel by brute force; a column that begins before
    `kept_from` (frames no longer kept) is empty."""
    mins = np.full((5, columns), EMPTY_MIN, np.int16)
    maxs = np.full((5, columns), EMPTY_MAX, np.int16)
    for i in range(columns):
        a = first + i * per_column
        if a >= kept_from:
            mins[:, i] = frames[a : a + per_column].min(axis=0)
            maxs[:, i] = frames[a : a + per_column].max(axis=0)
    return mins, maxs


@pytest.mark.parametrize(
    "window, columns, entry_frames",
    [
        (300, 100, 1),  # fewer than 8 frames a column: the frames themselves
        (3000, 100, 1),
        (3000, 3000, 1),  # a column per frame
        (6000, 100, 4),
        (12_000, 100, 16),  # the level the column asks for keeps too little: a coarser one
        (30_000, 60, 64),
        (45_000, 80, 64),  # more than any level keeps: the oldest columns are empty
    ],
)
def test_columns_are_the_exact_extremes_of_the_frames_they_cover(
    noise, window, columns, entry_frames
):
    frames, scope = noise
    trace = scope.reduce(window, columns)
    assert trace.entry_frames == entry_frames
    assert trace.frames_per_column % entry_frames == 0
    assert trace.columns <= columns
    span = trace.columns * trace.frames_per_column
    assert window <= span < window + trace.frames_per_column
    # The latest frames: the window ends at the last whole entry.
    assert TOTAL - entry_frames < trace.first + span <= TOTAL
    kept_from = (TOTAL // 64 - 512) * 64 if window > 64 * 512 else 0
    mins, maxs = expected(frames, trace.first, trace.frames_per_column, trace.columns, kept_from)
    assert (mins[0] == EMPTY_MIN).any() == (kept_from > 0)
    np.testing.assert_array_equal(trace.mins, mins)
    np.testing.assert_array_equal(trace.maxs, maxs)


def test_a_single_frame_spike_shows_at_every_resolution(noise):
    _, scope = noise
    for window in (1000, 5000, 20_000, 45_000):
        trace = scope.reduce(window, 50)
        assert trace.maxs[3].max() == 30000, window


def test_frames_no_longer_kept_and_frames_not_yet_come_are_empty_columns():
    scope = Scope(LEVELS)
    scope.append(np.ones((100, 5), np.int16))
    trace = scope.reduce(400, 400)  # more than has come
    assert (trace.mins[:, :300] == EMPTY_MIN).all() and (trace.maxs[:, :300] == EMPTY_MAX).all()
    assert (trace.mins[:, 300:] == 1).all()
    feed(scope, np.zeros((200_000, 5), np.int16))  # more than even the coarsest level keeps
    trace = scope.reduce(100_000, 100)
    assert trace.entry_frames == 64
    kept = trace.mins[0] != EMPTY_MIN
    assert 0 < kept.sum() < 100 and kept[-1] and not kept[0]


PERIOD = 997  # frames; prime, so no chunk size divides it


def sine(first, count):
    k = np.arange(first, first + count)
    frames = np.zeros((count, 5), np.int16)
    frames[:, 0] = np.round(10000 * np.sin(2 * np.pi * k / PERIOD)).astype(np.int16)
    frames[:, 1] = k % 3000  # not periodic with the trigger's channel
    return frames


@pytest.mark.parametrize(
    "edge, level, window, columns",
    [("rising", 0, 500, 250), ("falling", 5000, 500, 250), ("rising", -3000, 4000, 100)],
)
def test_the_trigger_holds_a_periodic_channel_still(edge, level, window, columns):
    scope = Scope(LEVELS)
    trigger = Trigger(channel=0, edge=edge, level=level, position=0.25)
    state = TriggerState()
    traces = []
    at = 0
    for size in (5000, 1234, 2000, 777):
        scope.append(sine(at, size))
        at += size
        traces.append(scope.reduce(window, columns, trigger, state))
    wave = sine(0, at)[:, 0]
    for trace in traces:
        t = trace.trigger_frame
        assert trace.triggered
        assert (
            (wave[t - 1] < level <= wave[t])
            if edge == "rising"
            else (wave[t - 1] > level >= wave[t])
        )
        # The edge sits at the trigger's position, to within one entry.
        span = trace.columns * trace.frames_per_column
        assert abs(trace.first + round(0.25 * span) - t) < trace.entry_frames
    # Channel 0 drew the same columns every time although the frames moved on; on a coarse level
    # the window starts at an entry's first frame, so it may shift by less than an entry.
    assert len({trace.first for trace in traces}) == len(traces)
    slope = 2 * np.pi * 10000 / PERIOD  # the sine's steepest step per frame
    tolerance = 0 if traces[0].entry_frames == 1 else slope * traces[0].entry_frames
    for trace in traces[1:]:
        np.testing.assert_allclose(trace.mins[0], traces[0].mins[0], atol=tolerance)
        np.testing.assert_allclose(trace.maxs[0], traces[0].maxs[0], atol=tolerance)


def test_without_an_edge_normal_mode_holds_and_auto_mode_runs_free():
    flat = np.zeros((3000, 5), np.int16)
    normal, auto = Trigger(level=5000, mode="normal"), Trigger(level=5000, mode="auto")
    scope = Scope(LEVELS)
    scope.append(flat)
    assert scope.reduce(500, 100, normal, TriggerState()) is None  # nothing to show yet
    free = scope.reduce(500, 100, auto, TriggerState())
    assert free.triggered is False and free.first + 500 == 3000

    scope = Scope(LEVELS)
    scope.append(sine(0, 2000), arrived_ns=0)
    held_state, auto_state = TriggerState(), TriggerState()
    held = scope.reduce(500, 100, normal, held_state)
    assert held.triggered and scope.reduce(500, 100, auto, auto_state).triggered
    scope.append(flat, arrived_ns=1_000_000_000)  # a second with no edge; auto waits 0.2 s
    again = scope.reduce(500, 100, normal, held_state)
    assert again.trigger_frame == held.trigger_frame and again.first == held.first
    free = scope.reduce(500, 100, auto, auto_state)
    assert free.triggered is False and free.first + 500 == 5000


def test_a_loss_is_marked_on_the_block_it_came_with_while_it_is_in_the_window():
    scope = Scope(LEVELS)
    scope.append(np.zeros((1000, 5), np.int16))
    scope.append(np.zeros((500, 5), np.int16), loss="failed reads: 1")
    scope.append(np.zeros((1000, 5), np.int16))
    [mark] = scope.reduce(2000, 100).marks
    assert (mark.first, mark.end, mark.text) == (1000, 1500, "failed reads: 1")
    assert scope.reduce(900, 100).marks == []


def test_the_rate_is_frames_over_the_arrival_times_of_the_last_second():
    scope = Scope(LEVELS)
    assert scope.rate is None
    for k in range(30):  # 1000 frames every 0.1 s
        scope.append(np.zeros((1000, 5), np.int16), arrived_ns=k * 100_000_000)
    assert scope.rate == pytest.approx(10_000)
