"""The simulator's activation and Python wrapper, exercised through libftdi loaded with ctypes."""

import os
import shutil
import subprocess
import sys
import textwrap

import pytest

from pykrv_boards import sim

pytestmark = pytest.mark.timeout(120)

LIBFTDI = """
import ctypes
from pykrv_boards import sim
sim.activate()
ftdi = ctypes.CDLL("libftdi1.so.2")
ftdi.ftdi_new.restype = ctypes.c_void_p
ftdi.ftdi_free.argtypes = [ctypes.c_void_p]
ftdi.ftdi_usb_open_desc.argtypes = [
    ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_char_p, ctypes.c_char_p]
ftdi.ftdi_set_bitmode.argtypes = [ctypes.c_void_p, ctypes.c_ubyte, ctypes.c_ubyte]
ftdi.ftdi_set_latency_timer.argtypes = [ctypes.c_void_p, ctypes.c_ubyte]
ftdi.ftdi_read_data.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
ftdi.ftdi_usb_find_all.argtypes = [
    ctypes.c_void_p, ctypes.POINTER(ctypes.c_void_p), ctypes.c_int, ctypes.c_int]
ftdi.ftdi_list_free.argtypes = [ctypes.POINTER(ctypes.c_void_p)]

def open_board(serial):
    ctx = ftdi.ftdi_new()
    assert ftdi.ftdi_usb_open_desc(ctx, 0x0403, 0x6010, None, serial.encode()) == 0
    assert ftdi.ftdi_set_bitmode(ctx, 0xFF, 0x40) == 0
    return ctx

def count_devices():
    ctx = ftdi.ftdi_new()
    head = ctypes.c_void_p()
    n = ftdi.ftdi_usb_find_all(ctx, ctypes.byref(head), 0, 0)
    ftdi.ftdi_list_free(ctypes.byref(head))
    ftdi.ftdi_free(ctx)
    return n

def read(ctx, n):
    buf = ctypes.create_string_buffer(n)
    r = ftdi.ftdi_read_data(ctx, buf, n)
    return r, buf.raw[:max(r, 0)]
"""


def run(code: str, prelude: str = "") -> subprocess.CompletedProcess:
    """Runs `code` in a fresh interpreter (activation is once per process)."""
    script = textwrap.dedent(prelude) + "\n" + textwrap.dedent(code)
    return subprocess.run(
        [sys.executable, "-c", script],
        capture_output=True,
        text=True,
        env=dict(os.environ),
        timeout=60,
    )


def ok(code: str, prelude: str = LIBFTDI) -> str:
    done = run(code, prelude)
    assert done.returncode == 0, done.stderr
    return done.stdout


def test_libftdi_lists_and_reads_a_simulated_board():
    ok("""
        sim.assert_active()
        board = sim.Device(serial="SIM-1")
        other = sim.Device(serial="SIM-2", chip="FT232H")
        assert count_devices() == 2
        ctx = open_board("SIM-1")
        r, data = read(ctx, 1205)
        assert r == 1205
        assert data == sim.counter_stream(0, 1205)
        c = board.counters
        assert c["bitmode"] == 0x40 and c["claims"] == 1 and c["handles_open"] == 1
        assert (0x40, 0x0B, 0x40FF, 1, 0, 0) in board.control_log()
        ftdi.ftdi_free(ctx)
        assert board.counters["handles_open"] == 0
        assert sim.bus_stats()["contexts_open"] == 0
    """)


def test_unplug_mid_stream_and_replug():
    ok("""
        board = sim.Device(serial="U-1")
        ctx = open_board("U-1")
        assert read(ctx, 4080)[0] == 4080
        board.detach()
        assert not board.attached
        assert read(ctx, 4080)[0] == -4
        assert count_devices() == 0
        board.attach()
        assert count_devices() == 1
        ftdi.ftdi_free(ctx)
        board.close()
        assert sim.bus_stats() == dict(
            sim.bus_stats(), handles_open=0, contexts_open=0, devices_attached=0)
    """)


@pytest.mark.parametrize(
    "fault, call, rc",
    [
        (
            "board.fail_open('ACCESS')",
            "ftdi.ftdi_usb_open_desc(ctx, 0x0403, 0x6010, None, b'F-1')",
            -4,
        ),
        (
            "board.fail_claim('BUSY')",
            "ftdi.ftdi_usb_open_desc(ctx, 0x0403, 0x6010, None, b'F-1')",
            -5,
        ),
        (
            "board.fail_string('serial')",
            "ftdi.ftdi_usb_open_desc(ctx, 0x0403, 0x6010, None, b'F-1')",
            -9,
        ),
    ],
)
def test_faults_reach_libftdi(fault, call, rc):
    ok(f"""
        board = sim.Device(serial="F-1")
        {fault}
        ctx = ftdi.ftdi_new()
        assert {call} == {rc}
        ftdi.ftdi_free(ctx)
    """)


def test_script_board_and_paced_reads():
    ok("""
        board = sim.Device(serial="S-1")
        board.board_script(b"\\x0f\\xf0garbage" + sim.counter_frame(7), repeat=False)
        ctx = open_board("S-1")
        ftdi.ftdi_set_latency_timer(ctx, 2)
        r, data = read(ctx, 100)
        assert data == b"\\x0f\\xf0garbage" + sim.counter_frame(7)
        ftdi.ftdi_free(ctx)
    """)


@pytest.mark.parametrize(
    "before, refusal",
    [
        (
            'import ctypes; ctypes.CDLL("/usr/lib/x86_64-linux-gnu/libusb-1.0.so.0")',
            "the real libusb is already loaded",
        ),
        (
            "import sys, types; "
            'sys.modules["_pykrv_boards_pp"] = types.ModuleType("_pykrv_boards_pp")',
            "_pykrv_boards_pp was imported before",
        ),
        (
            'import os; os.environ["PYKRV_VUSB_LIBRARY"] = "/nonexistent/libusb-1.0.so.0"',
            "simulator library not found at /nonexistent",
        ),
    ],
    ids=["real_libusb_loaded", "module_imported_first", "library_missing"],
)
def test_activation_refuses_with_a_clear_error(before, refusal):
    done = run(
        """
        from pykrv_boards import sim
        try:
            sim.activate()
        except sim.SimulatorError as e:
            print("refused:", e)
        print("active:", sim.is_active())
    """,
        prelude=before,
    )
    assert done.returncode == 0, done.stderr
    assert f"refused: {refusal}" in done.stdout
    assert "active: False" in done.stdout


def test_library_path_activation_is_recognised():
    """Started with the simulator's folder on LD_LIBRARY_PATH, libftdi binds to it with no
    activate()."""
    folder = sim.library_path().parent
    script = textwrap.dedent("""
        import ctypes
        ftdi = ctypes.CDLL("libftdi1.so.2")
        from pykrv_boards import sim
        sim.assert_active()
        board = sim.Device(serial="LD-1")
        ftdi.ftdi_new.restype = ctypes.c_void_p
        ftdi.ftdi_free.argtypes = [ctypes.c_void_p]
        ftdi.ftdi_free(ftdi.ftdi_new())
        assert sim.bus_stats()["contexts_created"] == 1
        print("bound")
    """)
    env = dict(os.environ, LD_LIBRARY_PATH=folder)
    done = subprocess.run(
        [sys.executable, "-c", script], capture_output=True, text=True, env=env, timeout=60
    )
    assert done.returncode == 0, done.stderr
    assert "bound" in done.stdout


def test_usb2_timing_from_python():
    """The timing model is chosen per device; the counters give the bus clock and the rate."""
    ok("""
        table = sim.chips()
        assert table["FT2232H"]["pid"] == 0x6010 and table["FT232H"]["interfaces"] == 1
        assert table["FT2232H"]["sync_buffer"] == 1020
        board = sim.Device(serial="T-1", timing="usb2", rate=40e6 / 12, overrun=True)
        ctx = open_board("T-1")
        for _ in range(200):
            assert read(ctx, 4080)[0] == 4080
        c = board.counters
        assert c["timing"] == "usb2" and c["bus_seconds"] > 0
        # At most the board's 40 MB/s; how much less depends on this host's time between reads.
        assert 0 < c["delivered_MBps"] <= 40.5, c
        assert abs(c["delivered_MBps"] - c["bytes_delivered"] / c["bus_seconds"] / 1e6) < 1e-6
        assert c["bytes_lost"] >= 0 and c["board_bytes"] >= c["bytes_delivered"]
        board.set_timing("instant")
        assert board.counters["timing"] == "instant" and board.counters["delivered_MBps"] == 0
        try:
            board.set_timing("usb3")
        except ValueError as e:
            print("refused:", e)
        ftdi.ftdi_free(ctx)
    """)


def _lsusb(args, devices):
    env = dict(
        os.environ,
        PYKRV_VUSB_DEVICES=devices,
        LD_LIBRARY_PATH=str(sim.library_path().parent),
    )
    return subprocess.run(["lsusb", *args], capture_output=True, text=True, env=env, timeout=60)


@pytest.mark.skipif(shutil.which("lsusb") is None, reason="lsusb (usbutils) is not installed")
def test_lsusb_lists_and_describes_a_simulated_bridge():
    """The real lsusb, on the simulator through LD_LIBRARY_PATH, with devices from the environment.
    (lsusb takes the device's own three strings from sysfs, so those stay blank.)"""
    devices = "FT2232H,serial=LS-1,manufacturer=KRV,product=PCB_QEL;FT232H,serial=LS-2"
    listing = _lsusb([], devices)
    assert listing.returncode == 0, listing.stderr
    ids = sorted(line.split()[5] for line in listing.stdout.splitlines())
    assert ids == ["0403:6010", "0403:6014", "1d6b:0002"], listing.stdout
    verbose = _lsusb(["-v", "-d", "0403:6010"], devices)
    assert verbose.returncode == 0, verbose.stderr
    for line in [
        "bcdUSB               2.00",
        "idVendor           0x0403",
        "bcdDevice            7.00",
        "bNumInterfaces          2",
        "iInterface              2 PCB_QEL",
        "bEndpointAddress     0x81  EP 1 IN",
        "wMaxPacketSize     0x0200  1x 512 bytes",
        "Device Qualifier (for other device speed):",
        "Device Status:     0x0000",
    ]:
        assert line in verbose.stdout, f"{line!r} missing from lsusb -v:\n{verbose.stdout}"
    assert "Negotiated speed: High Speed" in verbose.stdout


def test_pyusb_finds_and_reads_a_simulated_bridge():
    """pyusb, unmodified, pointed at the simulator: strings, libftdi's vendor requests, bulk data
    with two status bytes per 512-byte packet."""
    pytest.importorskip("usb.backend.libusb1", reason="pyusb (python3-usb) is not installed")
    ok("""
        import usb.core, usb.util
        import usb.backend.libusb1 as libusb1
        board = sim.Device(serial="PY-1")
        backend = libusb1.get_backend(find_library=lambda name: str(sim.library_path()))
        assert backend is not None
        dev = usb.core.find(idVendor=0x0403, idProduct=0x6010, backend=backend)
        assert dev is not None
        assert (usb.util.get_string(dev, dev.iManufacturer), usb.util.get_string(dev, dev.iProduct),
                usb.util.get_string(dev, dev.iSerialNumber)) == ("KRV", "PCB_QEL", "PY-1")
        assert dev.port_numbers == (1,) and dev.parent.idVendor == 0x1d6b
        if dev.is_kernel_driver_active(0):
            dev.detach_kernel_driver(0)
        dev.set_configuration()
        # What ftdi_usb_open_desc, ftdi_set_latency_timer and ftdi_set_bitmode(SYNCFF) send.
        for value, index in [(0x0000, 1), (0x4138, 0x0201)]:
            dev.ctrl_transfer(0x40, 0x00 if value == 0 else 0x03, value, index)
        dev.ctrl_transfer(0x40, 0x09, 2, 1)
        assert list(dev.ctrl_transfer(0xC0, 0x0A, 0, 1, 1)) == [2]
        dev.ctrl_transfer(0x40, 0x0B, 0x40FF, 1)
        data = bytes(dev.read(0x81, 1024, timeout=1000))
        assert len(data) == 1024
        assert data[0:2] == data[512:514] == bytes([0x32, 0x60])
        assert data[2:512] + data[514:] == sim.counter_stream(0, 1020)
        try:  # a USB 2.0 chip has no BOS descriptor: the request stalls
            dev.ctrl_transfer(0x80, 0x06, 0x0F00, 0, 5)
            raise AssertionError("GET_DESCRIPTOR(BOS) did not stall")
        except usb.core.USBError as e:
            assert "Pipe error" in str(e), e
        usb.util.dispose_resources(dev)
        board.close()
        assert sim.bus_stats()["handles_open"] == 0
    """)
