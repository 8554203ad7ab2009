"""Acquire from a PCB_QEL board: list, open, stream with a live progress line, check, plot.

Without SERIAL the board is simulated (the virtual USB bus, with a five-channel signal paced
like a real bridge), and every frame is checked against what the board sent. With SERIAL the
same acquisition runs on a real board. The options are spelled as in the other commands:
``--sim-rate`` is the simulated board's pace in MB/s.

    pykrv demo [SERIAL] [--seconds 4] [--sim-rate 40] [--plot channels.png]
"""

from __future__ import annotations

import argparse
import sys
import time

import numpy as np
import numpy.typing as npt

FRAME_BYTES = 12
SIM_SERIAL = "SIM-QEL-0001"


def parse_args(argv: list[str] | None) -> argparse.Namespace:
    p = argparse.ArgumentParser(prog="pykrv demo", description=(__doc__ or "").splitlines()[0])
    p.add_argument(
        "serial",
        nargs="?",
        metavar="SERIAL",
        help="serial number of a real board (default: a simulated board)",
    )
    p.add_argument("--seconds", type=float, default=4.0, help="how long to stream (default 4)")
    p.add_argument(
        "--samples-count", type=int, default=4096, help="frames per block (default 4096)"
    )
    p.add_argument("--latency", type=int, default=2, help="bridge latency timer in ms (default 2)")
    p.add_argument(
        "--sim-rate",
        type=float,
        default=40.0,
        metavar="MB/S",
        help="the simulated board's pace in MB/s (default 40, the bridge's full rate; "
        "0 = as fast as the host reads)",
    )
    p.add_argument("--plot", default="channels.png", help="where to write the plot of one block")
    return p.parse_args(argv)


class SignalChecker:
    """Checks that the rows form one unbroken run of the simulated board's signal: no frame
    lost, repeated, invented or misaligned."""

    def __init__(self, period: npt.NDArray[np.int16]) -> None:
        self.period = period
        self.next_index: int | None = None
        self.bad_blocks = 0

    def check(self, block: npt.NDArray[np.int16]) -> bool:
        period = self.period
        if self.next_index is None:
            # Find where the first row sits in the signal's period.
            hits = np.flatnonzero((period == block[0]).all(axis=1))
            if len(hits) == 0:
                self.bad_blocks += 1
                return False
            self.next_index = int(hits[0])
        index = (self.next_index + np.arange(len(block))) % len(period)
        ok = bool(np.array_equal(period[index], block))
        if not ok:
            self.bad_blocks += 1
        self.next_index = (self.next_index + len(block)) % len(period)
        return ok


def main(argv: list[str] | None = None) -> int:
    from . import Board, BoardError, list_boards, sim
    from .plot import plot_channels

    args = parse_args(argv)
    if args.sim_rate < 0:
        print(f"pykrv demo: --sim-rate must be 0 or more, not {args.sim_rate:g}", file=sys.stderr)
        return 2
    device = None
    if args.serial is None:
        sim.activate()
        # On the virtual bus's USB 2.0 timing, as a real bridge on a real bus.
        device = sim.Device(
            serial=SIM_SERIAL, board="signal", rate=args.sim_rate * 1e6 / FRAME_BYTES, timing="usb2"
        )
        sim.assert_active()

    boards = list_boards()
    print(f"boards found: {boards}")
    serial = args.serial or SIM_SERIAL
    if serial not in boards:
        print(f"board {serial!r} is not attached", file=sys.stderr)
        return 1
    try:
        board = Board(serial, samples_count=args.samples_count, latency=args.latency)
    except BoardError as error:
        print(error, file=sys.stderr)
        return 1
    where = "simulated" if device is not None else "real"
    print(
        f"opened {board!r} ({where}); streaming for {args.seconds:g} s, "
        f"{args.samples_count} frames per block"
    )

    checker = SignalChecker(sim.signal_period()) if device is not None else None
    frames = blocks = timeouts = 0
    kept = None
    started = time.monotonic()
    last_print = started

    def take(data: npt.NDArray[np.int16]) -> None:
        nonlocal frames, blocks, kept
        blocks += 1
        frames += len(data)
        if checker is not None:
            checker.check(data)
        if kept is None and len(data) == args.samples_count:
            kept = data

    with board:
        board.start()
        try:
            while (now := time.monotonic()) - started < args.seconds:
                block = board.read(timeout=1.0)
                if block is None:
                    timeouts += 1
                    continue
                take(block.data)
                if now - last_print >= 0.25:
                    print(
                        f"\r  {frames:>12,} frames  {blocks:>7,} blocks  "
                        f"{frames * FRAME_BYTES / (now - started) / 1e6:7.2f} MB/s",
                        end="",
                        flush=True,
                    )
                    last_print = now
        except KeyboardInterrupt:
            print("\ninterrupted")
        finally:
            board.stop()
        elapsed = time.monotonic() - started
        # The reader hands over its last, partly filled block when it stops: take everything.
        while (block := board.read(timeout=0)) is not None:
            take(block.data)
    print()

    print(
        f"summary: {frames:,} frames in {blocks:,} blocks in {elapsed:.2f} s = "
        f"{frames * FRAME_BYTES / elapsed / 1e6:.2f} MB/s of stream; {timeouts} empty waits"
    )
    status = 0
    if checker is not None and device is not None:
        counters = device.counters
        print(
            f"simulated bridge: {counters['frames_delivered']:,} frames delivered, "
            f"{counters['bytes_lost']} bytes lost to overrun"
        )
        if checker.bad_blocks == 0 and frames > 0:
            print("integrity: every frame present, in order, exactly as the board sent it")
        else:
            print(f"integrity: {checker.bad_blocks} blocks broke the stream", file=sys.stderr)
            status = 1
    else:
        print("integrity: not checked (the payload of a real board is not known in advance)")
    if kept is not None:
        plot_channels(
            kept, args.plot, f"{serial}: one block of {len(kept)} frames", x_label="frame in block"
        )
        print(f"plot of the five channels of one block: {args.plot}")
    if device is not None:
        device.close()
    print("to watch the five channels live in the browser: pykrv view --simulate --open")
    return status


if __name__ == "__main__":
    sys.exit(main())
