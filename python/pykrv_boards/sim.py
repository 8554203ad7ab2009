"""Simulated FTDI bridges with a PCB_QEL board behind each: the virtual USB bus, driven from Python.

The simulator is a stand-in for ``libusb-1.0.so.0``. Call :func:`activate` before the first
``import _pykrv_boards_pp``: the stand-in is then loaded with RTLD_GLOBAL and libftdi, loaded
with the module, binds to it instead of the real libusb. Then describe devices::

    from pykrv_boards import sim
    sim.activate()
    board = sim.Device(serial="QEL-0001", rate=10_000)   # attached at once
    import _pykrv_boards_pp                               # sees one board
    board.detach()                                        # unplug it mid-stream

The library is found through the environment variable ``PYKRV_VUSB_LIBRARY``, else in
``pykrv_boards/_vusb/libusb-1.0.so.0`` beside this package (the installed layout).
"""

from __future__ import annotations

import ctypes
import os
import sys
from pathlib import Path
from typing import TYPE_CHECKING, Self

if TYPE_CHECKING:
    import numpy as np
    import numpy.typing as npt

__all__ = [
    "ERRORS",
    "TIMINGS",
    "Device",
    "SimulatorError",
    "activate",
    "assert_active",
    "bus_stats",
    "chips",
    "counter_frame",
    "counter_stream",
    "detach_all",
    "is_active",
    "library_path",
    "loaded_libusb",
    "signal_period",
]

MODULE_NAME = "_pykrv_boards_pp"
_MAGIC = 0x76757362

# libusb error codes by name; fault setters take either the name or the number.
ERRORS = {
    "IO": -1,
    "INVALID_PARAM": -2,
    "ACCESS": -3,
    "NO_DEVICE": -4,
    "NOT_FOUND": -5,
    "BUSY": -6,
    "TIMEOUT": -7,
    "OVERFLOW": -8,
    "PIPE": -9,
    "INTERRUPTED": -10,
    "NO_MEM": -11,
    "NOT_SUPPORTED": -12,
    "OTHER": -99,
}
TIMINGS = {"instant": 0, "usb2": 1}
STRINGS = {"langids": 0, "manufacturer": 1, "product": 2, "serial": 3}

_lib: ctypes.CDLL | None = None


class SimulatorError(RuntimeError):
    """The simulator cannot be activated or is not the libusb in use."""


class _Counters(ctypes.Structure):
    _fields_ = [
        (name, ctypes.c_uint64)
        for name in (
            "opens",
            "open_failures",
            "closes",
            "handles_open",
            "claims",
            "claim_failures",
            "releases",
            "control_requests",
            "control_failures",
            "resets",
            "purges_host_to_chip",
            "purges_chip_to_host",
            "bytes_purged",
            "bulk_in_transfers",
            "bulk_in_errors",
            "status_only_packets",
            "short_packets",
            "bytes_delivered",
            "frames_delivered",
            "board_bytes",
            "bytes_lost",
            "bytes_written",
        )
    ] + [
        ("fifo_level", ctypes.c_uint32),
        ("latency_ms", ctypes.c_uint8),
        ("bitmode", ctypes.c_uint8),
        ("bitmask", ctypes.c_uint8),
        ("reserved0", ctypes.c_uint8),
        ("baud_value", ctypes.c_uint16),
        ("baud_index", ctypes.c_uint16),
        ("reserved1", ctypes.c_uint32),
        ("bus_ns", ctypes.c_uint64),
        ("host_gap_ns", ctypes.c_uint64),
        ("board_wait_ns", ctypes.c_uint64),
        ("timing", ctypes.c_uint32),
        ("reserved2", ctypes.c_uint32),
    ]
    if TYPE_CHECKING:  # the fields read by name below; ctypes gives mypy no field types
        timing: int
        bus_ns: int
        bytes_delivered: int


class _ChipInfo(ctypes.Structure):
    _fields_ = [
        ("name", ctypes.c_char_p),
        ("vid", ctypes.c_uint16),
        ("pid", ctypes.c_uint16),
        ("bcd_device", ctypes.c_uint16),
        ("interfaces", ctypes.c_uint16),
        ("in_buffer", ctypes.c_uint32),
        ("sync_buffer", ctypes.c_uint32),
        ("packet_ns", ctypes.c_uint32),
        ("reserved", ctypes.c_uint32),
    ]
    if TYPE_CHECKING:
        name: bytes  # static in the library, never NULL for a row it fills


class _BusStats(ctypes.Structure):
    _fields_ = [
        (name, ctypes.c_uint64)
        for name in (
            "contexts_open",
            "handles_open",
            "devices_referenced",
            "transfers_allocated",
            "devices_attached",
            "contexts_created",
        )
    ]


class _ControlRecord(ctypes.Structure):
    _fields_ = [
        ("request_type", ctypes.c_uint8),
        ("request", ctypes.c_uint8),
        ("value", ctypes.c_uint16),
        ("index", ctypes.c_uint16),
        ("length", ctypes.c_uint16),
        ("result", ctypes.c_int32),
    ]
    if TYPE_CHECKING:
        request_type: int
        request: int
        value: int
        index: int
        length: int
        result: int


def _field_names(struct: type[ctypes.Structure]) -> list[str]:
    """The names of a structure's fields, in order."""
    return [field[0] for field in struct._fields_]


def library_path() -> Path:
    """Where the simulator library is taken from."""
    env = os.environ.get("PYKRV_VUSB_LIBRARY")
    if env:
        return Path(env)
    return Path(__file__).resolve().parent / "_vusb" / "libusb-1.0.so.0"


def loaded_libusb() -> list[str]:
    """Paths of every libusb-1.0 object mapped into this process (normally none or one)."""
    paths: list[str] = []
    try:
        with open("/proc/self/maps", encoding="utf-8", errors="replace") as maps:
            for line in maps:
                path = line.split(maxsplit=5)[-1].strip() if line.count(" ") >= 5 else ""
                if "libusb-1.0.so" in os.path.basename(path) and path not in paths:
                    paths.append(path)
    except OSError:
        pass
    return paths


def _declare(lib: ctypes.CDLL) -> None:
    p, i, u8, u16, u32, u64 = (
        ctypes.c_void_p,
        ctypes.c_int,
        ctypes.c_uint8,
        ctypes.c_uint16,
        ctypes.c_uint32,
        ctypes.c_uint64,
    )
    sig = {
        "vusb_magic": (u32, []),
        "vusb_version": (ctypes.c_char_p, []),
        "vusb_device_new": (p, [i]),
        "vusb_device_free": (None, [p]),
        "vusb_device_set_ids": (i, [p, u16, u16]),
        "vusb_device_set_bcd_device": (i, [p, u16]),
        "vusb_device_set_location": (i, [p, u8, u8]),
        "vusb_device_set_list_order": (i, [p, i]),
        "vusb_device_set_string": (i, [p, i, ctypes.c_char_p]),
        "vusb_device_set_fifo_size": (i, [p, u32]),
        "vusb_device_attach": (i, [p]),
        "vusb_device_detach": (i, [p]),
        "vusb_device_is_attached": (i, [p]),
        "vusb_detach_all": (None, []),
        "vusb_board_counter": (i, [p, i]),
        "vusb_counter_frame": (None, [u64, i, ctypes.c_char_p]),
        "vusb_board_signal": (i, [p]),
        "vusb_signal_period": (ctypes.c_size_t, [ctypes.c_char_p, ctypes.c_size_t]),
        "vusb_board_script": (i, [p, ctypes.c_char_p, ctypes.c_size_t, i]),
        "vusb_board_none": (i, [p]),
        "vusb_board_set_phase": (i, [p, u64]),
        "vusb_board_set_rate": (i, [p, ctypes.c_double]),
        "vusb_board_set_running": (i, [p, i]),
        "vusb_board_set_overrun": (i, [p, i]),
        "vusb_board_set_require_syncff": (i, [p, i]),
        "vusb_device_fail_open": (i, [p, i]),
        "vusb_device_fail_claim": (i, [p, i]),
        "vusb_device_fail_string": (i, [p, i, i]),
        "vusb_device_fail_control": (i, [p, u8, i, i]),
        "vusb_device_fail_bulk_in": (i, [p, i, u64, u64]),
        "vusb_device_fail_bulk_in_random": (i, [p, i, ctypes.c_double, u64]),
        "vusb_device_set_short_packets": (i, [p, u32]),
        "vusb_device_set_fault_packets": (i, [p, u32]),
        "vusb_device_detach_at_transfer": (i, [p, u64]),
        "vusb_device_clear_faults": (i, [p]),
        "vusb_device_counters": (i, [p, ctypes.POINTER(_Counters), ctypes.c_size_t]),
        "vusb_device_reset_counters": (i, [p]),
        "vusb_device_control_log": (
            ctypes.c_size_t,
            [p, ctypes.POINTER(_ControlRecord), ctypes.c_size_t, i],
        ),
        "vusb_bus_stats_get": (i, [ctypes.POINTER(_BusStats), ctypes.c_size_t]),
        "vusb_fail_init": (i, [i, u32]),
        "vusb_chip_info_get": (i, [i, ctypes.POINTER(_ChipInfo), ctypes.c_size_t]),
        "vusb_device_set_timing": (i, [p, i]),
    }
    for name, (restype, argtypes) in sig.items():
        fn = getattr(lib, name)
        fn.restype = restype
        fn.argtypes = argtypes


def activate(path: str | os.PathLike[str] | None = None) -> ctypes.CDLL:
    """Loads the simulator so that libftdi binds to it; idempotent.

    Raises SimulatorError when it is too late (the real libusb, or the module without the
    simulator, is already loaded) or when the library is missing.
    """
    global _lib
    if _lib is not None:
        return _lib
    lib_file = Path(path) if path is not None else library_path()
    if MODULE_NAME in sys.modules:
        raise SimulatorError(
            f"{MODULE_NAME} was imported before pykrv_boards.sim.activate(); libftdi is already "
            "bound to the real libusb. Activate the simulator before the first import of the "
            "module."
        )
    if not lib_file.is_file():
        raise SimulatorError(
            f"simulator library not found at {lib_file}; build it (target vusb) and set "
            "PYKRV_VUSB_LIBRARY to the built libusb-1.0.so.0"
        )
    wanted = os.path.realpath(lib_file)
    others = [p for p in loaded_libusb() if os.path.realpath(p) != wanted]
    if others:
        raise SimulatorError(
            f"the real libusb is already loaded in this process ({', '.join(others)}); only one "
            "libusb-1.0.so.0 can live in a process. Activate the simulator before anything loads "
            "libusb (libftdi, pyusb, the module), or start Python with LD_LIBRARY_PATH set to "
            f"{lib_file.parent}"
        )
    lib = ctypes.CDLL(str(lib_file), mode=ctypes.RTLD_GLOBAL)
    _declare(lib)
    if lib.vusb_magic() != _MAGIC:
        raise SimulatorError(f"{lib_file} is not the simulator library")
    _lib = lib
    return lib


def _attach_existing() -> ctypes.CDLL | None:
    """The simulator when it was loaded some other way (LD_LIBRARY_PATH at start-up)."""
    global _lib
    if _lib is None:
        try:
            no_load: int = getattr(os, "RTLD_NOLOAD", 4)
            lib = ctypes.CDLL("libusb-1.0.so.0", mode=ctypes.RTLD_GLOBAL | no_load)
        except OSError:
            return None
        if not hasattr(lib, "vusb_magic"):
            return None
        _declare(lib)
        _lib = lib
    return _lib


def is_active() -> bool:
    """True when the libusb of this process is the simulator (and the only libusb)."""
    lib = _attach_existing()
    if lib is None or lib.vusb_magic() != _MAGIC:
        return False
    paths = loaded_libusb()
    return len(paths) == 1


def assert_active() -> None:
    """Raises SimulatorError unless the one libusb of this process is the simulator."""
    if not is_active():
        raise SimulatorError(
            "the simulator is not the libusb in use "
            f"(libusb objects loaded: {loaded_libusb() or 'none'})"
        )


def _require() -> ctypes.CDLL:
    lib = _attach_existing()
    if lib is None:
        raise SimulatorError("the simulator is not active; call pykrv_boards.sim.activate() first")
    return lib


def _error(code: int | str | None) -> int:
    if code is None:
        return 0
    if isinstance(code, str):
        return ERRORS[code.upper().removeprefix("LIBUSB_ERROR_")]
    return int(code)


def _check(rc: int, what: str) -> None:
    if rc != 0:
        raise ValueError(f"{what} refused by the simulator (libusb code {rc})")


def counter_frame(k: int, false_sync: bool = False) -> bytes:
    """The 12 bytes of frame ``k`` of the counter board."""
    out = ctypes.create_string_buffer(12)
    _require().vusb_counter_frame(k, 1 if false_sync else 0, out)
    return out.raw


def counter_stream(start: int, count: int, false_sync: bool = False) -> bytes:
    """Bytes [start, start + count) of the counter board's stream."""
    first = start // 12
    last = (start + count + 11) // 12
    data = b"".join(counter_frame(k, false_sync) for k in range(first, last))
    off = start - first * 12
    return data[off : off + count]


def signal_period() -> npt.NDArray[np.int16]:
    """One period of the signal board's frames, as a numpy int16 array of shape (frames, 5):
    the stream repeats it from frame 0 on."""
    import numpy as np

    lib = _require()
    size: int = lib.vusb_signal_period(None, 0)
    out = ctypes.create_string_buffer(size)
    lib.vusb_signal_period(out, size)
    frames = np.frombuffer(out.raw, dtype=np.uint8).reshape(-1, 12)
    return frames[:, 2:].copy().view("<i2").astype(np.int16)


def chips() -> dict[str, dict[str, int]]:
    """The simulator's chip table by name: vid, pid, bcd_device, interfaces, in_buffer,
    sync_buffer, packet_ns (the USB 2.0 timing's least time between two bulk IN packets)."""
    lib = _require()
    table: dict[str, dict[str, int]] = {}
    index = 0
    info = _ChipInfo()
    while lib.vusb_chip_info_get(index, ctypes.byref(info), ctypes.sizeof(info)) == 0:
        table[info.name.decode()] = {"id": index} | {
            name: int(getattr(info, name))
            for name in _field_names(_ChipInfo)
            if name not in ("name", "reserved")
        }
        index += 1
    return table


def bus_stats() -> dict[str, int]:
    """libusb objects alive in this process: contexts, handles, device references, transfers."""
    stats = _BusStats()
    _require().vusb_bus_stats_get(ctypes.byref(stats), ctypes.sizeof(stats))
    return {name: int(getattr(stats, name)) for name in _field_names(_BusStats)}


def detach_all() -> None:
    """Unplugs every simulated device."""
    _require().vusb_detach_all()


class Device:
    """One simulated FTDI bridge with a board behind interface A.

    Owns the simulator's device model until :meth:`close` (or garbage collection), which unplugs
    it. Methods may be called from any thread, also while another thread reads from the device.

    ``timing="usb2"`` puts the device on the USB 2.0 timing model (a bus clock with microframes,
    the chip's packet rate, the host's turnaround between synchronous transfers, the chip's
    2 x 512-byte buffers in synchronous FIFO mode); ``"instant"`` (default) completes transfers as
    soon as the chip holds the bytes. With ``overrun=True`` the board is free-running and what it
    cannot write is counted as lost; see :attr:`counters` (``bytes_lost``, ``delivered_MBps``).
    """

    def __init__(
        self,
        serial: str | None = "QEL-0001",
        manufacturer: str | None = "KRV",
        product: str | None = "PCB_QEL",
        *,
        chip: str = "FT2232H",
        board: str = "counter",
        rate: float = 0.0,
        phase: int = 0,
        overrun: bool = False,
        timing: str = "instant",
        vid: int | None = None,
        pid: int | None = None,
        attach: bool = True,
    ) -> None:
        self._lib = _require()
        table = chips()
        if chip not in table:
            raise ValueError(f"unknown chip {chip!r}; the simulator has {', '.join(table)}")
        handle: int | None = self._lib.vusb_device_new(table[chip]["id"])
        if not handle:
            raise ValueError(f"unknown chip {chip!r}")
        self._handle: int | None = handle
        self.set_strings(manufacturer=manufacturer, product=product, serial=serial)
        self.set_timing(timing)
        if vid is not None or pid is not None:
            self.set_ids(
                vid if vid is not None else table[chip]["vid"],
                pid if pid is not None else table[chip]["pid"],
            )
        if board == "counter":
            self.board_counter()
        elif board == "signal":
            self.board_signal()
        elif board == "none":
            self.board_none()
        else:
            raise ValueError(
                "board must be 'counter', 'signal' or 'none' (use board_script for bytes)"
            )
        self.set_phase(phase)
        self.set_rate(rate)
        self.set_overrun(overrun)
        if attach:
            self.attach()

    # -- lifetime
    def close(self) -> None:
        """Unplugs the device and releases the model (libftdi handles on it then see NO_DEVICE)."""
        if self._handle:
            self._lib.vusb_device_free(self._handle)
            self._handle = None

    def __enter__(self) -> Self:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __del__(self) -> None:
        # Not contextlib.suppress: at interpreter shutdown this module's globals may already be
        # gone, and a half-made Device (its __init__ raised) has no _handle to close.
        try:  # noqa: SIM105
            self.close()
        except Exception:
            pass

    @property
    def _h(self) -> int:
        if not self._handle:
            raise ValueError("device is closed")
        return self._handle

    # -- plug state and identity
    def attach(self) -> None:
        """Plugs the device in (a re-plug after detach gets a new address)."""
        self._lib.vusb_device_attach(self._h)

    def detach(self) -> None:
        """Unplugs the device: reads in progress end with NO_DEVICE, new listings miss it."""
        self._lib.vusb_device_detach(self._h)

    @property
    def attached(self) -> bool:
        return bool(self._lib.vusb_device_is_attached(self._h))

    def set_strings(self, **strings: str | None) -> None:
        """manufacturer=, product=, serial=: text (any Unicode) or None for an absent string."""
        for name, text in strings.items():
            raw = None if text is None else text.encode("utf-8", "surrogatepass")
            _check(self._lib.vusb_device_set_string(self._h, STRINGS[name], raw), f"string {name}")

    def set_ids(self, vid: int, pid: int) -> None:
        self._lib.vusb_device_set_ids(self._h, vid, pid)

    def set_location(self, bus: int, address: int = 0) -> None:
        self._lib.vusb_device_set_location(self._h, bus, address)

    def set_list_order(self, key: int) -> None:
        """Devices are listed by ascending key, then by attach order."""
        self._lib.vusb_device_set_list_order(self._h, key)

    def set_timing(self, timing: str) -> None:
        """\"instant" or "usb2" (see the class documentation); restarts the bus clock."""
        if timing not in TIMINGS:
            raise ValueError(f"timing must be one of {', '.join(TIMINGS)}, not {timing!r}")
        _check(self._lib.vusb_device_set_timing(self._h, TIMINGS[timing]), "timing")

    def set_fifo_size(self, size: int) -> None:
        _check(self._lib.vusb_device_set_fifo_size(self._h, size), "fifo size")

    # -- the board
    def board_counter(self, false_sync: bool = False) -> None:
        """Frames carry their own index (see counter_frame); restarts the stream."""
        self._lib.vusb_board_counter(self._h, 1 if false_sync else 0)

    def board_signal(self) -> None:
        """Five channels worth plotting."""
        self._lib.vusb_board_signal(self._h)

    def board_script(self, data: bytes, repeat: bool = False) -> None:
        """Exactly these bytes, once or repeated."""
        self._lib.vusb_board_script(self._h, bytes(data), len(data), 1 if repeat else 0)

    def board_none(self) -> None:
        self._lib.vusb_board_none(self._h)

    def set_rate(self, frames_per_second: float) -> None:
        """0 = as fast as the host reads."""
        _check(self._lib.vusb_board_set_rate(self._h, float(frames_per_second)), "rate")

    def set_phase(self, offset: int) -> None:
        self._lib.vusb_board_set_phase(self._h, offset)

    def pause(self) -> None:
        self._lib.vusb_board_set_running(self._h, 0)

    def resume(self) -> None:
        self._lib.vusb_board_set_running(self._h, 1)

    def set_overrun(self, overrun: bool) -> None:
        """False: the board waits while the chip is full; True: it loses bytes (counted)."""
        self._lib.vusb_board_set_overrun(self._h, 1 if overrun else 0)

    # -- faults
    def fail_open(self, error: int | str | None = "ACCESS") -> None:
        self._lib.vusb_device_fail_open(self._h, _error(error))

    def fail_claim(self, error: int | str | None = "BUSY") -> None:
        self._lib.vusb_device_fail_claim(self._h, _error(error))

    def fail_string(self, which: str, error: int | str | None = "PIPE") -> None:
        self._lib.vusb_device_fail_string(self._h, STRINGS[which], _error(error))

    def fail_control(
        self, request: int, error: int | str | None = "PIPE", value: int | None = None
    ) -> None:
        self._lib.vusb_device_fail_control(
            self._h, request, -1 if value is None else value, _error(error)
        )

    def fail_reads(self, error: int | str | None = "IO", nth: int = 1, count: int = 0) -> None:
        """The nth bulk read from now fails, and `count` in a row (0 = all from then on).

        "PIPE" is a stall: the endpoint stays halted until libusb_clear_halt or clear_faults();
        "TIMEOUT" lasts the caller's timeout."""
        _check(self._lib.vusb_device_fail_bulk_in(self._h, _error(error), nth, count), "read fault")

    def fail_reads_randomly(
        self, error: int | str = "IO", probability: float = 0.01, seed: int = 0
    ) -> None:
        rc = self._lib.vusb_device_fail_bulk_in_random(self._h, _error(error), probability, seed)
        _check(rc, "read fault")

    def fault_after_packets(self, packets: int) -> None:
        """Injected read faults strike after this many packets of their transfer arrived.

        The failed transfer reports those packets, as Linux does; 0 (the default): at its start."""
        _check(self._lib.vusb_device_set_fault_packets(self._h, packets), "fault packets")

    def short_packets(self, payload: int) -> None:
        _check(self._lib.vusb_device_set_short_packets(self._h, payload), "short packets")

    def unplug_at_read(self, nth: int) -> None:
        self._lib.vusb_device_detach_at_transfer(self._h, nth)

    def clear_faults(self) -> None:
        self._lib.vusb_device_clear_faults(self._h)

    # -- observation
    @property
    def counters(self) -> dict[str, int | float | str]:
        """Event counters and chip state (see vusb_counters in vusb.h), plus, derived:
        ``timing`` by name, ``bus_seconds`` (the bus clock since the timing was chosen or the
        counters were reset; under "instant" 0) and ``delivered_MBps`` (bytes delivered per bus
        second, 0 under "instant")."""
        c = _Counters()
        self._lib.vusb_device_counters(self._h, ctypes.byref(c), ctypes.sizeof(c))
        out: dict[str, int | float | str] = {
            name: int(getattr(c, name))
            for name in _field_names(_Counters)
            if not name.startswith("reserved")
        }
        out["timing"] = next(k for k, v in TIMINGS.items() if v == c.timing)
        out["bus_seconds"] = c.bus_ns * 1e-9
        out["delivered_MBps"] = c.bytes_delivered / (c.bus_ns * 1e-3) if c.bus_ns else 0.0
        return out

    def reset_counters(self) -> None:
        self._lib.vusb_device_reset_counters(self._h)

    def control_log(
        self, include_standard: bool = False
    ) -> list[tuple[int, int, int, int, int, int]]:
        """(request_type, request, value, index, length, result) of each control request."""
        standard = 1 if include_standard else 0
        n: int = self._lib.vusb_device_control_log(self._h, None, 0, standard)
        records = (_ControlRecord * max(n, 1))()
        n = min(n, self._lib.vusb_device_control_log(self._h, records, n, standard))
        return [
            (r.request_type, r.request, r.value, r.index, r.length, r.result) for r in records[:n]
        ]

    def __repr__(self) -> str:
        state = "closed" if not self._handle else ("attached" if self.attached else "detached")
        return f"<pykrv_boards.sim.Device {state}>"
