"""One PCB_QEL board as users see it: :class:`Board`, its :class:`Block` s with the facts the
reader recorded about each, its running totals (:class:`Stats`) and the errors it raises.

Nothing here imports ``_pykrv_boards_pp`` until a board is listed or opened, so
``pykrv_boards.sim.activate()`` can still come after ``import pykrv_boards``.
"""

from __future__ import annotations

import collections
import contextlib
import dataclasses
import datetime
import os
import threading
import time
from collections.abc import Iterator
from dataclasses import field
from types import EllipsisType, TracebackType
from typing import TYPE_CHECKING, Final, Self

import numpy as np
import numpy.typing as npt

if TYPE_CHECKING:
    from _pykrv_boards_pp import PCB_QEL

__all__ = [
    "AmbiguousSerialError",
    "Block",
    "Board",
    "BoardClosedError",
    "BoardError",
    "BoardGoneError",
    "BoardNotFoundError",
    "BoardTimeoutError",
    "Stats",
    "Timeout",
    "list_boards",
]

type Timeout = float | datetime.timedelta | None
"""Seconds (int or float), a timedelta, or None for no limit; zero or negative: do not wait."""

# Blocks in a board's pool, each samples_count x 5 int16 samples, all made when the board opens.
POOL_BLOCKS: Final = 64
_SAMPLE_BYTES: Final = 2
_CHANNELS: Final = 5

# How long one wait on the board lasts before the waiting thread looks whether the board was
# stopped or closed meanwhile.
_SLICE_NS: Final = 100_000_000


def list_boards() -> list[str]:
    """Serial numbers of the attached PCB_QEL boards, in the bus's order."""
    import _pykrv_boards_pp

    return _pykrv_boards_pp.list_pcb_qel()


def _nanoseconds(timeout: Timeout) -> int | None:
    if timeout is None:
        return None
    if isinstance(timeout, datetime.timedelta):
        return (timeout.days * 86_400 + timeout.seconds) * 1_000_000_000 + (
            timeout.microseconds * 1000
        )
    if isinstance(timeout, bool) or not isinstance(timeout, (int, float)):
        raise TypeError(
            "timeout must be seconds (int or float), a timedelta or None, "
            f"not {type(timeout).__name__}"
        )
    seconds = float(timeout)
    if seconds != seconds or seconds in (float("inf"), float("-inf")):
        raise ValueError("timeout must be a finite number of seconds or None")
    return int(seconds * 1e9)


def _available_memory() -> int | None:
    """Bytes of memory the system could give a process now (MemAvailable), or the physical
    memory where that is not told; None when neither is known."""
    try:
        with open("/proc/meminfo", encoding="ascii") as meminfo:
            for line in meminfo:
                if line.startswith("MemAvailable:"):
                    return int(line.split()[1]) * 1024
    except OSError:
        pass
    try:
        return os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
    except OSError, ValueError:
        return None


def _check_pool_fits(samples_count: int) -> None:
    if isinstance(samples_count, bool) or not isinstance(samples_count, int):
        return  # the module tells what it takes
    pool = POOL_BLOCKS * samples_count * _CHANNELS * _SAMPLE_BYTES
    available = _available_memory()
    if available is not None and pool > available:
        raise ValueError(
            f"samples_count {samples_count:,} needs {pool:,} bytes for the board's "
            f"{POOL_BLOCKS} blocks ({pool / 2**30:,.1f} GiB), more than the {available:,} bytes "
            f"({available / 2**30:,.1f} GiB) of memory available; choose at most "
            f"{available // (POOL_BLOCKS * _CHANNELS * _SAMPLE_BYTES):,}"
        )


def _full_serial(serial: str, attached: list[str]) -> str:
    """The serial number of the one attached board that ``serial`` names: itself when a board
    carries exactly it, else the only board whose serial begins with it. AmbiguousSerialError
    when it begins several; unchanged when it begins none (the open then fails)."""
    if serial in attached:
        return serial
    matches = [s for s in attached if s.startswith(serial)]
    if len(matches) > 1:
        raise AmbiguousSerialError(serial, matches)
    return matches[0] if matches else serial


# The counts that mark a discontinuity in the stream, in Block and in Stats.
_LOSS_FIELDS: Final = ("discarded_bytes", "resyncs", "failed_reads", "purges", "raw_reads")


def _losses(record: Block | Stats) -> dict[str, int]:
    return {name: n for name in _LOSS_FIELDS if (n := getattr(record, name))}


class BoardError(RuntimeError):
    """Something went wrong with a board: the base of this package's board errors."""


class BoardNotFoundError(BoardError):
    """The board asked for could not be opened.

    ``serial`` is what was asked for (a serial number or its beginning); ``available`` lists the
    serial numbers of the boards attached when the open failed.
    """

    def __init__(self, serial: str, available: list[str]) -> None:
        self.serial = serial
        self.available = list(available)
        listing = ", ".join(self.available) if self.available else "none"
        if any(s.startswith(serial) for s in self.available):
            why = (
                f"PCB_QEL board '{serial}' is attached but could not be opened (in use by another "
                "program, or no permission to the USB device)"
            )
        else:
            why = f"no attached PCB_QEL board has a serial number beginning with '{serial}'"
        super().__init__(f"{why}; attached boards: {listing}")

    def __reduce__(self) -> tuple[type[BoardNotFoundError], tuple[str, list[str]]]:
        return type(self), (self.serial, self.available)


class AmbiguousSerialError(BoardError, ValueError):
    """The serial number asked for is the beginning of several attached boards' serial numbers
    (``matches``): a board is opened only when it is named unambiguously."""

    def __init__(self, serial: str, matches: list[str]) -> None:
        self.serial = serial
        self.matches = list(matches)
        super().__init__(
            f"'{serial}' begins the serial numbers of {len(self.matches)} attached PCB_QEL "
            f"boards: {', '.join(self.matches)}; name one of them"
        )

    def __reduce__(self) -> tuple[type[AmbiguousSerialError], tuple[str, list[str]]]:
        return type(self), (self.serial, self.matches)


class BoardGoneError(BoardError):
    """The board went away (unplugged, or its bridge stopped answering); the text tells libftdi's
    code. Raised after every block that reached the host was delivered."""


class BoardClosedError(BoardError):
    """The board was closed (before the call, or while the call waited for a block)."""


class BoardTimeoutError(BoardError, TimeoutError):
    """Iterating over a streaming board, no block arrived within the board's timeout."""


@dataclasses.dataclass(frozen=True, slots=True, eq=False)
class Block:
    """One block of samples and what the reader recorded about it when it handed it on.

    ``data`` is the block as ``PCB_QEL.samples`` gives it: a new int16 array of shape
    (rows, 5), rows being ``samples_count`` except for the last block before a stop or after the
    board went away. Times are the host's, taken when the USB reads that brought the block's
    first and last bytes returned: ``*_monotonic_ns`` on ``time.monotonic_ns``'s clock,
    ``*_wall_ns`` on ``time.time_ns``'s. The counts ``discarded_bytes`` .. ``raw_reads`` tell
    what happened in the stream since the previous block: whenever one is not 0, frames are
    missing after the previous block's last row, before this block or between two of its rows
    (``clean`` is then False).
    """

    data: npt.NDArray[np.int16] = field(doc="The samples: int16, shape (rows, 5).")
    sequence: int = field(doc="Blocks the board object handed on before this one.")
    first_frame: int = field(doc="Frames the board object handed on before this block's first row.")
    first_byte_monotonic_ns: int = field(doc="When the read with the first row's bytes returned.")
    last_byte_monotonic_ns: int = field(doc="When the read with the last row's bytes returned.")
    first_byte_wall_ns: int = field(doc="first_byte_monotonic_ns on the wall clock.")
    last_byte_wall_ns: int = field(doc="last_byte_monotonic_ns on the wall clock.")
    discarded_bytes: int = field(doc="Bytes that arrived but belonged to no checked frame.")
    resyncs: int = field(doc="Times the frame alignment was lost.")
    failed_reads: int = field(doc="USB reads that failed (their bytes never arrived).")
    purges: int = field(doc="flush() calls (the bridge's buffered bytes were dropped).")
    raw_reads: int = field(doc="raw() calls that took bytes out of the stream.")

    @property
    def frames(self) -> int:
        """Rows (frames) in this block."""
        return int(self.data.shape[0])

    @property
    def end_frame(self) -> int:
        """Index of the frame after this block's last: the next block's ``first_frame``."""
        return self.first_frame + self.frames

    @property
    def losses(self) -> dict[str, int]:
        """The counts among ``discarded_bytes`` .. ``raw_reads`` that are not 0, by name."""
        return _losses(self)

    @property
    def clean(self) -> bool:
        """True when nothing was lost, skipped or taken after the previous block's last row."""
        return not _losses(self)

    def __repr__(self) -> str:
        losses = ", ".join(f"{name}={n}" for name, n in _losses(self).items())
        return (
            f"<Block {self.sequence}: frames {self.first_frame}..{self.end_frame - 1} "
            f"({self.frames} rows), {losses or 'clean'}>"
        )


@dataclasses.dataclass(frozen=True, slots=True)
class Stats:
    """A board's running totals since the board was opened, read at one moment."""

    frames: int = field(doc="Rows handed on.")
    blocks: int = field(doc="Blocks handed on.")
    discarded_bytes: int = field(doc="Bytes that arrived but belonged to no checked frame.")
    resyncs: int = field(doc="Times the frame alignment was lost.")
    failed_reads: int = field(doc="USB reads that failed.")
    last_error: int = field(doc="libftdi's code of the last failed read; 0 when none failed.")
    last_error_text: str = field(doc="last_error with its meaning; empty when none failed.")
    purges: int = field(doc="flush() calls.")
    raw_reads: int = field(doc="raw() calls that took bytes out of the stream.")
    pool_wait_ns: int = field(doc="Time the reader waited for a free block (a slow consumer).")
    queued_blocks: int = field(doc="Blocks handed on and not yet read, now.")

    @property
    def losses(self) -> dict[str, int]:
        """The counts among ``discarded_bytes`` .. ``raw_reads`` that are not 0, by name."""
        return _losses(self)

    @property
    def clean(self) -> bool:
        """True when the stream so far has no discontinuity."""
        return not _losses(self)


class Board:
    """One PCB_QEL board, opened, with its reader thread.

    ``Board(serial, samples_count=4096, latency=2, timeout=None)`` opens the attached board whose
    serial number is ``serial``, or else the only one whose serial number begins with it ("" takes
    the only board), and puts its bridge in synchronous FIFO mode; it raises
    :class:`AmbiguousSerialError` (listing them) when ``serial`` begins several boards' serial
    numbers, :class:`BoardNotFoundError` when the open fails, and ValueError when the block pool
    (64 blocks of ``samples_count`` x 5 int16 samples) would not fit the memory available. The
    reader does not run until :meth:`start` or iteration. ``samples_count`` is the rows of a block;
    ``latency`` the bridge's latency timer in ms (it bounds how long a partial USB packet waits
    at low rates); ``timeout`` how long :meth:`read` waits by default (seconds, a timedelta, or
    None for no limit).

    As a context manager it starts nothing; leaving the ``with`` block stops the reader and
    releases the USB device at once (:meth:`close`). Iterating (``for block in board``) starts the
    reader and yields :class:`Block` s until :meth:`stop` or :meth:`close`, Ctrl-C, or until the
    board is gone (then :class:`BoardGoneError` follows the last block that reached the host).

    Every member may be called from several threads at once; waits let Ctrl-C through.
    """

    def __init__(
        self, serial: str, samples_count: int = 4096, latency: int = 2, timeout: Timeout = None
    ) -> None:
        timeout_ns = _nanoseconds(timeout)
        _check_pool_fits(samples_count)
        # Imported here, not with the package: the simulator has to be activated first.
        import _pykrv_boards_pp

        from . import _native

        if isinstance(serial, str):
            # The module opens the first board a prefix matches; the board's identity in files
            # and streams must be the full serial number of the one board meant.
            serial = _full_serial(serial, _pykrv_boards_pp.list_pcb_qel())
        pcb = _pykrv_boards_pp.PCB_QEL(serial, samples_count, latency)
        if not pcb.opened():
            del pcb  # its context on the bus goes before the listing
            raise BoardNotFoundError(serial, _pykrv_boards_pp.list_pcb_qel())
        self._native_take: Final = _native.take
        self._native_totals: Final = _native.totals
        self._native_running: Final = _native.running
        self._pcb: PCB_QEL | None = pcb
        self._serial: Final = serial
        self._samples_count: Final = samples_count
        self._latency: Final = latency
        self._timeout_ns = timeout_ns
        self._lock = threading.Lock()
        # Counts the stops that completed, so an iteration learns that the reader was joined.
        self._stops = 0
        self._final_stats: Stats | None = None  # the totals at the close
        # Blocks taken from the board whose delivery an exception (Ctrl-C) cut short: they come
        # before the board's next block.
        self._returned: collections.deque[Block] = collections.deque()

    # -- identity and settings
    @property
    def serial(self) -> str:
        """The full serial number of the board that opened."""
        return self._serial

    @property
    def samples_count(self) -> int:
        """Rows of a full block."""
        return self._samples_count

    @property
    def latency(self) -> int:
        """The bridge's latency timer in ms."""
        return self._latency

    @property
    def timeout(self) -> float | None:
        """Seconds :meth:`read` waits by default and iteration waits for the next block before it
        raises :class:`BoardTimeoutError`; None: no limit. Set it to seconds, a timedelta or None.
        """
        ns = self._timeout_ns
        return None if ns is None else ns / 1e9

    @timeout.setter
    def timeout(self, value: Timeout) -> None:
        self._timeout_ns = _nanoseconds(value)

    @property
    def closed(self) -> bool:
        """True once :meth:`close` ran: the USB device is released."""
        return self._pcb is None

    @property
    def running(self) -> bool:
        """True while the reader thread runs (it ends by itself when the board is gone)."""
        pcb = self._pcb
        return pcb is not None and self._native_running(pcb)

    @property
    def stats(self) -> Stats:
        """The reader's running totals since the board was opened; once closed, the totals at
        the close (``queued_blocks``: the blocks that were dropped unread)."""
        pcb = self._pcb
        if pcb is None:
            final = self._final_stats
            if final is None:  # a close in another thread has not finished yet
                raise BoardClosedError(f"board {self._serial} is closing")
            return final
        return Stats(**self._native_totals(pcb))

    # -- the stream
    def start(self) -> None:
        """Starts the reader thread; nothing when it runs. After :meth:`stop` the stream goes on
        where it stopped, with no frame lost. :class:`BoardGoneError` when the board is gone."""
        pcb = self._require()
        try:
            pcb.start()
        except RuntimeError as error:
            raise BoardGoneError(str(error)) from error
        finally:
            del pcb  # a kept traceback must not keep the device open

    def stop(self) -> None:
        """Ends the reader after its current read and waits for it; the block in progress is
        handed on with the rows it holds. Blocks not yet read stay readable. Nothing when
        closed."""
        pcb = self._pcb
        if pcb is None:
            return
        pcb.stop()
        with self._lock:
            self._stops += 1

    def read(self, timeout: Timeout | EllipsisType = ...) -> Block | None:
        """The oldest block not yet read, or None when none arrived within ``timeout`` (default:
        the board's :attr:`timeout`). After the board is gone, the blocks that reached the host
        come first, then :class:`BoardGoneError`. :class:`BoardClosedError` when the board is
        closed, also while waiting."""
        limit = self._timeout_ns if timeout is ... else _nanoseconds(timeout)
        deadline = None if limit is None else time.monotonic_ns() + limit
        while True:
            wait = _SLICE_NS if deadline is None else min(_SLICE_NS, deadline - time.monotonic_ns())
            block = self._take(wait)
            if block is not None:
                return block
            if deadline is not None and time.monotonic_ns() >= deadline:
                return None

    def __iter__(self) -> Iterator[Block]:
        """Starts the reader if needed and yields blocks until the board is stopped or closed (the
        blocks handed on up to a stop come first), the board is gone (:class:`BoardGoneError`
        after its last block), or no block came within :attr:`timeout` while the reader runs
        (:class:`BoardTimeoutError`)."""
        stops = self._stops
        # On a board that is gone, the blocks that reached the host come first; then the wait
        # raises the cause.
        with contextlib.suppress(BoardGoneError):
            self.start()
        last = time.monotonic_ns()
        try:
            while True:
                block = self._take(_SLICE_NS)
                if block is not None:
                    yield block
                    last = time.monotonic_ns()
                    continue
                if self._stops != stops:
                    # The stop joined the reader: everything it handed on is queued now.
                    while (block := self._take(0)) is not None:
                        yield block
                    return
                limit = self._timeout_ns
                if limit is not None and time.monotonic_ns() - last >= limit:
                    raise BoardTimeoutError(
                        f"no block from board {self._serial} within {limit / 1e9:g} s"
                    )
        except BoardClosedError:
            return

    def raw(self, n: int) -> npt.NDArray[np.uint8]:
        """Pauses the reader, reads up to ``n`` raw bytes from the bridge (what arrived, as a
        uint8 array) and resumes the reader if it ran. The next block then tells ``raw_reads``.
        :class:`BoardError` with libftdi's code when the read fails; ValueError for n outside
        0 .. 2**31 - 1."""
        pcb = self._require()
        try:
            data: npt.NDArray[np.uint8] = pcb._get_raw_data(n)
        except RuntimeError as error:
            raise BoardError(str(error)) from error
        finally:
            del pcb
        return data

    def flush(self) -> None:
        """Purges the bridge's buffers; the next block then tells ``purges``."""
        self._require().flush()

    # -- lifetime
    def close(self) -> None:
        """Stops the reader and releases the USB device now (once no other thread is inside a
        call on the board). Blocks not yet read are dropped; :attr:`stats` keeps the totals.
        Idempotent."""
        pcb = self._pcb
        if pcb is None:
            return
        # The board stays open until its reader is joined: a stop cut short (Ctrl-C while it
        # waits for another thread's raw read) leaves it whole, and the next close finishes.
        pcb.stop()
        final = Stats(**self._native_totals(pcb))
        with self._lock:
            if self._pcb is pcb:
                self._final_stats = final
                self._pcb = None
                self._stops += 1
                self._returned.clear()
        del pcb

    def __enter__(self) -> Self:
        return self

    def __exit__(
        self,
        exc_type: type[BaseException] | None,
        exc: BaseException | None,
        traceback: TracebackType | None,
    ) -> None:
        self.close()

    def __repr__(self) -> str:
        state = "closed" if self.closed else ("streaming" if self.running else "stopped")
        return (
            f"<pykrv_boards.Board serial={self._serial!r} samples_count={self._samples_count} "
            f"latency={self._latency} {state}>"
        )

    # -- helpers
    def _require(self) -> PCB_QEL:
        pcb = self._pcb
        if pcb is None:
            raise BoardClosedError(f"board {self._serial} is closed")
        return pcb

    def _take(self, timeout_ns: int) -> Block | None:
        """The next block within timeout_ns, or None. The board is looked up afresh on every
        call, so a waiting reader or a suspended iteration never keeps a closed board open.

        A block taken is returned or kept for the next call, also when Ctrl-C (an exception
        raised at any point) cuts the call short: the native take puts its block back when a
        signal came before it returned, and a block already here goes to ``_returned``."""
        pcb = self._require()
        got: tuple[npt.NDArray[np.int16], dict[str, int]] | None = None
        block: Block | None = None
        try:
            if self._returned:
                block = self._returned.popleft()
                return block
            try:
                got = self._native_take(pcb, max(timeout_ns, 0))
            except RuntimeError as error:
                raise BoardGoneError(str(error)) from error
            if got is None:
                return None
            block = Block(got[0], **got[1])
            return block
        except BaseException:
            if block is None and got is not None:
                block = Block(got[0], **got[1])
            if block is not None:
                self._returned.appendleft(block)
            raise
        finally:
            del pcb
