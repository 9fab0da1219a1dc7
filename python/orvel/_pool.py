# Generated from _pool_aio.py by scripts/generate-sync: edit that file, not this one.
"""Pools of blocking connections over one or more servers: ``orvel.Pool``.

Generated from ``orvel/_pool_aio.py`` by ``scripts/generate-sync``: edit
that file, then run the script. The waiting of threads is in
``orvel._pool_support_sync``.
"""

from __future__ import annotations

import random
import time
from contextlib import contextmanager
from typing import Any, Iterator, Callable, List, Mapping, Optional, Sequence, Tuple, TypeVar, Union

import _orvel

from . import _pool_common as common
from ._pool_common import SASL, Entry, Server, ServerStatus, Slot, Text
from ._pool_support_sync import (Background, Call, Condition, Connection, close_iterator, connect, look_up, run_binder,
                                wait)
from .connection import TLS, Control, SearchResult
from .discovery import ServerList
from .values import DecodeOption

__all__ = ["Pool", "SASL", "ServerStatus"]

T = TypeVar("T")
Bind = Union[None, Tuple[Text, Text], SASL, Callable[[Connection], Any]]
_SUBTREE = _orvel.SCOPE_SUBTREE
_ROOT_DSE = ("", _orvel.SCOPE_BASE, "(objectClass=*)", ["supportedLDAPVersion"])
# the checker's longest sleep, and a probe's limit when connect_timeout is None
_HOUSEKEEPING = 1.0
_PROBE_LIMIT = 30.0


class Pool:
    """Connections to one or more servers, bound, shared out and replaced.

    servers: URIs (ldap://, ldaps://, ldapi://), a list or one string
    separated by spaces; or ``"dns:example.com"`` (or an
    ``orvel.discovery.ServerList``, made with a resolver of your own): the
    domain's SRV records in RFC 2782 order, looked up when the pool is
    made and again by the checker once their TTL has run out (servers
    that join are used, those that leave are closed). bind: None (anonymous), ``(dn, password)``, an
    :class:`orvel.SASL`, or a callable that binds the fresh connection it
    is given (in asyncio it may be a coroutine function); every connection
    is bound before it is used. tls, start_tls: as for ``connect``.

    size: the most connections open at once, over all servers. A call
    takes a free one, opens one while there is room, or (except
    ``connection()`` and ``paged_search``, which have one to themselves)
    shares the least loaded one, up to ``max_outstanding`` requests on it.
    A call that finds none waits up to its deadline, then raises
    ``orvel.TIMEOUT``. (The checker's probe of a down server is a short
    connection of its own, outside ``size``.)

    strategy: "first" (the first server that is up, in the order given),
    "round_robin", "random" or "least_busy" (the fewest operations in
    flight). A connection or I/O failure marks its server down for
    ``down_for[0]`` seconds, doubling up to ``down_for[1]`` while it keeps
    failing; a background checker reads the down server's root DSE when
    its time is up and brings it back when it answers. When every server
    is down, a call tries the one whose time ends first.

    timeout: the default deadline of a call (None: no limit), covering
    the wait for a connection, connecting and every server tried; each try
    of a read gets an equal part of what is left, so that a server that
    stops answering leaves time for the others (for ``paged_search``, as
    for the connection's, it bounds each page). connect_timeout bounds
    each connect and bind.

    retries: how many more servers a call tries after SERVER_DOWN,
    CONNECT_ERROR, BUSY, UNAVAILABLE, a time-out of its try or its
    connection closed under it. Reads (search, compare, whoami, and
    search_iter and paged_search before their first entry) are tried
    again, and so is any request that was never sent. A write that was
    sent is never repeated: its error carries ``outcome_unknown = True``
    and says so in its ``info``.

    max_lifetime, idle_timeout: seconds after which a connection (in
    all, or unused) is closed and replaced by a new one when needed.
    """

    _kind = "orvel.Pool"

    def __init__(self, servers: Union[str, Sequence[str], ServerList], *, bind: Bind = None, tls: Optional[TLS] = None,
                 start_tls: bool = False, size: int = 8, strategy: str = "first", timeout: Optional[float] = None,
                 connect_timeout: Optional[float] = 5, retries: int = 2,
                 down_for: Tuple[float, float] = (1.0, 60.0), max_lifetime: Optional[float] = None,
                 idle_timeout: Optional[float] = 300, max_outstanding: int = 64) -> None:
        # "dns:domain": the domain's SRV records, looked up here and again
        # by the checker once their TTL has run out
        self._discovery: Optional[ServerList] = None
        if isinstance(servers, str) and servers.lower().startswith("dns:"):
            servers = ServerList(servers)
        if isinstance(servers, ServerList):  # one made with a resolver of the caller's
            self._discovery = servers
            servers = servers.uris()
        self._servers: List[Server[Connection]] = [Server(uri) for uri in common.server_list(servers)]
        if not (bind is None or isinstance(bind, SASL) or callable(bind)
                or (isinstance(bind, tuple) and len(bind) == 2)):
            raise TypeError("bind must be None, (dn, password), an orvel.SASL or a callable")
        if tls is not None and not isinstance(tls, TLS):
            raise TypeError(f"tls must be an orvel.TLS or None, not {type(tls).__name__}")
        if strategy not in common.STRATEGIES:
            raise ValueError(f"strategy must be one of {', '.join(map(repr, common.STRATEGIES))}, not {strategy!r}")
        self._bind = bind
        self._tls = tls
        self._start_tls = bool(start_tls)
        self._size = common.count(size, "size", 1)
        self._timeout = common.seconds(timeout, "timeout")
        self._connect_timeout = common.seconds(connect_timeout, "connect_timeout")
        self._retries = common.count(retries, "retries", 0)
        self._down_for = common.down_range(down_for)
        self._max_lifetime = common.seconds(max_lifetime, "max_lifetime")
        self._idle_timeout = common.seconds(idle_timeout, "idle_timeout")
        self._max_outstanding = common.count(max_outstanding, "max_outstanding", 1)
        self._rng = random.Random()
        self._chooser: common.Chooser[Connection] = common.Chooser(strategy, self._rng)
        self._cond = Condition()
        self._checker = Background("orvel pool checker")
        # open connections and those being opened, over all servers
        self._opened = 0
        self._closed = False

    # -- state -------------------------------------------------------------------

    @property
    def servers(self) -> List[ServerStatus]:
        """Each server's state, connections, operations in flight and
        failures, in the order given."""
        with self._cond:
            return self._status()

    def _status(self) -> List[ServerStatus]:
        now = time.monotonic()
        return [server.status(now) for server in self._servers]

    @property
    def closed(self) -> bool:
        return self._closed

    def __repr__(self) -> str:
        up = sum(1 for s in self._servers if s.up)
        state = "closed" if self._closed else f"{up}/{len(self._servers)} servers up, {self._opened} connections"
        return f"<{self._kind} {state}>"

    def close(self) -> None:
        """Closes every connection (calls still running on one fail) and
        stops the checker. Closing twice does nothing."""
        with self._cond:
            self._closed = True
            slots = [slot for server in self._servers for slot in server.slots]
            for server in self._servers:
                server.slots = []
            self._cond.notify_all()
        self._checker.stop()
        self._close_all(slots)

    def __enter__(self) -> "Pool":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()

    # -- lending -------------------------------------------------------------------

    @contextmanager
    def connection(self, *, timeout: Optional[float] = None) -> Iterator[Connection]:
        """A bound connection of its own for the block (a server chosen
        as for any call), returned to the pool at its end, or closed if
        it failed meanwhile. Bind it as no one else: close it instead."""
        deadline = self._deadline(timeout)
        tried: List[Server[Connection]] = []
        slot = None
        error: Optional[BaseException] = None
        for _ in range(self._retries + 1):
            got = self._try_slot(tried, deadline, True)
            if not isinstance(got, BaseException):
                slot = got
                break
            error = got
        if slot is None:
            assert error is not None
            raise error
        broken = False
        lent = time.monotonic()
        try:
            yield slot.conn
        except _orvel.LDAPError as exc:
            broken = common.lost(exc)
            if isinstance(exc, _orvel.SERVER_DOWN):
                self._failed(slot.server, exc, lent)
            raise
        finally:
            self._release(slot, broken)

    def _deadline(self, timeout: Optional[float]) -> Optional[float]:
        limit = self._timeout if timeout is None else common.seconds(timeout, "timeout")
        return None if limit is None else time.monotonic() + limit

    def _try_slot(self, tried: List[Server[Connection]], deadline: Optional[float],
                        exclusive: bool) -> Union[Slot[Connection], BaseException]:
        """A connection for one try of a call, to the server the strategy
        picks among those the call has not tried. A failure to connect
        that another server may not have is returned (the server marked
        down), any other raised."""
        with self._cond:
            if self._closed:
                raise common.pool_closed()
            self._checker.start(self._check_loop)
            server = self._chooser.choose(self._servers, tried)
        tried.append(server)
        started = time.monotonic()
        try:
            return self._slot(server, deadline, exclusive)
        except _orvel.LDAPError as exc:
            if common.busy(exc):
                return exc
            if common.lost(exc) or (common.timed_out(exc) and common.left(deadline) != 0):
                self._failed(server, exc, started)
                return exc
            raise

    def _slot(self, server: Server[Connection], deadline: Optional[float],
                    exclusive: bool) -> Slot[Connection]:
        """A free, or for shared use a lightly loaded, connection to
        `server`; else a new one while the pool has room; else the first
        that comes free before the deadline."""
        stale: List[Slot[Connection]] = []
        try:
            with self._cond:
                slot, reserved = self._take(server, exclusive, stale)
                while slot is None and not reserved:
                    rest = common.left(deadline)
                    if rest == 0:
                        raise common.timeout_error()
                    wait(self._cond, rest)
                    if self._closed:
                        raise common.pool_closed()
                    slot, reserved = self._take(server, exclusive, stale)
        finally:
            self._close_all(stale)
        if slot is not None:
            return slot
        try:
            conn = self._open(server.uri, deadline)
        except BaseException:
            with self._cond:
                self._opened -= 1
                self._cond.notify_all()
            raise
        with self._cond:
            if self._closed:
                self._opened -= 1
                stale.append(Slot(conn, server, 0.0, False))
            else:
                slot = Slot(conn, server, time.monotonic(), self._plain(server.uri))
                slot.users, slot.exclusive = 1, exclusive
                server.slots.append(slot)
                server.in_flight += 1
                if not server.up:
                    self._recovered(server)
        if slot is None:
            self._close_all(stale)
            raise common.pool_closed()
        return slot

    def _take(self, server: Server[Connection], exclusive: bool,
              stale: List[Slot[Connection]]) -> Tuple[Optional[Slot[Connection]], bool]:
        """Under the lock: (a connection now in use, False), or (None,
        True) when a new one may be opened (its room taken), or (None,
        False) when the caller must wait."""
        if self._closed:
            raise common.pool_closed()
        now = time.monotonic()
        for slot in list(server.slots):
            if self._expired(slot, now):
                if slot.users == 0:
                    self._drop(slot, stale)
                else:
                    slot.retiring = True
        while True:
            usable = [s for s in server.slots if not s.retiring and not s.exclusive and not s.conn.closed]
            free = [s for s in usable if s.users == 0]
            choice = None
            if free:
                # the most recently used: the rest may go idle and be closed
                choice = max(free, key=lambda s: s.last_used)
                if common.socket_left(choice.conn.fileno(), choice.plain):
                    self._drop(choice, stale)
                    continue
            elif not exclusive and self._opened >= self._size:
                shared = [s for s in usable if s.users < self._max_outstanding]
                if shared:
                    choice = min(shared, key=lambda s: s.users)
            break
        if choice is not None:
            choice.users += 1
            choice.exclusive = exclusive
            server.in_flight += 1
            return choice, False
        if self._opened >= self._size:
            # room from the connection idle longest on another server
            idle = [s for other in self._servers if other is not server for s in other.slots if s.users == 0]
            if not idle:
                return None, False
            self._drop(min(idle, key=lambda s: s.last_used), stale)
        self._opened += 1
        return None, True

    def _expired(self, slot: Slot[Connection], now: float) -> bool:
        if self._max_lifetime is not None and now - slot.created >= self._max_lifetime:
            return True
        return self._idle_timeout is not None and slot.users == 0 and now - slot.last_used >= self._idle_timeout

    def _drop(self, slot: Slot[Connection], stale: List[Slot[Connection]]) -> None:
        if slot in slot.server.slots:
            slot.server.slots.remove(slot)
            self._opened -= 1
            stale.append(slot)

    def _plain(self, uri: str) -> bool:
        return not (self._start_tls or uri.lower().startswith("ldaps://"))

    def _release(self, slot: Slot[Connection], broken: bool) -> None:
        stale: List[Slot[Connection]] = []
        with self._cond:
            slot.users -= 1
            slot.server.in_flight -= 1
            slot.exclusive = False
            slot.last_used = time.monotonic()
            # a connection to a server marked down meanwhile is not kept for
            # the next borrower either
            if broken or slot.conn.closed or (slot.users == 0 and (slot.retiring or not slot.server.up)):
                self._drop(slot, stale)
            self._cond.notify_all()
        self._close_all(stale)

    def _close_all(self, slots: List[Slot[Connection]]) -> None:
        for slot in slots:
            try:
                slot.conn.close()
            except _orvel.LDAPError:
                pass
        del slots[:]

    def _open(self, uri: str, deadline: Optional[float]) -> Connection:
        rest = common.left(deadline)
        if rest == 0:
            raise common.timeout_error()
        limit = self._connect_timeout if rest is None else min(rest, self._connect_timeout or rest)
        conn = connect(uri, tls=self._tls, start_tls=self._start_tls, connect_timeout=limit,
                             max_outstanding=self._max_outstanding)
        try:
            bind = self._bind
            if isinstance(bind, SASL):
                conn.bind_sasl(bind.mechanism, user=bind.user, password=bind.password, authzid=bind.authzid,
                                     realm=bind.realm)
            elif isinstance(bind, tuple):
                conn.bind(bind[0], bind[1], timeout=limit)
            elif bind is not None:
                run_binder(bind, conn)
        except BaseException:
            conn.close()
            raise
        return conn

    # -- health --------------------------------------------------------------------

    def _failed(self, server: Server[Connection], exc: BaseException, since: float) -> None:
        """A connection or I/O failure on `server`, of a try begun at
        `since`: down it goes, for longer each time it fails again once its
        time is up. A try begun before the server last came back changes
        nothing."""
        stale: List[Slot[Connection]] = []
        with self._cond:
            if since < server.recovered:
                return
            now = time.monotonic()
            server.last_error = common.error_text(exc)
            if server.up or now >= server.next_check:
                server.failures += 1
                server.total_failures += 1
                server.next_check = now + common.backoff(server.failures, *self._down_for, self._rng)
            if server.up:
                server.up = False
                # its idle connections are as dead as the one that failed
                for slot in list(server.slots):
                    if slot.users == 0:
                        self._drop(slot, stale)
                self._checker.wake()
            self._cond.notify_all()
        self._close_all(stale)

    def _recovered(self, server: Server[Connection]) -> None:
        server.recovered = time.monotonic()
        server.up = True
        server.failures = 0
        server.next_check = 0.0

    def _check_loop(self) -> None:
        """The checker: reads the root DSE of each down server when its
        time is up, and closes connections past their lifetime or idle
        time."""
        while not self._checker.stopping:
            if self._discovery is not None and time.monotonic() >= self._discovery.expires_at:
                self._rediscover()
            now = time.monotonic()
            for server in list(self._servers):
                if not server.up and server.next_check <= now and not self._checker.stopping:
                    self._probe(server)
            self._reap()
            pause = _HOUSEKEEPING
            for limit in (self._max_lifetime, self._idle_timeout):
                if limit is not None:
                    pause = min(pause, max(limit / 4, 0.01))
            now = time.monotonic()
            for server in self._servers:
                if not server.up:
                    pause = min(pause, max(server.next_check - now, 0.01))
            if self._discovery is not None:
                pause = min(pause, max(self._discovery.expires_at - now, 0.01))
            self._checker.sleep(pause)

    def _rediscover(self) -> None:
        """The servers of a ``dns:`` target once its records' TTL has run
        out: new ones join, those no longer named leave (their connections
        closed once given back). A failed lookup keeps the list as it is."""
        try:
            uris = look_up(self._discovery)
        except Exception:  # noqa: BLE001 - the servers known stay in use
            return
        stale: List[Slot[Connection]] = []
        with self._cond:
            known = {server.uri: server for server in self._servers}
            self._servers = [known.get(uri) or Server(uri) for uri in dict.fromkeys(uris)]
            for uri, server in known.items():
                if uri not in uris:
                    server.up = False  # given back, its connections close
                    for slot in list(server.slots):
                        if slot.users == 0:
                            self._drop(slot, stale)
            self._cond.notify_all()
        self._close_all(stale)

    def _probe(self, server: Server[Connection]) -> None:
        limit = self._connect_timeout if self._connect_timeout is not None else _PROBE_LIMIT
        started = time.monotonic()
        try:
            conn = connect(server.uri, tls=self._tls, start_tls=self._start_tls, connect_timeout=limit,
                                 max_outstanding=1)
            try:
                conn.search(*_ROOT_DSE, timeout=limit)
            finally:
                conn.close()
        except _orvel.LDAPError as exc:
            if common.lost(exc) or common.timed_out(exc) or common.busy(exc):
                self._failed(server, exc, started)
                return
            # any other answer is an answer
        except Exception as exc:  # noqa: BLE001 - the checker must go on
            self._failed(server, exc, started)
            return
        with self._cond:
            if not server.up:
                self._recovered(server)
                self._cond.notify_all()

    def _reap(self) -> None:
        stale: List[Slot[Connection]] = []
        with self._cond:
            now = time.monotonic()
            for server in self._servers:
                for slot in list(server.slots):
                    if slot.users == 0 and self._expired(slot, now):
                        self._drop(slot, stale)
            if stale:
                self._cond.notify_all()
        self._close_all(stale)

    # -- running calls -------------------------------------------------------------

    def _run(self, call: Call[T], timeout: Optional[float], write: bool) -> T:
        """One call: borrow, run, return, on other servers again while the
        failure allows it."""
        deadline = self._deadline(timeout)
        tried: List[Server[Connection]] = []
        tries = self._retries + 1
        error: Optional[BaseException] = None
        for attempt in range(tries):
            got = self._try_slot(tried, deadline, False)
            if isinstance(got, BaseException):
                error = got
                continue
            slot = got
            limit = common.left(deadline) if write else common.share(deadline, tries - attempt)
            started = time.monotonic()
            try:
                value = call(slot.conn, limit)
            except _orvel.LDAPError as exc:
                retry = self._after(slot, exc, deadline, started)
                if write and (common.lost(exc) or common.timed_out(exc)):
                    raise common.outcome_unknown(exc, slot.server.uri)
                if write or not retry:
                    raise
                error = exc
                continue
            except BaseException:
                self._release(slot, False)
                raise
            self._release(slot, False)
            return value
        assert error is not None
        raise error

    def _after(self, slot: Slot[Connection], exc: BaseException, deadline: Optional[float],
                     started: float) -> bool:
        """Returns the connection that a try failed on (closed when the
        failure was its own) and says whether another server may help."""
        gone = common.lost(exc) or slot.conn.closed
        stalled = common.timed_out(exc) and common.left(deadline) != 0
        self._release(slot, gone or common.timed_out(exc))
        if isinstance(exc, _orvel.SERVER_DOWN) or stalled:
            self._failed(slot.server, exc, started)
        return (gone or stalled or common.busy(exc)) and common.left(deadline) != 0

    def _stream(self, start: Callable[[Connection, Optional[float]], Iterator[Entry]],
                      timeout: Optional[float], exclusive: bool) -> Iterator[Entry]:
        """The entries of a search, tried again on another server while
        none has been handed out."""
        deadline = self._deadline(timeout)
        tried: List[Server[Connection]] = []
        tries = self._retries + 1
        error: Optional[BaseException] = None
        for attempt in range(tries):
            got = self._try_slot(tried, deadline, exclusive)
            if isinstance(got, BaseException):
                error = got
                continue
            slot = got
            handed = False
            entries = None
            started = time.monotonic()
            try:
                entries = start(slot.conn, common.share(deadline, tries - attempt))
                for entry in entries:
                    handed = True
                    yield entry
            except _orvel.LDAPError as exc:
                close_iterator(entries)
                if not self._after(slot, exc, deadline, started) or handed:
                    raise
                error = exc
                continue
            except BaseException:
                close_iterator(entries)
                self._release(slot, False)
                raise
            self._release(slot, False)
            return
        assert error is not None
        raise error

    # -- the operations --------------------------------------------------------------

    def search(self, base: Text, scope: int = _SUBTREE, filter: Text = "(objectClass=*)",
                     attrs: Optional[Sequence[Text]] = None, *, attrs_only: bool = False, size_limit: int = 0,
                     time_limit: int = 0, controls: Optional[Sequence[Control]] = None,
                     timeout: Optional[float] = None, typed: bool = False, decode: "DecodeOption" = None,
                     errors: str = "strict", auto_range: bool = False, lazy: bool = False) -> SearchResult:
        """``Connection.search`` on a pooled connection."""
        return self._run(
            lambda c, t: c.search(base, scope, filter, attrs, attrs_only=attrs_only, size_limit=size_limit,
                                  time_limit=time_limit, controls=controls, timeout=t, typed=typed, decode=decode,
                                  errors=errors, auto_range=auto_range, lazy=lazy),
            timeout, False)

    def search_iter(self, base: Text, scope: int = _SUBTREE, filter: Text = "(objectClass=*)",
                    attrs: Optional[Sequence[Text]] = None, *, attrs_only: bool = False, size_limit: int = 0,
                    time_limit: int = 0, controls: Optional[Sequence[Control]] = None,
                    timeout: Optional[float] = None, typed: bool = False, decode: "DecodeOption" = None,
                    errors: str = "strict", auto_range: bool = False, lazy: bool = False) -> Iterator[Entry]:
        """``Connection.search_iter`` on a pooled connection, held until
        the iterator ends or is closed."""
        return self._stream(
            lambda c, t: c.search_iter(base, scope, filter, attrs, attrs_only=attrs_only, size_limit=size_limit,
                                       time_limit=time_limit, controls=controls, timeout=t, typed=typed,
                                       decode=decode, errors=errors, auto_range=auto_range, lazy=lazy),
            timeout, False)

    def paged_search(self, base: Text, scope: int = _SUBTREE, filter: Text = "(objectClass=*)",
                     attrs: Optional[Sequence[Text]] = None, *, attrs_only: bool = False,
                     size_limit: int = 0, time_limit: int = 0, controls: Optional[Sequence[Control]] = None,
                     timeout: Optional[float] = None, page_size: int = 500, typed: bool = False,
                     decode: "DecodeOption" = None, errors: str = "strict", auto_range: bool = False,
                     lazy: bool = False) -> Iterator[Entry]:
        """``Connection.paged_search`` on a connection of its own for its
        whole length (slapd keeps one paged search per connection)."""
        return self._stream(
            lambda c, t: c.paged_search(base, scope, filter, attrs, attrs_only=attrs_only, size_limit=size_limit,
                                        time_limit=time_limit, controls=controls, timeout=t, page_size=page_size,
                                        typed=typed, decode=decode, errors=errors, auto_range=auto_range, lazy=lazy),
            timeout, True)

    def compare(self, dn: Text, attr: Text, value: Union[bytes, str], *,
                      controls: Optional[Sequence[Control]] = None, timeout: Optional[float] = None) -> bool:
        """``Connection.compare`` on a pooled connection."""
        return self._run(lambda c, t: c.compare(dn, attr, value, controls=controls, timeout=t), timeout, False)

    def whoami(self, *, timeout: Optional[float] = None) -> str:
        """``Connection.whoami`` on a pooled connection."""
        return self._run(lambda c, t: c.whoami(timeout=t), timeout, False)

    def add(self, dn: Text, attrs: Mapping[Any, Any], *,
                  controls: Optional[Sequence[Control]] = None, timeout: Optional[float] = None) -> Any:
        """``Connection.add`` on a pooled connection; returns what it returns."""
        return self._run(lambda c, t: c.add(dn, attrs, controls=controls, timeout=t), timeout, True)

    def modify(self, dn: Text, changes: Sequence[Tuple[int, Text, Any]], *,
                     controls: Optional[Sequence[Control]] = None, timeout: Optional[float] = None) -> Any:
        """``Connection.modify`` on a pooled connection; returns what it returns."""
        return self._run(lambda c, t: c.modify(dn, changes, controls=controls, timeout=t), timeout, True)

    def delete(self, dn: Text, *, controls: Optional[Sequence[Control]] = None,
                     timeout: Optional[float] = None) -> Any:
        """``Connection.delete`` on a pooled connection; returns what it returns."""
        return self._run(lambda c, t: c.delete(dn, controls=controls, timeout=t), timeout, True)

    def rename(self, dn: Text, new_rdn: Text, *, delete_old: bool = True, new_superior: Optional[Text] = None,
                     controls: Optional[Sequence[Control]] = None, timeout: Optional[float] = None) -> Any:
        """``Connection.rename`` on a pooled connection; returns what it returns."""
        return self._run(
            lambda c, t: c.rename(dn, new_rdn, delete_old=delete_old, new_superior=new_superior, controls=controls,
                                  timeout=t),
            timeout, True)

    def passwd(self, user: Optional[Text] = None, old: Optional[Text] = None, new: Optional[Text] = None, *,
                     controls: Optional[Sequence[Control]] = None, timeout: Optional[float] = None) -> Any:
        """``Connection.passwd`` on a pooled connection (a write)."""
        return self._run(lambda c, t: c.passwd(user, old, new, controls=controls, timeout=t), timeout, True)

    def extended(self, oid: Text, value: Optional[bytes] = None, *,
                       controls: Optional[Sequence[Control]] = None, timeout: Optional[float] = None) -> Any:
        """``Connection.extended`` on a pooled connection (a write: the
        pool cannot tell what it does)."""
        return self._run(lambda c, t: c.extended(oid, value, controls=controls, timeout=t), timeout, True)
