"""asyncio access to LDAP directories, on the same low-level connection as
``orvel.Connection``.

    async with orvel.aio.connect("ldap://127.0.0.1:389") as conn:
        await conn.bind("cn=admin,dc=example,dc=com", password)
        entries = await conn.search("dc=example,dc=com", filter="(cn=a*)")
        async for change in conn.watch("dc=example,dc=com"):
            print(change.kind, change.dn)

Requests are sent at once, without waiting; answers are read when the
connection's descriptor becomes readable (``loop.add_reader``), with polls
that never wait and that take at most a bounded batch of messages before
giving the loop back, so that a large answer never holds the loop for long.
Many operations may be in flight on one connection, each task awaiting its
own message id. What libldap can only do blocking (connecting, the TLS
handshake, StartTLS, SASL) runs in the loop's default executor.
"""

from __future__ import annotations

import asyncio
import uuid as _uuid
from typing import (
    Any,
    AsyncIterator,
    Awaitable,
    Callable,
    Dict,
    Generator,
    List,
    Mapping,
    NamedTuple,
    Optional,
    Sequence,
    Tuple,
    Union,
)

import _orvel

from orvel import _session

__all__ = ["connect", "Connection", "Change", "SYNC_REQUEST_OID"]

Text = Union[str, bytes]
Attrs = Dict[str, List[bytes]]

# Message types of the records that drain() hands over.
_ENTRY = 0x64
_REFERENCE = 0x73
_INTERMEDIATE = 0x79

# Messages taken per poll before the loop gets a turn: each batch holds the
# loop for well under a millisecond of conversion.
BATCH = 128

SYNC_REQUEST_OID = "1.3.6.1.4.1.4203.1.9.1.1"
SYNC_STATE_OID = "1.3.6.1.4.1.4203.1.9.1.2"
SYNC_DONE_OID = "1.3.6.1.4.1.4203.1.9.1.3"
SYNC_INFO_OID = "1.3.6.1.4.1.4203.1.9.1.4"
_REFRESH_AND_PERSIST = 3
_STATE_KINDS = ("present", "add", "modify", "delete")


class Change(NamedTuple):
    """One record of :meth:`Connection.watch`.

    kind: "add", "modify", "delete", "present" or "refreshed"; dn and attrs
    the entry as it is now (None where the server sends none: a delete
    names the entry alone, "refreshed" nothing); uuid the entry's
    entryUUID in its text form; cookie the latest state to resume from
    (None until the server has sent one).
    """

    kind: str
    dn: Optional[str]
    attrs: Optional[Attrs]
    uuid: Optional[str]
    cookie: Optional[bytes]


class _Operation:
    """One request in flight: what has arrived for it, and the future its
    task awaits (set when something it waits for arrives)."""

    __slots__ = ("msgid", "items", "final", "error", "waiter", "stream")

    def __init__(self, msgid: int, stream: bool) -> None:
        self.msgid = msgid
        self.items: List[tuple] = []
        self.final: Optional[tuple] = None
        self.error: Optional[BaseException] = None
        self.waiter: Optional[asyncio.Future] = None
        # A streaming operation is woken for every batch, the others only
        # for their final result.
        self.stream = stream

    def wake(self) -> None:
        waiter = self.waiter
        if waiter is not None and not waiter.done():
            waiter.set_result(None)

    @property
    def ready(self) -> bool:
        return self.final is not None or self.error is not None or (self.stream and bool(self.items))


def _timeout_error() -> BaseException:
    return _orvel.TIMEOUT({"desc": "Timed out"})


def _closed_error() -> BaseException:
    return _orvel.LDAPError("connection closed")


class Connection:
    """An LDAPv3 connection for asyncio; made by :func:`connect`.

    The methods are those of ``orvel.Connection`` with the same arguments,
    results and exceptions, as coroutines (``search_iter``,
    ``paged_search`` and ``watch`` are async generators). Use a connection
    from the loop that made it.
    """

    def __init__(self, session: Any, *, timeout: Optional[float], loop: asyncio.AbstractEventLoop) -> None:
        self._session = session
        self._timeout = _check_timeout(timeout, "timeout")
        self._loop = loop
        self._ops: Dict[int, _Operation] = {}
        self._fd = session.fileno()
        self._paused = 0
        self._drain_pending = False
        self._broken: Optional[BaseException] = None
        self._closed = False
        self._loop.add_reader(self._fd, self._drain)
        self._reading = True
        # libldap may already hold answers read during the blocking set-up.
        self._schedule_drain()

    # -- reading --------------------------------------------------------------

    def _schedule_drain(self) -> None:
        if not self._drain_pending:
            self._drain_pending = True
            self._loop.call_soon(self._drain)

    def _drain(self) -> None:
        self._drain_pending = False
        if self._paused or self._broken is not None:
            return
        try:
            records = _session.drain(self._session, BATCH)
        except _orvel.LDAPError as exc:
            self._fail(exc)
            return
        ops = self._ops
        for record in records:
            op = ops.get(record[0])
            if op is None:  # abandoned, or an unsolicited notice
                continue
            kind = record[1]
            if kind == _ENTRY or kind == _REFERENCE or kind == _INTERMEDIATE:
                op.items.append(record)
                if op.stream:
                    op.wake()
            else:
                op.final = record[2]
                del ops[record[0]]
                op.wake()
        if len(records) >= BATCH:
            # More may be waiting: the loop gets a turn before the next slice.
            self._schedule_drain()

    def _stop_reading(self) -> None:
        if self._reading:
            self._reading = False
            self._loop.remove_reader(self._fd)

    def _fail(self, exc: BaseException) -> None:
        """The connection is gone: every waiting task gets `exc` at once."""
        self._broken = exc
        self._stop_reading()
        ops, self._ops = self._ops, {}
        for op in ops.values():
            op.error = exc
            op.wake()

    async def _blocking(self, call: Callable[..., Any], *args: Any, **kwargs: Any) -> Any:
        """Runs a call that libldap can only make blocking in the executor.
        The reader pauses meanwhile, so that the call's own answers go to
        the thread that waits for them."""
        self._check_open()
        self._paused += 1
        self._stop_reading()
        try:
            return await self._loop.run_in_executor(None, lambda: call(*args, **kwargs))
        finally:
            self._paused -= 1
            if not self._paused and self._broken is None and not self._closed:
                self._loop.add_reader(self._fd, self._drain)
                self._reading = True
                self._schedule_drain()

    # -- operations -----------------------------------------------------------

    def _check_open(self) -> None:
        if self._closed:
            raise _closed_error()
        if self._broken is not None:
            raise self._broken

    def _start(self, msgid: int, stream: bool) -> _Operation:
        op = _Operation(msgid, stream)
        self._ops[msgid] = op
        return op

    def _abandon(self, op: _Operation) -> None:
        """Forgets an operation that has not ended; libldap drops whatever
        of it comes later, so no late answer reaches another task."""
        if self._ops.pop(op.msgid, None) is not None and self._broken is None and not self._closed:
            try:
                self._session.abandon(op.msgid)
            except _orvel.LDAPError:
                pass

    def _deadline(self, timeout: Optional[float]) -> Optional[float]:
        limit = self._timeout if timeout is None else _check_timeout(timeout, "timeout")
        return None if limit is None else self._loop.time() + limit

    async def _wait(self, op: _Operation, deadline: Optional[float]) -> None:
        """Until `op` has something for its task: its final result, an
        error, or (streaming) a batch of items. Raises TIMEOUT after the
        deadline; the caller abandons on any exception."""
        while not op.ready:
            waiter = self._loop.create_future()
            op.waiter = waiter
            timer = None
            if deadline is not None:
                timer = self._loop.call_at(deadline, _expire, waiter)
            try:
                await waiter
            finally:
                op.waiter = None
                if timer is not None:
                    timer.cancel()
        if op.error is not None:
            raise op.error

    async def _final(self, msgid: int, timeout: Optional[float] = None) -> tuple:
        """The final result of a request that has no entries."""
        op = self._start(msgid, stream=False)
        try:
            await self._wait(op, self._deadline(timeout))
        except BaseException:
            self._abandon(op)
            raise
        return op.final  # type: ignore[return-value]

    async def _checked(self, msgid: int, timeout: Optional[float] = None) -> tuple:
        final = await self._final(msgid, timeout)
        _raise_for(final)
        return final

    def fileno(self) -> int:
        """The connection's socket."""
        return self._fd

    @property
    def closed(self) -> bool:
        """True once close() has been called or the server dropped the
        connection."""
        return self._closed or self._broken is not None

    async def close(self) -> None:
        """Unbinds and closes; tasks still waiting get LDAPError("connection
        closed"). Closing twice does nothing."""
        if self._closed:
            return
        self._closed = True
        self._stop_reading()
        ops, self._ops = self._ops, {}
        for op in ops.values():
            op.error = _closed_error()
            op.wake()
        self._session.close()

    async def __aenter__(self) -> "Connection":
        return self

    async def __aexit__(self, *exc: Any) -> None:
        await self.close()

    def __repr__(self) -> str:
        state = "closed" if self.closed else f"{len(self._ops)} in flight"
        return f"<orvel.aio.Connection fd={self._fd} {state}>"

    # -- binding and identity --------------------------------------------------

    async def bind(self, dn: Optional[Text] = None, password: Optional[Text] = None) -> None:
        """A simple bind (anonymous when both are None)."""
        self._check_open()
        await self._checked(self._session.simple_bind(dn, password))

    async def bind_sasl(
        self,
        mechanism: Text,
        *,
        user: Optional[Text] = None,
        password: Optional[Text] = None,
        authzid: Optional[Text] = None,
        realm: Optional[Text] = None,
    ) -> None:
        """A SASL bind through Cyrus SASL; its steps run in a worker thread."""
        await self._blocking(
            self._session.bind_sasl, mechanism, user=user, password=password, authzid=authzid, realm=realm
        )

    async def whoami(self) -> str:
        """The server's authorization identity as it sends it ("dn:...", ""
        when anonymous)."""
        oid, value = await self.extended(WHOAMI_OID)
        return "" if value is None else value.decode("utf-8", "surrogateescape")

    # -- searching -------------------------------------------------------------

    def _send_search(
        self,
        base: Text,
        scope: int,
        filter: Optional[Text],
        attrs: Optional[Sequence[Text]],
        attrs_only: bool,
        size_limit: int,
        time_limit: int,
        controls: Optional[Sequence[Any]],
    ) -> int:
        self._check_open()
        return self._session.search(
            base, scope, filter, attrs, attrs_only=attrs_only, size_limit=size_limit,
            time_limit=time_limit, controls=controls,
        )

    async def search(
        self,
        base: Text,
        scope: int = _orvel.SCOPE_SUBTREE,
        filter: Text = "(objectClass=*)",
        attrs: Optional[Sequence[Text]] = None,
        *,
        attrs_only: bool = False,
        size_limit: int = 0,
        time_limit: int = 0,
        controls: Optional[Sequence[Any]] = None,
        timeout: Optional[float] = None,
    ) -> "SearchResult":
        """Every entry of a search: a list of (dn, attrs) tuples with
        ``.references`` and ``.controls``."""
        msgid = self._send_search(base, scope, filter, attrs, attrs_only, size_limit, time_limit, controls)
        # Woken for every batch, so that the entries are taken over while
        # they come and the end of a large answer costs nothing extra.
        op = self._start(msgid, stream=True)
        entries = SearchResult()
        references: List[str] = []
        try:
            deadline = self._deadline(timeout)
            while True:
                await self._wait(op, deadline)
                _collect(op, entries, references)
                if op.final is not None:
                    break
        except BaseException:
            self._abandon(op)
            raise
        _raise_for(op.final)
        entries.references = references
        entries.controls = _controls(op.final)
        return entries

    async def search_iter(
        self,
        base: Text,
        scope: int = _orvel.SCOPE_SUBTREE,
        filter: Text = "(objectClass=*)",
        attrs: Optional[Sequence[Text]] = None,
        *,
        attrs_only: bool = False,
        size_limit: int = 0,
        time_limit: int = 0,
        controls: Optional[Sequence[Any]] = None,
        timeout: Optional[float] = None,
    ) -> AsyncIterator[Tuple[str, Attrs]]:
        """The entries of a search as they arrive, as (dn, attrs) tuples.
        Closing the generator early abandons the search."""
        msgid = self._send_search(base, scope, filter, attrs, attrs_only, size_limit, time_limit, controls)
        op = self._start(msgid, stream=True)
        try:
            deadline = self._deadline(timeout)
            while True:
                await self._wait(op, deadline)
                items, op.items = op.items, []
                for record in items:
                    if record[1] == _ENTRY:
                        yield record[2]
                if op.final is not None and not op.items:
                    break
        finally:
            if op.final is None:
                self._abandon(op)
        _raise_for(op.final)

    async def paged_search(
        self,
        base: Text,
        scope: int = _orvel.SCOPE_SUBTREE,
        filter: Text = "(objectClass=*)",
        attrs: Optional[Sequence[Text]] = None,
        *,
        attrs_only: bool = False,
        size_limit: int = 0,
        time_limit: int = 0,
        controls: Optional[Sequence[Any]] = None,
        timeout: Optional[float] = None,
        page_size: int = 500,
    ) -> AsyncIterator[Tuple[str, Attrs]]:
        """Every entry of a search that a server limit would cut, page by
        page (RFC 2696 simple paged results)."""
        if not isinstance(page_size, int) or isinstance(page_size, bool):
            raise TypeError(f"page_size must be an int, not {type(page_size).__name__}")
        if page_size < 1:
            raise ValueError(f"page_size must be at least 1, not {page_size}")
        cookie = b""
        others = list(controls or ())
        while True:
            page = (PAGED_OID, _session.paged_control_value(page_size, cookie), False)
            msgid = self._send_search(base, scope, filter, attrs, attrs_only, size_limit, time_limit,
                                      others + [page])
            op = self._start(msgid, stream=True)
            try:
                deadline = self._deadline(timeout)
                while True:
                    await self._wait(op, deadline)
                    items, op.items = op.items, []
                    for record in items:
                        if record[1] == _ENTRY:
                            yield record[2]
                    if op.final is not None and not op.items:
                        break
            finally:
                if op.final is None:
                    self._abandon(op)
            _raise_for(op.final)
            cookie = b""
            for oid, value, _critical in _controls(op.final):
                if oid == PAGED_OID:
                    _estimate, cookie = _session.parse_paged_control_value(value)
            if not cookie:
                return

    # -- comparing and updating ------------------------------------------------

    async def compare(self, dn: Text, attr: Text, value: Text) -> bool:
        """Whether the entry's attribute holds the value."""
        self._check_open()
        final = await self._final(self._session.compare(dn, attr, value))
        code = final[1]
        if code == _COMPARE_TRUE:
            return True
        if code == _COMPARE_FALSE:
            return False
        _raise_for(final)
        return False

    async def add(self, dn: Text, attrs: Mapping[Text, Any]) -> None:
        """Adds an entry: a mapping of names to a value or a list of values."""
        self._check_open()
        await self._checked(self._session.add(dn, attrs))

    async def modify(self, dn: Text, changes: Sequence[Tuple[int, Text, Any]]) -> None:
        """Changes an entry: (op, name, values) tuples."""
        self._check_open()
        await self._checked(self._session.modify(dn, changes))

    async def delete(self, dn: Text) -> None:
        """Removes an entry."""
        self._check_open()
        await self._checked(self._session.delete(dn))

    async def rename(
        self, dn: Text, new_rdn: Text, *, delete_old: bool = True, new_superior: Optional[Text] = None
    ) -> None:
        """Renames an entry, or moves it under `new_superior`."""
        self._check_open()
        await self._checked(
            self._session.rename(dn, new_rdn, delete_old=delete_old, new_superior=new_superior)
        )

    # -- extended operations ---------------------------------------------------

    async def extended(self, oid: Text, value: Optional[bytes] = None) -> Tuple[Optional[str], Optional[bytes]]:
        """An extended operation: the response's (oid, value)."""
        self._check_open()
        final = await self._checked(self._session.extended(oid, value))
        return final[6], final[7]

    async def passwd(
        self, user: Optional[Text] = None, old: Optional[Text] = None, new: Optional[Text] = None
    ) -> Optional[bytes]:
        """RFC 3062 password modify; the generated password when `new` is
        None."""
        self._check_open()
        final = await self._checked(self._session.passwd(user=user, old=old, new=new))
        return _session.parse_passwd_value(final[7])

    # -- following changes -----------------------------------------------------

    async def watch(
        self,
        base: Text,
        scope: int = _orvel.SCOPE_SUBTREE,
        filter: Text = "(objectClass=*)",
        attrs: Optional[Sequence[Text]] = None,
        *,
        cookie: Optional[bytes] = None,
    ) -> AsyncIterator[Change]:
        """Follows the entries of a search as they change (RFC 4533 content
        synchronisation, refreshAndPersist; slapd's syncprov overlay).

        Yields first every entry present ("add"), then one record of kind
        "refreshed" once the content is complete, then every change as it
        happens: "add", "modify" (a rename is a modify of the same uuid
        under its new dn) and "delete". Given the `cookie` of an earlier
        watch, the server sends only what changed since; where it cannot
        tell the changes it names the entries still present (kind
        "present", no attrs) and the rest are gone. Closing the generator
        ends the search.
        """
        if cookie is not None and not isinstance(cookie, (bytes, bytearray, memoryview)):
            raise TypeError(f"cookie must be bytes or None, not {type(cookie).__name__}")
        value = _session.sync_request_value(_REFRESH_AND_PERSIST, cookie, False)
        request = [(SYNC_REQUEST_OID, value, True)]
        msgid = self._send_search(base, scope, filter, attrs, False, 0, 0, request)
        op = self._start(msgid, stream=True)
        latest: Optional[bytes] = bytes(cookie) if cookie is not None else None
        refreshed = False
        try:
            while True:
                await self._wait(op, None)
                items, op.items = op.items, []
                for record in items:
                    kind = record[1]
                    if kind == _ENTRY:
                        dn, entry_attrs = record[2]
                        state = None
                        for oid, cvalue, _critical in record[3] or ():
                            if oid == SYNC_STATE_OID:
                                state = _session.sync_state_value(cvalue)
                        if state is None:
                            continue  # not a synchronisation answer
                        code, raw_uuid, new_cookie = state
                        if new_cookie is not None:
                            latest = new_cookie
                        name = _STATE_KINDS[code]
                        yield Change(name, dn, entry_attrs if name in ("add", "modify") else None,
                                     str(_uuid.UUID(bytes=raw_uuid)), latest)
                    elif kind == _INTERMEDIATE:
                        oid, ivalue = record[2]
                        if oid != SYNC_INFO_OID or ivalue is None:
                            continue
                        info, new_cookie, flag, uuids = _session.sync_info_value(ivalue)
                        if new_cookie is not None:
                            latest = new_cookie
                        if info == "syncIdSet":
                            # refreshDeletes: these are gone; otherwise they
                            # are the ones still present.
                            name = "delete" if flag else "present"
                            for raw_uuid in uuids:
                                yield Change(name, None, None, str(_uuid.UUID(bytes=raw_uuid)), latest)
                        elif info in ("refreshDelete", "refreshPresent") and flag and not refreshed:
                            refreshed = True
                            yield Change("refreshed", None, None, None, latest)
                if op.final is not None and not op.items:
                    break
        finally:
            if op.final is None:
                self._abandon(op)
        _raise_for(op.final)
        # The server ended the search (a Sync Done): what it knew at the end.
        for oid, dvalue, _critical in _controls(op.final):
            if oid == SYNC_DONE_OID and dvalue:
                done_cookie, _deletes = _session.sync_done_value(dvalue)
                if done_cookie is not None:
                    latest = done_cookie
        if not refreshed:
            yield Change("refreshed", None, None, None, latest)


# -- helpers ---------------------------------------------------------------------

WHOAMI_OID = "1.3.6.1.4.1.4203.1.11.3"
PAGED_OID = "1.2.840.113556.1.4.319"
_COMPARE_FALSE = 5
_COMPARE_TRUE = 6


class SearchResult(list):
    """The entries of a search, with the continuation references and the
    response controls of its final result."""

    references: List[str]
    controls: List[tuple]

    def __init__(self, *args: Any) -> None:
        super().__init__(*args)
        self.references = []
        self.controls = []


def _collect(op: _Operation, entries: list, references: List[str]) -> None:
    items, op.items = op.items, []
    append = entries.append
    for record in items:
        kind = record[1]
        if kind == _ENTRY:
            append(record[2])
        elif kind == _REFERENCE:
            references.extend(record[2])


def _controls(final: tuple) -> List[tuple]:
    return final[5] or []


def _raise_for(final: Optional[tuple]) -> None:
    if final is not None and final[1] != 0:
        raise _session.error(final)


def _expire(waiter: asyncio.Future) -> None:
    if not waiter.done():
        waiter.set_exception(_timeout_error())


def _check_timeout(value: Optional[float], name: str) -> Optional[float]:
    if value is None:
        return None
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise TypeError(f"{name} must be a number or None, not {type(value).__name__}")
    if not value >= 0:
        raise ValueError(f"{name} must be at least 0 or None, not {value!r}")
    return float(value)


# -- connecting ----------------------------------------------------------------------


class _Connecting:
    """What connect() returns: awaitable, and an async context manager that
    closes the connection at its end."""

    def __init__(self, opener: Callable[[], Awaitable[Connection]]) -> None:
        self._opener = opener
        self._conn: Optional[Connection] = None

    def __await__(self) -> Generator[Any, None, Connection]:
        return self._opener().__await__()

    async def __aenter__(self) -> Connection:
        self._conn = await self._opener()
        return self._conn

    async def __aexit__(self, *exc: Any) -> None:
        if self._conn is not None:
            await self._conn.close()


def connect(
    uri: Text,
    *,
    start_tls: bool = False,
    tls: Any = None,
    connect_timeout: Optional[float] = None,
    timeout: Optional[float] = None,
) -> _Connecting:
    """An asyncio connection to `uri`, connected (and StartTLS run, with
    start_tls=True) in a worker thread; the arguments are those of
    orvel.connect. ``conn = await connect(...)`` or ``async with
    connect(...) as conn``. Referrals are not chased (chasing would connect
    and bind blocking on the loop): a referral raises REFERRAL with its URLs.
    """
    _check_timeout(timeout, "timeout")
    _check_timeout(connect_timeout, "connect_timeout")

    async def opener() -> Connection:
        loop = asyncio.get_running_loop()
        future = loop.run_in_executor(
            None, lambda: _open_session(uri, start_tls=start_tls, tls=tls, connect_timeout=connect_timeout)
        )
        try:
            session = await asyncio.shield(future)
        except asyncio.CancelledError:
            # The worker thread goes on; whatever it opens is closed.
            future.add_done_callback(_close_abandoned)
            raise
        try:
            return Connection(session, timeout=timeout, loop=loop)
        except BaseException:
            session.close()
            raise

    return _Connecting(opener)


def _open_session(
    uri: Text, *, start_tls: bool, tls: Any, connect_timeout: Optional[float]
) -> Any:
    """A connected session (blocking: run in a worker thread)."""
    settings: Dict[str, Any] = {}
    if tls is not None:
        settings = dict(tls=True, ca_file=tls.ca_file, ca_dir=tls.ca_dir, cert_file=tls.cert_file,
                        key_file=tls.key_file, verify=tls.verify, min_version=tls.min_version)
    session = _session.Session(uri, follow_referrals=False, connect_timeout=connect_timeout, **settings)
    try:
        session.connect()
        if start_tls:
            session.start_tls()
    except BaseException:
        session.close()
        raise
    return session


def _close_abandoned(future: asyncio.Future) -> None:
    if not future.cancelled() and future.exception() is None:
        future.result().close()
