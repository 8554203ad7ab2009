"""The FTDI bridges on the USB bus, read through libusb-1.0 itself.

The module's own listing gives serial numbers only; ``pykrv list`` also shows who made the
device, what it calls itself, which chip it is and where it sits on the bus, and tells a device
it may not open from an empty bus. A small ctypes reader over libusb's device list and string
descriptors does that identically on a real bus and on the simulated one (the simulator is
``libusb-1.0.so.0``, loaded before anything else asks for that name).
"""

from __future__ import annotations

import ctypes
import dataclasses
import functools

FTDI_VENDOR = 0x0403
# (product id, bcdDevice) -> chip; a product id alone when the release is unexpected.
CHIPS = {(0x6010, 0x0700): "FT2232H", (0x6014, 0x0900): "FT232H"}
PRODUCT_CHIPS = {0x6010: "FT2232H?", 0x6014: "FT232H?"}
# What makes a bridge a PCB_QEL board (the rule the module's listing applies).
BOARD_MANUFACTURER = "KRV"
BOARD_PRODUCT = "PCB_QEL"

LIBUSB_ERROR_ACCESS = -3


class UsbError(OSError):
    """libusb itself could not be used (not installed, or the bus could not be listed)."""


class _DeviceDescriptor(ctypes.Structure):
    _fields_ = [
        ("bLength", ctypes.c_uint8),
        ("bDescriptorType", ctypes.c_uint8),
        ("bcdUSB", ctypes.c_uint16),
        ("bDeviceClass", ctypes.c_uint8),
        ("bDeviceSubClass", ctypes.c_uint8),
        ("bDeviceProtocol", ctypes.c_uint8),
        ("bMaxPacketSize0", ctypes.c_uint8),
        ("idVendor", ctypes.c_uint16),
        ("idProduct", ctypes.c_uint16),
        ("bcdDevice", ctypes.c_uint16),
        ("iManufacturer", ctypes.c_uint8),
        ("iProduct", ctypes.c_uint8),
        ("iSerialNumber", ctypes.c_uint8),
        ("bNumConfigurations", ctypes.c_uint8),
    ]


@dataclasses.dataclass(frozen=True)
class UsbDevice:
    """One FTDI bridge as the bus shows it. Strings are None when they could not be read;
    ``open_error`` is libusb's error name when the device could not be opened to read them."""

    bus: int
    address: int
    vendor_id: int
    product_id: int
    bcd_device: int
    manufacturer: str | None
    product: str | None
    serial: str | None
    open_error: str | None = None

    @property
    def chip(self) -> str:
        return CHIPS.get(
            (self.product_id, self.bcd_device), PRODUCT_CHIPS.get(self.product_id, "unknown")
        )

    @property
    def is_board(self) -> bool:
        return (self.manufacturer or "").startswith(BOARD_MANUFACTURER) and (
            self.product or ""
        ).startswith(BOARD_PRODUCT)

    @property
    def access_denied(self) -> bool:
        return self.open_error == "LIBUSB_ERROR_ACCESS"


@functools.cache
def _libusb() -> ctypes.CDLL:
    try:
        lib = ctypes.CDLL("libusb-1.0.so.0")
    except OSError as error:
        raise UsbError(f"libusb-1.0 could not be loaded ({error}); install libusb-1.0-0") from None
    p, i = ctypes.c_void_p, ctypes.c_int
    signatures: dict[str, tuple[type | None, list[type]]] = {
        "libusb_init": (i, [ctypes.POINTER(p)]),
        "libusb_exit": (None, [p]),
        "libusb_get_device_list": (ctypes.c_ssize_t, [p, ctypes.POINTER(ctypes.POINTER(p))]),
        "libusb_free_device_list": (None, [ctypes.POINTER(p), i]),
        "libusb_get_device_descriptor": (i, [p, ctypes.POINTER(_DeviceDescriptor)]),
        "libusb_get_bus_number": (ctypes.c_uint8, [p]),
        "libusb_get_device_address": (ctypes.c_uint8, [p]),
        "libusb_open": (i, [p, ctypes.POINTER(p)]),
        "libusb_close": (None, [p]),
        "libusb_get_string_descriptor_ascii": (i, [p, ctypes.c_uint8, ctypes.c_char_p, i]),
        "libusb_error_name": (ctypes.c_char_p, [i]),
    }
    for name, (restype, argtypes) in signatures.items():
        function = getattr(lib, name)
        function.restype = restype
        function.argtypes = argtypes
    return lib


def error_name(code: int) -> str:
    name: bytes = _libusb().libusb_error_name(code)
    return name.decode()


def _string(lib: ctypes.CDLL, handle: ctypes.c_void_p, index: int) -> str | None:
    if index == 0:
        return None
    buffer = ctypes.create_string_buffer(256)
    length = lib.libusb_get_string_descriptor_ascii(handle, index, buffer, len(buffer))
    if length < 0:
        return None
    return buffer.raw[:length].decode("ascii", "replace")


def list_bridges() -> list[UsbDevice]:
    """Every FTDI FT2232H/FT232H bridge on the bus, in libusb's order, with its strings."""
    lib = _libusb()
    context = ctypes.c_void_p()
    rc = lib.libusb_init(ctypes.byref(context))
    if rc != 0:
        raise UsbError(f"libusb could not start: {error_name(rc)}")
    try:
        devices = ctypes.POINTER(ctypes.c_void_p)()
        count = lib.libusb_get_device_list(context, ctypes.byref(devices))
        if count < 0:
            raise UsbError(f"the USB bus could not be listed: {error_name(count)}")
        try:
            return [
                found
                for k in range(count)
                if (found := _describe(lib, ctypes.c_void_p(devices[k]))) is not None
            ]
        finally:
            lib.libusb_free_device_list(devices, 1)
    finally:
        lib.libusb_exit(context)


def _describe(lib: ctypes.CDLL, device: ctypes.c_void_p) -> UsbDevice | None:
    descriptor = _DeviceDescriptor()
    if lib.libusb_get_device_descriptor(device, ctypes.byref(descriptor)) != 0:
        return None
    if descriptor.idVendor != FTDI_VENDOR or descriptor.idProduct not in PRODUCT_CHIPS:
        return None
    strings: list[str | None] = [None, None, None]
    open_error = None
    handle = ctypes.c_void_p()
    rc = lib.libusb_open(device, ctypes.byref(handle))
    if rc == 0:
        try:
            strings = [
                _string(lib, handle, index)
                for index in (
                    descriptor.iManufacturer,
                    descriptor.iProduct,
                    descriptor.iSerialNumber,
                )
            ]
        finally:
            lib.libusb_close(handle)
    else:
        open_error = error_name(rc)
    return UsbDevice(
        bus=lib.libusb_get_bus_number(device),
        address=lib.libusb_get_device_address(device),
        vendor_id=descriptor.idVendor,
        product_id=descriptor.idProduct,
        bcd_device=descriptor.bcdDevice,
        manufacturer=strings[0],
        product=strings[1],
        serial=strings[2],
        open_error=open_error,
    )
