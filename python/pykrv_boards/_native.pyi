"""Blocks with their facts, reader totals and state of _pykrv_boards_pp.PCB_QEL boards."""

from typing import Any

import numpy as np
import numpy.typing as npt

from _pykrv_boards_pp import PCB_QEL

def take(
    board: PCB_QEL, timeout_ns: int | None
) -> tuple[npt.NDArray[np.int16], dict[str, int]] | None:
    """The next block as (int16 rows, facts), or None when none came in time."""

def totals(board: PCB_QEL) -> dict[str, Any]:
    """The reader's running totals, read at one moment."""

def running(board: PCB_QEL) -> bool:
    """Whether the reader runs."""
