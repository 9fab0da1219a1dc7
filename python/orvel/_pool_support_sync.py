"""How a blocking pool waits: a threading condition, its background checker
a daemon thread, and ``orvel.Connection``. ``orvel._pool_support_aio`` is
the same for asyncio; the pool itself is written once (``orvel._pool_aio``,
from which ``orvel._pool`` is generated)."""

from __future__ import annotations

import inspect
import threading
from typing import List, Any, Callable, Dict, Optional, TypeVar

from .connection import TLS, Connection
from .connection import connect as _connect

__all__ = ["Background", "Call", "Condition", "Connection", "close_iterator", "connect", "run_binder", "wait"]

T = TypeVar("T")
# One try of an operation: the connection and the time it may take.
Call = Callable[[Connection, Optional[float]], T]

_TAKES_MAX_OUTSTANDING = "max_outstanding" in inspect.signature(_connect).parameters


def connect(uri: str, *, tls: Optional[TLS], start_tls: bool, connect_timeout: Optional[float],
            max_outstanding: int) -> Connection:
    extra: Dict[str, Any] = {"max_outstanding": max_outstanding} if _TAKES_MAX_OUTSTANDING else {}
    return _connect(uri, tls=tls, start_tls=start_tls, connect_timeout=connect_timeout, **extra)


def Condition() -> threading.Condition:
    return threading.Condition(threading.Lock())


def wait(condition: threading.Condition, timeout: Optional[float]) -> None:
    """Waits (the condition held) until notified or `timeout` seconds."""
    condition.wait(timeout)


def run_binder(binder: Callable[[Connection], Any], conn: Connection) -> None:
    binder(conn)


def look_up(servers: Any) -> List[str]:
    """The URIs of a ``dns:`` target (a discovery.ServerList)."""
    uris: List[str] = servers.uris()
    return uris


def close_iterator(iterator: Any) -> None:
    close = getattr(iterator, "close", None)
    if close is not None:
        close()


class Background:
    """The pool's checker: one daemon thread, woken early by wake(), ended
    by stop()."""

    def __init__(self, name: str) -> None:
        self._name = name
        self._thread: Optional[threading.Thread] = None
        self._wake = threading.Event()
        self.stopping = False

    def start(self, body: Callable[[], None]) -> None:
        if self._thread is None and not self.stopping:
            self._thread = threading.Thread(target=body, name=self._name, daemon=True)
            self._thread.start()

    def wake(self) -> None:
        self._wake.set()

    def sleep(self, seconds: float) -> None:
        self._wake.wait(seconds)
        self._wake.clear()

    def stop(self) -> None:
        self.stopping = True
        self._wake.set()
        thread, self._thread = self._thread, None
        if thread is not None and thread is not threading.current_thread():
            thread.join()
