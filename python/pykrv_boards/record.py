"""Recording a board's blocks to a file: HDF5 (through h5py) or .npy files with a JSON sidecar.

A recording holds the frames as one (n, 5) int16 array, the facts of every block as a table
(where its rows start in the file, the reader's sequence and frame numbers, host timestamps, and
what was discarded, lost or done to the stream just before it), and attributes that say what was
recorded, when, how, and where and why the recording ended. Writers run on their own thread
behind a bounded queue, so a slow disk never holds the reader back: a block the queue cannot take
is left out, and the next block that goes in says how many blocks and frames are missing before it.
A writer never replaces an existing file unless asked to, keeps what is on disk at most a second
behind, and holds a little disk space in reserve so that a full disk still leaves a file that
opens and says where it ends.
"""

from __future__ import annotations

import errno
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
# Disk space a writer holds back from the start, and gives up when the disk is full, so that the
# file can still be completed: HDF5's caches (the 1 MiB chunk cache, metadata) and a last table
# and sidecar fit in it many times over.
RESERVE_BYTES = 4 << 20
# What a recording says about its samples, and the names of its channels.
UNITS = "counts"
CHANNEL_NAMES = tuple(f"ch{c}" for c in range(CHANNELS))
CHUNK_BYTES = CHUNK_ROWS * CHANNELS * 2
# HDF5's cache of chunks not yet on disk: two chunks, so that the one being filled and the one
# before it stay in memory while the rest is on disk (HDF5's own default grew to 8 MiB, which
# a full disk would then refuse all at once when the file is closed).
CHUNK_CACHE_BYTES = 2 * CHUNK_BYTES
# Free space a writer leaves beyond the bytes of each write: the chunk cache, a whole chunk,
# and the table and attributes that follow.
HEADROOM_BYTES = CHUNK_CACHE_BYTES + CHUNK_BYTES + (1 << 20)
FORMATS = {".h5": "h5", ".hdf5": "h5", ".npy": "npy"}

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
    if isinstance(value, (list, tuple)) and all(isinstance(v, str) for v in value):
        return list(value)  # an array of strings, as HDF5 tools show it
    return value if isinstance(value, (int, float, str, bool, np.integer)) else json.dumps(value)


def format_of(path: Path) -> str | None:
    """The recording format a file name asks for ("h5" or "npy"), None for another extension."""
    return FORMATS.get(path.suffix.lower())


def files_of(path: Path, file_format: str) -> list[Path]:
    """Every file a recording at ``path`` writes."""
    if file_format == "npy":
        return [path, blocks_path(path), path.with_suffix(".json")]
    return [path]


def blocks_path(path: Path) -> Path:
    """The block table of a .npy recording, beside its samples."""
    return path.with_suffix(".blocks.npy")


def check_target(path: Path, file_format: str, *, overwrite: bool) -> None:
    """Raises OSError (with its errno and file name) when a recording at ``path`` cannot be
    written: its folder is missing, not a folder or not writable, a file it writes is a
    folder, or exists and ``overwrite`` is False (EEXIST)."""
    folder = path.parent
    if not folder.exists():
        raise OSError(errno.ENOENT, "no such folder", str(folder))
    if not folder.is_dir():
        raise OSError(errno.ENOTDIR, "not a folder", str(folder))
    if not os.access(folder, os.W_OK | os.X_OK):
        raise OSError(errno.EACCES, "the folder is not writable", str(folder))
    for target in files_of(path, file_format):
        if target.is_dir():
            raise OSError(errno.EISDIR, "is a folder", str(target))
        if target.exists() and not overwrite:
            raise OSError(errno.EEXIST, "exists (--overwrite replaces it)", str(target))


def _disk_error(error: BaseException) -> BaseException:
    """h5py reports a failed write as a RuntimeError with the errno in its text: an OSError with
    that errno instead, so that callers can tell a full disk."""
    if isinstance(error, RuntimeError) and "errno = 28" in str(error):
        disk_full = OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))
        disk_full.__cause__ = error
        return disk_full
    return error


def _check_room(folder: Path, nbytes: int) -> None:
    """Raises OSError(ENOSPC) when the disk under ``folder`` has less than ``nbytes`` free beyond
    what the writers keep in hand: a writer stops before the disk refuses it, since HDF5 does
    not recover from a write the disk refused."""
    status = os.statvfs(folder)
    free = status.f_bavail * status.f_frsize
    if free < nbytes + HEADROOM_BYTES:
        raise OSError(
            errno.ENOSPC, f"{os.strerror(errno.ENOSPC)} (stopped with {free:,} bytes left)"
        )


class _Reserve:
    """RESERVE_BYTES of disk space held in a file beside the recording that has no name (it is
    unlinked at once, so nothing is left behind, also after ``kill -9``), given up with
    :meth:`release` when the disk is full. Owns the file descriptor; thread-bound."""

    def __init__(self, folder: Path) -> None:
        self._fd: int | None = None
        name = folder / f".pykrv-reserve-{os.getpid()}-{id(self)}"
        fd = os.open(name, os.O_CREAT | os.O_EXCL | os.O_WRONLY, 0o600)
        os.unlink(name)
        try:
            os.posix_fallocate(fd, 0, RESERVE_BYTES)
        except OSError as error:
            os.close(fd)
            # A file system that cannot allocate ahead: no reserve, and the disk-full path relies
            # on HDF5 alone. A disk already too full for the reserve is full.
            if error.errno in (errno.EOPNOTSUPP, errno.EINVAL):
                return
            raise
        self._fd = fd

    def release(self) -> None:
        fd, self._fd = self._fd, None
        if fd is not None:
            os.close(fd)


class Hdf5Writer:
    """An HDF5 file: dataset ``samples`` (n, 5) int16 grown per block and chunked by
    CHUNK_ROWS frames (its dimensions labelled "frame" and "channel", with ``units`` and
    ``channel_names``), dataset ``blocks`` (the per-block table), attributes on the file.
    Owns the open file and its disk reserve; thread-bound to its caller."""

    def __init__(
        self,
        path: Path,
        attributes: dict[str, Any],
        *,
        compress: bool = False,
        overwrite: bool = False,
    ) -> None:
        import h5py  # type: ignore[import-untyped]

        self.path = path
        # Taken first: a disk too full for it is told before anything is written.
        self._reserve = _Reserve(path.parent)
        try:
            self._file = h5py.File(
                path, "w" if overwrite else "w-", rdcc_nbytes=CHUNK_CACHE_BYTES, rdcc_nslots=521
            )
        except BaseException:
            self._reserve.release()
            raise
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
            self._samples.dims[0].label = "frame"
            self._samples.dims[1].label = "channel"
            self._samples.attrs["units"] = UNITS
            self._samples.attrs["channel_names"] = list(CHANNEL_NAMES)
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
            self._reserve.release()
            raise
        self._rows = 0
        self._table: list[np.void] = []
        self._table_rows = 0  # rows of the table on disk
        self._flushed = time.monotonic()
        self._failed = False

    def write(self, blocks: Sequence[tuple[Samples, np.void]]) -> None:
        try:
            self._write(blocks)
        except Exception as error:
            self._failed = True
            converted = _disk_error(error)
            if converted is error:
                raise
            raise converted from error

    def _write(self, blocks: Sequence[tuple[Samples, np.void]]) -> None:
        data = blocks[0][0] if len(blocks) == 1 else np.concatenate([d for d, _ in blocks])
        _check_room(self.path.parent, data.nbytes)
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
        # Written from the count on disk, so that a flush the disk refused can be repeated.
        if len(self._table) > 0:
            end = self._table_rows + len(self._table)
            self._blocks.resize(end, axis=0)
            self._blocks[self._table_rows :] = np.array(self._table, dtype=BLOCK_DTYPE)
            self._table_rows = end
            self._table.clear()

    def _complete(self, attributes: dict[str, Any]) -> None:
        # Rows of a write that failed are not part of the recording.
        if self._samples.shape[0] != self._rows:
            self._samples.resize(self._rows, axis=0)
        self._flush_table()
        for key, value in attributes.items():
            self._file.attrs[key] = _attribute(value)
        self._file.flush()

    def finish(self, attributes: dict[str, Any]) -> None:
        try:
            if self._failed:
                # The disk is full: HDF5 can only complete the file with the reserve's room (a
                # file it cannot flush before it closes does not open again).
                self._reserve.release()
            try:
                self._complete(attributes)
            except Exception:
                self._reserve.release()
                self._complete(attributes)
        finally:
            try:
                self._file.close()
            finally:
                self._reserve.release()


def _write_all(fd: int, data: memoryview) -> None:
    while len(data) > 0:
        data = data[os.write(fd, data) :]


class _GrowingNpy:
    """One .npy file that grows by rows: its header, padded so that it can be rewritten in place,
    always tells the rows written completely, so the file is a valid .npy at every moment.
    Owns the file descriptor; thread-bound."""

    def __init__(self, path: Path, dtype: np.dtype[Any], row_shape: tuple[int, ...], mode: int):
        self.path = path
        self.rows = 0
        self._dtype = dtype
        self._row_shape = row_shape
        self._row_bytes = dtype.itemsize * int(np.prod(row_shape, dtype=np.int64))
        # Version 1.0: magic, version, the header's length, then the header padded with spaces
        # and a newline to a multiple of 64 bytes, with room for any row count.
        longest = len(self._header_text(2**64))
        self._header_bytes = -(-(10 + longest + 1) // 64) * 64
        self._fd = os.open(path, mode, 0o644)
        try:
            self._write_header()
        except BaseException:
            os.close(self._fd)
            raise

    def _header_text(self, rows: int) -> str:
        descr = np.lib.format.dtype_to_descr(self._dtype)
        shape = (rows, *self._row_shape)
        return f"{{'descr': {descr!r}, 'fortran_order': False, 'shape': {shape!r}, }}"

    def _write_header(self) -> None:
        size = self._header_bytes - 10
        header = self._header_text(self.rows).ljust(size - 1).encode() + b"\n"
        header = b"\x93NUMPY\x01\x00" + size.to_bytes(2, "little") + header
        os.pwrite(self._fd, header, 0)

    def append(self, data: npt.NDArray[Any]) -> None:
        """Appends rows, then tells them in the header."""
        raw = np.ascontiguousarray(data, dtype=self._dtype)
        os.lseek(self._fd, self._header_bytes + self.rows * self._row_bytes, os.SEEK_SET)
        _write_all(self._fd, memoryview(raw.reshape(-1).view(np.uint8)))
        self.rows += len(raw)
        self._write_header()

    def close(self) -> None:
        """Cuts off the bytes of a write that did not complete, and closes."""
        try:
            os.ftruncate(self._fd, self._header_bytes + self.rows * self._row_bytes)
        finally:
            os.close(self._fd)


class NpyWriter:
    """Three files a plain numpy reads: ``FILE.npy`` (the (n, 5) int16 samples),
    ``FILE.blocks.npy`` (the block table, a structured array) and ``FILE.json`` (the attributes,
    and what the two arrays hold). Both arrays are valid .npy files at every block; the sidecar
    is brought up to date at most FLUSH_SECONDS apart and at the end. Owns the open files and
    the disk reserve; thread-bound to its caller."""

    def __init__(self, path: Path, attributes: dict[str, Any], *, overwrite: bool = False) -> None:
        self.path = path
        self.sidecar = path.with_suffix(".json")
        self._attributes = dict(attributes)
        mode = os.O_WRONLY | os.O_CREAT | (os.O_TRUNC if overwrite else os.O_EXCL)
        self._reserve = _Reserve(path.parent)
        self._samples: _GrowingNpy | None = None
        self._blocks: _GrowingNpy | None = None
        try:
            self._samples = _GrowingNpy(path, np.dtype("<i2"), (CHANNELS,), mode)
            self._blocks = _GrowingNpy(blocks_path(path), BLOCK_DTYPE, (), mode)
            self._write_sidecar({})
        except BaseException:
            self._close()
            raise
        self._flushed = time.monotonic()
        self._failed = False

    def _write_sidecar(self, closing: dict[str, Any]) -> None:
        assert self._samples is not None and self._blocks is not None
        document = {
            "attributes": self._attributes | {"frames": self._samples.rows} | closing,
            "samples": {
                "file": self.path.name,
                "dtype": "<i2",
                "shape": [self._samples.rows, CHANNELS],
                "dims": ["frame", "channel"],
                "units": UNITS,
                "channel_names": list(CHANNEL_NAMES),
            },
            "blocks": {"file": self._blocks.path.name, "rows": self._blocks.rows},
        }
        temporary = self.sidecar.with_suffix(".json.part")
        temporary.write_text(json.dumps(document) + "\n", encoding="utf-8")
        temporary.replace(self.sidecar)

    def write(self, blocks: Sequence[tuple[Samples, np.void]]) -> None:
        assert self._samples is not None and self._blocks is not None
        try:
            _check_room(self.path.parent, sum(data.nbytes for data, _ in blocks))
            # Samples first: the table never tells rows the samples file does not hold.
            for data, _ in blocks:
                self._samples.append(data)
            self._blocks.append(np.array([facts for _, facts in blocks], dtype=BLOCK_DTYPE))
            now = time.monotonic()
            if now - self._flushed >= FLUSH_SECONDS:
                self._write_sidecar({})
                self._flushed = now
        except BaseException:
            self._failed = True
            raise

    def finish(self, attributes: dict[str, Any]) -> None:
        try:
            if self._failed:
                self._reserve.release()
            try:
                self._write_sidecar(attributes)
            except OSError:
                self._reserve.release()
                self._write_sidecar(attributes)
        finally:
            self._close()

    def _close(self) -> None:
        try:
            for array in (self._samples, self._blocks):
                if array is not None:
                    array.close()
        finally:
            self._reserve.release()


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
    path: Path,
    file_format: str,
    attributes: dict[str, Any],
    *,
    compress: bool = False,
    overwrite: bool = False,
) -> Writer:
    """A writer of a new recording at ``path``; FileExistsError when a file it writes exists and
    ``overwrite`` is False."""
    if file_format == "h5":
        return Hdf5Writer(path, attributes, compress=compress, overwrite=overwrite)
    if file_format == "npy":
        if not overwrite:
            for target in files_of(path, "npy"):
                if target.exists():
                    raise FileExistsError(errno.EEXIST, os.strerror(errno.EEXIST), str(target))
        return NpyWriter(path, attributes, overwrite=overwrite)
    raise ValueError(f"unknown format {file_format!r}")


def read_recording(path: Path) -> tuple[Samples, npt.NDArray[np.void], dict[str, Any]]:
    """Samples, block table and attributes of a recording (.h5, or .npy with its .json)."""
    from .recording import open_recording

    with open_recording(path) as recording:
        return np.asarray(recording.samples[()]), recording.blocks, recording.attributes
