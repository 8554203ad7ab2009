"""This library against its peers, in one process run: throughput and CPU per MB, latency at a low
rate, and four boards at once, all on simulated counter boards on the instant virtual bus.

Rows of the throughput comparison (unthrottled board, interleaved rounds, a fresh order each round):
  ours      this library, `samples` in a Python loop
  pylibftdi pylibftdi reads + numpy framing in Python
  ftdi1     python3-ftdi1 (libftdi's SWIG binding) reads + the same numpy framing
  cpp-loop  plain C++: ftdi_read_data + per-frame sync check + 10-byte copy, one thread, no Python
  cpp-raw   ftdi_read_data alone
The peers read samples_count * 12 bytes per call; the C++ rows run as a subprocess (bench/ftdi_peer)
with its own in-process simulated board. The virtual bus runs in the reading process for every row,
so its cost is in every row. Every row checks the data: frame k of the counter board carries k.
Latency: this library and the python3-ftdi1 peer in interleaved sessions on a paced board, with a
watchdog process telling host stalls apart. Many boards: one Python thread per board.

Run inside the build root; tools/run-bench runs it. Alone:
  PYTHONPATH=python:build/release/python PYKRV_VUSB_LIBRARY=build/release/vusb/libusb-1.0.so.0 \
      python3 bench/peers.py [--rounds 5] [--seconds 1] [--only latency] [--json out.json]
"""

from __future__ import annotations

import argparse
import inspect
import json
import os
import statistics
import subprocess
import sys
import threading
import time
from pathlib import Path
from typing import Self

import numpy as np

from pykrv_boards import sim

FRAME = 12
SYNC_WORD = 0x0FF0  # the sync pair F0 0F read as one little-endian 16-bit word
BRIDGE_BYTES_PER_S = 40e6  # the bridge's practical full rate
FULL_CHECK_EVERY = 64  # every block's ends are checked; every 64th block row by row, all 5 samples

# ---------------------------------------------------------------------------------------------
# The data check shared by every Python row


def first_and_last(rows: np.ndarray) -> tuple[int, int]:
    """k of the first and the last row of a counter-board block (samples 0, 1 and 4 carry k)."""
    u = rows.view(np.uint16)
    return (
        int(u[0, 0]) | int(u[0, 1]) << 16 | int(u[0, 4]) << 32,
        int(u[-1, 0]) | int(u[-1, 1]) << 16 | int(u[-1, 4]) << 32,
    )


def rows_are_counter(rows: np.ndarray, first: int) -> bool:
    k = np.arange(first, first + len(rows), dtype=np.uint64)
    want = np.empty((len(rows), 5), dtype=np.uint16)
    want[:, 0] = k & 0xFFFF
    want[:, 1] = (k >> 16) & 0xFFFF
    want[:, 2] = ~k & 0xFFFF
    want[:, 3] = (k * 0x9E37) & 0xFFFF
    want[:, 4] = (k >> 32) & 0xFFFF
    return bool(np.array_equal(rows.view(np.uint16), want))


class CounterCheck:
    """Follows one counter-board stream block by block: frames lost, repeated or corrupted."""

    def __init__(self) -> None:
        self.next: int | None = None
        self.blocks = 0
        self.frames = 0
        self.lost = 0  # frames skipped between blocks
        self.bad = 0  # blocks whose rows are not consecutive frames, or whose samples are wrong

    def restart(self) -> None:
        """The stream may go on elsewhere (a new round, a restarted reader)."""
        self.next = None

    def block(self, rows: np.ndarray) -> None:
        n = len(rows)
        if n == 0:
            return
        k0, k1 = first_and_last(rows)
        if self.next is not None and k0 != self.next:
            if k0 > self.next:
                self.lost += k0 - self.next
            else:
                self.bad += 1
        if k1 - k0 != n - 1 or (
            self.blocks % FULL_CHECK_EVERY == 0 and not rows_are_counter(rows, k0)
        ):
            self.bad += 1
        self.next = k1 + 1
        self.blocks += 1
        self.frames += n

    @property
    def verdict(self) -> str:
        if self.frames == 0:
            return "NO DATA"
        if self.lost == 0 and self.bad == 0:
            return "ok"
        return f"WRONG: {self.lost:,} frames lost, {self.bad:,} bad blocks"


def check_cost_ms_per_mb(samples_count: int) -> float:
    """CPU that CounterCheck spends per MB of stream in blocks of samples_count, full checks
    included: a share of every Python row's CPU per MB, the same in each."""
    k = np.arange(samples_count, dtype=np.uint64)
    rows = np.empty((samples_count, 5), dtype=np.uint16)
    rows[:, 0], rows[:, 1], rows[:, 4] = k & 0xFFFF, (k >> 16) & 0xFFFF, (k >> 32) & 0xFFFF
    rows[:, 2], rows[:, 3] = ~k & 0xFFFF, (k * 0x9E37) & 0xFFFF
    rows = rows.view(np.int16)
    check = CounterCheck()
    n = 4 * FULL_CHECK_EVERY
    c0 = time.thread_time()
    for _ in range(n):
        check.restart()
        check.block(rows)
    return (time.thread_time() - c0) * 1e3 / (n * samples_count * FRAME / 1e6)


# ---------------------------------------------------------------------------------------------
# Framing in Python, as a user of a plain FTDI binding would write it


def find_phase(a: np.ndarray) -> int | None:
    """The offset from which every whole frame in `a` starts with the sync pair."""
    for off in range(FRAME):
        n = (len(a) - off) // FRAME
        if n < 3:
            return None
        f = a[off : off + n * FRAME].reshape(n, FRAME)
        if bool(((f[:, 0] == 0xF0) & (f[:, 1] == 0x0F)).all()):
            return off
    return None


class NumpyFramer:
    """Bytes in, (n, 5) int16 rows out: finds the phase once, checks the sync pair of every frame
    (vectorised), carries the partial frame to the next read, and re-finds the phase after a
    frame without its sync pair (counting the bytes it skipped)."""

    def __init__(self) -> None:
        self.carry = b""
        self.aligned = False
        self.skipped = 0

    def feed(self, data: bytes) -> np.ndarray:
        buf = self.carry + data if self.carry else data
        a = np.frombuffer(buf, dtype=np.uint8)
        off = 0
        if not self.aligned:
            found = find_phase(a)
            if found is None:
                self.carry = buf[-(FRAME - 1) :]
                return np.empty((0, 5), dtype=np.int16)
            off, self.aligned = found, True
        n = (len(a) - off) // FRAME
        words = a[off : off + n * FRAME].view("<u2").reshape(n, FRAME // 2)
        good = words[:, 0] == SYNC_WORD
        if not bool(good.all()):
            n = int(np.argmin(good))  # frames before the first one without its sync pair
            self.aligned = False
            self.skipped += FRAME
            off += FRAME  # step past it; the phase is found again in what follows
        self.carry = buf[off + n * FRAME :]
        return words[:n, 1:].copy().view(np.int16)


# ---------------------------------------------------------------------------------------------
# The rows


class Row:
    key = ""
    label = ""

    def __init__(self) -> None:
        self.check = CounterCheck()
        self.bytes = 0
        self.wall = 0.0
        self.cpu = 0.0
        self.thread_cpu: float | None = None
        self.round_rates: list[float] = []
        self.error = ""

    def add(self, nbytes: int, wall: float, cpu: float) -> None:
        self.bytes += nbytes
        self.wall += wall
        self.cpu += cpu
        self.round_rates.append(nbytes / wall / 1e6 if wall > 0 else 0.0)

    @property
    def mb_per_s(self) -> float:
        return self.bytes / self.wall / 1e6 if self.wall else 0.0

    @property
    def cpu_ms_per_mb(self) -> float:
        return self.cpu * 1e3 / (self.bytes / 1e6) if self.bytes else float("nan")

    @property
    def verdict(self) -> str:
        return f"ERROR: {self.error}" if self.error else self.check.verdict

    def close(self) -> None:
        pass


class Ours(Row):
    key = "ours"
    label = "this library, `samples` in a Python loop"

    def __init__(self, krv, serial: str, samples_count: int) -> None:
        super().__init__()
        self.board = krv.PCB_QEL(serial, samples_count, 2)
        self.thread_cpu = 0.0

    def run(self, seconds: float) -> None:
        board, check = self.board, self.check
        board.timeout = 1.0
        check.restart()
        frames = 0
        board.start()
        c0, th0, t0 = time.process_time(), time.thread_time(), time.perf_counter()
        while time.perf_counter() - t0 < seconds:
            block = board.samples
            if block is not None:
                check.block(block)
                frames += len(block)
        wall, cpu = time.perf_counter() - t0, time.process_time() - c0
        self.thread_cpu += time.thread_time() - th0
        self.add(frames * FRAME, wall, cpu)
        board.stop()
        board.timeout = 0.01
        while board.samples is not None:  # what the reader queued after the window
            pass

    def close(self) -> None:
        del self.board


class PythonPeer(Row):
    """A plain binding's reads of samples_count * 12 bytes, framed by NumpyFramer."""

    def __init__(self, samples_count: int) -> None:
        super().__init__()
        self.read_size = samples_count * FRAME
        self.framer = NumpyFramer()

    def read(self) -> bytes:
        raise NotImplementedError

    def run(self, seconds: float) -> None:
        check, framer, read = self.check, self.framer, self.read
        check.restart()
        nbytes = 0
        c0, t0 = time.process_time(), time.perf_counter()
        while time.perf_counter() - t0 < seconds:
            data = read()
            nbytes += len(data)
            check.block(framer.feed(data))
        self.add(nbytes, time.perf_counter() - t0, time.process_time() - c0)
        if framer.skipped:
            self.error = f"{framer.skipped} bytes without their sync pair"


class Pylibftdi(PythonPeer):
    key = "pylibftdi"
    label = "pylibftdi read + numpy framing in Python"

    def __init__(self, serial: str, samples_count: int) -> None:
        super().__init__(samples_count)
        import pylibftdi

        self.dev = pylibftdi.Device(
            device_id=serial, mode="b", interface_select=pylibftdi.INTERFACE_A
        )
        fn = self.dev.ftdi_fn
        if fn.ftdi_set_latency_timer(2) != 0 or fn.ftdi_set_bitmode(0xFF, 0x40) != 0:
            raise RuntimeError("pylibftdi: cannot configure the bridge")
        self.dev.flush()

    def read(self) -> bytes:
        return self.dev.read(self.read_size)

    def close(self) -> None:
        self.dev.close()


class Ftdi1(PythonPeer):
    key = "ftdi1"
    label = "python3-ftdi1 read + numpy framing"

    def __init__(self, serial: str, samples_count: int, latency_ms: int = 2) -> None:
        super().__init__(samples_count)
        import ftdi1

        self.ftdi1 = ftdi1
        self.ctx = ftdi1.new()
        steps = [
            ("set_interface", lambda: ftdi1.set_interface(self.ctx, ftdi1.INTERFACE_A)),
            ("usb_open_desc", lambda: ftdi1.usb_open_desc(self.ctx, 0x0403, 0x6010, None, serial)),
            ("set_latency_timer", lambda: ftdi1.set_latency_timer(self.ctx, latency_ms)),
            ("set_bitmode", lambda: ftdi1.set_bitmode(self.ctx, 0xFF, 0x40)),
            ("tcioflush", lambda: ftdi1.tcioflush(self.ctx)),
        ]
        for name, step in steps:
            rc = step()
            if rc < 0:
                raise RuntimeError(f"ftdi1.{name}: {ftdi1.get_error_string(self.ctx)} ({rc})")

    def read(self) -> bytes:
        rc, data = self.ftdi1.read_data(self.ctx, self.read_size)
        if rc < 0:
            raise RuntimeError(f"ftdi1.read_data: {self.ftdi1.get_error_string(self.ctx)} ({rc})")
        return data[:rc]

    def close(self) -> None:
        self.ftdi1.usb_close(self.ctx)
        self.ftdi1.free(self.ctx)


class CppPeer(Row):
    """bench/ftdi_peer in a subprocess: it times itself after opening and aligning."""

    def __init__(self, exe: Path, mode: str, samples_count: int) -> None:
        super().__init__()
        self.exe, self.mode, self.samples_count = exe, mode, samples_count
        self.key = "cpp-loop" if mode == "loop" else "cpp-raw"
        self.label = (
            "plain C++ loop: `ftdi_read_data` + per-frame check + 10-byte copy, one "
            "thread, no Python"
            if mode == "loop"
            else "raw `ftdi_read_data` alone (virtual bus + libftdi)"
        )
        if not exe.is_file():
            self.error = f"{exe} not built"

    def run(self, seconds: float) -> None:
        if self.error:
            return
        argv = [
            str(self.exe),
            self.mode,
            f"{seconds}",
            str(self.samples_count * FRAME),
            str(self.samples_count),
        ]
        try:
            out = subprocess.run(argv, capture_output=True, text=True, timeout=seconds + 60)
            r = json.loads(out.stdout.strip().splitlines()[-1])
        except (subprocess.TimeoutExpired, json.JSONDecodeError, IndexError) as e:
            self.error = f"{self.exe.name}: {e}"
            return
        if r.get("error"):
            self.error = r["error"]
            return
        self.add(r["bytes"], r["wall"], r["cpu"])
        self.check.frames += r["frames"]
        self.check.blocks += max(r["blocks"], r["reads"])
        self.check.bad += r["bad"]


# ---------------------------------------------------------------------------------------------
# The three measurements


def throughput(krv, args) -> list[Row]:
    n = args.samples_count
    rows: list[Row] = []
    devices = []
    for cls, serial in ((Ours, "PEER-OURS"), (Pylibftdi, "PEER-PYLIBFTDI"), (Ftdi1, "PEER-FTDI1")):
        devices.append(sim.Device(serial=serial, rate=0, **args.device_kw))
        try:
            rows.append(cls(krv, serial, n) if cls is Ours else cls(serial, n))
        except Exception as e:  # a peer that cannot run is reported, the others still are
            failed = Row()
            failed.key, failed.label, failed.error = cls.key, cls.label, f"{type(e).__name__}: {e}"
            rows.append(failed)
    rows += [CppPeer(args.peer_exe, "loop", n), CppPeer(args.peer_exe, "raw", n)]
    runnable = [r for r in rows if hasattr(r, "run") and not r.error]
    for i in range(args.rounds):
        shift = i % len(runnable)
        for row in runnable[shift:] + runnable[:shift]:
            if row.error:
                continue
            try:
                row.run(args.seconds)
            except Exception as e:  # reported in the row's data column; the other rows go on
                row.error = f"{type(e).__name__}: {e}"
    for row in rows:
        row.close()
    for d in devices:
        d.close()
    return rows


class Ftdi1Blocks:
    """The python3-ftdi1 peer as a user would write it for small blocks: reads of a block's bytes,
    numpy framing, rows gathered until a block of samples_count is whole."""

    def __init__(self, serial: str, samples_count: int, latency_ms: int) -> None:
        self.peer = Ftdi1(serial, samples_count, latency_ms)
        self.samples_count = samples_count
        self.pending: list = []
        self.rows = 0

    def next_block(self):
        n = self.samples_count
        while self.rows < n:
            rows = self.peer.framer.feed(self.peer.read())
            if len(rows):
                self.pending.append(rows)
                self.rows += len(rows)
        joined = np.concatenate(self.pending) if len(self.pending) > 1 else self.pending[0]
        self.pending = [joined[n:]] if len(joined) > n else []
        self.rows = len(joined) - n
        return joined[:n]

    def close(self) -> None:
        self.peer.close()


def latency_session(krv, args, who: str, seconds: float) -> dict:
    """Time from when a block's last frame reached the chip to when Python holds the block, for
    each block of one session on a fresh paced board.

    The board starts paused; resume() starts its clock, so frame k (counted from 0, since nothing
    was written before) is complete in the chip at t0 + (k + 1) / rate on the steady clock, the
    clock time.monotonic_ns reads. The board runs free (overrun): were it to wait while the chip
    is full, a host stall longer than the chip's buffer (4 KiB, a third of a second here) would
    shift its clock and every later figure with it; free-running, it loses those bytes instead,
    and the row says so. (On a bus with a modelled clock of its own, this reference holds only as
    far as that clock follows the steady clock.)"""
    rate = args.latency_rate
    serial = f"LATENCY-{who.upper()}"
    dev = sim.Device(serial=serial, rate=rate, overrun=True, **args.device_kw)
    dev.pause()
    if who == "ours":
        board = krv.PCB_QEL(serial, args.latency_samples_count, args.latency_timer)
        board.timeout = 1.0
        board.start()

        def next_block():
            return board.samples
    else:
        peer = Ftdi1Blocks(serial, args.latency_samples_count, args.latency_timer)
        next_block = peer.next_block
    check = CounterCheck()
    lat_ns: list[int] = []
    spans: list[tuple[int, int]] = []  # (in the chip, in Python) of each block
    short = 0
    tb = time.monotonic_ns()
    dev.resume()
    t0 = (tb + time.monotonic_ns()) // 2
    c0, w0 = time.process_time(), time.perf_counter()
    while time.perf_counter() - w0 < seconds:
        block = next_block()
        now = time.monotonic_ns()
        if block is None:
            continue
        check.block(block)
        if len(block) != args.latency_samples_count:
            short += 1
        _, k_last = first_and_last(block)
        chip = t0 + round((k_last + 1) * 1e9 / rate)
        lat_ns.append(now - chip)
        spans.append((chip, now))
    wall, cpu = time.perf_counter() - w0, time.process_time() - c0
    overrun = dev.counters["bytes_lost"]
    if who == "ours":
        board.stop()
        del board
    else:
        peer.close()
    dev.close()
    verdict = check.verdict
    if overrun:
        verdict += (
            f" (the chip overflowed: the board lost {overrun:,} bytes while the host did not read)"
        )
    return {
        "lat_ns": lat_ns,
        "spans": spans,
        "wall": wall,
        "cpu": cpu,
        "short": short,
        "verdict": verdict,
    }


def latency(krv, args, whos: tuple[str, ...]) -> list[dict]:
    """Latency sessions of every `who`, interleaved (a fresh order each slice), so that what the
    host does meanwhile falls on all of them alike; one summary per who."""
    slices = max(1, args.latency_slices)
    sessions: dict[str, list[dict]] = {who: [] for who in whos}
    watch = StallWatch()
    with watch:
        run_latency_slices(krv, args, whos, slices, sessions)
    out = []
    nan = float("nan")
    goal_ns = (args.latency_timer + 1.0) * 1e6
    for who, runs in sessions.items():
        if not runs:
            continue
        spans = [span for r in runs for span in r["spans"]]
        in_order = [round((now - chip) / 1e6, 3) for chip, now in spans]
        lat_ms = sorted(in_order)
        stalled = [watch.overlaps(chip, now) for chip, now in spans]
        clear = sorted(x for x, st in zip(in_order, stalled, strict=True) if not st)

        def pct(p: float, lat_ms: list[float] = lat_ms) -> float:
            return lat_ms[min(len(lat_ms) - 1, int(p / 100 * len(lat_ms)))] if lat_ms else nan

        wall, cpu = sum(r["wall"] for r in runs), sum(r["cpu"] for r in runs)
        verdicts = sorted({r["verdict"] for r in runs})
        out.append(
            {
                "who": who,
                "blocks": len(lat_ms),
                "short_blocks": sum(r["short"] for r in runs),
                "median_ms": statistics.median(lat_ms) if lat_ms else nan,
                "p90_ms": pct(90),
                "p99_ms": pct(99),
                "over_goal": sum((now - chip) > goal_ns for chip, now in spans),
                "over_goal_in_stall": sum(
                    (now - chip) > goal_ns and st
                    for (chip, now), st in zip(spans, stalled, strict=True)
                ),
                "p99_outside_stalls_ms": pct(99, clear),
                "host_stalls": len(watch.stalls),
                "max_ms": lat_ms[-1] if lat_ms else nan,
                "min_ms": lat_ms[0] if lat_ms else nan,
                "cpu_percent": 100 * cpu / wall if wall else nan,
                "verdict": "; ".join(verdicts),
                "goal_ms": args.latency_timer + 1.0,
                "blocks_ms": in_order,
            }
        )
    return out


class StallWatch:
    """A separate process that sleeps 1 ms at a time and notes every wake-up 10 ms or more late:
    the moments the host let nobody run, to tell them from delays of the reader under test. Its
    CPU (a wake-up per millisecond) is not this process's."""

    CODE = (
        "import time\n"
        "while True:\n"
        "    t = time.monotonic_ns(); time.sleep(0.001); d = time.monotonic_ns() - t\n"
        "    if d >= 10_000_000: print(t, t + d, flush=True)\n"
    )

    def __init__(self) -> None:
        self.stalls: list[tuple[int, int]] = []

    def __enter__(self) -> Self:
        self.proc = subprocess.Popen(
            [sys.executable, "-c", self.CODE], stdout=subprocess.PIPE, text=True
        )
        return self

    def __exit__(self, *exc) -> None:
        self.proc.terminate()
        out, _ = self.proc.communicate(timeout=10)
        self.stalls = [(int(a), int(b)) for a, b in (line.split() for line in out.splitlines())]

    def overlaps(self, start: int, end: int) -> bool:
        return any(a < end and b > start for a, b in self.stalls)


def run_latency_slices(krv, args, whos: tuple[str, ...], slices: int, sessions: dict) -> None:
    for i in range(slices):
        order = whos[i % len(whos) :] + whos[: i % len(whos)]
        for who in order:
            try:
                sessions[who].append(latency_session(krv, args, who, args.latency_seconds / slices))
            except Exception as e:  # a peer that cannot run is left out; ours must run
                if who == "ours":
                    raise
                print(
                    f"latency of the {who} peer not measured: {type(e).__name__}: {e}",
                    file=sys.stderr,
                )
                whos = tuple(w for w in whos if w != who)
                break


def many_boards(krv, args, rate: float) -> dict:
    """Four boards, each read by its own Python thread over one common window."""
    count, n = args.boards, args.samples_count
    serials = [f"MANY-{i}" for i in range(count)]
    # Paced boards run on the USB 2.0 timing model (each on a bus of its own, as boards at full
    # rate need): pacing on the instant bus wakes the emulator for every packet, and four of those
    # measure the emulator, not the readers.
    kw = dict(args.device_kw)
    if rate and "timing" in inspect.signature(sim.Device).parameters:
        kw.setdefault("timing", "usb2")
    devices = [sim.Device(serial=s, rate=rate, **kw) for s in serials]
    boards = [krv.PCB_QEL(s, n, 2) for s in serials]
    checks = [CounterCheck() for _ in serials]
    frames = [0] * count
    thread_cpu = [0.0] * count
    go = threading.Event()
    window: dict[str, float] = {}

    def reader(i: int) -> None:
        board, check = boards[i], checks[i]
        board.timeout = 1.0
        if not go.wait(60):
            return
        th0 = time.thread_time()
        while time.perf_counter() < window["end"]:
            block = board.samples
            if block is not None and time.perf_counter() <= window["end"]:
                check.block(block)
                frames[i] += len(block)
        thread_cpu[i] = time.thread_time() - th0

    threads = [threading.Thread(target=reader, args=(i,), name=f"board-{i}") for i in range(count)]
    for t in threads:
        t.start()
    for b in boards:
        b.start()
    c0 = time.process_time()
    window["start"] = time.perf_counter()
    window["end"] = window["start"] + args.many_seconds
    go.set()
    for t in threads:
        t.join(args.many_seconds + 60)
    cpu = time.process_time() - c0
    wall = args.many_seconds
    for b in boards:
        b.stop()
    boards.clear()
    for d in devices:
        d.close()
    rates = [f * FRAME / wall / 1e6 for f in frames]
    total = sum(rates)
    share = rate * FRAME / 1e6 if rate else total / count  # MB/s each board should get
    deviation = max(abs(r / share - 1) for r in rates) if share else float("nan")
    return {
        "rate": rate,
        "boards": count,
        "mb_per_s": total,
        "per_board": rates,
        "cpu_ms_per_mb": cpu * 1e3 / total / wall if total else float("nan"),
        "cpu_percent": 100 * cpu / wall,
        "consumer_cpu_percent": [100 * c / wall for c in thread_cpu],
        "worst_deviation": deviation,
        "share": share,
        "verdict": "; ".join(sorted({c.verdict for c in checks})),
    }


# ---------------------------------------------------------------------------------------------
# The report


def fmt(x: float, digits: int = 0) -> str:
    return "n/a" if x != x else f"{x:,.{digits}f}"


def ratio(peer: float, ours: float, more: str, less: str) -> str:
    if not (peer == peer and ours == ours) or peer <= 0 or ours <= 0:
        return "n/a"
    if abs(peer / ours - 1) < 0.005:
        return "1.00×"
    return f"{peer / ours:.2f}× {more}" if peer > ours else f"{ours / peer:.2f}× {less}"


def report(rows: list[Row], lats: list[dict], many: list[dict], args) -> str:
    ours = next(r for r in rows if r.key == "ours")
    out = []
    out.append(
        f"Simulated counter boards on the {args.timing} virtual bus (the bus runs in the reading "
        f"process: its cost is in every row); {args.rounds} interleaved rounds × "
        f"{args.seconds:g} s per throughput row, samples_count {args.samples_count} "
        f"({args.samples_count * FRAME:,} bytes per peer read), latency timer 2 ms. The data check "
        f"costs about {check_cost_ms_per_mb(args.samples_count):.3f} ms per MB of every Python "
        "row's "
        "CPU." + (" The C++ rows stay on the instant bus." if args.timing != "instant" else "")
    )
    out.append("")
    out.append(
        "| goal | who | MB/s of stream (rounds min–max) | MB/s vs ours | CPU ms per MB | "
        "CPU per MB vs ours | data |"
    )
    out.append("|---|---|---|---|---|---|---|")
    for r in rows:
        spread = (
            f" ({fmt(min(r.round_rates))}–{fmt(max(r.round_rates))})"
            if len(r.round_rates) > 1
            else ""
        )
        cpu = fmt(r.cpu_ms_per_mb, 3)
        if r.thread_cpu is not None and r.bytes:
            cpu += f" (consumer thread {fmt(r.thread_cpu * 1e3 / (r.bytes / 1e6), 3)})"
        if r is ours:
            vs_rate = vs_cpu = "—"
        else:
            vs_rate = ratio(r.mb_per_s, ours.mb_per_s, "faster", "slower")
            vs_cpu = ratio(r.cpu_ms_per_mb, ours.cpu_ms_per_mb, "more", "less")
        out.append(
            f"| 2 | {r.label} | {fmt(r.mb_per_s)}{spread} | {vs_rate} | {cpu} | {vs_cpu} | "
            f"{r.verdict} |"
        )
    mine = lats[0] if lats and lats[0]["who"] == "ours" else None
    for lat in lats:
        if lat["who"] == "ours":
            who = (
                f"latency: this library, samples_count {args.latency_samples_count}, latency "
                f"{args.latency_timer}, {fmt(args.latency_rate)} frames/s, {lat['blocks']:,} "
                "blocks in "
                f"{args.latency_seconds:g} s ({args.latency_slices} interleaved sessions); last "
                "frame "
                "in the chip → array in Python"
            )
            vs = (
                f"goal ≤ {lat['goal_ms']:.0f} ms: median {lat['median_ms'] / lat['goal_ms']:.2f}×, "
                f"p99 {lat['p99_ms'] / lat['goal_ms']:.2f}× of it"
            )
            vs_cpu = "—"
        else:
            who = (
                f"latency: python3-ftdi1 reads of {args.latency_samples_count * FRAME} bytes + "
                "numpy "
                f"framing, rows gathered into blocks of {args.latency_samples_count}; "
                f"{lat['blocks']:,} blocks"
            )
            vs = (
                "vs ours: median "
                f"{ratio(lat['median_ms'], mine['median_ms'], 'longer', 'shorter')}, p99 "
                f"{ratio(lat['p99_ms'], mine['p99_ms'], 'longer', 'shorter')}"
                if mine
                else ""
            )
            vs_cpu = ratio(lat["cpu_percent"], mine["cpu_percent"], "more", "less") if mine else ""
        out.append(
            f"| 3 | {who} | median {lat['median_ms']:.2f} ms, p90 {lat['p90_ms']:.2f}, p99 "
            f"{lat['p99_ms']:.2f} "
            f"(min {lat['min_ms']:.2f}, max {lat['max_ms']:.2f}) | {vs} | CPU "
            f"{lat['cpu_percent']:.1f} % of one "
            f"core | {vs_cpu} | {lat['verdict']}; {stalls(lat)}{off_clock(args)}"
            + (f", {lat['short_blocks']} short blocks" if lat["short_blocks"] else "")
            + " |"
        )
    for m in many:
        pace = (
            "unthrottled" if not m["rate"] else f"each paced at {fmt(m['rate'] * FRAME / 1e6)} MB/s"
        )
        per = ", ".join(fmt(x) for x in m["per_board"])
        vs_rate = (
            ratio(m["mb_per_s"], ours.mb_per_s, "faster", "slower")
            if not m["rate"]
            else "— (paced)"
        )
        out.append(
            f"| 4 | {m['boards']} boards, {pace}, a Python thread each | {fmt(m['mb_per_s'])} "
            f"(per board {per}) | {vs_rate} | "
            f"{fmt(m['cpu_ms_per_mb'], 3)} | "
            f"{ratio(m['cpu_ms_per_mb'], ours.cpu_ms_per_mb, 'more', 'less')} | "
            f"{m['verdict']}; worst board {100 * m['worst_deviation']:.1f} % off its share "
            f"({fmt(m['share'])} MB/s) |"
        )
    out.append("")
    out += goals(rows, lats, many, args)
    return "\n".join(out)


def off_clock(args) -> str:
    if args.timing == "instant":
        return ""
    return (
        f"; NOT A LATENCY: on the {args.timing} timing the board runs on the device's bus clock, "
        "which "
        "leaves the steady clock (the emulator's own time is not bus time), so the moment a frame "
        "reached the chip is not known on the steady clock"
    )


def stalls(lat: dict) -> str:
    return (
        f"{lat['over_goal']} blocks over {lat['goal_ms']:.0f} ms, {lat['over_goal_in_stall']} of "
        "them while the "
        f"host stalled ({lat['host_stalls']} stalls ≥ 10 ms seen by a watchdog process); p99 of "
        "the "
        f"other blocks {lat['p99_outside_stalls_ms']:.2f} ms"
    )


def goals(rows: list[Row], lats: list[dict], many: list[dict], args) -> list[str]:
    ours = next(r for r in rows if r.key == "ours")
    py = [r for r in rows if r.key in ("pylibftdi", "ftdi1") and r.bytes and not r.error]
    loop = next((r for r in rows if r.key == "cpp-loop" and r.bytes), None)
    lines = []
    if py:
        best = min(py, key=lambda r: r.cpu_ms_per_mb)
        factor = best.cpu_ms_per_mb / ours.cpu_ms_per_mb
        lines.append(
            f"goal 2: CPU per MB {factor:.2f}× less than the best Python peer ({best.key}, "
            f"{best.cpu_ms_per_mb:.3f} ms/MB); wanted ≥ 5× — {'met' if factor >= 5 else 'not met'}"
        )
    if loop:
        factor = ours.cpu_ms_per_mb / loop.cpu_ms_per_mb
        lines.append(
            f"goal 2: CPU per MB {factor:.2f}× the plain C++ loop's ({loop.cpu_ms_per_mb:.3f} "
            "ms/MB); "
            f"wanted ≤ 1× — {'met' if factor <= 1 else 'not met'}"
        )
    lat = next((x for x in lats if x["who"] == "ours"), None)
    if lat and off_clock(args):
        lines.append(f"goal 3: not judged on the {args.timing} timing (see the latency rows)")
    elif lat:
        ok = lat["median_ms"] <= lat["goal_ms"] and lat["p99_ms"] <= lat["goal_ms"]
        clear_ok = (
            lat["median_ms"] <= lat["goal_ms"] and lat["p99_outside_stalls_ms"] <= lat["goal_ms"]
        )
        lines.append(
            f"goal 3: median {lat['median_ms']:.2f} ms, p99 {lat['p99_ms']:.2f} ms; wanted within "
            f"the latency timer + ~1 ms ({lat['goal_ms']:.0f} ms) — {'met' if ok else 'not met'}"
            + (
                ""
                if ok
                else f" (blocks clear of host stalls: p99 {lat['p99_outside_stalls_ms']:.2f} ms, "
                f"{'met' if clear_ok else 'not met'})"
            )
        )
    for m in many:
        ok = m["worst_deviation"] <= 0.10
        pace = "unthrottled" if not m["rate"] else "paced"
        lines.append(
            f"goal 4 ({pace}): worst board {100 * m['worst_deviation']:.1f} % off its share; "
            f"wanted ≤ 10 % — {'met' if ok else 'not met'}"
        )
    return lines


def main(argv=None) -> int:
    here = Path(__file__).resolve().parent
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--rounds", type=int, default=5)
    p.add_argument("--seconds", type=float, default=1.0, help="per throughput row and round")
    p.add_argument("--samples-count", type=int, default=4096)
    build = Path(os.environ.get("PYKRV_BUILD_DIR", here.parent / "build" / "release"))
    p.add_argument("--peer-exe", type=Path, default=build / "bench" / "ftdi_peer")
    p.add_argument("--latency-seconds", type=float, default=10.0, help="per who, over all slices")
    p.add_argument("--latency-slices", type=int, default=4, help="interleaved sessions per who")
    p.add_argument("--latency-rate", type=float, default=1000.0, help="frames/s")
    p.add_argument("--latency-samples-count", type=int, default=64)
    p.add_argument("--latency-timer", type=int, default=2, help="ms")
    p.add_argument("--boards", type=int, default=4)
    p.add_argument("--many-seconds", type=float, default=3.0)
    p.add_argument(
        "--many-rate",
        type=float,
        default=BRIDGE_BYTES_PER_S / FRAME,
        help="frames/s of each board in the paced run (0: skip it)",
    )
    p.add_argument(
        "--only",
        choices=("throughput", "latency", "many"),
        action="append",
        help="run only these parts (repeatable); throughput always runs, the others compare "
        "against it",
    )
    p.add_argument("--json", type=Path, help="also write every figure here")
    p.add_argument(
        "--timing",
        default="instant",
        help="the virtual bus's timing model for every simulated device, where the simulator "
        "has one (sim.Device(timing=...)); the figures in the README are on 'instant'",
    )
    args = p.parse_args(argv)
    args.device_kw = {} if args.timing == "instant" else {"timing": args.timing}
    if args.device_kw and "timing" not in inspect.signature(sim.Device).parameters:
        p.error("this simulator has one timing only (sim.Device takes no timing=)")
    parts = set(args.only or ("throughput", "latency", "many"))

    sim.activate()
    import _pykrv_boards_pp as krv

    rows = throughput(krv, args)
    lats = latency(krv, args, ("ours", "ftdi1")) if "latency" in parts else []
    many = []
    if "many" in parts:
        many.append(many_boards(krv, args, 0.0))
        if args.many_rate:
            many.append(many_boards(krv, args, args.many_rate))
    print(report(rows, lats, many, args))
    print(
        "(the machine may be shared with other work: compare the ratios of one run, not "
        "absolutes across runs)"
    )
    if args.json:
        args.json.write_text(
            json.dumps(
                {
                    "rows": [
                        {
                            "key": r.key,
                            "label": r.label,
                            "mb_per_s": r.mb_per_s,
                            "cpu_ms_per_mb": r.cpu_ms_per_mb,
                            "round_mb_per_s": r.round_rates,
                            "consumer_cpu_ms_per_mb": (
                                r.thread_cpu * 1e3 / (r.bytes / 1e6)
                                if r.thread_cpu is not None and r.bytes
                                else None
                            ),
                            "verdict": r.verdict,
                        }
                        for r in rows
                    ],
                    "latency": lats,
                    "many": many,
                },
                indent=2,
            )
        )
    bad = [r for r in rows if r.verdict != "ok"]
    return 1 if any(r.key == "ours" for r in bad) else 0


if __name__ == "__main__":
    sys.exit(main())
