"""Helpers that live beside the _pykrv_boards_pp extension module.

``pykrv_boards.sim`` loads and drives the virtual USB bus (a simulated bridge
and board) so that the module can be used without hardware.
"""
