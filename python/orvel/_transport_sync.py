"""How a blocking connection waits: every wait is ``Session.result`` in
C++, with the GIL released and signals checked, so one connection may be
used by many threads at once, each waiting for its own message id.

The operations are in ``orvel.connection``, generated from ``orvel.aio``;
this module and ``_transport_aio`` hold the only code that differs.
"""

from __future__ import annotations

import functools
import inspect
import threading
import time
from typing import Any, Callable, Generator, Iterator, List, Optional, Tuple, TypeVar

import _orvel

from . import _common, _session
from ._common import Entry, Record, SearchResult

T = TypeVar("T")

# Messages taken per read while an answer streams in.
_STREAM_BATCH = 256


class Transport:
    _kind = "orvel.Connection"

    def __init__(self, session: "_session.Session", args: "_common.ConnectArgs") -> None:
        if not isinstance(session, _session.Session):
            raise TypeError("connections are made by connect()")
        self._session = session
        self._uri = args.uri
        self.timeout = args.timeout
        self._slots = threading.BoundedSemaphore(args.max_outstanding)

    # -- life --------------------------------------------------------------

    @property
    def closed(self) -> bool:
        """True once :meth:`close` has been called or the connection was
        lost (the server closed it or stopped answering the socket)."""
        return bool(self._session.closed)

    def close(self) -> None:
        """Unbinds and closes; operations in flight fail with
        ``LDAPError("connection closed")``. Closing twice is harmless."""
        self._session.close()

    def fileno(self) -> int:
        """The connection's socket."""
        return int(self._session.fileno())

    def __enter__(self) -> Any:
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()

    def __repr__(self) -> str:
        return f"<{self._kind} {self._uri!r} {_common.state_text(self._session)}>"

    # -- waiting -----------------------------------------------------------

    def _deadline(self, timeout: Optional[float]) -> Optional[float]:
        limit = self.timeout if timeout is None else _common.timeout_value(timeout)
        return None if limit is None else time.monotonic() + limit

    @staticmethod
    def _left(deadline: Optional[float]) -> Optional[float]:
        return None if deadline is None else max(0.0, deadline - time.monotonic())

    def _acquire(self, deadline: Optional[float]) -> None:
        # At most max_outstanding requests in flight: the rest wait here,
        # before anything is sent (servers drop clients that queue more).
        if deadline is None:
            self._slots.acquire()
        elif not self._slots.acquire(timeout=self._left(deadline)):
            raise _common.timeout_error()

    def _abandon(self, msgid: int) -> None:
        if not self._session.closed:
            try:
                self._session.abandon(msgid)
            except _orvel.LDAPError:
                pass

    def _send(self, deadline: Optional[float], send: Callable[..., int], *args: Any, **kwargs: Any) -> int:
        """Sends one request once a slot is free; the slot is the
        caller's until it calls _done."""
        self._acquire(deadline)
        try:
            return send(*args, **kwargs)
        except BaseException:
            self._slots.release()
            raise

    def _final(self, msgid: int, deadline: Optional[float]) -> "_session.Result":
        """The final result of a request that returns no entries. A wait
        that ends any other way (time-out, Ctrl-C) abandons the request."""
        try:
            answer = self._session.result(msgid, self._left(deadline), all=True)
            if answer is None or answer[2] is None:
                raise _common.timeout_error()
            final: _session.Result = answer[2]
            return final
        except BaseException:
            self._abandon(msgid)
            raise
        finally:
            self._slots.release()

    def _gather(self, msgid: int, deadline: Optional[float], lazy: bool = False) -> Tuple[SearchResult, Any]:
        """Every entry and reference of a search, and its final result."""
        try:
            answer = self._session.result(msgid, self._left(deadline), all=True, lazy=lazy)
            if answer is None or answer[2] is None:
                raise _common.timeout_error()
        except BaseException:
            self._abandon(msgid)
            raise
        finally:
            self._slots.release()
        items, references, final = answer
        return SearchResult(items, references), final

    def _answers(self, msgid: int, deadline: Optional[float], detailed: bool,
                 lazy: bool) -> Generator[Tuple[List[Any], Any], None, None]:
        """What arrives for a request, batch by batch: (items, None), the
        last (items, final). Closing the iterator before that abandons the
        request."""
        done = False
        try:
            while True:
                answer = self._session.result(msgid, self._left(deadline), max_entries=_STREAM_BATCH,
                                              detailed=detailed, lazy=lazy)
                if answer is None:
                    raise _common.timeout_error()
                items, _, final = answer
                done = final is not None
                yield items, final
                if done:
                    return
        finally:
            if not done:
                self._abandon(msgid)
            self._slots.release()

    def _records(self, msgid: int, deadline: Optional[float],
                 lazy: bool = False) -> Generator[List[Record], None, None]:
        """The messages of a request, batch by batch as they arrive, the
        final result the last record of the last batch. Closing the
        iterator before that abandons the request."""
        answers = self._answers(msgid, deadline, True, lazy)
        try:
            for items, final in answers:
                if final is not None:
                    items.append((msgid, final.msgtype, final, None, None))
                yield items
        finally:
            answers.close()

    def _entry_batches(self, msgid: int, deadline: Optional[float],
                       lazy: bool = False) -> Generator[Tuple[List[Entry], Any], None, None]:
        """The entries of a search, batch by batch as they arrive, each
        with None, the last with the final result. Closing the iterator
        before that abandons the search."""
        return self._answers(msgid, deadline, False, lazy)

    def _entry_stream(self, deadline: Optional[float], send: Callable[[], int],
                      decoding: Optional[Callable[[List[Entry]], Any]] = None, lazy: bool = False) -> Iterator[Entry]:
        """search_iter: sent at once (its arguments' errors raised here);
        its entries as they come. Dropped or closed before the end, the
        search is abandoned."""
        msgid = self._send(deadline, send)
        return _EntryStream(self, msgid, self._entry_batches(msgid, deadline, lazy), decoding)

    def _blocking(self, call: Callable[..., T], *args: Any, **kwargs: Any) -> T:
        """A call that libldap makes blocking (SASL): made in this thread."""
        return call(*args, **kwargs)


class _EntryStream:
    """The entries of one search_iter. Unlike a generator that was never
    started, it abandons its search when closed or dropped early."""

    __slots__ = ("_transport", "_msgid", "_records", "_batch", "_final", "_decoding")

    def __init__(self, transport: Transport, msgid: int, records: Generator[Tuple[List[Entry], Any], None, None],
                 decoding: Optional[Callable[[List[Entry]], Any]]) -> None:
        self._transport = transport
        self._decoding = decoding
        self._msgid = msgid
        self._records = records
        self._batch: Iterator[Entry] = iter(())
        self._final: Any = None

    def __iter__(self) -> "_EntryStream":
        return self

    def __next__(self) -> Entry:
        while True:
            for entry in self._batch:
                return entry
            if self._final is not None:
                final, self._final = self._final, None
                _common.check(final)
                raise StopIteration
            entries, self._final = next(self._records)  # StopIteration only after a final
            if self._decoding is not None:
                self._decoding(entries)
            self._batch = iter(entries)

    def close(self) -> None:
        """Ends the search (abandoned when its end had not come)."""
        records = self._records
        if inspect.getgeneratorstate(records) == inspect.GEN_CREATED:
            # a generator that never ran has no finally to run
            records.close()
            self._transport._abandon(self._msgid)
            self._transport._slots.release()
        else:
            records.close()

    def __del__(self) -> None:
        try:
            self.close()
        except Exception:
            pass


def check_referrals(args: "_common.ConnectArgs") -> None:
    pass


def resolve_uri(args: "_common.ConnectArgs") -> "_common.ConnectArgs":
    """The arguments with a ``dns:domain`` URI looked up; others as they
    are."""
    if not args.uri.lower().startswith("dns:"):
        return args
    from . import discovery

    uris, _expires = discovery.uris_for(args.uri)
    return args._replace(uri=" ".join(uris))


def connecting(opener: Callable[[], T]) -> T:
    return opener()


def run_blocking(call: Callable[..., T], *args: Any) -> T:
    return call(*args)


partial = functools.partial
