"""pykrv stream --lsl, received by an LSL inlet in this process: every frame in order, one time
stamp per frame spaced by the board's frame period. liblsl is held to the loopback interface by
the configuration beside this file, set before the library starts in either process."""

import os
import re
import signal
import subprocess
import sys
import time
from pathlib import Path
from xml.etree import ElementTree

import numpy as np
import pytest
from streams import counter_rows, frame_index

from pykrv_boards import cli, lsl

pytestmark = pytest.mark.timeout(180)

LOOPBACK_CONFIG = Path(__file__).resolve().parent / "lsl-loopback.cfg"
BLOCK = 1000
RATE = 100_000  # frames per second: 1.2 MB/s
DEADLINE = 60.0


@pytest.fixture(scope="module")
def loopback_env():
    """The environment that keeps liblsl on this machine, here and in the command's process."""
    if lsl.library.cache_info().currsize:
        pytest.fail("liblsl was started in this process before its loopback configuration")
    with pytest.MonkeyPatch.context() as patch:
        patch.setenv("LSLAPICFG", str(LOOPBACK_CONFIG))
        lsl.library()
        yield dict(os.environ)


def receive(inlet, rows_wanted):
    data, stamps = [], []
    received = 0
    deadline = time.monotonic() + DEADLINE
    while received < rows_wanted and time.monotonic() < deadline:
        rows, times = inlet.pull(100_000, 1.0)
        data.append(rows)
        stamps.append(times)
        received += len(rows)
    return np.concatenate(data), np.concatenate(stamps)


def stream_and_receive(env, *options):
    """Runs `pykrv stream --lsl` on a simulated counter board, receives a second's worth of
    frames, stops it with Ctrl-C; returns the rows, their stamps, the stream's nominal rate and
    the span of LSL clock the run lay in."""
    command = [sys.executable, "-m", "pykrv_boards", "stream", "--simulate", "--lsl"]
    command += ["--sim-board", "counter", "--sim-rate", str(RATE * 12 / 1e6)]
    # A name of this run's own: another run on this machine's loopback may publish the same
    # simulated board's source id at the same time.
    name = f"round trip {os.getpid()} {time.monotonic_ns()}"
    command += ["--samples-count", str(BLOCK), "--name", name, *options]
    began = lsl.local_clock()
    with subprocess.Popen(
        command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env
    ) as streamer:
        try:
            started = streamer.stdout.readline()
            assert started.startswith("streaming board SIM-QEL-0001 to LSL"), streamer.stderr.read()
            with lsl.Inlet(name, prop="name", timeout=DEADLINE) as inlet:
                assert (inlet.name, inlet.channels) == (name, 5)
                nominal = inlet.nominal_rate
                described = ElementTree.fromstring(inlet.description(DEADLINE))
                rows, stamps = receive(inlet, RATE)
                received = lsl.local_clock()
            streamer.send_signal(signal.SIGINT)
            out, err = streamer.communicate(timeout=DEADLINE)
        finally:
            streamer.kill()
    assert streamer.returncode == cli.EXIT_OK, err
    assert "ended: interrupted (Ctrl-C)" in out
    # liblsl's own log lines stay off the terminal.
    assert err == "", err
    # The description follows LSL's meta-data conventions.
    channels = described.findall("desc/channels/channel")
    assert [c.findtext("label") for c in channels] == ["ch0", "ch1", "ch2", "ch3", "ch4"]
    assert {(c.findtext("unit"), c.findtext("type")) for c in channels} == {("counts", "PCB_QEL")}
    assert described.findtext("desc/acquisition/serial_number") == cli.SIM_SERIAL
    assert described.findtext("source_id") == cli.SIM_SERIAL
    # Every frame, in order, from wherever the inlet came in.
    assert len(rows) >= RATE
    assert np.array_equal(rows, counter_rows(frame_index(rows[0]), len(rows)))
    return rows, stamps, nominal, (began, received)


def test_every_frame_arrives_in_order_over_lsl(loopback_env):
    _, _, nominal, _ = stream_and_receive(loopback_env, "--rate", str(RATE))
    assert nominal == RATE


@pytest.mark.parametrize("rate_given", [True, False], ids=["rate_given", "rate_measured"])
def test_lsl_stamps_are_one_frame_period_apart(loopback_env, rate_given):
    rows, stamps, nominal, (began, received) = stream_and_receive(
        loopback_env, *(["--rate", str(RATE)] if rate_given else [])
    )
    # Measured by the host's clock: the board cannot send faster than its pace (what the bridge
    # held at the start is a few ms of it), but a busy host that falls behind makes it wait, and
    # the rate measured is then rightly lower (a quarter of the pace under two CPU hogs). No
    # lower than the command's rule allows: at least three blocks within 10 s (and a last read
    # of at most 0.5 s), the first block's frames not counted.
    if rate_given:
        assert nominal == RATE
    else:
        assert 2 * BLOCK / 10.5 <= nominal <= RATE * 1.05
    # Within a block the stamps are one frame period apart; only between blocks does the host's
    # arrival time of each block's last byte move them.
    steps = np.diff(stamps)
    regular = np.isclose(steps, 1 / nominal, rtol=1e-6, atol=1e-9)
    assert np.count_nonzero(~regular) <= len(rows) // BLOCK + 1
    # Over the whole second they follow the host's arrival times (not stamps restarted per block,
    # nor other units): at least the time the paced board took to send the rows, and within the
    # run on the receiver's LSL clock, however late a busy host made them.
    assert stamps[-1] - stamps[0] >= 0.9 * (len(rows) - 1) / RATE
    assert began <= stamps[0] and stamps[-1] <= received


def test_ctrl_c_while_the_outlet_is_made_reports_the_time_since_the_first_block(
    loopback_env, run_cli, monkeypatch
):
    made = lsl.Outlet.__init__

    def made_then_interrupted(self, *args, **kwargs):
        made(self, *args, **kwargs)
        os.kill(os.getpid(), signal.SIGINT)  # the command's handler ends the stream

    monkeypatch.setattr(lsl.Outlet, "__init__", made_then_interrupted)
    done = run_cli(
        "stream", "--simulate", "--lsl", "--sim-board", "counter", "--sim-rate", RATE * 12 / 1e6,
        "--samples-count", BLOCK, "--name", "interrupted setup",
    )  # fmt: skip
    assert done.status == cli.EXIT_OK, done.err
    found = re.search(r"streamed ([\d,]+) frames in [\d,]+ blocks over ([\d.]+) s", done.out)
    assert found, done.out
    frames, seconds = int(found[1].replace(",", "")), float(found[2])
    # The frames came while the rate was measured, for about a second: the time covers them.
    assert frames > 0 and seconds >= 0.9
    assert frames / seconds < 2 * RATE
