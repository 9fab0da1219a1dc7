"""What the blocking and the asyncio pools share: the SASL settings, the
state of each server, how one is chosen, which errors a retry may follow,
and the bookkeeping of the connections. Nothing here waits or does I/O;
the pools (``orvel._pool_aio`` and the ``orvel._pool`` generated from it)
hold the lock whenever they call into it."""

from __future__ import annotations

import random
import select
import time
from dataclasses import dataclass, field
from typing import Any, Dict, Generic, List, NamedTuple, Optional, Sequence, Tuple, TypeVar, Union

import _orvel

__all__ = ["SASL", "ServerStatus"]

Text = Union[str, bytes]
Entry = Tuple[str, Dict[str, List[bytes]]]
C = TypeVar("C")

STRATEGIES = ("first", "round_robin", "random", "least_busy")
_SCHEMES = ("ldap://", "ldaps://", "ldapi://")
_BUSY_CODES = (_orvel.BUSY, _orvel.UNAVAILABLE)
# Longer than this is no limit (and more than a thread's wait can take).
_FOREVER = 1e9
# libldap's "Timed out", as Connection raises it
_TIMEOUT_FINAL = (0, -5, None, None, None)


@dataclass(frozen=True)
class SASL:
    """How a pool binds its connections with SASL: the mechanism
    ("EXTERNAL", "PLAIN", "SCRAM-SHA-256", "GSSAPI", ...) and what it
    needs. The password never shows in the repr."""

    mechanism: str
    user: Optional[str] = None
    password: Optional[str] = field(default=None, repr=False)
    authzid: Optional[str] = None
    realm: Optional[str] = None

    def __post_init__(self) -> None:
        if not isinstance(self.mechanism, str) or not self.mechanism:
            raise TypeError("mechanism must be a non-empty str")
        for name in ("user", "password", "authzid", "realm"):
            value = getattr(self, name)
            if value is not None and not isinstance(value, str):
                raise TypeError(f"{name} must be str or None, not {type(value).__name__}")


class ServerStatus(NamedTuple):
    """One server of a pool, as :attr:`orvel.Pool.servers` shows it.

    state: "up" or "down"; idle / in_use: its open connections, waiting
    or lent; in_flight: the pool's operations running on it; failures:
    its failures in a row (0 while up) and total_failures all of them;
    last_error: the text of the latest; next_check: when a down server
    is next tried, in ``time.time()`` seconds (None while up).
    """

    uri: str
    state: str
    idle: int
    in_use: int
    in_flight: int
    failures: int
    total_failures: int
    last_error: Optional[str]
    next_check: Optional[float]


class Slot(Generic[C]):
    """One open connection of the pool and who is using it."""

    __slots__ = ("conn", "server", "created", "last_used", "users", "exclusive", "retiring", "plain")

    def __init__(self, conn: C, server: "Server[C]", now: float, plain: bool) -> None:
        self.conn = conn
        self.server = server
        self.created = now
        self.last_used = now
        self.users = 0
        self.exclusive = False
        # past its lifetime: handed out no more, closed once free
        self.retiring = False
        # no TLS on it: anything to read while idle means the server left
        self.plain = plain


class Server(Generic[C]):
    __slots__ = ("uri", "up", "failures", "total_failures", "last_error", "next_check", "recovered", "slots",
                 "in_flight")

    def __init__(self, uri: str) -> None:
        self.uri = uri
        self.up = True
        self.failures = 0
        self.total_failures = 0
        self.last_error: Optional[str] = None
        self.next_check = 0.0  # monotonic
        # when it last came back: a try begun before then tells nothing
        self.recovered = 0.0
        self.slots: List[Slot[C]] = []
        self.in_flight = 0

    def status(self, now: float) -> ServerStatus:
        idle = sum(1 for s in self.slots if s.users == 0)
        next_check = None if self.up else time.time() + max(0.0, self.next_check - now)
        return ServerStatus(self.uri, "up" if self.up else "down", idle, len(self.slots) - idle, self.in_flight,
                            self.failures, self.total_failures, self.last_error, next_check)


def server_list(servers: Union[str, Sequence[str]]) -> List[str]:
    if isinstance(servers, str):
        uris = servers.split()
    elif isinstance(servers, (list, tuple)):
        uris = list(servers)
    else:
        raise TypeError(f"servers must be a list of URIs or a str, not {type(servers).__name__}")
    if not uris:
        raise ValueError("a pool needs at least one server")
    for uri in uris:
        if not isinstance(uri, str):
            raise TypeError(f"server URIs must be str, not {type(uri).__name__}")
        if not uri.lower().startswith(_SCHEMES) or " " in uri:
            raise ValueError(f"not an ldap://, ldaps:// or ldapi:// URI: {uri!r}")
    return uris


def seconds(value: Any, name: str, allow_none: bool = True) -> Optional[float]:
    if value is None and allow_none:
        return None
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise TypeError(f"{name} must be a number of seconds{' or None' if allow_none else ''}, "
                        f"not {type(value).__name__}")
    if not value >= 0:
        raise ValueError(f"{name} must be at least 0, not {value!r}")
    if value >= _FOREVER:
        if allow_none:
            return None  # no limit
        raise ValueError(f"{name} must be finite, not {value!r}")
    return float(value)


def count(value: Any, name: str, least: int) -> int:
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"{name} must be int, not {type(value).__name__}")
    if value < least:
        raise ValueError(f"{name} must be at least {least}, not {value}")
    return value


def down_range(value: Any) -> Tuple[float, float]:
    if not isinstance(value, (tuple, list)) or len(value) != 2:
        raise TypeError("down_for must be a pair (shortest, longest) of seconds")
    low, high = (seconds(v, "down_for", allow_none=False) for v in value)
    assert low is not None and high is not None
    if low <= 0 or high < low:
        raise ValueError(f"down_for must hold 0 < shortest <= longest, not {tuple(value)!r}")
    return low, high


# -- errors ------------------------------------------------------------------


def lost(exc: BaseException) -> bool:
    """The connection failed: the server is gone, unreachable, or closed
    the connection (or it was closed under the call)."""
    if isinstance(exc, _orvel.SERVER_DOWN):
        return True
    return type(exc) is _orvel.LDAPError and bool(exc.args) and exc.args[0] == "connection closed"


def busy(exc: BaseException) -> bool:
    return isinstance(exc, _BUSY_CODES)


def timed_out(exc: BaseException) -> bool:
    return isinstance(exc, _orvel.TIMEOUT)


def timeout_error() -> BaseException:
    from . import _session

    return _session.error(_TIMEOUT_FINAL)


def pool_closed() -> BaseException:
    return _orvel.LDAPError("pool closed")


def error_text(exc: BaseException) -> str:
    if exc.args and isinstance(exc.args[0], dict):
        parts = [str(exc.args[0].get(k)) for k in ("desc", "info") if exc.args[0].get(k)]
        return f"{type(exc).__name__}: {': '.join(parts)}"
    return f"{type(exc).__name__}: {exc}"


UNKNOWN_OUTCOME = ("the request was sent to {uri} but its answer never came: whether it took effect is unknown "
                   "(the pool does not repeat a write that was sent)")


def outcome_unknown(exc: BaseException, uri: str) -> BaseException:
    """Marks the error of a write that was sent and never answered."""
    text = UNKNOWN_OUTCOME.format(uri=uri)
    setattr(exc, "outcome_unknown", True)
    if exc.args and isinstance(exc.args[0], dict):
        details = dict(exc.args[0])
        details["info"] = f"{details['info']}; {text}" if details.get("info") else text
        exc.args = (details, *exc.args[1:])
        if hasattr(exc, "info"):
            setattr(exc, "info", details["info"])
    else:
        exc.args = (f"{exc.args[0] if exc.args else type(exc).__name__}; {text}", *exc.args[1:])
    return exc


# -- time ----------------------------------------------------------------------


def left(deadline: Optional[float]) -> Optional[float]:
    return None if deadline is None else max(0.0, deadline - time.monotonic())


def share(deadline: Optional[float], tries: int) -> Optional[float]:
    """What one try of a read may take: an equal part of what is left, so
    that a server that stops answering leaves time for the others."""
    rest = left(deadline)
    return None if rest is None else rest / max(1, tries)


def backoff(failures: int, low: float, high: float, rng: random.Random) -> float:
    """How long a server stays down after its `failures`-th failure in a
    row: doubling from `low` up to `high`, less up to a quarter (jitter,
    so that many clients do not come back at once)."""
    span = min(high, low * 2.0 ** min(failures - 1, 60))
    return span * rng.uniform(0.75, 1.0)


_HUNG_UP = getattr(select, "POLLRDHUP", 0) | select.POLLHUP | select.POLLERR | select.POLLNVAL


def socket_left(fd: int, plain: bool) -> bool:
    """True when the server has closed an idle connection (or, without
    TLS, sent it anything: a notice that it will). With TLS the socket may
    hold records of the session (tickets), so there only a hang-up counts."""
    try:
        poller = select.poll()
        poller.register(fd, select.POLLIN | _HUNG_UP)
        events = poller.poll(0)
    except (OSError, ValueError):
        return True
    if not events:
        return False
    happened = events[0][1]
    return bool(happened & _HUNG_UP) or (plain and bool(happened & select.POLLIN))


# -- choosing --------------------------------------------------------------------


class Chooser(Generic[C]):
    def __init__(self, strategy: str, rng: random.Random) -> None:
        self.strategy = strategy
        self.rng = rng
        self.turn = 0

    def choose(self, servers: List[Server[C]], tried: Sequence[Server[C]]) -> Server[C]:
        """The server for the next try of a call: an up one the call has
        not tried, by the strategy; else the down one whose time out ends
        first (a call never fails at once for want of a server)."""
        fresh = [s for s in servers if s not in tried] or servers
        up = [s for s in fresh if s.up]
        if not up:
            return min(fresh, key=lambda s: s.next_check)
        if self.strategy == "first" or len(up) == 1:
            return up[0]
        if self.strategy == "random":
            return self.rng.choice(up)
        if self.strategy == "least_busy":
            return min(up, key=lambda s: s.in_flight)
        n = len(servers)
        for step in range(n):
            candidate = servers[(self.turn + step) % n]
            if candidate in up:
                self.turn = (self.turn + step + 1) % n
                return candidate
        return up[0]
