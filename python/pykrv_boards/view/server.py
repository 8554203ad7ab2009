"""The view's server: a reader thread that takes a board's blocks into a :class:`Scope`, and an
aiohttp server that serves the page and sends each viewer about 30 reduced windows a second over
a WebSocket. The page can change only how it views the stream, never the board."""

from __future__ import annotations

import asyncio
import contextlib
import dataclasses
import ipaddress
import json
import math
import signal
import struct
import sys
import threading
from collections.abc import Callable
from importlib import resources
from typing import Any, Final

from aiohttp import WSMsgType, web

from ..board import Board, BoardError
from .scope import CHANNELS, Scope, Trace, Trigger, TriggerState

LOOPBACK: Final = "127.0.0.1"
UPDATES_PER_SECOND: Final = 30.0
FRAME_BYTES: Final = 12
MIN_WINDOW_S: Final = 1e-3
MAX_WINDOW_S: Final = 10.0
MAX_COLUMNS: Final = 4096
_READ_SLICE_S: Final = 0.1
RATE_TOLERANCE: Final = 0.1  # a board's rate is its clock's; what moves less is the host's jitter
_LOOPBACK_NAMES: Final = frozenset({"127.0.0.1", "localhost", "[::1]"})


@dataclasses.dataclass(frozen=True, slots=True)
class Settings:
    """What one viewer asked to see: the window in seconds, the columns it draws, whether it is
    paused, and its trigger (None: free-running)."""

    window_s: float = 0.01
    columns: int = 1000
    paused: bool = False
    trigger: Trigger | None = None


def parse_settings(message: Any, current: Settings) -> Settings:
    """The settings a viewer's message asks for (fields it leaves out stay as they are); raises
    ValueError naming the first field it refuses."""
    if not isinstance(message, dict) or message.get("type") != "settings":
        raise ValueError("a message must be {'type': 'settings', ...}")
    unknown = set(message) - {"type", "window_s", "columns", "paused", "trigger"}
    if unknown:
        raise ValueError(f"unknown settings: {', '.join(sorted(unknown))}")
    window = _number(message.get("window_s", current.window_s), "window_s")
    if not MIN_WINDOW_S <= window <= MAX_WINDOW_S:
        raise ValueError(f"window_s must lie in [{MIN_WINDOW_S:g}, {MAX_WINDOW_S:g}]")
    columns = message.get("columns", current.columns)
    if not isinstance(columns, int) or isinstance(columns, bool) or not columns >= 1:
        raise ValueError("columns must be a positive integer")
    paused = message.get("paused", current.paused)
    if not isinstance(paused, bool):
        raise ValueError("paused must be true or false")
    trigger = current.trigger
    if "trigger" in message:
        trigger = _parse_trigger(message["trigger"])
    return Settings(window, min(columns, MAX_COLUMNS), paused, trigger)


def _number(value: Any, name: str) -> float:
    if isinstance(value, bool) or not isinstance(value, (int, float)) or not math.isfinite(value):
        raise ValueError(f"{name} must be a finite number")
    return float(value)


def _parse_trigger(value: Any) -> Trigger | None:
    if value is None:
        return None
    if not isinstance(value, dict):
        raise ValueError("trigger must be null or an object")
    unknown = set(value) - {"channel", "edge", "level", "mode", "position"}
    if unknown:
        raise ValueError(f"unknown trigger settings: {', '.join(sorted(unknown))}")
    channel = value.get("channel", 0)
    if channel not in range(CHANNELS) or isinstance(channel, bool):
        raise ValueError(f"trigger channel must be 0 to {CHANNELS - 1}")
    edge = value.get("edge", "rising")
    if edge not in ("rising", "falling"):
        raise ValueError("trigger edge must be 'rising' or 'falling'")
    level = _number(value.get("level", 0), "trigger level")
    if not -32768 <= level <= 32767:
        raise ValueError("trigger level must fit a 16-bit sample")
    mode = value.get("mode", "auto")
    if mode not in ("auto", "normal"):
        raise ValueError("trigger mode must be 'auto' or 'normal'")
    position = _number(value.get("position", 0.5), "trigger position")
    if not 0.0 <= position <= 1.0:
        raise ValueError("trigger position must lie in [0, 1]")
    return Trigger(channel, edge, math.ceil(level), mode, position)


def encode(header: dict[str, Any], trace: Trace | None) -> bytes:
    """One update as the page reads it: a 4-byte little-endian length, the JSON header, padding to
    an even offset, then the columns' minimums and maximums as int16 (channel-major)."""
    text = json.dumps(header, separators=(",", ":")).encode()
    pad = b" " * ((4 + len(text)) % 2)
    data = (
        b""
        if trace is None
        else trace.mins.astype("<i2").tobytes() + trace.maxs.astype("<i2").tobytes()
    )
    return struct.pack("<I", len(text) + len(pad)) + text + pad + data


def _trace_header(trace: Trace) -> dict[str, Any]:
    return {
        "first": trace.first,
        "frames_per_column": trace.frames_per_column,
        "columns": trace.columns,
        "entry_frames": trace.entry_frames,
        "triggered": trace.triggered,
        "trigger_frame": trace.trigger_frame,
        "marks": [{"first": m.first, "end": m.end, "text": m.text} for m in trace.marks],
    }


def origin_allowed(
    origin: str | None, host_header: str | None, listen_host: str, port: int
) -> bool:
    """Whether a WebSocket from a page at ``origin`` may connect: it must be this server's own
    page (the origin equals the address the request was sent to) reached by a loopback name, by
    the host it listens on, or, listening on every address, by an IP address; so no other site's
    page (also one that renamed itself to 127.0.0.1 by DNS) can read the stream."""
    if not origin or not host_header or origin != f"http://{host_header}":
        return False
    hostname, _, port_text = host_header.rpartition(":")
    if port_text != str(port):
        return False
    if hostname in _LOOPBACK_NAMES or hostname == listen_host:
        return True
    if listen_host in ("0.0.0.0", "::", ""):
        with contextlib.suppress(ValueError):
            ipaddress.ip_address(hostname.strip("[]"))
            return True
    return False


class ViewServer:
    """Serves the live view of one opened board.

    Owns the reader thread (it starts the board's reader and takes every block into its
    :class:`Scope`; the board stays the caller's), the event loop with the aiohttp server, and
    the viewers' WebSockets. Thread contract: :meth:`run` runs in one thread and returns after
    :meth:`stop` (or Ctrl-C when it runs in the main thread), with the reader thread joined and
    every connection closed; :meth:`stop`, :meth:`wait_ready`, :attr:`url` and :attr:`scope` may
    be used from any thread.
    """

    def __init__(
        self,
        board: Board,
        *,
        host: str = LOOPBACK,
        port: int = 0,
        updates_per_second: float = UPDATES_PER_SECOND,
        on_ready: Callable[[str], None] | None = None,
    ) -> None:
        self._board = board
        self._host = host
        self._port = port
        self._period = 1.0 / updates_per_second
        self._on_ready = on_ready
        self.scope = Scope()
        self._lock = threading.Lock()
        self._loop: asyncio.AbstractEventLoop | None = None
        self._stop_event: asyncio.Event | None = None
        self._stop_requested = False
        self._stopping = threading.Event()
        self._ready = threading.Event()
        self._url = ""
        self._reader_end: str | None = None
        self._sockets: set[web.WebSocketResponse] = set()

    @property
    def url(self) -> str:
        """The page's address once the server listens; empty before."""
        return self._url

    def wait_ready(self, timeout: float | None = None) -> str:
        """Waits until the server listens and returns the page's address; TimeoutError when it
        did not within ``timeout`` seconds."""
        if not self._ready.wait(timeout):
            raise TimeoutError("the view's server did not start in time")
        return self._url

    def stop(self) -> None:
        """Asks :meth:`run` to end; returns at once."""
        with self._lock:
            self._stop_requested = True
            loop, event = self._loop, self._stop_event
        if loop is not None and event is not None:
            with contextlib.suppress(RuntimeError):  # the loop already ended
                loop.call_soon_threadsafe(event.set)

    def run(self) -> None:
        """Reads the board and serves the page until :meth:`stop` or Ctrl-C."""
        reader = threading.Thread(target=self._read, name="pykrv-view-reader")
        reader.start()
        try:
            asyncio.run(self._serve())
        finally:
            self._stopping.set()
            reader.join()
            self._board.stop()

    # -- the reader thread

    def _read(self) -> None:
        first = True
        try:
            self._board.start()
            while not self._stopping.is_set():
                block = self._board.read(timeout=_READ_SLICE_S)
                if block is None:
                    continue
                losses = block.losses
                if first:  # bytes before the first frame are the stream's start, not a loss
                    losses.pop("discarded_bytes", None)
                    first = False
                text = ", ".join(f"{name.replace('_', ' ')}: {n:,}" for name, n in losses.items())
                self.scope.append(block.data, arrived_ns=block.last_byte_monotonic_ns, loss=text)
        except BoardError as error:
            self._reader_end = str(error)
        except Exception as error:  # the status line shows why it ended
            self._reader_end = f"the view's reader failed: {error!r}"

    # -- the server

    async def _serve(self) -> None:
        event = asyncio.Event()
        with self._lock:
            self._loop, self._stop_event = asyncio.get_running_loop(), event
            if self._stop_requested:
                event.set()
        if threading.current_thread() is threading.main_thread():
            asyncio.get_running_loop().add_signal_handler(signal.SIGINT, event.set)
        app = web.Application()
        app.router.add_get("/", self._page)
        app.router.add_get("/ws", self._socket)
        app.router.add_get("/static/{name}", self._static)
        runner = web.AppRunner(app, handle_signals=False, access_log=None)
        await runner.setup()
        try:
            site = web.TCPSite(runner, self._host, self._port)
            await site.start()
            port = runner.addresses[0][1]
            self._port = port
            shown = f"[{self._host}]" if ":" in self._host else self._host
            self._url = (
                f"http://{'127.0.0.1' if self._host in ('0.0.0.0', '::') else shown}:{port}/"
            )
            self._ready.set()
            if self._on_ready is not None:
                self._on_ready(self._url)
            await event.wait()
        finally:
            for ws in list(self._sockets):
                await ws.close(code=1001, message=b"the view ended")
            await runner.cleanup()
            if threading.current_thread() is threading.main_thread():
                asyncio.get_running_loop().remove_signal_handler(signal.SIGINT)

    async def _page(self, request: web.Request) -> web.StreamResponse:
        return self._file("index.html")

    async def _static(self, request: web.Request) -> web.StreamResponse:
        return self._file(request.match_info["name"])

    def _file(self, name: str) -> web.Response:
        types = {".html": "text/html", ".js": "text/javascript", ".css": "text/css"}
        kind = next((t for suffix, t in types.items() if name.endswith(suffix)), None)
        resource = resources.files(__package__).joinpath("static", name)
        if kind is None or "/" in name or not resource.is_file():
            raise web.HTTPNotFound()
        return web.Response(
            body=resource.read_bytes(),
            content_type=kind,
            charset="utf-8",
            headers={
                "Cache-Control": "no-store",
                "Content-Security-Policy": "default-src 'self'; connect-src 'self'",
                "X-Content-Type-Options": "nosniff",
            },
        )

    async def _socket(self, request: web.Request) -> web.StreamResponse:
        if not origin_allowed(
            request.headers.get("Origin"), request.headers.get("Host"), self._host, self._port
        ):
            raise web.HTTPForbidden(text="the view's WebSocket serves only the view's own page")
        # No per-message compression: deflating 30 updates a second would cost this process more
        # than reducing them, for a page that is on this computer.
        ws = web.WebSocketResponse(max_msg_size=1 << 16, compress=False)
        await ws.prepare(request)
        self._sockets.add(ws)
        viewer = _Viewer()
        sender = asyncio.create_task(self._send(ws, viewer))
        try:
            async for message in ws:
                if message.type != WSMsgType.TEXT:
                    continue
                try:
                    viewer.update(parse_settings(json.loads(message.data), viewer.settings))
                except ValueError as error:  # json's errors are ValueErrors too
                    await ws.send_str(json.dumps({"type": "error", "text": str(error)}))
        finally:
            sender.cancel()
            with contextlib.suppress(asyncio.CancelledError):
                await sender
            self._sockets.discard(ws)
        return ws

    async def _send(self, ws: web.WebSocketResponse, viewer: _Viewer) -> None:
        loop = asyncio.get_running_loop()
        due = loop.time()
        with contextlib.suppress(ConnectionError):
            while not ws.closed:
                await ws.send_bytes(self._update(viewer))
                # A slow viewer gets fewer updates, never a queue of them.
                due = max(due + self._period, loop.time())
                await asyncio.sleep(due - loop.time())

    def _update(self, viewer: _Viewer) -> bytes:
        viewer.sequence += 1
        settings = viewer.settings
        rate = self.scope.rate
        header: dict[str, Any] = {
            "seq": viewer.sequence,
            "status": self._status(rate),
            "paused": settings.paused,
            "window_s": settings.window_s,
            "rate": rate,
        }
        trace = None
        if not settings.paused and rate is not None:
            window = viewer.window_frames(rate)
            trace = self.scope.reduce(window, settings.columns, settings.trigger, viewer.trigger)
        if trace is not None:
            header["trace"] = _trace_header(trace)
        return encode(header, trace)

    def _status(self, rate: float | None) -> dict[str, Any]:
        status: dict[str, Any] = {
            "serial": self._board.serial,
            "mb_s": None if rate is None else rate * FRAME_BYTES / 1e6,
            "ended": self._reader_end,
        }
        with contextlib.suppress(BoardError):
            stats = self._board.stats
            status |= {
                "frames": stats.frames,
                "blocks": stats.blocks,
                "discarded_bytes": stats.discarded_bytes,
                "resyncs": stats.resyncs,
                "failed_reads": stats.failed_reads,
                "last_error_text": stats.last_error_text,
                "pool_wait_ms": stats.pool_wait_ns / 1e6,
                "queued_blocks": stats.queued_blocks,
            }
        return status


class _Viewer:
    """One connection's settings and trigger state; used only on the event loop's thread."""

    def __init__(self) -> None:
        self.settings = Settings()
        self.trigger = TriggerState()
        self.sequence = 0
        self._rate = 0.0  # the rate the window's frames were counted at

    def update(self, settings: Settings) -> None:
        if (settings.trigger, settings.window_s) != (self.settings.trigger, self.settings.window_s):
            self.trigger = TriggerState()
            self._rate = 0.0
        self.settings = settings

    def window_frames(self, rate: float) -> int:
        """The window in frames. Counted again only when the measured rate moved by more than
        RATE_TOLERANCE: a rate that wobbles would otherwise change the columns' width from one
        update to the next, and a trace held still by the trigger would flicker."""
        if abs(rate - self._rate) > RATE_TOLERANCE * rate:
            self._rate = rate
        return max(1, round(self.settings.window_s * self._rate))


def _loopback(host: str) -> bool:
    if host == "localhost":
        return True
    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:  # a name: it may resolve to anything
        return False


def serve(board: Board, *, host: str = LOOPBACK, port: int = 0, open_browser: bool = False) -> None:
    """Serves the live view of ``board`` until Ctrl-C, saying on the terminal where; with
    ``open_browser``, opens the page in the desktop's browser."""

    def ready(url: str) -> None:
        print(f"viewing board {board.serial} at {url} ; Ctrl-C stops", flush=True)
        if open_browser:
            import webbrowser

            webbrowser.open(url)

    if not _loopback(host):
        print(
            f"pykrv view: warning: listening on {host}, not only on this computer: anyone who "
            "reaches that address can watch the board's signal",
            file=sys.stderr,
            flush=True,
        )
    ViewServer(board, host=host, port=port, on_ready=ready).run()
