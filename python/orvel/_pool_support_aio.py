"""How an asyncio pool waits: an asyncio condition, its background checker
a task of the loop that first used the pool, and ``orvel.aio``'s
connections. ``orvel._pool_support_sync`` is the same for threads; the pool
itself (``orvel._pool_aio``) is written once for both."""

from __future__ import annotations

import asyncio
import inspect
from typing import List, Any, Awaitable, Callable, Dict, Optional, TypeVar

from . import aio
from .aio import Connection
from .connection import TLS

__all__ = ["Background", "Call", "Condition", "Connection", "close_iterator", "connect", "run_binder", "wait"]

T = TypeVar("T")
# One try of an operation: the connection and the time it may take.
Call = Callable[[Connection, Optional[float]], Awaitable[T]]

_TAKES_MAX_OUTSTANDING = "max_outstanding" in inspect.signature(aio.connect).parameters


async def connect(uri: str, *, tls: Optional[TLS], start_tls: bool, connect_timeout: Optional[float],
                  max_outstanding: int) -> Connection:
    extra: Dict[str, Any] = {"max_outstanding": max_outstanding} if _TAKES_MAX_OUTSTANDING else {}
    conn: Connection = await aio.connect(uri, tls=tls, start_tls=start_tls, connect_timeout=connect_timeout, **extra)
    return conn


class Condition:
    """An asyncio.Condition made on first use, so in the loop that uses the
    pool (Python 3.9 ties one to the loop current when it is made)."""

    def __init__(self) -> None:
        self._made: Optional[asyncio.Condition] = None

    @property
    def made(self) -> asyncio.Condition:
        if self._made is None:
            self._made = asyncio.Condition()
        return self._made

    async def __aenter__(self) -> None:
        await self.made.acquire()

    async def __aexit__(self, *exc: Any) -> None:
        self.made.release()

    def notify_all(self) -> None:
        self.made.notify_all()


async def wait(condition: Condition, timeout: Optional[float]) -> None:
    """Waits (the condition held) until notified or `timeout` seconds."""
    try:
        await asyncio.wait_for(condition.made.wait(), timeout)
    except asyncio.TimeoutError:
        pass


async def run_binder(binder: Callable[[Connection], Any], conn: Connection) -> None:
    outcome = binder(conn)
    if inspect.isawaitable(outcome):
        await outcome


async def look_up(servers: Any) -> List[str]:
    """The URIs of a ``dns:`` target (a discovery.ServerList), looked up
    without blocking the loop."""
    uris: List[str] = await servers.uris_async()
    return uris


async def close_iterator(iterator: Any) -> None:
    aclose = getattr(iterator, "aclose", None)
    if aclose is not None:
        await aclose()


class Background:
    """The pool's checker: one task, woken early by wake(), ended by stop()."""

    def __init__(self, name: str) -> None:
        self._name = name
        self._task: Optional["asyncio.Task[None]"] = None
        self._wake: Optional[asyncio.Event] = None
        self.stopping = False

    def start(self, body: Callable[[], Awaitable[None]]) -> None:
        if self._task is None and not self.stopping:
            self._wake = asyncio.Event()  # made in the loop (see Condition)
            self._task = asyncio.get_running_loop().create_task(_run(body), name=self._name)

    def wake(self) -> None:
        if self._wake is not None:
            self._wake.set()

    async def sleep(self, seconds: float) -> None:
        assert self._wake is not None
        try:
            await asyncio.wait_for(self._wake.wait(), seconds)
        except asyncio.TimeoutError:
            pass
        self._wake.clear()

    async def stop(self) -> None:
        self.stopping = True
        task, self._task = self._task, None
        if task is None or task is asyncio.current_task():
            return
        task.cancel()
        try:
            await task
        except asyncio.CancelledError:
            if not task.cancelled():
                raise  # the caller itself was cancelled


async def _run(body: Callable[[], Awaitable[None]]) -> None:
    await body()
