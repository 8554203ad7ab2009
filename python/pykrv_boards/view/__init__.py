"""A live view of a board's five channels in the browser, like an oscilloscope.

:class:`ViewServer` reads an opened :class:`~pykrv_boards.Board` on a thread of its own, keeps
its recent frames in a :class:`Scope` and serves a page (plain ES modules in ``static/``) that
gets about 30 reduced windows a second over a WebSocket: a minimum and a maximum per pixel column
per channel, so nothing per frame crosses into the page. ``pykrv view`` calls :func:`serve`.
Needs aiohttp (Debian ``python3-aiohttp``).
"""

from .scope import Mark, Scope, Trace, Trigger, TriggerState
from .server import LOOPBACK, Settings, ViewServer, encode, origin_allowed, parse_settings, serve

__all__ = [
    "LOOPBACK",
    "Mark",
    "Scope",
    "Settings",
    "Trace",
    "Trigger",
    "TriggerState",
    "ViewServer",
    "encode",
    "origin_allowed",
    "parse_settings",
    "serve",
]
