"""The reader at the bridge's full rate, on the virtual bus's USB 2.0 timing model: a board
streaming at 40 MB/s, read through `samples` in a Python loop. For a board that waits while the
chip is full: the rate the bus delivered (a reader that leaves the bus idle holds the board back);
for a free-running board: the bytes it lost to overrun, also when one read fault (an IO error, a
stall) strikes mid-run, beside what the reader's totals say of it. Figures count from the first
block on, on the bus clock. Run inside the build root: tools/run-bench runs it; alone:
python3 bench/full_rate.py [--seconds S] [--samples-count N]."""

import argparse
import resource
import sys
import time

from pykrv_boards import sim


def cpu_seconds() -> float:
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


def streaming_board(krv, serial: str, free_running: bool, samples_count: int):
    """A simulated board at 40 MB/s on the USB 2.0 timing model, and the module's board reading
    it, from its first block on: the reader is running and its transfers are queued."""
    device = sim.Device(serial=serial, rate=40e6 / 12, timing="usb2", overrun=free_running)
    board = krv.PCB_QEL(serial, samples_count, 2)
    board.timeout = 2.0
    board.start()
    assert board.samples is not None
    return device, board


def run(krv, serial: str, free_running: bool, seconds: float, samples_count: int) -> str:
    device, board = streaming_board(krv, serial, free_running, samples_count)
    before = device.counters
    cpu0, t0 = cpu_seconds(), time.monotonic()
    frames = 0
    while time.monotonic() - t0 < seconds:
        block = board.samples
        assert block is not None, "no block within 2 s at 40 MB/s"
        frames += len(block)
    after = device.counters
    elapsed, cpu = time.monotonic() - t0, cpu_seconds() - cpu0
    board.stop()
    del board
    device.close()
    delta = {k: after[k] - before[k] for k in ("bytes_lost", "board_bytes", "bytes_delivered")}
    bus_seconds = after["bus_seconds"] - before["bus_seconds"]
    kind = "free-running board" if free_running else "waiting board"
    lost = 100 * delta["bytes_lost"] / delta["board_bytes"]
    return (
        f"full_rate ({kind}, 40 MB/s, samples_count {samples_count}, {seconds:.0f} s): "
        f"bus delivered {delta['bytes_delivered'] / bus_seconds / 1e6:.2f} MB/s, "
        f"lost {delta['bytes_lost']:,} of {delta['board_bytes']:,} bytes ({lost:.4f} %), "
        f"{frames * 12 / elapsed / 1e6:.2f} MB/s reached Python, CPU {100 * cpu / elapsed:.0f} % "
        "of one core (emulator included)"
    )


def run_fault(krv, serial: str, error: str, seconds: float, samples_count: int) -> str:
    from pykrv_boards import _native

    device, board = streaming_board(krv, serial, True, samples_count)
    before = device.counters
    t0 = time.monotonic()
    faulted = False
    while time.monotonic() - t0 < seconds:
        if not faulted and time.monotonic() - t0 >= seconds / 2:
            device.fail_reads(error, nth=1, count=1)
            faulted = True
        assert board.samples is not None, "no block within 2 s at 40 MB/s"
    after = device.counters
    board.stop()
    totals = _native.totals(board)
    del board
    device.close()
    lost = after["bytes_lost"] - before["bytes_lost"]
    return (
        f"full_rate (free-running board, 40 MB/s, one {error} fault mid-run, {seconds:.0f} s): "
        f"the chip lost {lost:,} bytes; the reader counted {totals['failed_reads']} failed "
        f"read(s), {totals['resyncs']} resync(s), {totals['discarded_bytes']:,} discarded bytes"
    )


def main(argv: list[str] | None = None) -> int:
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--seconds", type=float, default=10.0)
    p.add_argument("--samples-count", type=int, default=4096)
    args = p.parse_args(argv)
    sim.activate()
    import _pykrv_boards_pp as krv

    print(run(krv, "FULL-0001", False, args.seconds, args.samples_count))
    print(run(krv, "FULL-0002", True, args.seconds, args.samples_count))
    print(run_fault(krv, "FULL-0003", "IO", 4.0, args.samples_count))
    print(run_fault(krv, "FULL-0004", "PIPE", 4.0, args.samples_count))
    return 0


if __name__ == "__main__":
    sys.exit(main())
