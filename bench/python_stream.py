"""End to end from Python: MB/s of stream and CPU per MB that `samples` delivers from a simulated
board, unthrottled or paced. Run inside the build root: tools/run-bench runs it after the C++
benchmarks; alone: python3 bench/python_stream.py [--seconds S] [--rate FPS] [--samples-count N]."""

import argparse
import resource
import sys
import time

from pykrv_boards import sim


def cpu_seconds():
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--seconds", type=float, default=3.0)
    p.add_argument(
        "--rate", type=float, default=0.0, help="frames/s; 0 = as fast as the host reads"
    )
    p.add_argument("--samples-count", type=int, default=4096)
    args = p.parse_args(argv)

    sim.activate()
    device = sim.Device(serial="BENCH-0001", rate=args.rate)
    import _pykrv_boards_pp as krv

    board = krv.PCB_QEL("BENCH-0001", args.samples_count, 2)
    board.timeout = 1.0
    frames = 0
    board.start()
    cpu0, t0 = cpu_seconds(), time.perf_counter()
    while time.perf_counter() - t0 < args.seconds:
        block = board.samples
        if block is not None:
            frames += len(block)
    elapsed, cpu = time.perf_counter() - t0, cpu_seconds() - cpu0
    board.stop()
    megabytes = frames * 12 / 1e6
    rate = "unthrottled" if args.rate == 0 else f"paced at {args.rate:,.0f} frames/s"
    print(
        f"python_stream ({rate}, samples_count {args.samples_count}): "
        f"{megabytes / elapsed:,.1f} MB/s of stream, {frames // args.samples_count:,} "
        f"blocks, CPU {100 * cpu / elapsed:.0f} % of one core "
        f"({cpu / megabytes * 1e3:.2f} ms per MB)"
    )
    del board
    device.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
