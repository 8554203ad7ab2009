"""Reading a recording back: :func:`open_recording` gives the samples of a ``pykrv record`` file
(HDF5, or .npy with its sidecar), the host time of any row, the gaps the block table tells, and
what the file says about itself (frame rate, channels, units, how it ended)."""

from __future__ import annotations

import dataclasses
import json
from pathlib import Path
from types import TracebackType
from typing import Any, Literal, Self

import numpy as np
import numpy.typing as npt

from . import record

__all__ = ["Gap", "Recording", "open_recording"]


@dataclasses.dataclass(frozen=True, slots=True)
class Gap:
    """Frames are missing just before row ``row`` of the samples (or between two rows of the
    block that starts there): ``losses`` tells what the block table counted, by name."""

    row: int
    block: int
    losses: dict[str, int]


class Recording:
    """One recording, open for reading. ``samples`` is the (frames, 5) int16 array, read lazily
    (an h5py dataset, or a memory-mapped .npy array: slice it); ``blocks`` the block table;
    ``attributes`` what the file says about itself. Use it as a context manager, or
    :meth:`close` it. Thread-bound."""

    def __init__(
        self,
        path: Path,
        samples: Any,
        blocks: npt.NDArray[np.void],
        attributes: dict[str, Any],
        closer: Any = None,
    ) -> None:
        self.path = path
        self.samples = samples
        self.blocks = blocks
        self.attributes = attributes
        self._closer = closer

    # -- what the file says
    @property
    def frames(self) -> int:
        return int(self.samples.shape[0])

    @property
    def channel_names(self) -> list[str]:
        return list(self.attributes.get("channel_names", record.CHANNEL_NAMES))

    @property
    def units(self) -> str:
        return str(self.attributes.get("units", record.UNITS))

    @property
    def complete(self) -> bool:
        """True when the recording was closed in order (the process was not killed)."""
        return bool(self.attributes.get("complete", False))

    @property
    def end(self) -> str:
        """How and why the recording ended."""
        return str(self.attributes.get("end", ""))

    @property
    def rate_hz(self) -> float:
        """Frames per second: the rate the file states, or else the rate measured from the
        blocks' host times (see :attr:`rate_source`); 0.0 when neither is known."""
        stated = float(self.attributes.get("frame_rate_hz", 0.0) or 0.0)
        return stated if stated > 0 else measured_rate(self.blocks)

    @property
    def rate_source(self) -> str:
        """Where :attr:`rate_hz` comes from."""
        if float(self.attributes.get("frame_rate_hz", 0.0) or 0.0) > 0:
            return str(self.attributes.get("frame_rate_source", "stated"))
        return "measured from the blocks' host times" if self.rate_hz > 0 else "unknown"

    # -- time and gaps
    def host_time_ns(
        self, rows: npt.ArrayLike, clock: Literal["monotonic", "wall"] = "wall"
    ) -> npt.NDArray[np.int64]:
        """The host time of each row, in ns on ``time.time_ns``'s clock ("wall") or
        ``time.monotonic_ns``'s ("monotonic"). A block's last row arrived with the USB read that
        brought its last byte; the rows before it are spaced by the frame period (1 / rate_hz)."""
        index = np.asarray(rows, dtype=np.int64)
        if len(self.blocks) == 0:
            raise ValueError(f"{self.path} holds no block: no row has a time")
        if np.any((index < 0) | (index >= self.frames)):
            raise IndexError(f"rows must lie in 0 .. {self.frames - 1}")
        starts = self.blocks["row"].astype(np.int64)
        block = np.searchsorted(starts, index, side="right") - 1
        last_row = starts[block] + self.blocks["rows"].astype(np.int64)[block] - 1
        last_ns = self.blocks[f"last_byte_{clock}_ns"].astype(np.int64)[block]
        rate = self.rate_hz
        period_ns = 1e9 / rate if rate > 0 else 0.0
        return last_ns - np.round((last_row - index) * period_ns).astype(np.int64)

    @property
    def gaps(self) -> list[Gap]:
        """Every place where the block table says frames are missing, in row order. Bytes
        skipped before the first block (the reader finding the first frame) are no gap."""
        found = []
        for k, entry in enumerate(self.blocks):
            losses = {
                name: int(entry[name])
                for name in (*record.LOSS_FIELDS, "purges", "raw_reads")
                if int(entry[name]) and not (k == 0 and name == "discarded_bytes")
            }
            if losses:
                found.append(Gap(int(entry["row"]), int(entry["sequence"]), losses))
        return found

    # -- lifetime
    def close(self) -> None:
        closer, self._closer = self._closer, None
        if closer is not None:
            closer.close()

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
        return f"<Recording {str(self.path)!r}: {self.frames:,} frames, {self.end or 'no end'}>"


def measured_rate(blocks: npt.NDArray[np.void]) -> float:
    """Frames per second by the host's clock: the frames after the first block over the time
    from its last byte to the last block's; 0.0 with fewer than two blocks."""
    if len(blocks) < 2:
        return 0.0
    span = int(blocks["last_byte_monotonic_ns"][-1]) - int(blocks["last_byte_monotonic_ns"][0])
    frames = int(blocks["rows"][1:].sum())
    return frames / (span / 1e9) if span > 0 else 0.0


def _attributes(raw: dict[str, Any]) -> dict[str, Any]:
    out: dict[str, Any] = {}
    for key, value in raw.items():
        if isinstance(value, np.generic):
            value = value.item()
        elif isinstance(value, np.ndarray):
            value = [v.decode() if isinstance(v, bytes) else v for v in value.tolist()]
        if isinstance(value, bytes):
            value = value.decode()
        out[key] = value
    return out


def open_recording(path: str | Path) -> Recording:
    """Opens a recording made by ``pykrv record``: ``FILE.h5``, or ``FILE.npy`` with
    ``FILE.json`` and ``FILE.blocks.npy`` beside it. FileNotFoundError when a file is missing;
    ValueError when the file is no recording."""
    path = Path(path)
    if path.suffix == ".npy":
        return _open_npy(path)
    import h5py  # type: ignore[import-untyped]

    file = h5py.File(path, "r")
    try:
        if "samples" not in file or "blocks" not in file:
            raise ValueError(f"{path} is not a pykrv recording (no samples and blocks)")
        samples = file["samples"]
        attributes = _attributes(dict(file.attrs))
        for key, value in _attributes(dict(samples.attrs)).items():
            attributes.setdefault(key, value)
        blocks = file["blocks"][()]
    except BaseException:
        file.close()
        raise
    return Recording(path, samples, blocks, attributes, file)


def _open_npy(path: Path) -> Recording:
    document = json.loads(path.with_suffix(".json").read_text(encoding="utf-8"))
    samples = np.load(path, mmap_mode="r")
    if samples.ndim != 2 or samples.shape[1] != record.CHANNELS:
        raise ValueError(f"{path} is not a pykrv recording (samples of shape {samples.shape})")
    columns = document["blocks"]
    if "file" in columns:
        blocks = np.load(path.parent / columns["file"])
    else:  # the table kept in the sidecar itself, as the first .npy recordings did
        blocks = np.zeros(len(columns["row"]), dtype=record.BLOCK_DTYPE)
        for name in record.BLOCK_DTYPE.names or ():
            blocks[name] = columns[name]
    # After kill -9 the files may be ahead of the sidecar: the table tells what is complete.
    attributes = dict(document["attributes"])
    for key in ("units", "channel_names"):
        if key in document["samples"]:
            attributes.setdefault(key, document["samples"][key])
    return Recording(path, samples, blocks, attributes)
