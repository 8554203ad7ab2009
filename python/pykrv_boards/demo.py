"""Acquire from a PCB_QEL board: list, open, stream with a live progress line, check, plot.

Without ``--serial`` the board is simulated (the virtual USB bus, with a five-channel signal
paced like a real bridge), and every frame is checked against what the board sent. With
``--serial SN`` the same acquisition runs on a real board.

    python3 -m pykrv_boards.demo [--serial SN] [--seconds 4] [--plot channels.png]
"""

from __future__ import annotations

import argparse
import sys
import time
from datetime import timedelta

FRAME_BYTES = 12
SIM_SERIAL = "SIM-QEL-0001"


def parse_args(argv):
    p = argparse.ArgumentParser(prog="python3 -m pykrv_boards.demo", description=__doc__.splitlines()[0])
    p.add_argument("--serial", help="serial number of a real board (default: a simulated board)")
    p.add_argument("--seconds", type=float, default=4.0, help="how long to stream (default 4)")
    p.add_argument("--samples-count", type=int, default=4096, help="frames per block (default 4096)")
    p.add_argument("--latency", type=int, default=2, help="bridge latency timer in ms (default 2)")
    p.add_argument("--rate", type=float, default=40e6 / FRAME_BYTES,
                   help="simulated board: frames per second, 0 = as fast as the host reads "
                        "(default: the bridge's 40 MB/s)")
    p.add_argument("--plot", default="channels.png", help="where to write the plot of one block")
    return p.parse_args(argv)


class SignalChecker:
    """Checks that the rows form one unbroken run of the simulated board's signal: no frame
    lost, repeated, invented or misaligned."""

    def __init__(self, sim, np):
        self.np = np
        self.period = sim.signal_period()
        self.next_index = None
        self.bad_blocks = 0

    def check(self, block) -> bool:
        np = self.np
        period = self.period
        if self.next_index is None:
            # Find where the first row sits in the signal's period.
            hits = np.flatnonzero((period == block[0]).all(axis=1))
            if len(hits) == 0:
                self.bad_blocks += 1
                return False
            self.next_index = int(hits[0])
        index = (self.next_index + np.arange(len(block))) % len(period)
        ok = np.array_equal(period[index], block)
        if not ok:
            self.bad_blocks += 1
        self.next_index = (self.next_index + len(block)) % len(period)
        return ok


def plot_block(block, path, title):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, axes = plt.subplots(5, 1, sharex=True, figsize=(10, 8))
    for c, ax in enumerate(axes):
        ax.plot(block[:, c], linewidth=0.8)
        ax.set_ylabel(f"ch {c}")
        ax.grid(alpha=0.3)
    axes[-1].set_xlabel("frame in block")
    fig.suptitle(title)
    fig.tight_layout()
    fig.savefig(path, dpi=90)
    plt.close(fig)


def main(argv=None) -> int:
    args = parse_args(argv)
    simulated = args.serial is None
    device = None
    if simulated:
        from pykrv_boards import sim
        sim.activate()
        device = sim.Device(serial=SIM_SERIAL, board="signal", rate=args.rate)
    import numpy as np
    import _pykrv_boards_pp as krv
    if simulated:
        sim.assert_active()

    boards = krv.list_pcb_qel()
    print(f"boards found: {boards}")
    serial = args.serial or SIM_SERIAL
    if serial not in boards:
        print(f"board {serial!r} is not attached", file=sys.stderr)
        return 1
    board = krv.PCB_QEL(serial, samples_count=args.samples_count, latency=args.latency)
    if not board.opened():
        print(f"board {serial!r} could not be opened (in use, or no permission?)", file=sys.stderr)
        return 1
    where = "simulated" if simulated else "real"
    print(f"opened {board!r} ({where}); streaming for {args.seconds:g} s, "
          f"{args.samples_count} frames per block")

    checker = SignalChecker(sim, np) if simulated else None
    board.timeout = timedelta(seconds=1)
    frames = blocks = timeouts = 0
    kept = None
    started = time.monotonic()
    last_print = started
    board.start()
    try:
        while True:
            now = time.monotonic()
            if now - started >= args.seconds:
                break
            block = board.samples
            if block is None:
                timeouts += 1
                continue
            blocks += 1
            frames += len(block)
            if checker is not None:
                checker.check(block)
            if kept is None and len(block) == args.samples_count:
                kept = block
            if now - last_print >= 0.25:
                elapsed = now - started
                print(f"\r  {frames:>12,} frames  {blocks:>7,} blocks  "
                      f"{frames * FRAME_BYTES / elapsed / 1e6:7.2f} MB/s", end="", flush=True)
                last_print = now
    except KeyboardInterrupt:
        print("\ninterrupted")
    finally:
        board.stop()
    elapsed = time.monotonic() - started
    # The reader hands over its last, partly filled block when it stops: take everything queued.
    board.timeout = 0.0
    while (block := board.samples) is not None:
        blocks += 1
        frames += len(block)
        if checker is not None:
            checker.check(block)
    print()

    print(f"summary: {frames:,} frames in {blocks:,} blocks in {elapsed:.2f} s = "
          f"{frames * FRAME_BYTES / elapsed / 1e6:.2f} MB/s of stream; {timeouts} empty waits")
    status = 0
    if checker is not None:
        counters = device.counters
        print(f"simulated bridge: {counters['frames_delivered']:,} frames delivered, "
              f"{counters['bytes_lost']} bytes lost to overrun")
        if checker.bad_blocks == 0 and frames > 0:
            print("integrity: every frame present, in order, exactly as the board sent it")
        else:
            print(f"integrity: {checker.bad_blocks} blocks broke the stream", file=sys.stderr)
            status = 1
    else:
        print("integrity: not checked (the payload of a real board is not known in advance)")
    if kept is not None:
        plot_block(kept, args.plot, f"{board!r}: one block of {len(kept)} frames")
        print(f"plot of the five channels of one block: {args.plot}")
    del board
    if device is not None:
        device.close()
    return status


if __name__ == "__main__":
    sys.exit(main())
