"""How an asyncio connection waits.

Requests are sent at once, without waiting; answers are read when the
connection's descriptor becomes readable (``loop.add_reader``), with polls
that never wait and that take at most a bounded batch of messages before
giving the loop back, so that a large answer never holds the loop for long.
Many operations may be in flight on one connection, each task awaiting its
own message id. What libldap can only do blocking (connecting, the TLS
handshake, StartTLS, SASL) runs in the loop's default executor.

The operations are in ``orvel.aio``; this module and ``_transport_sync``
hold the only code that differs between the two flavours.
"""

from __future__ import annotations

import asyncio
import functools
from typing import (Any, AsyncGenerator, AsyncIterator, Awaitable, Callable, Dict, Generator, List, Optional, Set,
                    Tuple, TypeVar)

import _orvel

from . import _common, _session
from ._common import ENTRY, INTERMEDIATE, REFERENCE, Entry, Record, SearchResult

T = TypeVar("T")

# One poll takes at most this many messages, or as many as it can read and
# convert in BUDGET seconds, before the loop gets its turn.
BATCH = 1024
BUDGET = 0.001
# libldap's read-ahead buffer on the socket: answers are read in chunks.
READ_AHEAD = 16384
# A streaming consumer this many records behind stops the reading until it
# has caught up: memory stays bounded whatever the consumer does. Other
# operations' answers wait in the socket meanwhile.
BEHIND = 4 * BATCH


class _Operation:
    """One request in flight: what has arrived for it, and the future its
    task awaits (set when something it waits for arrives)."""

    __slots__ = ("msgid", "items", "entries", "final", "error", "waiter", "stream", "result")

    def __init__(self, msgid: int, stream: bool, result: Optional[SearchResult] = None) -> None:
        self.msgid = msgid
        self.items: List[Record] = []
        # An entry stream: the reader's drain appends the entries here
        # itself (no records).
        self.entries: Optional[List[Entry]] = None
        # A gathering search: the reader files its entries and references
        # here itself, and its task wakes only for the final result.
        self.result = result
        self.final: Any = None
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
        return (self.final is not None or self.error is not None
                or (self.stream and (bool(self.items) or bool(self.entries))))


def _closed_error() -> BaseException:
    return _orvel.LDAPError("connection closed")


def _copy(exc: BaseException) -> BaseException:
    copy = type(exc)(*exc.args)
    copy.__dict__.update(getattr(exc, "__dict__", {}))
    return copy


def _expire(waiter: "asyncio.Future[Any]") -> None:
    if not waiter.done():
        waiter.set_exception(_common.timeout_error())


class Transport:
    _kind = "orvel.aio.Connection"

    def __init__(self, session: "_session.Session", args: "_common.ConnectArgs") -> None:
        if not isinstance(session, _session.Session):
            raise TypeError("connections are made by connect()")
        self._session = session
        self._uri = args.uri
        self.timeout = args.timeout
        self._loop = asyncio.get_running_loop()
        self._ops: Dict[int, _Operation] = {}
        # message ids whose entries the reader makes orvel.Entry objects
        self._lazy: Set[int] = set()
        # message ids whose entries the drain appends to a list itself: a
        # gathering search's result, an entry stream's batch
        self._sinks: Dict[int, List[Any]] = {}
        self._streams: Set[_Operation] = set()
        self._slots = asyncio.Semaphore(args.max_outstanding)
        self._fd: int = session.fileno()
        self._paused = 0
        self._lagging: Optional[_Operation] = None
        self._drain_pending = False
        self._broken: Optional[BaseException] = None
        self._closed = False
        _session.loop_mode(session, READ_AHEAD)
        self._loop.add_reader(self._fd, self._readable)
        self._reading = True
        # libldap may already hold answers read during the blocking set-up.
        self._schedule_drain()

    # -- life --------------------------------------------------------------

    @property
    def closed(self) -> bool:
        """True once :meth:`close` has been called or the connection was
        lost (the server closed it or stopped answering the socket)."""
        return self._closed or self._broken is not None or bool(self._session.closed)

    async def close(self) -> None:
        """Unbinds and closes; operations in flight fail with
        ``LDAPError("connection closed")``. Closing twice is harmless."""
        if self._closed:
            return
        self._closed = True
        self._stop_reading()
        ops, self._ops = self._ops, {}
        for op in ops.values():
            op.error = _closed_error()
            op.wake()
        self._session.close()

    def fileno(self) -> int:
        """The connection's socket."""
        return self._fd

    async def __aenter__(self) -> Any:
        return self

    async def __aexit__(self, *exc: Any) -> None:
        await self.close()

    def __repr__(self) -> str:
        state = _common.state_text(self._session)
        if state == "open" and self._broken is not None:
            state = f"closed: {self._broken}"
        elif state == "open":
            state = f"open, {len(self._ops)} in flight"
        return f"<{self._kind} {self._uri!r} {state}>"

    # -- reading -----------------------------------------------------------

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
        if self._paused or self._lagging is not None or self._broken is not None or self._closed:
            return
        try:
            answer = _session.drain(self._session, BATCH, BUDGET, self._lazy, self._sinks)
        except _orvel.LDAPError as exc:
            self._fail(exc)
            return
        if answer is None:  # the handle is busy, or holds part of a message a poll cannot show
            self._loop.call_later(0.001, self._schedule_drain)
            return
        records, read = answer
        ops = self._ops
        for record in records:
            op = ops.get(record[0])
            if op is None:  # abandoned, or an unsolicited notice
                continue
            kind = record[1]
            result = op.result
            if result is not None and kind == ENTRY:
                result.append(record[2] if record[3] is None else (record[2], record[3]))
            elif result is not None and kind == REFERENCE:
                result.references.extend(record[2])
            elif kind == ENTRY or kind == REFERENCE or kind == INTERMEDIATE:
                op.items.append(record)
                if op.stream:
                    self._arrived(op, len(op.items))
            else:
                op.final = record[2]
                if op.stream:
                    op.items.append(record)
                del ops[record[0]]
                op.wake()
        for op in self._streams:
            if op.entries:
                self._arrived(op, len(op.entries))
        if self._lagging is not None:
            self._stop_reading()
        elif read:
            # More may have arrived than one slice takes, also where a poll
            # of the descriptor does not show it (libldap's buffers): the
            # loop gets a turn, then the next slice.
            self._schedule_drain()

    def _arrived(self, op: _Operation, waiting: int) -> None:
        """Something came for a streaming operation that now has `waiting`
        items untaken: its task wakes, or, far behind already, the reading
        stops until it has caught up."""
        if op.waiter is not None:
            op.wake()
        elif waiting > BEHIND and self._lagging is None:
            self._lagging = op

    def _caught_up(self, op: _Operation) -> None:
        """The lagging consumer has taken its records: reading goes on."""
        if self._lagging is op:
            self._lagging = None
            self._resume_reading()

    def _resume_reading(self) -> None:
        if not self._paused and self._broken is None and not self._closed:
            if not self._reading:
                self._loop.add_reader(self._fd, self._readable)
                self._reading = True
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

    async def _blocking(self, call: Callable[..., T], *args: Any, **kwargs: Any) -> T:
        """Runs a call that libldap can only make blocking in the executor.
        The reader pauses meanwhile, so that the call's own answers go to
        the thread that waits for them."""
        self._check_open()
        self._paused += 1
        self._stop_reading()
        try:
            return await self._loop.run_in_executor(None, functools.partial(call, *args, **kwargs))
        finally:
            self._paused -= 1
            if self._lagging is None:
                self._resume_reading()

    # -- operations ----------------------------------------------------------

    def _check_open(self) -> None:
        if self._closed:
            raise _closed_error()
        if self._broken is not None:
            raise _copy(self._broken)

    def _deadline(self, timeout: Optional[float]) -> Optional[float]:
        limit = self.timeout if timeout is None else _common.timeout_value(timeout)
        return None if limit is None else self._loop.time() + limit

    async def _acquire(self, deadline: Optional[float]) -> None:
        # At most max_outstanding requests in flight: the rest wait here,
        # before anything is sent (servers drop clients that queue more).
        if deadline is None:
            await self._slots.acquire()
            return
        try:
            await asyncio.wait_for(self._slots.acquire(), max(0.0, deadline - self._loop.time()))
        except asyncio.TimeoutError:
            raise _common.timeout_error() from None

    async def _send(self, deadline: Optional[float], send: Callable[..., int], *args: Any, **kwargs: Any) -> int:
        """Sends one request once a slot is free; the slot is given back
        when the operation ends."""
        self._check_open()
        await self._acquire(deadline)
        try:
            self._check_open()
            return send(*args, **kwargs)
        except BaseException:
            self._slots.release()
            raise

    def _start(self, msgid: int, stream: bool, result: Optional[SearchResult] = None, lazy: bool = False,
               entries: bool = False) -> _Operation:
        op = _Operation(msgid, stream, result)
        self._ops[msgid] = op
        if lazy:
            self._lazy.add(msgid)
        if result is not None:
            self._sinks[msgid] = result
        elif entries:
            op.entries = self._sinks[msgid] = []
            self._streams.add(op)
        return op

    def _end(self, op: _Operation) -> None:
        """Forgets an operation and gives its slot back; one that has not
        ended is abandoned, so that libldap drops whatever of it comes
        later and no late answer reaches another task."""
        self._slots.release()
        self._lazy.discard(op.msgid)
        self._sinks.pop(op.msgid, None)
        self._streams.discard(op)
        self._caught_up(op)
        if self._ops.pop(op.msgid, None) is not None and self._broken is None and not self._closed:
            try:
                self._session.abandon(op.msgid)
            except _orvel.LDAPError:
                pass

    async def _wait(self, op: _Operation, deadline: Optional[float]) -> None:
        """Until `op` has something for its task: its final result, an
        error, or (streaming) a batch of items. Raises TIMEOUT after the
        deadline."""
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

    async def _final(self, msgid: int, deadline: Optional[float]) -> "_session.Result":
        """The final result of a request that returns no entries."""
        op = self._start(msgid, stream=False)
        try:
            await self._wait(op, deadline)
        finally:
            self._end(op)
        final: _session.Result = op.final
        return final

    async def _gather(self, msgid: int, deadline: Optional[float], lazy: bool = False) -> Tuple[SearchResult, Any]:
        """Every entry and reference of a search, and its final result."""
        # The reader files the entries into the result while they come, so
        # the end of a large answer costs no extra pass on the loop.
        result = SearchResult()
        op = self._start(msgid, stream=False, result=result, lazy=lazy)
        try:
            await self._wait(op, deadline)
        finally:
            self._end(op)
        return result, op.final

    async def _records(self, msgid: int, deadline: Optional[float],
                       lazy: bool = False) -> AsyncGenerator[List[Record], None]:
        """The messages of a request, batch by batch as they arrive, the
        final result the last record of the last batch. Closing the
        iterator before that abandons the request."""
        op = self._start(msgid, stream=True, lazy=lazy)
        try:
            while True:
                await self._wait(op, deadline)
                items, op.items = op.items, []
                self._caught_up(op)
                if items:
                    yield items
                if op.final is not None and not op.items:
                    return
        finally:
            self._end(op)

    async def _entry_batches(self, msgid: int, deadline: Optional[float],
                             lazy: bool = False) -> AsyncGenerator[Tuple[List[Entry], Any], None]:
        """The entries of a search, batch by batch as they arrive, each
        with None, the last with the final result. Closing the iterator
        before that abandons the search."""
        op = self._start(msgid, stream=True, lazy=lazy, entries=True)
        try:
            while True:
                await self._wait(op, deadline)
                entries = op.entries
                if entries:
                    op.entries = self._sinks[msgid] = []
                op.items.clear()  # references and intermediates: not asked for
                self._caught_up(op)
                if op.final is not None:
                    yield entries or [], op.final
                    return
                if entries:
                    yield entries, None
        finally:
            self._end(op)

    def _entry_stream(self, deadline: Optional[float], send: Callable[[], int],
                      decoding: Optional[Callable[[List[Entry]], Any]] = None,
                      lazy: bool = False) -> AsyncIterator[Entry]:
        """search_iter: sent on the first step of the iteration (a slot may
        have to be awaited); its entries as they come. Closed before the
        end, the search is abandoned."""
        return self._entries(deadline, send, decoding, lazy)

    async def _entries(self, deadline: Optional[float], send: Callable[[], int],
                       decoding: Optional[Callable[[List[Entry]], Any]], lazy: bool = False) -> AsyncIterator[Entry]:
        msgid = await self._send(deadline, send)
        batches = self._entry_batches(msgid, deadline, lazy)
        try:
            async for entries, final in batches:
                if decoding is not None:
                    decoding(entries)
                for entry in entries:
                    yield entry
                if final is not None:
                    _common.check(final)
        finally:
            await batches.aclose()


class Connecting:
    """What connect() returns: awaitable, and an async context manager that
    closes the connection at its end."""

    def __init__(self, opener: Callable[[], Awaitable[Any]]) -> None:
        self._opener = opener
        self._conn: Any = None

    def __await__(self) -> Generator[Any, None, Any]:
        return self._opener().__await__()

    async def __aenter__(self) -> Any:
        self._conn = await self._opener()
        return self._conn

    async def __aexit__(self, *exc: Any) -> None:
        if self._conn is not None:
            await self._conn.close()


def check_referrals(args: "_common.ConnectArgs") -> None:
    # libldap chases a referral by connecting and binding blocking, which
    # would stall the loop.
    if args.session_args["follow_referrals"]:
        raise ValueError("follow_referrals=True is not available in asyncio (libldap would chase "
                         "referrals blocking, on the loop): handle orvel.REFERRAL instead")


async def resolve_uri(args: "_common.ConnectArgs") -> "_common.ConnectArgs":
    """The arguments with a ``dns:domain`` URI looked up (without blocking
    the loop); others as they are."""
    if not args.uri.lower().startswith("dns:"):
        return args
    from . import discovery

    uris, _expires = await discovery.uris_for_async(args.uri)
    return args._replace(uri=" ".join(uris))


def connecting(opener: Callable[[], Awaitable[Any]]) -> Connecting:
    return Connecting(opener)


async def run_blocking(call: Callable[..., T], *args: Any) -> T:
    """A blocking set-up call (connecting) in the loop's executor. When the
    awaiting task is cancelled, what the worker opens is closed."""
    loop = asyncio.get_running_loop()
    future = loop.run_in_executor(None, functools.partial(call, *args))
    try:
        return await asyncio.shield(future)
    except asyncio.CancelledError:
        future.add_done_callback(_close_abandoned)
        raise


def _close_abandoned(future: "asyncio.Future[Any]") -> None:
    if not future.cancelled() and future.exception() is None:
        future.result().close()


partial = functools.partial
