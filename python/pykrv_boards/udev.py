"""The udev rule that lets the logged-in user (and the plugdev group) open the FTDI bridges of
PCB_QEL boards without root: vendor 0x0403, products 0x6010 (FT2232H) and 0x6014 (FT232H).

``uaccess`` is applied by systemd's 73-seat-late.rules, so the file's number must sort before
73; the repository ships the same text in packaging/udev/.
"""

from __future__ import annotations

from .usb_devices import FTDI_VENDOR, PRODUCT_CHIPS

FILE_NAME = "70-pykrv-boards.rules"
INSTALL_DIR = "/etc/udev/rules.d"

_MATCH = 'SUBSYSTEM=="usb", ENV{{DEVTYPE}}=="usb_device", ATTR{{idVendor}}=="{vendor:04x}", '
_GRANT = 'ATTR{{idProduct}}=="{product:04x}", MODE="0660", GROUP="plugdev", TAG+="uaccess"\n'

RULE = (
    "# PCB_QEL acquisition boards behind an FTDI FT2232H (0403:6010) or FT232H (0403:6014)\n"
    "# bridge: the user logged in at the seat (uaccess) and the plugdev group may open them.\n"
    f"# Install as {INSTALL_DIR}/{FILE_NAME} (before 73-seat-late.rules, which applies\n"
    "# uaccess), then: udevadm control --reload-rules && udevadm trigger, and replug the board.\n"
) + "".join(
    (_MATCH + _GRANT).format(vendor=FTDI_VENDOR, product=product) for product in PRODUCT_CHIPS
)
