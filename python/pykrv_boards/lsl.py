"""Lab Streaming Layer outlets (and, for checks, inlets) over liblsl's C API, through ctypes.

Why ctypes over ``liblsl.so.2``: LSL's own Python binding is itself a ctypes wrapper over this
same C API (``lsl_c.h``), and Debian ships liblsl (``liblsl2``, ``liblsl-dev``) but not that
binding. Wrapping the dozen calls we use keeps us on the library every LSL tool runs on, needs no
second native build, and follows the library's releases with the distribution. Only int16
streams are wrapped, as the boards deliver int16 samples.

liblsl reads its configuration (``LSLAPICFG``, else ``lsl_api.cfg`` in the usual places) once,
when the library starts in a process: set the variable before the first call. Its log lines go
to stderr from level INFO on; unless that configuration has a ``[log]`` section of its own, this
module starts the library with ``[log] level = -2`` (errors only) added to it, so a command's
output is its own.
"""

from __future__ import annotations

import ctypes
import ctypes.util
import functools
import os
import re
from pathlib import Path
from typing import Any, Self

import numpy as np
import numpy.typing as npt

CFT_INT16 = 5
# lsl_error_code_t
ERRORS = {0: "no error", -1: "timeout", -2: "stream lost", -3: "bad argument", -4: "internal error"}


class LslError(RuntimeError):
    """liblsl is missing or refused a call."""


_p = ctypes.c_void_p
_i32 = ctypes.c_int32
_d = ctypes.c_double
_s = ctypes.c_char_p
_ul = ctypes.c_ulong
_i16p = ctypes.POINTER(ctypes.c_int16)
_dp = ctypes.POINTER(ctypes.c_double)
_SIGNATURES: dict[str, tuple[Any, list[Any]]] = {
    "lsl_library_version": (_i32, []),
    "lsl_set_config_content": (None, [_s]),
    "lsl_local_clock": (_d, []),
    "lsl_last_error": (_s, []),
    "lsl_create_streaminfo": (_p, [_s, _s, _i32, _d, _i32, _s]),
    "lsl_destroy_streaminfo": (None, [_p]),
    "lsl_get_name": (_s, [_p]),
    "lsl_get_source_id": (_s, [_p]),
    "lsl_get_nominal_srate": (_d, [_p]),
    "lsl_get_channel_count": (_i32, [_p]),
    "lsl_get_desc": (_p, [_p]),
    "lsl_append_child": (_p, [_p, _s]),
    "lsl_append_child_value": (_p, [_p, _s, _s]),
    "lsl_create_outlet": (_p, [_p, _i32, _i32]),
    "lsl_destroy_outlet": (None, [_p]),
    "lsl_push_chunk_stnp": (_i32, [_p, _i16p, _ul, _dp, _i32]),
    "lsl_have_consumers": (_i32, [_p]),
    "lsl_wait_for_consumers": (_i32, [_p, _d]),
    "lsl_resolve_byprop": (_i32, [ctypes.POINTER(_p), ctypes.c_uint32, _s, _s, _i32, _d]),
    "lsl_create_inlet": (_p, [_p, _i32, _i32, _i32]),
    "lsl_destroy_inlet": (None, [_p]),
    "lsl_open_stream": (None, [_p, _d, ctypes.POINTER(_i32)]),
    "lsl_get_fullinfo": (_p, [_p, _d, ctypes.POINTER(_i32)]),
    "lsl_get_xml": (ctypes.POINTER(ctypes.c_char), [_p]),
    "lsl_destroy_string": (None, [ctypes.POINTER(ctypes.c_char)]),
    "lsl_pull_chunk_s": (_ul, [_p, _i16p, _dp, _ul, _ul, _d, ctypes.POINTER(_i32)]),
}


@functools.cache
def library() -> ctypes.CDLL:
    """liblsl, loaded once, with the signatures of the calls used here."""
    try:
        lib = ctypes.CDLL("liblsl.so.2")
    except OSError:
        try:
            lib = ctypes.CDLL(ctypes.util.find_library("lsl") or "liblsl.so")
        except OSError as error:
            raise LslError(
                f"liblsl could not be loaded ({error}); install it (Debian: liblsl2)"
            ) from None
    for function, (restype, argtypes) in _SIGNATURES.items():
        entry = getattr(lib, function)
        entry.restype = restype
        entry.argtypes = argtypes
    content = quiet_config()
    if content is not None:
        lib.lsl_set_config_content(content.encode())
    return lib


# Where liblsl looks for its configuration when LSLAPICFG is not set, in its order.
_CONFIG_PLACES = ("lsl_api.cfg", "~/lsl_api/lsl_api.cfg", "/etc/lsl_api/lsl_api.cfg")


def quiet_config() -> str | None:
    """The configuration liblsl would read, with ``[log] level = -2`` added; None when it sets
    a log level itself (the user asked for liblsl's messages)."""
    named = os.environ.get("LSLAPICFG")
    places = [named] if named else [os.path.expanduser(p) for p in _CONFIG_PLACES]
    text = ""
    for place in places:
        try:
            text = Path(place).read_text(encoding="utf-8", errors="replace")
            break
        except OSError:
            continue
    if re.search(r"^\s*\[log\]", text, re.MULTILINE):
        return None
    return f"{text}\n[log]\nlevel = -2\n"


def library_version() -> str:
    version: int = library().lsl_library_version()
    return f"{version // 100}.{version % 100}"


def local_clock() -> float:
    """LSL's clock in seconds (the host's monotonic clock)."""
    now: float = library().lsl_local_clock()
    return now


def _check(code: int, what: str) -> None:
    if code != 0:
        raise LslError(f"{what} failed: {ERRORS.get(code, code)}")


def _last_error() -> str:
    text: bytes | None = library().lsl_last_error()
    return text.decode(errors="replace") if text else "unknown error"


class Outlet:
    """An LSL outlet of int16 samples, ``channels`` per sample. Owns the liblsl outlet until
    :meth:`close`; one thread at a time pushes.

    liblsl gives each consumer a queue of ``max_buffered_seconds`` x ``nominal_rate`` samples;
    at a board's megahertz rates LSL's usual 360 s would be billions of samples, so the default
    here is 10 s."""

    def __init__(
        self,
        name: str,
        stream_type: str,
        channels: int,
        nominal_rate: float,
        source_id: str,
        *,
        channel_labels: list[str] | None = None,
        channel_unit: str | None = None,
        channel_type: str | None = None,
        acquisition: dict[str, str] | None = None,
        metadata: dict[str, str] | None = None,
        max_buffered_seconds: int = 10,
    ) -> None:
        lib = library()
        info = lib.lsl_create_streaminfo(
            name.encode(),
            stream_type.encode(),
            channels,
            nominal_rate,
            CFT_INT16,
            source_id.encode(),
        )
        if not info:
            raise LslError(f"stream description refused: {_last_error()}")
        try:
            desc = lib.lsl_get_desc(info)
            # The layout of LSL's meta-data conventions: desc/channels/channel with label, unit
            # and type; desc/acquisition with the device's maker, model and serial number.
            if channel_labels:
                channels_node = lib.lsl_append_child(desc, b"channels")
                for label in channel_labels:
                    node = lib.lsl_append_child(channels_node, b"channel")
                    lib.lsl_append_child_value(node, b"label", label.encode())
                    if channel_unit is not None:
                        lib.lsl_append_child_value(node, b"unit", channel_unit.encode())
                    if channel_type is not None:
                        lib.lsl_append_child_value(node, b"type", channel_type.encode())
            if acquisition:
                node = lib.lsl_append_child(desc, b"acquisition")
                for key, value in acquisition.items():
                    lib.lsl_append_child_value(node, key.encode(), value.encode())
            for key, value in (metadata or {}).items():
                lib.lsl_append_child_value(desc, key.encode(), value.encode())
            self._outlet = lib.lsl_create_outlet(info, 0, max_buffered_seconds)
        finally:
            lib.lsl_destroy_streaminfo(info)
        if not self._outlet:
            raise LslError(f"outlet could not be created: {_last_error()}")
        self.channels = channels

    def push(self, samples: npt.NDArray[np.int16], timestamps: npt.NDArray[np.float64]) -> None:
        """Sends rows of ``samples`` (C-contiguous int16, ``channels`` wide) with one LSL time
        stamp each, as one chunk."""
        if not self._outlet:
            raise LslError("outlet is closed")
        rows = np.ascontiguousarray(samples, dtype=np.int16)
        stamps = np.ascontiguousarray(timestamps, dtype=np.float64)
        if rows.ndim != 2 or rows.shape[1] != self.channels or len(stamps) != len(rows):
            raise ValueError("samples must be (n, channels) with one time stamp per row")
        if len(rows) == 0:
            return
        code = library().lsl_push_chunk_stnp(
            self._outlet, rows.ctypes.data_as(_i16p), rows.size, stamps.ctypes.data_as(_dp), 1
        )
        _check(code, "pushing a chunk")

    def have_consumers(self) -> bool:
        return bool(library().lsl_have_consumers(self._outlet))

    def close(self) -> None:
        if self._outlet:
            library().lsl_destroy_outlet(self._outlet)
            self._outlet = None

    def __enter__(self) -> Self:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()


class Inlet:
    """An LSL inlet of an int16 stream found by its source id (or by another property of its
    description, such as ``"name"``). Owns the liblsl inlet until :meth:`close`."""

    def __init__(
        self,
        source_id: str,
        *,
        timeout: float = 10.0,
        max_buffered_seconds: int = 10,
        prop: str = "source_id",
    ):
        lib = library()
        found = (_p * 1)()
        count = lib.lsl_resolve_byprop(found, 1, prop.encode(), source_id.encode(), 1, timeout)
        if count < 1:
            what = "source id" if prop == "source_id" else prop
            raise LslError(f"no LSL stream with {what} {source_id!r} within {timeout:g} s")
        info = found[0]
        try:
            self.name = (lib.lsl_get_name(info) or b"").decode()
            self.nominal_rate: float = lib.lsl_get_nominal_srate(info)
            self.channels: int = lib.lsl_get_channel_count(info)
            self._inlet = lib.lsl_create_inlet(info, max_buffered_seconds, 0, 0)
        finally:
            lib.lsl_destroy_streaminfo(info)
        if not self._inlet:
            raise LslError(f"inlet could not be created: {_last_error()}")
        error = _i32(0)
        lib.lsl_open_stream(self._inlet, timeout, ctypes.byref(error))
        _check(error.value, "opening the stream")

    def description(self, timeout: float = 10.0) -> str:
        """The stream's full description, as the XML document liblsl keeps."""
        lib = library()
        error = _i32(0)
        info = lib.lsl_get_fullinfo(self._inlet, timeout, ctypes.byref(error))
        _check(error.value, "reading the stream's description")
        try:
            text = lib.lsl_get_xml(info)
            try:
                return ctypes.string_at(text).decode(errors="replace")
            finally:
                lib.lsl_destroy_string(text)
        finally:
            lib.lsl_destroy_streaminfo(info)

    def pull(
        self, max_rows: int, timeout: float
    ) -> tuple[npt.NDArray[np.int16], npt.NDArray[np.float64]]:
        """Up to ``max_rows`` samples and their time stamps, waiting at most ``timeout`` s for
        the first."""
        data = np.empty((max_rows, self.channels), dtype=np.int16)
        stamps = np.empty(max_rows, dtype=np.float64)
        error = _i32(0)
        got = library().lsl_pull_chunk_s(
            self._inlet,
            data.ctypes.data_as(_i16p),
            stamps.ctypes.data_as(_dp),
            data.size,
            max_rows,
            timeout,
            ctypes.byref(error),
        )
        if error.value not in (0, -1):
            _check(error.value, "pulling a chunk")
        rows = got // self.channels
        return data[:rows], stamps[:rows]

    def close(self) -> None:
        if self._inlet:
            library().lsl_destroy_inlet(self._inlet)
            self._inlet = None

    def __enter__(self) -> Self:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()
