"""``pykrv``: list, probe, measure, record, plot and stream PCB_QEL boards from the command line.

Every command that reads a board takes ``--simulate``: a simulated board (serial SIM-QEL-0001,
paced at the bridge's 40 MB/s) on the virtual USB bus, so everything can be tried without
hardware. Errors are one line on stderr and a non-zero exit status (see EXIT_*).
"""

from __future__ import annotations

import argparse
import contextlib
import dataclasses
import datetime
import errno
import json
import os
import shlex
import signal
import sys
import threading
import time
from collections.abc import Callable, Iterator, Sequence
from pathlib import Path
from typing import Any

import numpy as np

from . import record
from .board import Block, Board, BoardError, BoardGoneError, BoardNotFoundError

FRAME_BYTES = 12
FULL_RATE_MB_S = 40.0
SIM_SERIAL = "SIM-QEL-0001"
SIM_BOARDS = ("signal", "counter")
SAMPLES_COUNT = 4096
# Fewer, larger blocks for recordings: a quarter of the per-block work at full rate, which a busy
# host's reader feels (measured with bench/cli_record.py); a block still spans only 5 ms there.
RECORD_SAMPLES_COUNT = 16384

EXIT_OK = 0
EXIT_FAILURE = 1  # the command ran and found a problem (no board listed, a bad probe, ...)
EXIT_USAGE = 2
EXIT_NOT_FOUND = 3
EXIT_PERMISSION = 4
EXIT_BOARD_GONE = 5
EXIT_WRITE_FAILED = 6
EXIT_INTERRUPTED = 130
EXIT_BROKEN_PIPE = 141  # as a shell reports a command ended by SIGPIPE

PERMISSION_HINT = (
    "a normal user needs the udev rule for the FTDI bridge: see `pykrv udev-rule` "
    "(or run as root to check)"
)


class CliError(Exception):
    """A failure the command reports as one line, with an exit status."""

    def __init__(self, message: str, status: int = EXIT_FAILURE) -> None:
        super().__init__(message)
        self.status = status


# -- output helpers


def _out(text: str = "") -> None:
    print(text, flush=True)


def _mb_s(frames: int, seconds: float) -> float:
    return frames * FRAME_BYTES / seconds / 1e6 if seconds > 0 else 0.0


def _utc(wall_ns: int) -> str:
    moment = datetime.datetime.fromtimestamp(wall_ns / 1e9, tz=datetime.UTC)
    return moment.isoformat(timespec="microseconds").replace("+00:00", "Z")


def _plural(count: int, word: str) -> str:
    return f"{count:,} {word}{'' if count == 1 else 's'}"


def _version() -> str:
    from importlib import metadata

    try:
        return metadata.version("pykrv-boards")
    except metadata.PackageNotFoundError:
        return "0.1.0 (source tree)"


# -- losses


@dataclasses.dataclass
class Losses:
    """What went missing in a stream, tallied from the blocks' facts: bytes of no complete frame,
    lost alignments, failed USB reads, and blocks the consumer could not take."""

    discarded_bytes: int = 0
    resyncs: int = 0
    failed_reads: int = 0
    dropped_blocks: int = 0
    dropped_frames: int = 0

    def add_block(self, block: Block, *, first: bool = False) -> None:
        """Adds what the block's facts tell. Bytes discarded before a stream's first block are
        the reader finding the first frame boundary (the stream began mid-frame), not a loss."""
        if not first:
            self.discarded_bytes += block.discarded_bytes
        self.resyncs += block.resyncs
        self.failed_reads += block.failed_reads

    def __bool__(self) -> bool:
        return any(dataclasses.astuple(self))

    def __add__(self, other: Losses) -> Losses:
        return Losses(
            *(
                a + b
                for a, b in zip(dataclasses.astuple(self), dataclasses.astuple(other), strict=True)
            )
        )

    def __str__(self) -> str:
        parts = [
            _plural(self.failed_reads, "failed USB read") if self.failed_reads else "",
            _plural(self.resyncs, "resync") if self.resyncs else "",
            f"{self.discarded_bytes:,} bytes discarded" if self.discarded_bytes else "",
            f"{_plural(self.dropped_blocks, 'block')} ({self.dropped_frames:,} frames) "
            "not taken by the writer"
            if self.dropped_blocks
            else "",
        ]
        return ", ".join(part for part in parts if part) or "none"


def _block_losses(block: Block, *, first: bool = False) -> Losses:
    losses = Losses()
    losses.add_block(block, first=first)
    return losses


# -- the board and the simulated bus


@contextlib.contextmanager
def _simulated_board(args: argparse.Namespace) -> Iterator[None]:
    """With --simulate: the virtual USB bus with one board, for the command's duration."""
    if not getattr(args, "simulate", False):
        yield
        return
    from . import sim

    try:
        sim.activate()
    except sim.SimulatorError as error:
        raise CliError(f"cannot simulate: {error}") from None
    device = sim.Device(
        serial=SIM_SERIAL,
        board=args.sim_board,
        rate=args.sim_rate * 1e6 / FRAME_BYTES,
        timing=args.sim_timing,
    )
    try:
        yield
    finally:
        device.close()


def _bridges() -> list[Any]:
    from . import usb_devices

    try:
        return usb_devices.list_bridges()
    except usb_devices.UsbError as error:
        raise CliError(str(error)) from None


def _open_board(args: argparse.Namespace) -> Board:
    """Opens the board named on the command line, or raises CliError saying why it cannot."""
    try:
        return Board(args.serial, samples_count=args.samples_count, latency=args.latency)
    except ValueError as error:  # a block too big for the module
        raise CliError(str(error), EXIT_USAGE) from None
    except BoardNotFoundError as error:
        if not any(serial.startswith(args.serial) for serial in error.available):
            denied = [bridge for bridge in _bridges() if bridge.access_denied]
            if denied:
                where = ", ".join(f"bus {d.bus:03d} address {d.address:03d}" for d in denied)
                raise CliError(
                    f"no permission to open the FTDI bridge at {where}, so board "
                    f"'{args.serial}' may be there; {PERMISSION_HINT}",
                    EXIT_PERMISSION,
                ) from None
        raise CliError(f"{error} (`pykrv list` shows them)", EXIT_NOT_FOUND) from None


@contextlib.contextmanager
def _ctrl_c_stops() -> Iterator[threading.Event]:
    """Ctrl-C sets the event instead of raising KeyboardInterrupt wherever the program happens
    to be, so a stream always ends through one path that stops the board and closes files.
    Signals reach only the main thread; elsewhere the event is only set by the caller."""
    stop = threading.Event()
    try:
        previous = signal.signal(signal.SIGINT, lambda number, frame: stop.set())
    except ValueError:  # not the main thread
        yield stop
        return
    try:
        yield stop
    finally:
        signal.signal(signal.SIGINT, previous)


@dataclasses.dataclass
class Run:
    """How a stream from a board ended: ``end`` is a sentence, ``gone`` the error when the board
    went away."""

    started: float
    end: str = ""
    gone: BoardGoneError | None = None
    elapsed: float = 0.0


def acquire(
    board: Board,
    on_block: Callable[[Block], bool],
    *,
    seconds: float | None = None,
    on_tick: Callable[[float], None] | None = None,
    tick: float = 0.1,
    stop: threading.Event | None = None,
) -> Run:
    """Streams until ``seconds`` pass, ``on_block`` returns False (it has what it wants),
    Ctrl-C (or ``stop`` is set) or the board is gone; then stops the reader and hands
    ``on_block`` every block the reader had handed on (unless it had enough). ``on_tick`` is
    called with the monotonic time at least every ``tick`` seconds."""
    with contextlib.ExitStack() as stack:
        if stop is None:
            stop = stack.enter_context(_ctrl_c_stops())
        return _acquire(board, on_block, seconds, on_tick, tick, stop)


def _acquire(
    board: Board,
    on_block: Callable[[Block], bool],
    seconds: float | None,
    on_tick: Callable[[float], None] | None,
    tick: float,
    stop: threading.Event,
) -> Run:
    run = Run(started=time.monotonic())
    deadline = None if seconds is None else run.started + seconds
    wants_more = True
    try:
        board.start()
        while True:
            now = time.monotonic()
            if stop.is_set():
                run.end = "interrupted (Ctrl-C)"
                break
            if deadline is not None and now >= deadline:
                run.end = f"after {seconds:g} s"
                break
            wait = tick if deadline is None else max(0.0, min(tick, deadline - now))
            block = board.read(timeout=wait)
            if block is not None and not on_block(block):
                wants_more = False
                run.end = "limit reached"
                break
            if on_tick is not None:
                on_tick(time.monotonic())
        board.stop()
        while wants_more and (block := board.read(timeout=0)) is not None:
            wants_more = on_block(block)
    except BoardGoneError as error:
        run.gone = error
        run.end = f"the board is gone ({error})"
    run.elapsed = time.monotonic() - run.started
    return run


# -- list


def cmd_list(args: argparse.Namespace) -> int:
    bridges = _bridges()
    boards = [b for b in bridges if b.is_board]
    denied = [b for b in bridges if b.access_denied]
    others = [b for b in bridges if not b.is_board and not b.access_denied]
    if args.json:
        # For scripts: the same facts, one JSON document on stdout, the same exit status.
        def place(bridge: Any) -> dict[str, Any]:
            return {"chip": bridge.chip, "bus": bridge.bus, "address": bridge.address}

        document = {
            "boards": [
                {"serial": b.serial, "manufacturer": b.manufacturer, "product": b.product}
                | place(b)
                for b in boards
            ],
            "no_permission": [place(b) | {"error": str(b.open_error)} for b in denied],
            "other_bridges": len(others),
        }
        _out(json.dumps(document, indent=2))
        return EXIT_OK if boards else EXIT_FAILURE
    if boards:
        header = ("SERIAL", "MANUFACTURER", "PRODUCT", "CHIP", "BUS", "ADDRESS")
        rows = [
            (b.serial or "?", b.manufacturer, b.product, b.chip, f"{b.bus:03d}", f"{b.address:03d}")
            for b in boards
        ]
        widths = [max(len(str(row[i])) for row in [header, *rows]) for i in range(len(header))]
        for row in [header, *rows]:
            _out(
                "  ".join(
                    str(cell).ljust(width) for cell, width in zip(row, widths, strict=True)
                ).rstrip()
            )
    else:
        _out("no PCB_QEL board found")
    for bridge in denied:
        _out(
            f"FTDI {bridge.chip} bridge on bus {bridge.bus:03d} address {bridge.address:03d}: "
            f"no permission to open it ({bridge.open_error}), so it may be a board; "
            f"{PERMISSION_HINT}"
        )
    if others:
        _out(f"{_plural(len(others), 'other FTDI bridge')} (not PCB_QEL boards) on the bus")
    if not boards and not denied:
        _out(
            "if a board is plugged in, check its cable and power; if `lsusb -d 0403:` shows it, "
            f"{PERMISSION_HINT}"
        )
    return EXIT_OK if boards else EXIT_FAILURE


# -- probe


class _Tally:
    """Frames, blocks and losses of a stretch of stream."""

    def __init__(self) -> None:
        self.frames = 0
        self.blocks = 0
        self.losses = Losses()

    def add(self, block: Block, *, first: bool) -> None:
        self.frames += block.frames
        self.blocks += 1
        self.losses.add_block(block, first=first)


def cmd_probe(args: argparse.Namespace) -> int:
    with _open_board(args) as board:
        bridge = next((b for b in _bridges() if b.is_board and b.serial == board.serial), None)
        _out(f"board {board.serial}: opened")
        if bridge is not None:
            _out(
                f"  USB: bus {bridge.bus:03d} address {bridge.address:03d}, "
                f"{bridge.vendor_id:04x}:{bridge.product_id:04x}, {bridge.manufacturer} "
                f"{bridge.product}"
            )
            _out(
                f"  bridge: {bridge.chip} (release {bridge.bcd_device >> 8}."
                f"{bridge.bcd_device & 0xFF:02x}), interface A in synchronous FIFO mode"
            )
        _out(
            f"  latency timer {board.latency} ms, {board.samples_count:,} frames per block "
            f"({board.samples_count * FRAME_BYTES:,} bytes)"
        )
        _out(f"reading for {args.seconds:g} s ...")
        read = _Tally()
        alignment = 0

        def take(block: Block) -> bool:
            nonlocal alignment
            if read.blocks == 0:
                alignment = block.discarded_bytes
            read.add(block, first=read.blocks == 0)
            return True

        run = acquire(board, take, seconds=args.seconds)
    frames, losses = read.frames, read.losses
    _out(
        f"  {frames:,} frames in {read.blocks:,} blocks in {run.elapsed:.2f} s: "
        f"{frames / run.elapsed if run.elapsed else 0:,.0f} frames/s "
        f"({_mb_s(frames, run.elapsed):.2f} MB/s)"
    )
    _out(
        f"  framing: {losses.resyncs:,} resyncs, {losses.discarded_bytes:,} bytes discarded, "
        f"{losses.failed_reads:,} failed reads ({alignment:,} bytes skipped to the first frame)"
    )
    if run.gone is not None:
        raise CliError(f"board {board.serial} went away while probing: {run.gone}", EXIT_BOARD_GONE)
    if frames == 0:
        _out("verdict: NO DATA - the bridge opened but the board sent no frame; is it running?")
        return EXIT_FAILURE
    if losses:
        _out(f"verdict: DAMAGED - the stream lost data ({losses}); check cabling and the host")
        return EXIT_FAILURE
    _out("verdict: OK - a clean, framed stream")
    return EXIT_OK


# -- rate


def cmd_rate(args: argparse.Namespace) -> int:
    with _open_board(args) as board:
        total, second = _Tally(), _Tally()
        started = last_line = time.monotonic()

        def take(block: Block) -> bool:
            first = total.blocks == 0
            total.add(block, first=first)
            second.add(block, first=first)
            return True

        def line(now: float) -> None:
            nonlocal second, last_line
            if now - last_line < 1.0:
                return
            _out(
                f"{now - started:6.1f} s  {_mb_s(second.frames, now - last_line):7.2f} MB/s  "
                f"{second.frames:>11,} frames  {second.blocks:>6,} blocks  "
                f"loss: {second.losses}"
            )
            second, last_line = _Tally(), now

        run = acquire(board, take, seconds=args.seconds, on_tick=line)
    _out(
        f"summary: {total.frames:,} frames in {total.blocks:,} blocks in {run.elapsed:.2f} s = "
        f"{_mb_s(total.frames, run.elapsed):.2f} MB/s; loss: {total.losses}"
    )
    if run.gone is not None:
        raise CliError(f"board {board.serial} went away: {run.gone}", EXIT_BOARD_GONE)
    return EXIT_OK


# -- record


def _record_target(args: argparse.Namespace) -> tuple[Path, str]:
    """The recording's path and format, checked before the board is opened: the format is the
    file's extension (a --format that says otherwise is refused), and the folder must take the
    files without replacing one unless --overwrite."""
    path = Path(args.output)
    file_format = record.format_of(path)
    if file_format is None:
        raise CliError(
            f"cannot tell the format of {path} from its extension: name it .h5 (HDF5) or .npy",
            EXIT_USAGE,
        )
    if args.format is not None and args.format != file_format:
        raise CliError(
            f"--format {args.format} does not match {path} (a .{path.suffix[1:]} file is "
            f"{file_format}): drop --format or change the extension",
            EXIT_USAGE,
        )
    if args.compress and file_format != "h5":
        raise CliError("--compress is for HDF5 files, not .npy", EXIT_USAGE)
    try:
        record.check_target(path, file_format, overwrite=args.overwrite)
    except OSError as error:
        raise CliError(
            f"cannot write {error.filename}: {error.strerror}", EXIT_WRITE_FAILED
        ) from None
    return path, file_format


def _stated_rate(args: argparse.Namespace) -> tuple[float, str]:
    """The frame rate the command was told (--rate, or a simulated board's pace) and its source;
    (0.0, "") when none."""
    if args.rate is not None:
        return args.rate, "given (--rate)"
    if args.simulate and args.sim_rate > 0:
        return args.sim_rate * 1e6 / FRAME_BYTES, "given (the simulated board's pace)"
    return 0.0, ""


def cmd_record(args: argparse.Namespace) -> int:
    path, file_format = _record_target(args)
    with _open_board(args) as board:
        started_ns = time.time_ns()
        rate, rate_source = _stated_rate(args)
        attributes: dict[str, Any] = {
            "serial": board.serial,
            "samples_count": board.samples_count,
            "latency_ms": board.latency,
            "channels": record.CHANNELS,
            "channel_names": list(record.CHANNEL_NAMES),
            "units": record.UNITS,
            "frame_rate_hz": rate,
            "frame_rate_source": rate_source or "measured at the end (not yet known)",
            "frame_format": "12-byte frames: sync 0xF0 0x0F, five int16 little-endian samples",
            "start_time_utc": _utc(started_ns),
            "start_wall_ns": started_ns,
            "library_version": _version(),
            "command_line": shlex.join(["pykrv", *args.argv]),
            "simulated": bool(args.simulate),
            "complete": False,
            "end": "recording in progress (the file was not closed)",
        }
        with _ctrl_c_stops() as stop:
            try:
                writer = record.open_writer(
                    path, file_format, attributes, compress=args.compress, overwrite=args.overwrite
                )
            except OSError as error:
                raise CliError(
                    f"cannot write {path}: {error.strerror or error}", EXIT_WRITE_FAILED
                ) from None
            queued = record.QueuedWriter(
                writer, max(1, int(args.buffer_mb * 1e6 / board.samples_count / 10))
            )
            recorder = _Recorder(queued, args.frames, args.quiet)
            _out(f"recording board {board.serial} to {path}; Ctrl-C stops")
            with recorder.progress(args.seconds, args.frames):
                run = acquire(
                    board, recorder.take, seconds=args.seconds, on_tick=recorder.tick, stop=stop
                )
            if queued.error is not None:
                run.end = f"write failed: {queued.error}"
            held_back_ns = board.stats.pool_wait_ns
            closing = {
                "complete": True,
                "reader_pool_wait_ns": held_back_ns,
                "end": run.end,
                "end_time_utc": _utc(time.time_ns()),
                "losses": str(recorder.losses),
                "dropped_blocks": recorder.losses.dropped_blocks,
            }
            if not rate_source:
                closing["frame_rate_hz"] = recorder.measured_rate()
                closing["frame_rate_source"] = "measured from the blocks' host times"
            write_error: Exception | None = None
            try:
                queued.finish(closing)
            except Exception as error:  # whatever the disk or the file library says
                write_error = error
    frames = queued.frames_written
    _out(
        f"recorded {frames:,} frames ({frames * 10 / 1e6:,.1f} MB of samples) in "
        f"{queued.blocks_written:,} blocks over {run.elapsed:.2f} s "
        f"({_mb_s(recorder.frames, run.elapsed):.2f} MB/s of stream) to {path}"
    )
    _out(
        f"ended: {run.end}; the reader waited {held_back_ns / 1e6:.1f} ms for the program to "
        "take blocks"
    )
    if write_error is not None:
        full = isinstance(write_error, OSError) and write_error.errno == errno.ENOSPC
        what = "disk full" if full else str(write_error)
        _out(
            f"data lost: YES - the file ends at frame {frames:,}: the "
            f"{recorder.frames - frames:,} frames read after that are not in it ({what})"
        )
        raise CliError(
            f"{what} writing {path}: the file holds the first {frames:,} frames "
            "(its attribute 'end' says so)",
            EXIT_WRITE_FAILED,
        )
    recorder.report_losses()
    if run.gone is not None:
        raise CliError(
            f"board {board.serial} went away: {run.gone}; {path} is complete up to frame "
            f"{frames:,} (its attribute 'end' says so)",
            EXIT_BOARD_GONE,
        )
    return EXIT_OK


@dataclasses.dataclass
class _Place:
    row: int
    rows: int
    block: Block | None
    losses: Losses


class _Recorder:
    """The recording's bookkeeping on the reading thread: hands blocks to the writer queue with
    their facts, counts what the queue could not take, tracks losses and where they are."""

    MAX_LISTED = 10

    def __init__(self, queued: record.QueuedWriter, frame_limit: int | None, quiet: bool) -> None:
        self.queued = queued
        self.frame_limit = frame_limit
        self.quiet = quiet
        self.frames = 0  # frames taken from the board (those the writer got, and those it did not)
        self.row = 0  # frames handed to the writer
        self.losses = Losses()
        self.places: list[_Place] = []
        self._pending = Losses()  # what the writer's queue refused, not yet told to the file
        self._first_end_ns: int | None = None  # the first block's last byte (monotonic)
        self._last_end_ns = 0
        self._frames_after_first = 0
        self._update: Callable[[], None] | None = None

    def take(self, block: Block) -> bool:
        if self.queued.error is not None:
            return False
        if self._first_end_ns is None:
            self._first_end_ns = block.last_byte_monotonic_ns
        else:
            self._frames_after_first += block.frames
            self._last_end_ns = block.last_byte_monotonic_ns
        own = _block_losses(block, first=self.frames == 0)
        self.losses += own
        # The file's row tells everything since the previous block in the file, blocks the
        # queue refused in between (and what their facts told) included.
        losses = own + self._pending
        data = block.data
        if self.frame_limit is not None:
            data = data[: self.frame_limit - self.frames]
        self.frames += len(data)
        facts = np.void(
            (
                self.row,
                len(data),
                block.sequence,
                block.first_frame,
                block.first_byte_monotonic_ns,
                block.last_byte_monotonic_ns,
                block.first_byte_wall_ns,
                block.last_byte_wall_ns,
                losses.discarded_bytes,
                losses.resyncs,
                losses.failed_reads,
                block.purges,
                block.raw_reads,
                losses.dropped_blocks,
                losses.dropped_frames,
            ),
            dtype=record.BLOCK_DTYPE,
        )
        if self.queued.offer(data, facts):
            self._pending = Losses()
            if losses:
                self.places.append(_Place(self.row, len(data), block, losses))
            self.row += len(data)
        else:
            refused = Losses(dropped_blocks=1, dropped_frames=len(data))
            self._pending = losses + refused
            self.losses += refused
        return self.frame_limit is None or self.frames < self.frame_limit

    def measured_rate(self) -> float:
        """Frames per second by the host's clock, from the first block's end to the last's;
        0.0 with fewer than two blocks."""
        if self._first_end_ns is None or self._last_end_ns <= self._first_end_ns:
            return 0.0
        return self._frames_after_first / ((self._last_end_ns - self._first_end_ns) / 1e9)

    def tick(self, now: float) -> None:
        if self._update is not None:
            self._update()

    @contextlib.contextmanager
    def progress(self, seconds: float | None, frames: int | None) -> Iterator[None]:
        from rich.console import Console
        from rich.progress import BarColumn, Progress, TextColumn, TimeElapsedColumn

        console = Console(stderr=True)
        if self.quiet or not console.is_terminal:
            yield
            return
        columns = [
            TextColumn("recording"),
            BarColumn(),
            TimeElapsedColumn(),
            TextColumn("{task.fields[info]}"),
        ]
        started = time.monotonic()
        with Progress(*columns, console=console, transient=False) as bar:
            task = bar.add_task("record", total=seconds or frames, info="")
            last = [0.0]

            def update() -> None:
                now = time.monotonic()
                if now - last[0] < 0.2:
                    return
                last[0] = now
                done = (now - started) if seconds else (self.frames if frames else None)
                bar.update(
                    task,
                    completed=done,
                    info=f"{self.frames:,} frames  {_mb_s(self.frames, now - started):6.2f} MB/s  "
                    f"queue {self.queued.queued}  loss: {self.losses}",
                )

            self._update = update
            try:
                yield
            finally:
                self._update = None

    def report_losses(self) -> None:
        if self._pending:
            self.places.append(_Place(self.row, 0, None, self._pending))
        if not self.losses:
            _out("data lost: none - every frame the board delivered is in the file, in order")
            return
        _out(
            f"data lost: YES, at {_plural(len(self.places), 'place')} ({self.losses}); the file's "
            "block table has the facts of every block"
        )
        for place in self.places[: self.MAX_LISTED]:
            if place.block is None:
                _out(f"  at the end of the file (row {place.row:,}): {place.losses}")
            else:
                _out(
                    f"  in or just before file rows {place.row:,} to "
                    f"{place.row + place.rows - 1:,} (block {place.block.sequence:,}, "
                    f"{_utc(place.block.first_byte_wall_ns)}): {place.losses}"
                )
        if len(self.places) > self.MAX_LISTED:
            _out(f"  ... and {len(self.places) - self.MAX_LISTED:,} more")


# -- plot


def cmd_plot(args: argparse.Namespace) -> int:
    from .plot import plot_channels

    path = Path(args.file)
    try:
        frames, total, serial = _read_frames(path, args.start, args.frames)
    except FileNotFoundError:
        raise CliError(f"no such file: {path}") from None
    except (OSError, KeyError, ValueError) as error:
        raise CliError(f"{path} is not a pykrv recording ({error})") from None
    if len(frames) == 0:
        raise CliError(f"{path} has {total:,} frames: nothing from frame {args.start:,} on")
    plot_channels(
        frames,
        args.output,
        f"{serial}: frames {args.start:,} to {args.start + len(frames) - 1:,} of {total:,}",
        first_frame=args.start,
        x_label="frame in the recording",
    )
    last = args.start + len(frames) - 1
    _out(f"plotted frames {args.start:,} to {last:,} of {path} to {args.output}")
    return EXIT_OK


def _read_frames(path: Path, start: int, count: int) -> tuple[Any, int, str]:
    """Frames [start, start + count) of a recording, its frame total and the board's serial."""
    if path.suffix == ".npy":
        import json

        samples = np.load(path, mmap_mode="r")
        if samples.ndim != 2 or samples.shape[1] != record.CHANNELS:
            raise ValueError(f"its array has shape {samples.shape}, not (frames, 5)")
        sidecar = path.with_suffix(".json")
        serial = (
            json.loads(sidecar.read_text(encoding="utf-8"))["attributes"]["serial"]
            if sidecar.exists()
            else path.stem
        )
        return np.array(samples[start : start + count]), len(samples), str(serial)
    import h5py  # type: ignore[import-untyped]

    with h5py.File(path, "r") as file:
        samples = file["samples"]
        if samples.ndim != 2 or samples.shape[1] != record.CHANNELS:
            raise ValueError(f"its samples have shape {samples.shape}, not (frames, 5)")
        return samples[start : start + count], len(samples), str(file.attrs.get("serial", "?"))


# -- stream


def cmd_stream(args: argparse.Namespace) -> int:
    from . import lsl

    if not args.lsl:
        raise CliError("say where to stream: --lsl (the Lab Streaming Layer)", EXIT_USAGE)
    with _open_board(args) as board, _ctrl_c_stops() as stop:
        try:
            lsl.library()
        except lsl.LslError as error:
            raise CliError(str(error)) from None
        began = time.monotonic()
        held: list[Block] = []
        rate = args.rate
        if rate is None:
            rate = _measure_rate(board, held, stop)
        name = args.name or f"PCB_QEL {board.serial}"
        try:
            outlet = lsl.Outlet(
                name,
                args.type,
                5,
                rate,
                board.serial,
                channel_labels=list(record.CHANNEL_NAMES),
                channel_unit=record.UNITS,
                channel_type=args.type,
                acquisition={
                    "manufacturer": "KRV",
                    "model": "PCB_QEL",
                    "serial_number": board.serial,
                },
                metadata={"serial": board.serial, "manufacturer": "KRV", "library": _version()},
            )
        except lsl.LslError as error:
            raise CliError(f"LSL: {error}") from None
        # LSL's clock is the host's monotonic clock; the offset guards against a build where not.
        offset = lsl.local_clock() - time.monotonic_ns() / 1e9
        period = 1.0 / rate
        sent = _Tally()

        def push(block: Block) -> bool:
            # The last frame arrived with the block's last byte; the ones before it are spaced by
            # the board's frame period.
            last = block.last_byte_monotonic_ns / 1e9 + offset
            stamps = last - period * np.arange(block.frames - 1, -1, -1, dtype=np.float64)
            outlet.push(block.data, stamps)
            sent.add(block, first=sent.blocks == 0)
            return True

        _out(
            f"streaming board {board.serial} to LSL as '{name}' (type {args.type}, 5 int16 "
            f"channels, {rate:,.1f} Hz {'given' if args.rate else 'measured'}, source id "
            f"{board.serial}); Ctrl-C stops"
        )
        try:
            for block in held:
                push(block)
            run = acquire(board, push, seconds=args.seconds, stop=stop)
        except lsl.LslError as error:
            raise CliError(f"LSL: {error}") from None
        finally:
            outlet.close()
    # From the first block read, which may have come while the rate was measured.
    elapsed = run.started + run.elapsed - began
    _out(
        f"streamed {sent.frames:,} frames in {sent.blocks:,} blocks over "
        f"{elapsed:.2f} s; ended: {run.end}; loss: {sent.losses}"
    )
    if run.gone is not None:
        raise CliError(f"board {board.serial} went away: {run.gone}", EXIT_BOARD_GONE)
    return EXIT_OK


def _measure_rate(board: Board, held: list[Block], stop: threading.Event) -> float:
    """Reads for about a second (at least three blocks, at most 10 s) and returns frames per
    second by the host's clock; the blocks read are kept in ``held``."""
    board.start()
    started = time.monotonic()
    while time.monotonic() - started < 10.0:
        if stop.is_set():
            raise CliError("interrupted while measuring the rate", EXIT_INTERRUPTED)
        block = board.read(timeout=0.5)
        if block is not None:
            held.append(block)
        if len(held) >= 3 and time.monotonic() - started >= 1.0:
            break
    if len(held) < 3:
        raise CliError(
            f"board {board.serial} sent too few blocks to measure its rate; pass --rate "
            "(frames per second) or a smaller --samples-count"
        )
    # From the end of the first block to the end of the last: the frames of all the others.
    span = (held[-1].last_byte_monotonic_ns - held[0].last_byte_monotonic_ns) / 1e9
    frames = sum(block.frames for block in held[1:])
    if span <= 0:
        raise CliError("the blocks' host timestamps do not advance; pass --rate")
    return frames / span


# -- view


def cmd_view(args: argparse.Namespace) -> int:
    from . import view

    if args.port > 65535:
        raise CliError(f"--port takes 0 to 65535, not {args.port}", EXIT_USAGE)
    with _open_board(args) as board:
        view.serve(board, host=args.host, port=args.port, open_browser=args.open)
    return EXIT_OK


# -- udev-rule, demo


def cmd_udev_rule(args: argparse.Namespace) -> int:
    from . import udev

    sys.stdout.write(udev.RULE)
    return EXIT_OK


def cmd_demo(args: argparse.Namespace) -> int:
    from . import demo

    return demo.main(args.demo_args)


# -- arguments


def _number(text: str, kind: type[int | float]) -> Any:
    try:
        value = kind(text)
    except ValueError:
        what = "a whole number" if kind is int else "a number"
        raise argparse.ArgumentTypeError(f"must be {what}, not {text!r}") from None
    if kind is float and not np.isfinite(value):
        raise argparse.ArgumentTypeError(f"must be a finite number, not {text!r}")
    return value


def _positive_float(text: str) -> float:
    value: float = _number(text, float)
    if not value > 0:
        raise argparse.ArgumentTypeError(f"must be positive, not {text}")
    return value


def _non_negative_float(text: str) -> float:
    value: float = _number(text, float)
    if value < 0:
        raise argparse.ArgumentTypeError(f"must be 0 or more, not {text}")
    return value


def _positive_int(text: str) -> int:
    value: int = _number(text, int)
    if value <= 0:
        raise argparse.ArgumentTypeError(f"must be positive, not {text}")
    return value


def _latency(text: str) -> int:
    value: int = _number(text, int)
    if not 1 <= value <= 255:
        raise argparse.ArgumentTypeError(f"the latency timer takes 1 to 255 ms, not {text}")
    return value


def _non_negative_int(text: str) -> int:
    value: int = _number(text, int)
    if value < 0:
        raise argparse.ArgumentTypeError(f"must be 0 or more, not {text}")
    return value


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="pykrv",
        description="Find, check, record and stream PCB_QEL acquisition boards.",
        epilog="--simulate on any command uses a simulated board (serial SIM-QEL-0001).",
    )
    parser.add_argument("--version", action="version", version=f"pykrv {_version()}")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")

    simulated = argparse.ArgumentParser(add_help=False)
    group = simulated.add_argument_group("simulation")
    group.add_argument(
        "--simulate", action="store_true", help=f"use a simulated board ({SIM_SERIAL})"
    )
    group.add_argument(
        "--sim-board",
        choices=SIM_BOARDS,
        default="signal",
        help="the simulated board's payload: a five-channel signal, or frame k carrying k",
    )
    group.add_argument(
        "--sim-rate",
        type=_non_negative_float,
        default=FULL_RATE_MB_S,
        metavar="MB/S",
        help="the simulated board's pace in MB/s (default 40, the bridge's full rate; "
        "0 = as fast as the host reads)",
    )
    group.add_argument(
        "--sim-timing",
        choices=("usb2", "instant"),
        default="usb2",
        help="the simulated bus: a USB 2.0 high-speed bus's timing (microframes, packet rate, "
        "host turnaround; the default), or transfers that complete at once",
    )

    board = argparse.ArgumentParser(add_help=False, parents=[simulated])
    board.add_argument(
        "serial",
        nargs="?",
        metavar="SERIAL",
        help="the board's serial number, or its beginning (with --simulate: SIM-QEL-0001)",
    )
    board.add_argument(
        "--samples-count",
        type=_positive_int,
        help=f"frames per block ({SAMPLES_COUNT}; record: {RECORD_SAMPLES_COUNT})",
    )
    board.add_argument(
        "--latency", type=_latency, default=2, help="the bridge's latency timer in ms (2)"
    )

    def add(name: str, run: Callable[[argparse.Namespace], int], **kwargs: Any) -> Any:
        sub = commands.add_parser(name, **kwargs)
        sub.set_defaults(run=run)
        return sub

    listing = add("list", cmd_list, parents=[simulated], help="list the attached boards")
    listing.add_argument("--json", action="store_true", help="as JSON, for scripts")
    probe = add("probe", cmd_probe, parents=[board], help="open a board, read a second, judge")
    probe.add_argument("--seconds", type=_positive_float, default=1.0, help="how long to read (1)")
    rate = add("rate", cmd_rate, parents=[board], help="the data rate, once a second")
    rate.add_argument("--seconds", type=_positive_float, help="stop after N seconds (Ctrl-C)")

    rec = add("record", cmd_record, parents=[board], help="record to HDF5 (or .npy + JSON)")
    rec.add_argument("-o", "--output", required=True, metavar="FILE", help="the file to write")
    limit = rec.add_mutually_exclusive_group()
    limit.add_argument("--seconds", type=_positive_float, help="stop after N seconds")
    limit.add_argument("--frames", type=_positive_int, help="stop after N frames")
    rec.add_argument(
        "--format",
        choices=("h5", "npy"),
        help="file format: the extension's (.h5 or .npy); a format that differs is refused",
    )
    rec.add_argument(
        "--overwrite", action="store_true", help="replace the file(s) if they exist (refused)"
    )
    rec.add_argument(
        "--rate",
        type=_positive_float,
        metavar="FRAMES/S",
        help="the board's frame rate, stored in the file (default: measured)",
    )
    rec.add_argument("--compress", action="store_true", help="gzip level 1 (HDF5 only)")
    rec.add_argument(
        "--buffer-mb",
        type=_positive_float,
        default=256.0,
        help="memory for blocks waiting for the disk, in MB (256)",
    )
    rec.add_argument("-q", "--quiet", action="store_true", help="no progress bar")

    plot = add("plot", cmd_plot, help="plot the five channels of a recording")
    plot.add_argument("file", metavar="FILE", help="a recording (.h5, or .npy with its .json)")
    plot.add_argument("-o", "--output", default="channels.png", help="the PNG (channels.png)")
    plot.add_argument("--start", type=_non_negative_int, default=0, help="first frame (0)")
    plot.add_argument("--frames", type=_positive_int, default=4096, help="frames (4096)")

    stream = add("stream", cmd_stream, parents=[board], help="stream a board to the network")
    stream.add_argument("--lsl", action="store_true", help="as an LSL outlet")
    stream.add_argument("--name", help="the LSL stream's name (PCB_QEL SERIAL)")
    stream.add_argument("--type", default="PCB_QEL", help="the LSL stream's type (PCB_QEL)")
    stream.add_argument(
        "--rate", type=_positive_float, help="frames per second (default: measured for ~1 s)"
    )
    stream.add_argument("--seconds", type=_positive_float, help="stop after N seconds (Ctrl-C)")

    show = add(
        "view",
        cmd_view,
        parents=[board],
        help="the five channels live in the browser",
        description="Serves a live view of the board's five channels, like an oscilloscope. "
        f"Blocks of {RECORD_SAMPLES_COUNT} frames unless --samples-count says otherwise (a block "
        "is drawn once full: give a slow board fewer).",
    )
    show.add_argument("--port", type=_non_negative_int, default=0, help="TCP port (a free one)")
    show.add_argument(
        "--host",
        default="127.0.0.1",
        help="the address to listen on (127.0.0.1: this computer only; others get a warning)",
    )
    show.add_argument("--open", action="store_true", help="open the page in the desktop's browser")

    add("udev-rule", cmd_udev_rule, help="print the udev rule that gives users the bridge")
    add(
        "demo",
        cmd_demo,
        add_help=False,
        help="acquire from a simulated board, check every frame, plot (--help for its options)",
    )
    return parser


def main(argv: Sequence[str] | None = None) -> int:
    argv = list(sys.argv[1:] if argv is None else argv)
    parser = build_parser()
    args, extra = parser.parse_known_args(argv)
    if args.command == "demo":
        args.demo_args = extra
    elif extra:
        parser.error(f"unrecognized arguments: {' '.join(extra)}")
    args.argv = argv
    if hasattr(args, "samples_count") and args.samples_count is None:
        # view as record: fewer, larger blocks leave a Python consumer more slack at full rate.
        large = args.command in ("record", "view")
        args.samples_count = RECORD_SAMPLES_COUNT if large else SAMPLES_COUNT
    if hasattr(args, "serial") and args.serial is None:
        if not args.simulate:
            parser.error(f"{args.command}: the board's SERIAL is required (or --simulate)")
        args.serial = SIM_SERIAL
    status: int
    try:
        with _simulated_board(args):
            status = args.run(args)
    except CliError as error:
        _error(str(error))
        status = error.status
    except BoardError as error:
        _error(str(error))
        status = EXIT_FAILURE
    except BrokenPipeError:
        # The reader of the output went away (`pykrv probe | head`): what it read was enough.
        # Python would complain again when it flushes stdout at exit.
        with contextlib.suppress(OSError, ValueError):  # stdout may be no file (tests)
            devnull = os.open(os.devnull, os.O_WRONLY)
            os.dup2(devnull, sys.stdout.fileno())
            os.close(devnull)
        status = EXIT_BROKEN_PIPE
    except OSError as error:
        _error(f"{error.strerror or error}" + (f": {error.filename}" if error.filename else ""))
        status = EXIT_FAILURE
    except KeyboardInterrupt:
        _error("interrupted")
        status = EXIT_INTERRUPTED
    return status


def _error(message: str) -> None:
    print(f"pykrv: error: {message}", file=sys.stderr, flush=True)
