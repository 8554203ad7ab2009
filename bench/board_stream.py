"""What pykrv_boards.Board costs on the stream: MB/s and CPU per MB through PCB_QEL.samples, through
Board.read() and through iteration over a Board (blocks with their facts), from one simulated board,
unthrottled or paced. The three ways alternate over several rounds; the median of each is printed.
Inside the build root: python3 bench/board_stream.py [--seconds S] [--rounds R] [--rate FPS]."""

import argparse
import resource
import statistics
import sys
import time

from pykrv_boards import sim


def cpu_seconds():
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


def measure(blocks, seconds):
    """Frames per second and CPU seconds per MB while `blocks` yields row counts for `seconds`."""
    frames = 0
    cpu0, t0 = cpu_seconds(), time.perf_counter()
    for rows in blocks:
        frames += rows
        if time.perf_counter() - t0 >= seconds:
            break
    elapsed, cpu = time.perf_counter() - t0, cpu_seconds() - cpu0
    megabytes = frames * 12 / 1e6
    return megabytes / elapsed, cpu / megabytes * 1e3


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--seconds", type=float, default=2.0, help="per way and round")
    p.add_argument("--rounds", type=int, default=5)
    p.add_argument(
        "--rate", type=float, default=0.0, help="frames/s; 0 = as fast as the host reads"
    )
    p.add_argument("--samples-count", type=int, default=4096)
    args = p.parse_args(argv)

    sim.activate()
    device = sim.Device(serial="BENCH-0002", rate=args.rate)
    import _pykrv_boards_pp as krv
    from pykrv_boards import Board

    def through_samples():
        board = krv.PCB_QEL("BENCH-0002", args.samples_count, 2)
        board.timeout = 1.0
        board.start()
        try:
            while True:
                block = board.samples
                yield 0 if block is None else len(block)
        finally:
            board.stop()

    def through_read():
        with Board("BENCH-0002", args.samples_count, timeout=1.0) as board:
            board.start()
            while True:
                block = board.read()
                yield 0 if block is None else block.frames

    def through_iteration():
        with Board("BENCH-0002", args.samples_count, timeout=1.0) as board:
            for block in board:
                yield block.frames

    ways = {"samples": through_samples, "Board.read": through_read, "iteration": through_iteration}
    results = {name: [] for name in ways}
    for _ in range(args.rounds):
        for name, way in ways.items():
            blocks = way()
            results[name].append(measure(blocks, args.seconds))
            blocks.close()
    rate = "unthrottled" if args.rate == 0 else f"paced at {args.rate:,.0f} frames/s"
    print(f"board_stream ({rate}, samples_count {args.samples_count}, median of {args.rounds}):")
    for name, runs in results.items():
        mbps = statistics.median(r[0] for r in runs)
        ms_per_mb = statistics.median(r[1] for r in runs)
        print(f"  {name:<11} {mbps:8,.1f} MB/s of stream, {ms_per_mb:.3f} ms CPU per MB")
    device.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
