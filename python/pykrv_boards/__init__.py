"""PCB_QEL acquisition boards behind an FTDI bridge, for Python users.

``Board`` opens one board and streams its blocks (``Block``: the samples with what the reader
recorded about them: sequence, frame index, host times, and losses since the previous block);
``Board.stats`` has the running totals; ``list_boards()`` lists the attached boards. The native
module ``_pykrv_boards_pp`` is loaded on the first listing or open, not by this import, so
``pykrv_boards.sim.activate()`` (the virtual USB bus, to work without hardware) may come after
``import pykrv_boards``.
"""

from pkgutil import extend_path

from .board import (
    AmbiguousSerialError,
    Block,
    Board,
    BoardClosedError,
    BoardError,
    BoardGoneError,
    BoardNotFoundError,
    BoardTimeoutError,
    Stats,
    Timeout,
    list_boards,
)
from .recording import Gap, Recording, open_recording

# The package's native part is built into a folder of its own (build/<tree>/python/pykrv_boards);
# with that tree on sys.path, the package spans both folders.
__path__ = extend_path(__path__, __name__)

__all__ = [
    "AmbiguousSerialError",
    "Block",
    "Board",
    "BoardClosedError",
    "BoardError",
    "BoardGoneError",
    "BoardNotFoundError",
    "BoardTimeoutError",
    "Gap",
    "Recording",
    "Stats",
    "Timeout",
    "list_boards",
    "open_recording",
]
