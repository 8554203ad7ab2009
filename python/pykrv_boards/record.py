"""Recording a board's blocks to a file: HDF5 (through h5py) or .npy with a JSON sidecar.

A file holds the frames as one (n, 5) int16 array, the facts of every block as a table (where
its rows start in the file, the reader's sequence and frame numbers, host timestamps, and what was
discarded, lost or done to the stream just before it), and attributes that say what was
recorded, when, how, and where and why the recording ended. Writers run on their own thread
behind a bounded queue, so a slow disk never holds the reader back: a block the queue cannot take
is left out, and the next block that goes in says how many blocks and frames are missing before it.
"""

from __future__ import annotations

import json
import os
import queue
import threading
import time
from collections.abc import Sequence
from pathlib import Path
from typing import Any, Protocol

import numpy as np
import numpy.typing as npt

CHANNELS = 5
# The per-block table: one row per block in the file, in file order.
BLOCK_DTYPE = np.dtype(
    [
        ("row", "<u8"),  # index of the block's first frame in the file's samples
        ("rows", "<u4"),  # frames of the block in the file
        ("sequence", "<u8"),  # the reader's block number
        ("first_frame", "<u8"),  # the reader's number of the block's first frame
        ("first_byte_monotonic_ns", "<i8"),
        ("last_byte_monotonic_ns", "<i8"),
        ("first_byte_wall_ns", "<i8"),
        ("last_byte_wall_ns", "<i8"),
        # Since the previous block in the file:
        ("discarded_bytes", "<u8"),  # bytes that belonged to no complete frame
        ("resyncs", "<u8"),  # times the frame alignment was lost
        ("failed_reads", "<u8"),  # USB reads that failed (their bytes are lost)
        ("purges", "<u8"),  # bridge buffers purged (flush)
        ("raw_reads", "<u8"),  # raw reads that took bytes out of the stream
        ("dropped_blocks", "<u8"),  # blocks the writer could not take
        ("dropped_frames", "<u8"),  # their frames
    ]
)
# Facts that mean frames are missing just before a block.
LOSS_FIELDS = ("discarded_bytes", "resyncs", "failed_reads", "dropped_blocks")
# Samples are chunked by 64 Ki frames (640 KiB): big enough to read back fast, small enough for
# HDF5's default 1 MiB chunk cache.
CHUNK_ROWS = 65536
BLOCK_TABLE_CHUNK = 1024
# How often an HDF5 recording's table and attributes are brought up to date on disk.
FLUSH_SECONDS = 1.0
# Blocks a writer that fell behind takes in one write.
WRITE_BATCH = 32

Samples = npt.NDArray[np.int16]


class Writer(Protocol):
    """Where a recording goes. One thread at a time calls it."""

    path: Path

    def write(self, blocks: Sequence[tuple[Samples, np.void]]) -> None:
        """Appends blocks (their rows and their row of the block table), in order."""
        ...

    def finish(self, attributes: dict[str, Any]) -> None:
        """Stores the closing attributes, flushes and closes; the file is complete after."""
        ...


def _attribute(value: Any) -> Any:
    return value if isinstance(value, (int, float, str, bool, np.integer)) else json.dumps(value)


class Hdf5Writer:
    """An HDF5 file: dataset ``samples`` (n, 5) int16 grown per block and chunked by
    CHUNK_ROWS frames, dataset ``blocks`` (the per-block table), attributes on the file.
    Owns the open file; thread-bound to its caller."""

    def __init__(self, path: Path, attributes: dict[str, Any], *, compress: bool = False) -> None:
        import h5py  # type: ignore[import-untyped]

        self.path = path
        self._file = h5py.File(path, "w")
        try:
            options: dict[str, Any] = (
                {"compression": "gzip", "compression_opts": 1, "shuffle": True} if compress else {}
            )
            self._samples = self._file.create_dataset(
                "samples",
                shape=(0, CHANNELS),
                maxshape=(None, CHANNELS),
                chunks=(CHUNK_ROWS, CHANNELS),
                dtype="<i2",
                **options,
            )
            self._blocks = self._file.create_dataset(
                "blocks",
                shape=(0,),
                maxshape=(None,),
                chunks=(BLOCK_TABLE_CHUNK,),
                dtype=BLOCK_DTYPE,
            )
            for key, value in attributes.items():
                self._file.attrs[key] = _attribute(value)
            self._file.flush()
        except BaseException:
            self._file.close()
            raise
        self._rows = 0
        self._table: list[np.void] = []
        self._flushed = time.monotonic()

    def write(self, blocks: Sequence[tuple[Samples, np.void]]) -> None:
        data = blocks[0][0] if len(blocks) == 1 else np.concatenate([d for d, _ in blocks])
        end = self._rows + len(data)
        self._samples.resize(end, axis=0)
        self._samples[self._rows : end] = data
        self._rows = end
        self._table.extend(facts for _, facts in blocks)
        now = time.monotonic()
        if len(self._table) >= BLOCK_TABLE_CHUNK or now - self._flushed >= FLUSH_SECONDS:
            # Should the process die, the file on disk is at most this far behind.
            self._flush_table()
            self._file.attrs["frames"] = self._rows
            self._file.flush()
            self._flushed = now

    def _flush_table(self) -> None:
        if self._table:
            start = len(self._blocks)
            self._blocks.resize(start + len(self._table), axis=0)
            self._blocks[start:] = np.array(self._table, dtype=BLOCK_DTYPE)
            self._table.clear()

    def finish(self, attributes: dict[str, Any]) -> None:
        try:
            self._flush_table()
            for key, value in attributes.items():
                self._file.attrs[key] = _attribute(value)
            self._file.flush()
        finally:
            self._file.close()


class NpyWriter:
    """``FILE.npy`` (an (n, 5) int16 array; its header is rewritten as it grows, so it is a valid
    .npy file at every block) and ``FILE.json`` (the attributes and the per-block table).
    Owns the open files; thread-bound to its caller."""

    HEADER_BYTES = 128

    def __init__(self, path: Path, attributes: dict[str, Any]) -> None:
        self.path = path
        self.sidecar = path.with_suffix(".json")
        self._attributes = dict(attributes)
        self._table: list[np.void] = []
        self._rows = 0
        self._file = open(path, "wb")  # noqa: SIM115 (closed in finish)
        try:
            self._write_header()
            self._write_sidecar({"complete": False})
        except BaseException:
            self._file.close()
            raise

    def _write_header(self) -> None:
        text = f"{{'descr': '<i2', 'fortran_order': False, 'shape': ({self._rows}, {CHANNELS}), }}"
        # Magic, version 1.0, the header's length, then the header padded to HEADER_BYTES with
        # spaces and a newline, so it can be rewritten in place as the array grows.
        size = self.HEADER_BYTES - 10
        header = text.ljust(size - 1).encode() + b"\n"
        self._file.seek(0)
        self._file.write(b"\x93NUMPY\x01\x00" + size.to_bytes(2, "little") + header)
        self._file.seek(0, os.SEEK_END)

    def _write_sidecar(self, closing: dict[str, Any]) -> None:
        table = np.array(self._table, dtype=BLOCK_DTYPE)
        document = {
            "attributes": self._attributes | closing,
            "samples": {"file": self.path.name, "dtype": "<i2", "shape": [self._rows, CHANNELS]},
            "blocks": {name: table[name].tolist() for name in BLOCK_DTYPE.names or ()},
        }
        temporary = self.sidecar.with_suffix(".json.part")
        temporary.write_text(json.dumps(document) + "\n", encoding="utf-8")
        temporary.replace(self.sidecar)

    def write(self, blocks: Sequence[tuple[Samples, np.void]]) -> None:
        for data, facts in blocks:
            self._file.write(np.ascontiguousarray(data, dtype="<i2").data)
            self._rows += len(data)
            self._table.append(facts)
        self._write_header()

    def finish(self, attributes: dict[str, Any]) -> None:
        try:
            self._file.flush()
            self._write_sidecar(attributes)
        finally:
            self._file.close()


class QueuedWriter:
    """Runs a Writer on its own thread behind a queue of at most ``max_blocks`` blocks.

    Owns the thread (joined in :meth:`finish`). :meth:`offer` never waits: a block the queue
    cannot take is refused and counted by the caller. The first error of the writer (disk full,
    ...) ends its thread; it is kept in :attr:`error` and re-raised by :meth:`finish`. offer and
    finish are for one producer thread."""

    def __init__(self, writer: Writer, max_blocks: int) -> None:
        self.writer = writer
        self.error: BaseException | None = None
        self.blocks_written = 0
        self.frames_written = 0
        self._queue: queue.Queue[tuple[Samples, np.void] | None] = queue.Queue(max(1, max_blocks))
        self._thread = threading.Thread(target=self._run, name="pykrv-writer", daemon=True)
        self._thread.start()

    def _run(self) -> None:
        done = False
        while not done:
            # Whatever queued up while the disk was busy goes in one write: a writer that falls
            # behind catches up with fewer, larger writes.
            batch = [self._queue.get()]
            while len(batch) < WRITE_BATCH and batch[-1] is not None:
                try:
                    batch.append(self._queue.get_nowait())
                except queue.Empty:
                    break
            if batch[-1] is None:
                batch.pop()
                done = True
            blocks = [item for item in batch if item is not None]
            if not blocks or self.error is not None:
                continue  # drain, so that offer and finish never block on a dead writer
            try:
                self.writer.write(blocks)
            except BaseException as error:
                self.error = error
            else:
                self.blocks_written += len(blocks)
                self.frames_written += sum(len(data) for data, _ in blocks)

    @property
    def queued(self) -> int:
        return self._queue.qsize()

    def offer(self, data: Samples, facts: np.void) -> bool:
        try:
            self._queue.put_nowait((data, facts))
        except queue.Full:
            return False
        return True

    def finish(self, attributes: dict[str, Any]) -> None:
        """Writes what is queued, then the closing attributes; closes the file. Raises the
        writer's error, if any, after the file is closed."""
        self._queue.put(None)
        self._thread.join()
        attributes = attributes | {"frames": self.frames_written, "blocks": self.blocks_written}
        if self.error is not None:
            attributes["end"] = f"write failed: {self.error}"
        try:
            self.writer.finish(attributes)
        except BaseException:
            if self.error is None:
                raise
        if self.error is not None:
            raise self.error


def open_writer(
    path: Path, file_format: str, attributes: dict[str, Any], *, compress: bool = False
) -> Writer:
    if file_format == "h5":
        return Hdf5Writer(path, attributes, compress=compress)
    if file_format == "npy":
        return NpyWriter(path, attributes)
    raise ValueError(f"unknown format {file_format!r}")


def read_recording(path: Path) -> tuple[Samples, npt.NDArray[np.void], dict[str, Any]]:
    """Samples, block table and attributes of a recording (.h5, or .npy with its .json)."""
    if path.suffix == ".npy":
        document = json.loads(path.with_suffix(".json").read_text(encoding="utf-8"))
        samples = np.load(path, mmap_mode="r")
        columns = document["blocks"]
        table = np.zeros(len(columns["row"]), dtype=BLOCK_DTYPE)
        for name in BLOCK_DTYPE.names or ():
            table[name] = columns[name]
        return samples, table, document["attributes"]
    import h5py

    with h5py.File(path, "r") as file:
        return file["samples"][()], file["blocks"][()], dict(file.attrs)
