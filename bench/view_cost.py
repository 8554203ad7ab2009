"""What the live view costs beside the stream: a simulated signal board streaming at the bridge's
40 MB/s on the virtual bus's USB 2.0 timing model, free-running (what the host does not take in
time is lost and counted), read by a Python thread that only takes the blocks (the stream's cost),
then by `pykrv view`'s server with no viewer and with one viewer at several windows. The viewer is
a WebSocket client in another process (so its cost is not ours) that takes every update, as the
page does. CPU is this process's (every thread: the emulator, libftdi, the reader, the view) in %
of one core and in ms per MB read (the steadier figure on a busy host, whose emulator may fall
behind the board's pace). Run inside the build root: tools/run-bench runs it; alone:
python3 bench/view_cost.py [--seconds S]."""

import argparse
import json
import os
import resource
import subprocess
import sys
import textwrap
import threading
import time

from pykrv_boards import Board, sim
from pykrv_boards.view import ViewServer

FULL_RATE = 40e6 / 12

VIEWER = textwrap.dedent(
    """
    import asyncio, json, sys, time
    import aiohttp

    async def main(url, settings, seconds):
        async with aiohttp.ClientSession() as session:
            async with session.ws_connect(url + "ws", origin=url.rstrip("/")) as ws:
                await ws.send_str(json.dumps(settings))
                updates, traces, size = 0, 0, 0
                t0 = time.monotonic()
                while time.monotonic() - t0 < seconds:
                    message = await ws.receive(timeout=5)
                    updates += 1
                    size += len(message.data)
                    traces += b'"trace"' in message.data[:4096]
        print(json.dumps({"updates": updates, "traces": traces, "bytes": size}))

    asyncio.run(main(sys.argv[1], json.loads(sys.argv[2]), float(sys.argv[3])))
    """
)


def cpu_seconds() -> float:
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


class Measure:
    """CPU, frames and the board's losses over one stretch of stream."""

    def __init__(self, device: sim.Device, board: Board) -> None:
        self.device, self.board = device, board
        self.c0, self.t0 = device.counters, time.monotonic()
        stats = board.stats
        self.cpu0, self.frames0, self.wait0 = cpu_seconds(), stats.frames, stats.pool_wait_ns

    def done(self, what: str, extra: str = "") -> str:
        elapsed, cpu = time.monotonic() - self.t0, cpu_seconds() - self.cpu0
        c1 = self.device.counters
        lost = c1["bytes_lost"] - self.c0["bytes_lost"]
        written = c1["board_bytes"] - self.c0["board_bytes"]
        stats = self.board.stats
        frames = stats.frames - self.frames0
        waited = (stats.pool_wait_ns - self.wait0) / 1e6
        per_mb = 1e3 * cpu / (frames * 12 / 1e6) if frames else float("nan")
        return (
            f"{what:<44} CPU {100 * cpu / elapsed:5.1f} % of a core ({per_mb:.2f} ms per MB read)  "
            "board wrote "
            f"{written / elapsed / 1e6:5.2f} MB/s, {frames * 12 / elapsed / 1e6:5.2f} MB/s read, "
            f"lost {lost:,} bytes, the reader waited {waited:.1f} ms for the consumer{extra}"
        )


def stream_only(device: sim.Device, board: Board, seconds: float) -> str:
    stop = threading.Event()

    def take() -> None:
        board.start()
        while not stop.is_set():
            board.read(timeout=0.1)

    reader = threading.Thread(target=take)
    reader.start()
    time.sleep(1.0)  # settle: the reader's transfers queued, the rate steady
    measure = Measure(device, board)
    time.sleep(seconds)
    line = measure.done("stream only (a thread takes the blocks)")
    stop.set()
    reader.join()
    board.stop()
    while board.read(timeout=0) is not None:
        pass
    return line


def with_view(device: sim.Device, board: Board, seconds: float, settings: dict | None) -> str:
    server = ViewServer(board)
    thread = threading.Thread(target=server.run)
    thread.start()
    url = server.wait_ready(30)
    time.sleep(1.0)
    extra = ""
    measure = Measure(device, board)
    if settings is None:
        time.sleep(seconds)
        what = "view, no viewer"
    else:
        message = {"type": "settings", "columns": 1400, **settings}
        viewer = subprocess.run(
            [sys.executable, "-c", VIEWER, url, json.dumps(message), str(seconds)],
            capture_output=True,
            text=True,
            timeout=seconds + 60,
            env=dict(os.environ),
            check=True,
        )
        got = json.loads(viewer.stdout)
        trigger = " triggered" if settings.get("trigger") else ""
        what = f"view, one viewer, {settings['window_s'] * 1e3:g} ms window{trigger}"
        extra = (
            f"  {got['traces'] / seconds:.1f} updates/s, "
            f"{got['bytes'] / seconds / 1e3:.0f} kB/s to the page"
        )
    line = measure.done(what, extra)
    server.stop()
    thread.join()
    return line


def main(argv: list[str] | None = None) -> int:
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--seconds", type=float, default=10.0)
    p.add_argument("--samples-count", type=int, default=16384, help="as pykrv view (16384)")
    args = p.parse_args(argv)
    sim.activate()
    device = sim.Device(
        serial="VIEW-0001", board="signal", rate=FULL_RATE, timing="usb2", overrun=True
    )
    print(
        f"view_cost: a signal board at 40 MB/s (USB 2.0 timing, free-running), "
        f"{args.seconds:g} s each, samples_count {args.samples_count}"
    )
    with Board("VIEW-0001", samples_count=args.samples_count, latency=2) as board:
        print(stream_only(device, board, args.seconds), flush=True)
        print(with_view(device, board, args.seconds, None), flush=True)
        trigger = {"channel": 0, "edge": "rising", "level": 0, "mode": "auto"}
        for settings in (
            {"window_s": 0.01},
            {"window_s": 0.01, "trigger": trigger},
            {"window_s": 1.0},
            {"window_s": 10.0},
        ):
            print(with_view(device, board, args.seconds, settings), flush=True)
    device.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
