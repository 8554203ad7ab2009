"""What the stream tests share: the rows the counter board's frames become, a frame's index, and
a wait on a condition with a generous deadline."""

import time

import numpy as np

from pykrv_boards import sim

DEADLINE = 30.0  # seconds; generous, only a hang reaches it


def counter_rows(first, count):
    """The rows that frames first .. first + count - 1 of the counter board become."""
    raw = np.frombuffer(sim.counter_stream(12 * first, 12 * count), dtype=np.uint8)
    return raw.reshape(-1, 12)[:, 2:].copy().view("<i2").astype(np.int16)


def frame_index(row):
    """The index of a counter-board frame, from its first two samples."""
    return (int(row[0]) & 0xFFFF) | ((int(row[1]) & 0xFFFF) << 16)


def wait_until(condition, what="the event"):
    """Polls `condition` (reading the simulator's counters advances its board) until it holds."""
    deadline = time.monotonic() + DEADLINE
    while not condition():
        assert time.monotonic() < deadline, f"timed out waiting for {what}"
        time.sleep(0.005)
