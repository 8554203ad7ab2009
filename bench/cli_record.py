"""`pykrv record` from a simulated counter board paced at the bridge's full 40 MB/s: MB/s of
stream recorded, blocks the writer could not take, gaps in the file's frame count, CPU per MB.

By default the board waits while the bridge's buffer is full (as the demo's does), so a host that
falls behind shows as a rate below 40 MB/s; with --overrun it loses those bytes instead (counted
by the simulator, from the board's creation on) and they show as gaps. --baseline reads the same
way without a file, for comparison.

    python3 bench/cli_record.py [--seconds 10] [--format h5|npy] [--compress] [--timing]
"""

from __future__ import annotations

import argparse
import contextlib
import inspect
import io
import os
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

from pykrv_boards import sim

FRAME_BYTES = 12


def main() -> int:
    p = argparse.ArgumentParser(description=(__doc__ or "").splitlines()[0])
    p.add_argument("--seconds", type=float, default=10.0)
    p.add_argument("--format", choices=("h5", "npy"), default="h5")
    p.add_argument("--compress", action="store_true")
    p.add_argument("--mb-s", type=float, default=40.0, help="the board's pace (40)")
    p.add_argument("--samples-count", type=int, default=16384, help="as pykrv record (16384)")
    p.add_argument("--dir", default=None, help="where to write (default: a temporary folder)")
    p.add_argument(
        "--timing", action="store_true", help="the bus-timing model of a real USB 2.0 bus"
    )
    p.add_argument("--overrun", action="store_true", help="the board loses bytes it cannot put")
    p.add_argument("--baseline", action="store_true", help="read without writing a file")
    args = p.parse_args()

    sim.activate()
    options = {}
    if args.timing:
        if "timing" not in inspect.signature(sim.Device).parameters:
            print("this simulator has no bus-timing model", file=sys.stderr)
            return 2
        options["timing"] = "usb2"
    device = sim.Device(
        serial="BENCH-0001",
        board="counter",
        rate=args.mb_s * 1e6 / FRAME_BYTES,
        overrun=args.overrun,
        **options,
    )
    from pykrv_boards import cli, record

    if args.baseline:
        return baseline(args, device)
    with tempfile.TemporaryDirectory(dir=args.dir) as folder:
        target = Path(folder) / f"bench.{args.format}"
        argv = ["record", "BENCH-0001", "-o", str(target), "--seconds", str(args.seconds)]
        argv += ["--format", args.format, "--samples-count", str(args.samples_count), "-q"]
        argv += ["--compress"] if args.compress else []
        out = io.StringIO()
        cpu = time.process_time()
        with contextlib.redirect_stdout(out):
            status = cli.main(argv)
        cpu = time.process_time() - cpu
        size = os.path.getsize(target)
        samples, _, attributes = record.read_recording(target)
        index = (samples[:, 0].astype(np.int64) & 0xFFFF) | (
            (samples[:, 1].astype(np.int64) & 0xFFFF) << 16
        )
        gaps = int(np.count_nonzero(np.diff(index) != 1))
    counters = device.counters
    device.close()
    frames = len(samples)
    megabytes = frames * FRAME_BYTES / 1e6
    print(out.getvalue(), end="")
    flavour = args.format + (", overrun" if args.overrun else "")
    flavour += ", gzip 1" if args.compress else ""
    flavour += f", board at {args.mb_s:g} MB/s"
    flavour += ", bus timing" if args.timing else ", instant bus"
    print(
        f"cli_record ({flavour}): "
        f"{megabytes / args.seconds:.2f} MB/s of stream recorded over {args.seconds:g} s, "
        f"{frames:,} frames, {size / 1e6:,.0f} MB on disk; board lost "
        f"{counters['bytes_lost']:,} bytes; writer dropped {attributes['dropped_blocks']} "
        f"blocks; {gaps} gaps in the frame count; CPU {100 * cpu / args.seconds:.0f} % of one "
        f"core ({cpu / megabytes * 1e3:.2f} ms per MB); exit status {status}"
    )
    return 0 if status == 0 and gaps == 0 else 1


def baseline(args: argparse.Namespace, device: sim.Device) -> int:
    from pykrv_boards import Board

    frames = gaps = 0
    last = None
    with Board("BENCH-0001", samples_count=args.samples_count) as board:
        cpu = time.process_time()
        board.start()
        started = time.monotonic()
        while time.monotonic() - started < args.seconds:
            block = board.read(timeout=0.1)
            if block is None:
                continue
            rows = block.data
            index = (rows[:, 0].astype(np.int64) & 0xFFFF) | (
                (rows[:, 1].astype(np.int64) & 0xFFFF) << 16
            )
            gaps += int(np.count_nonzero(np.diff(index) != 1))
            gaps += int(last is not None and index[0] != last + 1)
            last = int(index[-1])
            frames += len(rows)
        board.stop()
        cpu = time.process_time() - cpu
    lost = device.counters["bytes_lost"]
    device.close()
    megabytes = frames * FRAME_BYTES / 1e6
    print(
        f"baseline read ({'overrun' if args.overrun else 'board waits'}, board at {args.mb_s:g} "
        f"MB/s{', bus timing' if args.timing else ', instant bus'}): "
        f"{megabytes / args.seconds:.2f} MB/s of stream over {args.seconds:g} s; board lost "
        f"{lost:,} bytes; {gaps} gaps; CPU {100 * cpu / args.seconds:.0f} % of one core"
    )
    return 0


if __name__ == "__main__":
    sys.exit(main())
