"""PCB_QEL acquisition boards behind an FTDI USB bridge in synchronous FIFO mode.

The boards' 12-byte frames (sync pair 0xF0 0x0F + five 16-bit little-endian samples) are streamed
on a reader thread and handed to Python as numpy int16 blocks of shape (samples_count, 5). The
module runs without the GIL: every member may be called from several threads at once.

For a documented, typed layer with per-block facts and loss counters, use pykrv_boards.Board.
"""

import datetime

import numpy as np
import numpy.typing as npt

class PCB_QEL:
    """One PCB_QEL board: its bridge, a pool of 64 blocks and a reader thread.

    Every member may be called from several threads at once. Only one reader thread runs per
    board; the pool of 64 blocks is allocated once, so a consumer that falls behind makes the
    reader wait (the bridge then holds the board back) instead of losing data.
    """

    def __init__(self, serial_number: str, samples_count: int = 4096, latency: int = 255) -> None:
        """Opens the first board whose serial number begins with `serial_number` and puts its
        bridge in synchronous FIFO mode.

        A board that is not there is not an error: `opened()` is then False. `latency` is the
        bridge's latency timer in ms (0..255); at full rate it does not matter, at low rates it
        bounds how long a partial USB packet waits (2 is a good choice). `samples_count` is
        refused with ValueError when it is 0 or when a block's bytes (samples_count x 12) would
        not fit a 32-bit int. `serial_number` must be text: a bytes serial that is not UTF-8, or
        any serial with a NUL in it, is refused with ValueError (USB serial numbers are printable
        ASCII, so no board could match it).
        """

    def _get_raw_data(self, arg0: int, /) -> npt.NDArray[np.uint8]:
        """Pauses the reader, reads up to n raw bytes from the bridge (uint8 array of what
        arrived: until n bytes came or the bridge had nothing more within its latency timer), and
        resumes the reader if it was running. The bytes are exactly the stream's next bytes (they
        come through the reader's own transfers), and none of them is also delivered as a row.

        A read that fails before any byte arrived raises RuntimeError with the code and its
        meaning; one that fails later returns the bytes that did arrive, and the next read tells
        the failure. n outside 0..2**31-1 raises ValueError.
        """

    def flush(self) -> None:
        """Purges the bridge's buffers."""

    def opened(self) -> bool:
        """True when the board was found and its bridge configured."""

    def serial_number(self) -> str:
        """The serial number (or its beginning) the board was opened with."""

    def start(self) -> None:
        """Launches the reader thread; does nothing while it runs.

        After `stop()`, `start()` resumes the stream with no frame lost. RuntimeError when the
        board is gone.
        """

    def stop(self) -> None:
        """Ends the reader thread and hands on the block in progress, with the rows it holds."""

    @property
    def samples(self) -> npt.NDArray[np.int16] | None:
        """The oldest finished block as a new int16 array of shape (rows, 5), or None when none
        arrived within `timeout`.

        A block has `samples_count` rows, except the last one handed on by `stop()` (or when the
        board went away), which has exactly the rows that were filled. Waits can be interrupted
        with Ctrl-C. When the board is unplugged (or was never opened and is started), the
        blocks still queued are delivered and then `samples` raises RuntimeError saying why.
        """

    @property
    def timeout(self) -> datetime.timedelta | None:
        """How long `samples` waits: a timedelta, or None to wait without limit (the default).

        Accepts a timedelta or a float of seconds (an int or None is refused with TypeError, a
        value that does not fit 64-bit nanoseconds with ValueError); zero or negative means "do
        not wait".
        """

    @timeout.setter
    def timeout(self, arg1: datetime.timedelta | float, /) -> None: ...

def list_pcb_qel() -> list[str]:
    """The serial numbers of the attached boards: FTDI devices whose manufacturer string begins
    with "KRV" and product string with "PCB_QEL"."""
