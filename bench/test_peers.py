"""The yardstick's own data check: bench/peers.py must call a stream with lost, repeated, shifted or
corrupted frames wrong, and a clean one right, whatever the read boundaries. tools/run-bench runs
it before the comparison (bench/ is outside `make test`'s test paths); alone, inside the build root:
  PYKRV_VUSB_LIBRARY=$PWD/build/release/vusb/libusb-1.0.so.0 PYTHONPATH=$PWD/python \
      python3 -m pytest bench/test_peers.py
"""

import random
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))
import peers

from pykrv_boards import sim

pytestmark = pytest.mark.timeout(120)

FRAMES = 2000  # a few hundred reads of random sizes


@pytest.fixture(scope="module")
def stream() -> bytes:
    try:
        sim.activate()
    except sim.SimulatorError as e:
        pytest.skip(f"the simulator is needed for the counter board's bytes: {e}")
    return sim.counter_stream(5 * peers.FRAME + 7, FRAMES * peers.FRAME)  # begins mid-frame


def judge(data: bytes, seed: int | None, read: int = 700) -> tuple[str, int]:
    """Feeds `data` as PythonPeer does, in reads of random sizes up to `read` (or all of `read`
    bytes when seed is None): (verdict, frames framed)."""
    rng = random.Random(seed)
    framer, check = peers.NumpyFramer(), peers.CounterCheck()
    i = 0
    while i < len(data):
        n = read if seed is None else rng.randint(1, read)
        check.block(framer.feed(data[i : i + n]))
        i += n
    if framer.skipped:
        return f"skipped {framer.skipped}", check.frames
    return check.verdict, check.frames


def drop(data: bytes, at: int, count: int) -> bytes:
    return data[:at] + data[at + count :]


def flip(data: bytes, at: int) -> bytes:
    b = bytearray(data)
    b[at] ^= 0x01
    return bytes(b)


@pytest.mark.parametrize("seed", range(4))
def test_a_clean_stream_is_ok_at_any_read_boundaries(stream, seed):
    verdict, frames = judge(stream, seed)
    assert verdict == "ok"
    assert frames >= FRAMES - 2  # all but the partial frame at each end


FAULTS = {
    "a frame lost": lambda s: drop(s, 12 * 500 + 5, 12),
    "a byte lost": lambda s: drop(s, 12 * 500 + 9, 1),
    "a frame repeated": lambda s: s[: 12 * 500 + 5] + s[12 * 499 + 5 :],
    "a stale tail replayed": lambda s: s + s[-12 * 40 :],
    "a sync byte corrupted": lambda s: flip(s, 12 * 700 + 5),
    # read in whole blocks of 64 frames, so the first block is checked row by row
    "a sample corrupted in a fully checked block": lambda s: flip(s, 12 * 10 + 5 + 8),
}


@pytest.mark.parametrize("fault", FAULTS, ids=list(FAULTS))
def test_a_damaged_stream_is_called_wrong(stream, fault):
    damaged = FAULTS[fault](stream)
    verdict, _ = judge(damaged, None, 12 * 64) if "sample" in fault else judge(damaged, seed=7)
    assert verdict != "ok"


def test_blocks_that_skip_frames_count_the_frames_lost(stream):
    import numpy as np

    rows = peers.NumpyFramer().feed(stream)
    check = peers.CounterCheck()
    check.block(rows[:100])
    check.block(rows[130:200])
    assert check.lost == 30 and check.bad == 0
    check.block(rows[150:160])  # backwards: a repeat, not a loss
    assert check.bad == 1
    check.block(np.concatenate([rows[160:170], rows[171:180]]))  # a gap inside one block
    assert check.bad == 2
