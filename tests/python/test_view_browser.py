"""The view in a real browser (headless Chromium through Selenium): the page draws the simulated
signal board's known signal, frame for frame, while the board streams at the bridge's full rate on
the USB 2.0 timing model; an injected read fault shows as a loss mark; the trigger holds a
periodic channel still. The page's test hook (window.pykrvView.snapshot) gives what it drew; a
screenshot goes to the build tree (PYKRV_BUILD_DIR) for the documentation."""

import os
import shutil
import threading
from pathlib import Path

import numpy as np
import pytest
from numpy.lib.stride_tricks import sliding_window_view
from streams import DEADLINE

from pykrv_boards import Board, sim
from pykrv_boards.view import ViewServer

pytest.importorskip("aiohttp", reason="the view needs aiohttp (python3-aiohttp)")
webdriver = pytest.importorskip("selenium.webdriver", reason="needs Selenium (python3-selenium)")
from selenium.webdriver.chrome.service import Service  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.support.ui import Select, WebDriverWait  # noqa: E402

CHROMIUM = shutil.which("chromium") or "/usr/bin/chromium"
CHROMEDRIVER = shutil.which("chromedriver") or "/usr/bin/chromedriver"

pytestmark = [
    pytest.mark.timeout(240),
    pytest.mark.skipif(
        not (os.access(CHROMIUM, os.X_OK) and os.access(CHROMEDRIVER, os.X_OK)),
        reason="needs Chromium and its driver (Debian chromium, chromium-driver)",
    ),
]

FULL_RATE = 40e6 / 12  # frames per second


@pytest.fixture
def served(make_board):
    """The view of a simulated signal board at 40 MB/s on the USB 2.0 timing model."""
    device = make_board(board="signal", rate=FULL_RATE, timing="usb2")
    board = Board(device.test_serial, samples_count=4096, latency=2)
    server = ViewServer(board)
    thread = threading.Thread(target=server.run)
    thread.start()
    server.wait_ready(DEADLINE)
    yield device, board, server
    server.stop()
    thread.join(DEADLINE)
    assert not thread.is_alive()
    board.close()


@pytest.fixture
def browser():
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for argument in (
        "--headless",
        "--no-sandbox",
        "--disable-gpu",
        "--disable-background-networking",
        "--disable-component-update",
        "--disable-sync",
        "--no-first-run",
        "--window-size=1400,900",
    ):
        options.add_argument(argument)
    # The sanitizer build preloads its runtime into this process; the browser runs without it.
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS")}
    driver = webdriver.Chrome(options=options, service=Service(CHROMEDRIVER, env=env))
    driver.set_page_load_timeout(DEADLINE)
    driver.set_script_timeout(DEADLINE)
    yield driver
    driver.quit()


def open_view(driver, server, window):
    driver.get(server.url)
    Select(driver.find_element(By.ID, "window")).select_by_visible_text(window)


def drawn(driver, condition, what):
    """The page's latest drawing once `condition` holds for it."""

    def ready(d):
        snapshot = d.execute_script("return window.pykrvView && window.pykrvView.snapshot()")
        return snapshot if snapshot and condition(snapshot) else None

    return WebDriverWait(driver, DEADLINE, poll_frequency=0.05).until(ready, f"page: {what}")


def seconds(snapshot):
    """The time the drawn window spans, at the rate the view measured."""
    return snapshot["columns"] * snapshot["frames_per_column"] / snapshot["rate"]


def columns_of(snapshot):
    return np.array(snapshot["mins"], np.int16), np.array(snapshot["maxs"], np.int16)


def signal_phase(period, snapshot):
    """Where in the signal's period the view's frame 0 lies, judged from every column drawn:
    None unless the columns are exactly the signal's minimums and maximums over their frames."""
    mins, maxs = columns_of(snapshot)
    n, per = snapshot["columns"], snapshot["frames_per_column"]
    size = len(period)
    # Every offset whose first column matches, then the whole window for each.
    windows = sliding_window_view(np.concatenate([period, period[:per]]), per, axis=0)[:size]
    first = (windows.min(axis=2) == mins[:, 0]).all(axis=1)
    first &= (windows.max(axis=2) == maxs[:, 0]).all(axis=1)
    for offset in np.flatnonzero(first):
        frames = period[(offset + np.arange(n * per)) % size].reshape(n, per, 5)
        if (mins == frames.min(axis=1).T).all() and (maxs == frames.max(axis=1).T).all():
            return (int(offset) - snapshot["first"]) % size
    return None


def screenshot(driver, name, tmp_path):
    folder = Path(os.environ.get("PYKRV_BUILD_DIR") or tmp_path) / "screenshots"
    folder.mkdir(parents=True, exist_ok=True)
    assert driver.save_screenshot(str(folder / name))


def test_the_page_draws_the_boards_signal_frame_for_frame_at_full_rate(served, browser):
    _, board, server = served
    open_view(browser, server, "1 ms")
    period = sim.signal_period()
    one_ms = drawn(browser, lambda s: seconds(s) < 1.5e-3, "a 1 ms window")
    phase = signal_phase(period, one_ms)
    assert phase is not None, "the columns drawn are not the board's signal"
    later = drawn(browser, lambda s: s["first"] > one_ms["first"] + 1_000_000, "later frames")
    # The same phase a million frames on: no frame was lost or repeated in between.
    assert signal_phase(period, later) == phase
    for c, (lo, hi) in enumerate(later["ranges"]):  # autoscaled: every trace inside its lane
        mins, maxs = columns_of(later)
        assert lo <= mins[c].min() and maxs[c].max() <= hi
    assert board.stats.losses == {}


def test_a_failed_read_appears_as_a_loss_mark_where_it_happened(served, browser, tmp_path):
    device, _, server = served
    open_view(browser, server, "1 s")
    drawn(browser, lambda s: seconds(s) > 0.8, "a 1 s window")
    before = server.scope.total
    device.fail_reads("IO", nth=1, count=1)
    marked = drawn(browser, lambda s: s["marks"], "a loss mark")
    [mark] = marked["marks"]
    assert "failed reads: 1" in mark["text"]
    span = marked["columns"] * marked["frames_per_column"]
    assert before < mark["end"] and marked["first"] <= mark["first"] < marked["first"] + span
    assert "failed reads 1" in marked["status"]
    screenshot(browser, "view-loss.png", tmp_path)


def test_the_trigger_holds_a_periodic_channel_still_across_updates(served, browser, tmp_path):
    _, _, server = served
    open_view(browser, server, "2 ms")
    browser.find_element(By.ID, "trigger-on").click()  # channel 0, rising through 0, auto
    # Updates of one geometry: on a busy host the measured rate, and with it the frames of a
    # 2 ms window, may move now and then.
    seen = {}

    def three_alike(s):
        if s["triggered"]:
            alike = seen.setdefault((s["columns"], s["frames_per_column"]), {})
            alike[s["seq"]] = s
            return len(alike) >= 3
        return False

    last = drawn(browser, three_alike, "three triggered updates")
    held = list(seen[last["columns"], last["frames_per_column"]].values())
    assert len({s["trigger_frame"] for s in held}) == len(held), "the frames did not move on"
    for s in held[1:]:
        assert s["mins"][0] == held[0]["mins"][0] and s["maxs"][0] == held[0]["maxs"][0]
    Select(browser.find_element(By.ID, "window")).select_by_visible_text("10 ms")
    drawn(browser, lambda s: s["triggered"] and seconds(s) > 8e-3, "a triggered 10 ms window")
    screenshot(browser, "view.png", tmp_path)
