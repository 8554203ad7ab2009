"""The view's server: what a viewer may ask, who may connect, and that it ends cleanly (from a
call, and from Ctrl-C on the command)."""

import asyncio
import json
import os
import signal
import subprocess
import sys
import threading
import urllib.request

import pytest
from streams import DEADLINE, wait_until

from pykrv_boards import Board, cli
from pykrv_boards.view import Settings, Trigger, ViewServer, origin_allowed, parse_settings

aiohttp = pytest.importorskip("aiohttp", reason="the view needs aiohttp (python3-aiohttp)")

pytestmark = pytest.mark.timeout(120)


@pytest.mark.parametrize(
    "message, error",
    [
        ({"type": "start"}, "a message must be"),
        ([], "a message must be"),
        ({"type": "settings", "rate": 10}, "unknown settings: rate"),
        ({"type": "settings", "window_s": 0.0001}, "window_s must lie in"),
        ({"type": "settings", "window_s": 11}, "window_s must lie in"),
        ({"type": "settings", "window_s": float("nan")}, "window_s must be a finite number"),
        ({"type": "settings", "columns": 0}, "columns must be a positive integer"),
        ({"type": "settings", "columns": True}, "columns must be a positive integer"),
        ({"type": "settings", "paused": 1}, "paused must be true or false"),
        ({"type": "settings", "trigger": {"channel": 5}}, "trigger channel must be 0 to 4"),
        ({"type": "settings", "trigger": {"edge": "both"}}, "trigger edge must be"),
        ({"type": "settings", "trigger": {"level": 40000}}, "must fit a 16-bit sample"),
        ({"type": "settings", "trigger": {"mode": "single"}}, "trigger mode must be"),
        ({"type": "settings", "trigger": {"latency": 1}}, "unknown trigger settings: latency"),
    ],
)
def test_a_viewer_can_ask_only_for_view_settings_within_bounds(message, error):
    with pytest.raises(ValueError, match=error):
        parse_settings(message, Settings())


def test_settings_a_message_leaves_out_stay_as_they_were():
    current = Settings(window_s=2.0, columns=500, trigger=Trigger(channel=3))
    assert parse_settings({"type": "settings", "paused": True}, current) == Settings(
        2.0, 500, True, Trigger(channel=3)
    )
    changed = parse_settings(
        {"type": "settings", "columns": 10**6, "trigger": {"edge": "falling", "level": -2.5}},
        current,
    )
    assert changed.columns == 4096 and changed.trigger == Trigger(edge="falling", level=-2)
    assert parse_settings({"type": "settings", "trigger": None}, current).trigger is None


@pytest.mark.parametrize(
    "origin, host, listen, allowed",
    [
        ("http://127.0.0.1:8000", "127.0.0.1:8000", "127.0.0.1", True),
        ("http://localhost:8000", "localhost:8000", "127.0.0.1", True),
        ("http://[::1]:8000", "[::1]:8000", "::1", True),
        (None, "127.0.0.1:8000", "127.0.0.1", False),  # not a browser's page
        ("null", "127.0.0.1:8000", "127.0.0.1", False),  # a file or sandboxed page
        ("http://evil.example:8000", "127.0.0.1:8000", "127.0.0.1", False),
        # Another site whose name now points at 127.0.0.1 (DNS rebinding).
        ("http://evil.example:8000", "evil.example:8000", "127.0.0.1", False),
        ("http://127.0.0.1:9000", "127.0.0.1:9000", "127.0.0.1", False),  # another port
        ("https://127.0.0.1:8000", "127.0.0.1:8000", "127.0.0.1", False),
        ("http://192.168.1.5:8000", "192.168.1.5:8000", "0.0.0.0", True),
        ("http://192.168.1.5:8000", "192.168.1.5:8000", "127.0.0.1", False),
        ("http://scope.lab:8000", "scope.lab:8000", "scope.lab", True),
    ],
)
def test_only_the_views_own_page_may_open_the_websocket(origin, host, listen, allowed):
    assert origin_allowed(origin, host, listen, 8000) is allowed


@pytest.fixture
def served(make_board):
    """A ViewServer on a simulated counter board, run on a thread; stopped and joined after."""
    device = make_board(rate=1_000_000)
    board = Board(device.test_serial, samples_count=1024, latency=2)
    server = ViewServer(board)
    thread = threading.Thread(target=server.run)
    thread.start()
    server.wait_ready(DEADLINE)
    yield server, board
    server.stop()
    thread.join(DEADLINE)
    assert not thread.is_alive()
    board.close()


def test_the_page_its_modules_and_nothing_else_are_served(served):
    server, _ = served

    async def fetch():
        async with aiohttp.ClientSession() as session:
            found = {}
            for path in ["", "static/main.js", "static/draw.js", "static/../board.py", "x"]:
                async with session.get(server.url + path) as response:
                    found[path] = (response.status, response.content_type)
            return found

    found = asyncio.run(fetch())
    assert found[""] == (200, "text/html")
    assert found["static/main.js"] == found["static/draw.js"] == (200, "text/javascript")
    assert found["static/../board.py"][0] == found["x"][0] == 404


def test_a_foreign_origin_is_refused_and_a_bad_setting_answered_with_an_error(served):
    server, _ = served
    own = server.url.rstrip("/")

    async def talk():
        async with aiohttp.ClientSession() as session:
            with pytest.raises(aiohttp.WSServerHandshakeError) as refused:
                await session.ws_connect(server.url + "ws", origin="http://evil.example")
            async with session.ws_connect(server.url + "ws", origin=own) as ws:
                first = await ws.receive(timeout=DEADLINE)
                await ws.send_str(json.dumps({"type": "settings", "window_s": 60}))
                while (answer := await ws.receive(timeout=DEADLINE)).type != aiohttp.WSMsgType.TEXT:
                    pass
            return refused.value.status, first, json.loads(answer.data)

    status, first, answer = asyncio.run(talk())
    assert status == 403
    assert first.type == aiohttp.WSMsgType.BINARY
    assert answer == {"type": "error", "text": "window_s must lie in [0.001, 10]"}


def test_stop_ends_the_server_with_its_reader_joined_and_the_board_stopped(make_board):
    device = make_board(rate=1_000_000)
    with Board(device.test_serial, samples_count=1024, latency=2) as board:
        early = ViewServer(board)
        early.stop()  # before it runs: run() returns at once
        early.run()
        server = ViewServer(board)
        thread = threading.Thread(target=server.run)
        thread.start()
        server.wait_ready(DEADLINE)
        wait_until(lambda: server.scope.blocks > 0, "a block in the view")
        server.stop()
        thread.join(DEADLINE)
        assert not thread.is_alive() and not board.running
        assert "pykrv-view-reader" not in [t.name for t in threading.enumerate()]


@pytest.mark.parametrize("host", [None, "0.0.0.0"])
def test_ctrl_c_ends_pykrv_view_cleanly(host):
    argv = [sys.executable, "-m", "pykrv_boards", "view", "--simulate", "--sim-board", "counter"]
    if host:
        argv += ["--host", host]
    with subprocess.Popen(
        argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=dict(os.environ)
    ) as process:
        try:
            line = process.stdout.readline()
            assert line.startswith(f"viewing board {cli.SIM_SERIAL} at http://127.0.0.1:"), line
            url = line.split(" at ")[1].split()[0]
            with urllib.request.urlopen(url, timeout=DEADLINE) as page:
                assert b"main.js" in page.read()
            process.send_signal(signal.SIGINT)
            _, err = process.communicate(timeout=DEADLINE)
        finally:
            process.kill()
    assert process.returncode == cli.EXIT_OK, err
    assert ("warning: listening on 0.0.0.0" in err) == (host is not None)
