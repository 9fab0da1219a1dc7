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
    TYPE_CHECKING,
    Any,
    AsyncGenerator,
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

from . import _session
from .connection import (
    PAGED_RESULTS_OID,
    TLS,
    WHOAMI_OID,
    Control,
    SearchResult,
    _controls as _request_controls,
    _paged_search_controls,
    _response_controls,
    _timeout_value,
    _TIMEOUT_FINAL,
)
from .connection import connect as _blocking_connect

if TYPE_CHECKING:
    from ._pool_aio import Pool as Pool
    from ._pool_common import SASL as SASL

__all__ = ["connect", "Connection", "Change", "Pool", "SASL", "SYNC_REQUEST_OID"]

Text = Union[str, bytes]
Attrs = Dict[str, List[bytes]]

# Message types of the records that drain() hands over.
_ENTRY = 0x64
_REFERENCE = 0x73
_INTERMEDIATE = 0x79

# One poll takes at most this many messages, or as many as it can read and
# convert in BUDGET seconds, before the loop gets its turn.
BATCH = 1024
BUDGET = 0.001
# libldap's read-ahead buffer on the socket: answers are read in chunks.
READ_AHEAD = 16384

SYNC_REQUEST_OID = "1.3.6.1.4.1.4203.1.9.1.1"
SYNC_STATE_OID = "1.3.6.1.4.1.4203.1.9.1.2"
SYNC_DONE_OID = "1.3.6.1.4.1.4203.1.9.1.3"
SYNC_INFO_OID = "1.3.6.1.4.1.4203.1.9.1.4"
_REFRESH_AND_PERSIST = 3
# The result codes of a compare (_orvel's COMPARE_* names are classes).
_COMPARE_FALSE = 5
_COMPARE_TRUE = 6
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

    __slots__ = ("msgid", "items", "final", "error", "waiter", "stream", "result")

    def __init__(self, msgid: int, stream: bool, result: Optional[SearchResult] = None) -> None:
        self.msgid = msgid
        self.items: List[Tuple[Any, ...]] = []
        # A gathering search: the reader files its entries and references
        # here itself, and its task wakes only for the final result.
        self.result = result
        self.final: Optional[Tuple[Any, ...]] = None
        self.error: Optional[BaseException] = None
        self.waiter: Optional["asyncio.Future[Any]"] = None
        # A streaming operation is woken for every batch, the others only
        # for their final result.
        self.stream = stream

    def wake(self) -> None:
        waiter = self.waiter
        if waiter is not None:
            self.waiter = None
            if not waiter.done():
                waiter.set_result(None)

    @property
    def ready(self) -> bool:
        return self.final is not None or self.error is not None or (self.stream and bool(self.items))


def _closed_error() -> BaseException:
    return _orvel.LDAPError("connection closed")


def _copy(exc: BaseException) -> BaseException:
    return type(exc)(*exc.args)


class Connection:
    """An LDAPv3 connection for asyncio; made by :func:`connect`.

    The methods are those of ``orvel.Connection`` with the same arguments,
    results and exceptions, as coroutines (``search_iter``,
    ``paged_search`` and ``watch`` are async generators). Use a connection
    from the loop that made it.
    """

    def __init__(self, session: _session.Session, *, timeout: Optional[float], loop: asyncio.AbstractEventLoop) -> None:
        self._session = session
        self._timeout = _timeout_value(timeout)
        self._loop = loop
        self._ops: Dict[int, _Operation] = {}
        self._fd: int = session.fileno()
        self._paused = 0
        self._drain_pending = False
        self._broken: Optional[BaseException] = None
        self._closed = False
        _session.loop_mode(session, READ_AHEAD)
        self._loop.add_reader(self._fd, self._readable)
        self._reading = True
        # libldap may already hold answers read during the blocking set-up.
        self._schedule_drain()

    # -- reading --------------------------------------------------------------

    def _schedule_drain(self) -> None:
        if not self._drain_pending:
            self._drain_pending = True
            self._loop.call_soon(self._drain)

    def _readable(self) -> None:
        # While a slice is due anyway, one drain per turn of the loop.
        if not self._drain_pending:
            self._drain()

    def _drain(self) -> None:
        self._drain_pending = False
        if self._paused or self._broken is not None:
            return
        try:
            records = _session.drain(self._session, BATCH, BUDGET)
        except _orvel.LDAPError as exc:
            self._fail(exc)
            return
        if records is None:  # another thread is inside libldap on this handle
            self._loop.call_later(0.001, self._schedule_drain)
            return
        ops = self._ops
        for record in records:
            op = ops.get(record[0])
            if op is None:  # abandoned, or an unsolicited notice
                continue
            kind = record[1]
            if op.result is not None and kind == _ENTRY:
                op.result.append(record[2])
            elif op.result is not None and kind == _REFERENCE:
                op.result.references.extend(record[2])
            elif kind == _ENTRY or kind == _REFERENCE or kind == _INTERMEDIATE:
                op.items.append(record)
                if op.stream and op.waiter is not None:
                    op.wake()
            else:
                op.final = record[2]
                del ops[record[0]]
                op.wake()
        if records:
            # More may have arrived than one slice takes, also where a poll
            # of the descriptor does not show it (libldap's buffers): the
            # loop gets a turn, then the next slice.
            self._schedule_drain()

    def _stop_reading(self) -> None:
        if self._reading:
            self._reading = False
            self._loop.remove_reader(self._fd)

    def _fail(self, exc: BaseException) -> None:
        """The connection is gone: every waiting task gets `exc` at once
        (each a copy of its own, so that their tracebacks stay apart)."""
        self._broken = exc
        self._stop_reading()
        ops, self._ops = self._ops, {}
        for op in ops.values():
            op.error = _copy(exc)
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
                self._loop.add_reader(self._fd, self._readable)
                self._reading = True
                self._schedule_drain()

    # -- operations -----------------------------------------------------------

    def _check_open(self) -> None:
        if self._closed:
            raise _closed_error()
        if self._broken is not None:
            raise _copy(self._broken)

    def _start(self, msgid: int, stream: bool) -> _Operation:
        op = _Operation(msgid, stream)
        self._ops[msgid] = op
        return op

    def _start_gathering(self, msgid: int, result: SearchResult) -> _Operation:
        op = _Operation(msgid, False, result)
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
        limit = self._timeout if timeout is None else _timeout_value(timeout)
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

    async def _final(self, msgid: int, timeout: Optional[float] = None) -> Tuple[Any, ...]:
        """The final result of a request that has no entries."""
        op = self._start(msgid, stream=False)
        try:
            await self._wait(op, self._deadline(timeout))
        except BaseException:
            self._abandon(op)
            raise
        return op.final  # type: ignore[return-value]

    async def _checked(self, msgid: int, timeout: Optional[float] = None) -> Tuple[Any, ...]:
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

    async def bind(
        self,
        dn: Optional[Text] = None,
        password: Optional[Text] = None,
        *,
        controls: Optional[Sequence[Control]] = None,
        timeout: Optional[float] = None,
    ) -> None:
        """A simple bind (anonymous with neither argument)."""
        self._check_open()
        await self._checked(self._session.simple_bind(dn, password, controls=_request_controls(controls)), timeout)

    async def bind_sasl(
        self,
        mechanism: Text,
        *,
        user: Optional[Text] = None,
        password: Optional[Text] = None,
        authzid: Optional[Text] = None,
        realm: Optional[Text] = None,
        controls: Optional[Sequence[Control]] = None,
    ) -> None:
        """A SASL bind through Cyrus SASL without prompts (EXTERNAL, PLAIN,
        DIGEST-MD5, SCRAM-SHA-1, SCRAM-SHA-256, GSSAPI where installed).
        Its steps are blocking in libldap: they run in a worker thread."""
        controls = _request_controls(controls)
        await self._blocking(self._session.bind_sasl, mechanism, user=user, password=password,
                             authzid=authzid, realm=realm, controls=controls)

    async def whoami(self, *, timeout: Optional[float] = None) -> str:
        """The authorization identity the server holds for this connection
        (``"dn:..."``, ``"u:..."``, or ``""`` when anonymous)."""
        self._check_open()
        final = await self._checked(self._session.extended(WHOAMI_OID), timeout)
        value = final[7]
        return value.decode("utf-8", "surrogateescape") if value else ""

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
        controls: Optional[List[Any]],
    ) -> int:
        self._check_open()
        return self._session.search(base, scope, filter, attrs, attrs_only=attrs_only, size_limit=size_limit,
                                    time_limit=time_limit, controls=controls)

    async def _records(self, op: _Operation, deadline: Optional[float]) -> AsyncGenerator[List[Tuple[Any, ...]], None]:
        """The messages of a search, batch by batch as they arrive; ends
        after the batch that brought the final result (then in op.final,
        a failed code raised) and abandons the search when closed before
        that."""
        try:
            while True:
                await self._wait(op, deadline)
                items, op.items = op.items, []
                if items:
                    yield items
                if op.final is not None and not op.items:
                    _raise_for(op.final)
                    return
        finally:
            if op.final is None:
                self._abandon(op)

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
        controls: Optional[Sequence[Control]] = None,
        timeout: Optional[float] = None,
    ) -> SearchResult:
        """All entries of a search, as a :class:`orvel.SearchResult`."""
        msgid = self._send_search(base, scope, filter, attrs, attrs_only, size_limit, time_limit,
                                  _request_controls(controls))
        # The reader files the entries into the result while they come, so
        # the end of a large answer costs no extra pass on the loop.
        result = SearchResult()
        op = self._start_gathering(msgid, result)
        try:
            await self._wait(op, self._deadline(timeout))
        except BaseException:
            self._abandon(op)
            raise
        _raise_for(op.final)
        result.controls = _response_controls(op.final[5])  # type: ignore[index]
        return result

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
        controls: Optional[Sequence[Control]] = None,
        timeout: Optional[float] = None,
    ) -> AsyncIterator[Tuple[str, Attrs]]:
        """The entries of a search as they arrive. ``timeout`` bounds the
        whole search; closing the generator early abandons it."""
        msgid = self._send_search(base, scope, filter, attrs, attrs_only, size_limit, time_limit,
                                  _request_controls(controls))
        records = self._records(self._start(msgid, stream=True), self._deadline(timeout))
        try:
            async for batch in records:
                for record in batch:
                    if record[1] == _ENTRY:
                        yield record[2]
        finally:
            await records.aclose()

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
        controls: Optional[Sequence[Control]] = None,
        timeout: Optional[float] = None,
        page_size: int = 500,
    ) -> AsyncIterator[Tuple[str, Attrs]]:
        """Every entry of a search that a server limit would cut, asked for
        page by page (RFC 2696 simple paged results). ``timeout`` bounds
        each page."""
        extra = _paged_search_controls(page_size, controls)
        cookie = b""
        while True:
            paged = Control(PAGED_RESULTS_OID, _session.paged_control_value(page_size, cookie), True)
            msgid = self._send_search(base, scope, filter, attrs, attrs_only, size_limit, time_limit,
                                      [*extra, paged])
            op = self._start(msgid, stream=True)
            records = self._records(op, self._deadline(timeout))
            try:
                async for batch in records:
                    for record in batch:
                        if record[1] == _ENTRY:
                            yield record[2]
            finally:
                await records.aclose()
            cookie = b""
            for oid, value, _critical in op.final[5]:  # type: ignore[index]
                if oid == PAGED_RESULTS_OID:
                    cookie = _session.parse_paged_control_value(value)[1]
            if not cookie:
                return

    # -- comparing and updating ------------------------------------------------

    async def compare(
        self,
        dn: Text,
        attr: Text,
        value: Union[bytes, str],
        *,
        controls: Optional[Sequence[Control]] = None,
        timeout: Optional[float] = None,
    ) -> bool:
        """Whether the entry's attribute holds the value."""
        self._check_open()
        final = await self._final(self._session.compare(dn, attr, value, controls=_request_controls(controls)),
                                  timeout)
        if final[1] == _COMPARE_TRUE:
            return True
        if final[1] == _COMPARE_FALSE:
            return False
        raise _session.error(final)

    async def add(
        self,
        dn: Text,
        attrs: Mapping[Text, Any],
        *,
        controls: Optional[Sequence[Control]] = None,
        timeout: Optional[float] = None,
    ) -> None:
        """Adds an entry: a mapping of names to a value or a list of values
        (bytes or str)."""
        self._check_open()
        await self._checked(self._session.add(dn, attrs, controls=_request_controls(controls)), timeout)

    async def modify(
        self,
        dn: Text,
        changes: Sequence[Tuple[int, Text, Any]],
        *,
        controls: Optional[Sequence[Control]] = None,
        timeout: Optional[float] = None,
    ) -> None:
        """Changes an entry: ``(op, name, values)`` tuples, op one of
        ``MOD_ADD``, ``MOD_DELETE``, ``MOD_REPLACE``."""
        self._check_open()
        await self._checked(self._session.modify(dn, changes, controls=_request_controls(controls)), timeout)

    async def delete(
        self, dn: Text, *, controls: Optional[Sequence[Control]] = None, timeout: Optional[float] = None
    ) -> None:
        """Deletes an entry."""
        self._check_open()
        await self._checked(self._session.delete(dn, controls=_request_controls(controls)), timeout)

    async def rename(
        self,
        dn: Text,
        new_rdn: Text,
        *,
        delete_old: bool = True,
        new_superior: Optional[Text] = None,
        controls: Optional[Sequence[Control]] = None,
        timeout: Optional[float] = None,
    ) -> None:
        """Renames an entry, and moves it beneath ``new_superior`` when
        given."""
        self._check_open()
        await self._checked(
            self._session.rename(dn, new_rdn, delete_old=bool(delete_old), new_superior=new_superior,
                                 controls=_request_controls(controls)),
            timeout,
        )

    # -- extended operations ---------------------------------------------------

    async def passwd(
        self,
        user: Optional[Text] = None,
        old: Optional[Text] = None,
        new: Optional[Text] = None,
        *,
        controls: Optional[Sequence[Control]] = None,
        timeout: Optional[float] = None,
    ) -> Optional[bytes]:
        """Changes a password (RFC 3062): `user`'s, or the bound identity's.
        With ``new`` None the server generates one, which is returned."""
        self._check_open()
        final = await self._checked(
            self._session.passwd(user=user, old=old, new=new, controls=_request_controls(controls)), timeout
        )
        return _session.parse_passwd_value(final[7])

    async def extended(
        self,
        oid: Text,
        value: Optional[bytes] = None,
        *,
        controls: Optional[Sequence[Control]] = None,
        timeout: Optional[float] = None,
    ) -> Tuple[Optional[str], Optional[bytes]]:
        """Any extended operation: the response's OID and value."""
        self._check_open()
        final = await self._checked(self._session.extended(oid, value, controls=_request_controls(controls)),
                                    timeout)
        return final[6], final[7]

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
        msgid = self._send_search(base, scope, filter, attrs, False, 0, 0,
                                  [Control(SYNC_REQUEST_OID, value, True)])
        op = self._start(msgid, stream=True)
        latest: Optional[bytes] = bytes(cookie) if cookie is not None else None
        refreshed = False
        records = self._records(op, None)
        try:
            async for batch in records:
                for record in batch:
                    kind = record[1]
                    if kind == _ENTRY:
                        state = _sync_state(record[3])
                        if state is None:
                            continue  # not a synchronisation answer
                        code, raw_uuid, new_cookie = state
                        if new_cookie is not None:
                            latest = new_cookie
                        dn, entry_attrs = record[2]
                        name = _STATE_KINDS[code]
                        yield Change(name, dn, entry_attrs if name in ("add", "modify") else None,
                                     str(_uuid.UUID(bytes=raw_uuid)), latest)
                    elif kind == _INTERMEDIATE:
                        oid, info_value = record[2]
                        if oid != SYNC_INFO_OID or info_value is None:
                            continue
                        info, new_cookie, flag, uuids = _session.sync_info_value(info_value)
                        if new_cookie is not None:
                            latest = new_cookie
                        if info == "syncIdSet":
                            # refreshDeletes: these are gone; otherwise
                            # they are the ones still present.
                            name = "delete" if flag else "present"
                            for raw_uuid in uuids:
                                yield Change(name, None, None, str(_uuid.UUID(bytes=raw_uuid)), latest)
                        elif info != "newcookie" and flag and not refreshed:
                            refreshed = True
                            yield Change("refreshed", None, None, None, latest)
        finally:
            await records.aclose()
        # The server ended the search (refreshOnly, or it stopped
        # persisting): the state it had reached comes in Sync Done.
        for oid, done_value, _critical in op.final[5]:  # type: ignore[index]
            if oid == SYNC_DONE_OID and done_value:
                done_cookie, _deletes = _session.sync_done_value(done_value)
                if done_cookie is not None:
                    latest = done_cookie
        if not refreshed:
            yield Change("refreshed", None, None, None, latest)


# -- helpers ---------------------------------------------------------------------


def _sync_state(controls: Optional[List[Tuple[Any, ...]]]) -> Optional[Tuple[Any, ...]]:
    for oid, value, _critical in controls or ():
        if oid == SYNC_STATE_OID:
            return _session.sync_state_value(value)
    return None


def _raise_for(final: Optional[Tuple[Any, ...]]) -> None:
    if final is not None and final[1] != 0:
        raise _session.error(final)


def _expire(waiter: "asyncio.Future[Any]") -> None:
    if not waiter.done():
        waiter.set_exception(_session.error(_TIMEOUT_FINAL))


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
    uri: str,
    *,
    start_tls: bool = False,
    tls: Optional[TLS] = None,
    connect_timeout: Optional[float] = None,
    timeout: Optional[float] = None,
) -> _Connecting:
    """An asyncio connection: ``conn = await connect(...)`` or ``async with
    connect(...) as conn`` (closed at the end of the block).

    The arguments are those of :func:`orvel.connect`, whose connecting
    (TLS handshake and StartTLS included) runs in a worker thread; its
    errors are raised here. Referrals are not chased (libldap would connect
    and bind blocking, on the loop): a referral raises ``orvel.REFERRAL``
    with its URLs.
    """
    timeout = _timeout_value(timeout)

    async def opener() -> Connection:
        loop = asyncio.get_running_loop()
        future = loop.run_in_executor(
            None,
            lambda: _blocking_connect(uri, start_tls=start_tls, tls=tls, connect_timeout=connect_timeout,
                                      timeout=timeout),
        )
        try:
            blocking = await asyncio.shield(future)
        except asyncio.CancelledError:
            # The worker thread goes on; whatever it opens is closed.
            future.add_done_callback(_close_abandoned)
            raise
        try:
            return Connection(blocking._session, timeout=timeout, loop=loop)
        except BaseException:
            blocking.close()
            raise

    return _Connecting(opener)


def _close_abandoned(future: "asyncio.Future[Any]") -> None:
    if not future.cancelled() and future.exception() is None:
        future.result().close()


def __getattr__(name: str) -> Any:
    # the pool imports this module: it is loaded on first use
    if name == "Pool":
        from ._pool_aio import Pool

        return Pool
    if name == "SASL":
        from ._pool_common import SASL

        return SASL
    raise AttributeError(f"module 'orvel.aio' has no attribute {name!r}")
