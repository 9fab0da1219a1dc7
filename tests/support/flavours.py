"""One face for both connection flavours, so that a behaviour test is
written once and runs over ``orvel.Connection`` and ``orvel.aio.Connection``.

``Flavour.connect(...)`` takes the arguments of ``orvel.connect`` and gives
a connection whose methods are called as blocking ones; on the aio side
each call runs on one event loop of the test's own, async iterators are
stepped through it, and async context managers work as plain ones.
"""

from __future__ import annotations

import asyncio
import inspect

import orvel
import orvel.aio

from support.pools import Proxy


class Flavour:
    def __init__(self, name):
        self.name = name
        self.loop = asyncio.new_event_loop() if name == "aio" else None
        self._open = []

    def connect(self, uri, **kwargs):
        if self.loop is None:
            conn = orvel.connect(uri, **kwargs)
        else:
            conn = Proxy(self, self.run(orvel.aio.connect(uri, **kwargs)))
        self._open.append(conn)
        return conn

    def run(self, value):
        """A method's result in either flavour (an awaitable is awaited)."""
        if inspect.isawaitable(value):
            return self.loop.run_until_complete(value)
        return value

    @property
    def errors(self):
        return orvel

    def close(self):
        for conn in self._open:
            try:
                conn.close()
            except Exception:
                pass
        if self.loop is not None:
            self.loop.close()
