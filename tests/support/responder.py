"""A scripted LDAP server for tests: answers with hand-built BER messages.

slapd never sends some things a client must cope with (an attribute name
twice in one entry, two spellings of one name, an entry that cannot be
decoded) and cannot be told to misbehave on cue (never answer, stall after
some entries, drop the connection halfway through a result). This server
can:

    with ScriptedResponder(entries=[entry("cn=a", [("cn", ["a"]), ("CN", ["b"])])]) as server:
        conn = _orvel.open(server.host, server.port)
        conn.search_s("", 0, "(objectClass=*)")

It listens on 127.0.0.1 on a free port, serves each connection in a thread
of its own, answers bind requests with success and search requests as its
mode says, and records every request it decoded in `requests`. It stops
when the ``with`` block ends, and by itself after `lifetime` seconds or
`max_connections` connections.

Modes, per search request (`mode` for all, or `plan` for the first few in
order, `mode` after them):

    "answer"  every entry, then the final result
    "silent"  nothing at all; with mode="silent" and no plan, binds are not
              answered either
    "stall"   the first `after` entries, then nothing more on that connection
    "close"   the first `after` entries and half of the next one's bytes,
              then the connection is closed
    "partial" the first `after` entries and half of the next message's
              bytes (the next entry's, or the final result's), then nothing
              more on that connection

`close_idle_after` (seconds): a connection on which no request came for
that long is closed by the server, as an idle timeout would.
"""

from __future__ import annotations

import socket
import threading
import time
from dataclasses import dataclass
from typing import Iterable, List, Optional, Sequence, Tuple, Union

__all__ = [
    "ScriptedResponder",
    "Raw",
    "entry",
    "search_done",
    "tlv",
    "octets",
    "integer",
    "enumerated",
    "sequence",
    "read_tlv",
    "responder",
]

Text = Union[str, bytes]

# LDAP protocol operations ([APPLICATION n] tags)
BIND_REQUEST = 0x60
BIND_RESPONSE = 0x61
UNBIND_REQUEST = 0x42
SEARCH_REQUEST = 0x63
SEARCH_ENTRY = 0x64
SEARCH_DONE = 0x65
ABANDON_REQUEST = 0x50

OP_NAMES = {BIND_REQUEST: "bind", UNBIND_REQUEST: "unbind", SEARCH_REQUEST: "search", ABANDON_REQUEST: "abandon"}


# -- BER ------------------------------------------------------------------


def _length(n: int) -> bytes:
    if n < 0x80:
        return bytes([n])
    raw = n.to_bytes((n.bit_length() + 7) // 8, "big")
    return bytes([0x80 | len(raw)]) + raw


def tlv(tag: int, content: bytes = b"") -> bytes:
    return bytes([tag]) + _length(len(content)) + content


def _raw(value: Text) -> bytes:
    return value.encode("utf-8") if isinstance(value, str) else bytes(value)


def octets(value: Text, tag: int = 0x04) -> bytes:
    return tlv(tag, _raw(value))


def integer(n: int, tag: int = 0x02) -> bytes:
    size = max(1, (n + (n < 0)).bit_length() // 8 + 1)
    return tlv(tag, n.to_bytes(size, "big", signed=True))


def enumerated(n: int) -> bytes:
    return integer(n, 0x0A)


def sequence(*items: bytes, tag: int = 0x30) -> bytes:
    return tlv(tag, b"".join(items))


def read_tlv(data: bytes, pos: int = 0) -> Optional[Tuple[int, bytes, int]]:
    """(tag, content, end) of the element at `pos`; None while incomplete."""
    if len(data) - pos < 2:
        return None
    tag = data[pos]
    if tag & 0x1F == 0x1F:
        raise ValueError("multi-byte tags are not used by LDAP")
    first = data[pos + 1]
    pos += 2
    if first < 0x80:
        size = first
    else:
        count = first & 0x7F
        if count == 0 or count > 4:
            raise ValueError("unsupported length form")
        if len(data) - pos < count:
            return None
        size = int.from_bytes(data[pos : pos + count], "big")
        pos += count
    if len(data) - pos < size:
        return None
    return tag, data[pos : pos + size], pos + size


def children(content: bytes) -> List[Tuple[int, bytes]]:
    items, pos = [], 0
    while pos < len(content):
        element = read_tlv(content, pos)
        if element is None:
            raise ValueError("truncated element")
        tag, value, pos = element
        items.append((tag, value))
    return items


def _int(content: bytes) -> int:
    return int.from_bytes(content, "big", signed=True)


# -- messages ---------------------------------------------------------------


@dataclass(frozen=True)
class Raw:
    """A protocol operation sent exactly as given (tag, length and content),
    for messages the helpers below would not build."""

    op: bytes


def entry(dn: Text, attributes: Iterable[Tuple[Text, Sequence[Text]]]) -> Raw:
    """A search entry; attributes in the order given, names as spelled,
    repeats kept."""
    parts = [sequence(octets(name), sequence(*(octets(v) for v in values), tag=0x31)) for name, values in attributes]
    return Raw(tlv(SEARCH_ENTRY, octets(dn) + sequence(*parts)))


def search_done(code: int = 0, matched: Text = "", message: Text = "") -> Raw:
    return Raw(tlv(SEARCH_DONE, enumerated(code) + octets(matched) + octets(message)))


def _bind_response(code: int = 0) -> bytes:
    return tlv(BIND_RESPONSE, enumerated(code) + octets("") + octets(""))


def _message(msgid: int, op: Raw) -> bytes:
    return sequence(integer(msgid), op.op)


def _decode_request(tag: int, content: bytes) -> dict:
    request = {"op": OP_NAMES.get(tag, tag)}
    if tag == SEARCH_REQUEST:
        fields = children(content)
        request.update(
            base=fields[0][1],
            scope=_int(fields[1][1]),
            deref=_int(fields[2][1]),
            sizelimit=_int(fields[3][1]),
            timelimit=_int(fields[4][1]),
            attrsonly=_int(fields[5][1]) != 0,
            filter=fields[6],
            attributes=[value for _, value in children(fields[7][1])],
        )
    elif tag == BIND_REQUEST:
        fields = children(content)
        request.update(version=_int(fields[0][1]), name=fields[1][1], auth=fields[2])
    elif tag == ABANDON_REQUEST:
        request.update(abandoned=_int(content))
    return request


# -- the server -------------------------------------------------------------


@dataclass
class _Connection:
    sock: socket.socket
    thread: Optional[threading.Thread] = None
    stalled: bool = False


class ScriptedResponder:
    """See the module's description."""

    MODES = ("answer", "silent", "stall", "close", "partial")

    def __init__(
        self,
        entries: Sequence[Raw] = (),
        result: Optional[Raw] = None,
        *,
        mode: str = "answer",
        plan: Sequence[str] = (),
        after: int = 0,
        delay: float = 0.0,
        lifetime: float = 30.0,
        max_connections: int = 16,
        close_idle_after: Optional[float] = None,
    ):
        for m in (mode, *plan):
            if m not in self.MODES:
                raise ValueError(f"unknown mode {m!r}")
        self.entries = list(entries)
        self.result = result if result is not None else search_done()
        self.mode = mode
        self.plan = list(plan)
        self.after = after
        self.delay = delay
        self.lifetime = lifetime
        self.max_connections = max_connections
        self.close_idle_after = close_idle_after
        self.host = "127.0.0.1"
        self.port: Optional[int] = None
        self.requests: List[dict] = []
        self.connections = 0
        self._searches = 0
        self._lock = threading.Lock()
        self._stop = threading.Event()
        self._listener: Optional[socket.socket] = None
        self._thread: Optional[threading.Thread] = None
        self._open: List[_Connection] = []

    def __enter__(self) -> "ScriptedResponder":
        self.start()
        return self

    def __exit__(self, *exc) -> None:
        self.stop()

    def start(self) -> None:
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind((self.host, 0))
        listener.listen(8)
        listener.settimeout(0.05)
        self._listener = listener
        self.port = listener.getsockname()[1]
        self._deadline = time.monotonic() + self.lifetime
        self._thread = threading.Thread(target=self._serve, name="scripted-ldap", daemon=True)
        self._thread.start()

    def stop(self) -> None:
        self._stop.set()
        if self._thread is not None:
            self._thread.join(timeout=5)
            self._thread = None
        with self._lock:
            open_now = list(self._open)
        for conn in open_now:
            if conn.thread is not None:
                conn.thread.join(timeout=5)

    def searches(self) -> List[dict]:
        with self._lock:
            return [r for r in self.requests if r["op"] == "search"]

    # -- internals ----------------------------------------------------------

    def _running(self) -> bool:
        return not self._stop.is_set() and time.monotonic() < self._deadline

    def _serve(self) -> None:
        try:
            while self._running() and self.connections < self.max_connections:
                try:
                    sock, _ = self._listener.accept()
                except socket.timeout:
                    continue
                except OSError:
                    break
                sock.settimeout(0.05)
                conn = _Connection(sock)
                conn.thread = threading.Thread(target=self._handle, args=(conn,), name="scripted-ldap-conn", daemon=True)
                with self._lock:
                    self.connections += 1
                    self._open.append(conn)
                conn.thread.start()
            # Past the connection limit: serve the open ones until told to stop.
            while self._running():
                self._stop.wait(0.05)
        finally:
            self._listener.close()
            self._stop.set()

    def _handle(self, conn: _Connection) -> None:
        buffer = b""
        last = time.monotonic()
        try:
            while self._running():
                try:
                    chunk = conn.sock.recv(65536)
                except socket.timeout:
                    if self.close_idle_after is not None and time.monotonic() - last > self.close_idle_after:
                        conn.sock.shutdown(socket.SHUT_RDWR)
                        return
                    continue
                if not chunk:
                    return
                last = time.monotonic()
                buffer += chunk
                while True:
                    element = read_tlv(buffer)
                    if element is None:
                        break
                    _, content, end = element
                    buffer = buffer[end:]
                    if not self._answer(conn, content):
                        return
        except (OSError, ValueError):
            return
        finally:
            conn.sock.close()

    def _next_mode(self) -> str:
        with self._lock:
            index = self._searches
            self._searches += 1
        return self.plan[index] if index < len(self.plan) else self.mode

    def _answer(self, conn: _Connection, content: bytes) -> bool:
        """Answers one request; False when the connection is to be closed."""
        (_, msgid_raw), (tag, body), *_ = children(content)
        msgid = _int(msgid_raw)
        request = _decode_request(tag, body)
        request["msgid"] = msgid
        with self._lock:
            self.requests.append(request)
        if tag == UNBIND_REQUEST:
            return False
        if conn.stalled or (self.mode == "silent" and not self.plan):
            return True
        if tag == BIND_REQUEST:
            conn.sock.sendall(_message(msgid, Raw(_bind_response())))
            return True
        if tag != SEARCH_REQUEST:
            return True

        mode = self._next_mode()
        if mode == "silent":
            return True
        if self.delay:
            self._stop.wait(self.delay)
        if mode == "answer":
            messages = [_message(msgid, op) for op in self.entries]
            messages.append(_message(msgid, self.result))
            conn.sock.sendall(b"".join(messages))
            return True
        head = b"".join(_message(msgid, op) for op in self.entries[: self.after])
        if mode == "stall":
            conn.sock.sendall(head)
            conn.stalled = True
            return True
        if mode == "partial":
            rest = [*self.entries[self.after :], self.result][0]
            partial = _message(msgid, rest)
            conn.sock.sendall(head + partial[: len(partial) // 2])
            conn.stalled = True
            return True
        # close: halfway through the next message, when there is one
        rest = self.entries[self.after : self.after + 1]
        partial = _message(msgid, rest[0]) if rest else b""
        conn.sock.sendall(head + partial[: len(partial) // 2])
        conn.sock.shutdown(socket.SHUT_RDWR)
        return False


try:
    import pytest
except ImportError:  # the server itself needs nothing but the standard library
    pytest = None

if pytest is not None:

    @pytest.fixture
    def responder():
        """Starts scripted servers for one test: responder(entries, ...)
        takes ScriptedResponder's arguments; all are stopped afterwards."""
        started = []

        def start(*args, **kwargs):
            server = ScriptedResponder(*args, **kwargs)
            server.start()
            started.append(server)
            return server

        yield start
        for server in started:
            server.stop()
