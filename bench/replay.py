"""A loopback LDAP server that replays a captured slapd answer.

    python bench/replay.py URL BIND_DN PASSWORD_FILE BASE [BASE...]

captures slapd's answer to the benchmark search (subtree, all attributes,
`(objectClass=inetOrgPerson)`) of each BASE, then listens on 127.0.0.1 and
prints its port. Every bind is answered with success; a search of a
captured base gets the captured messages, their message ids rewritten to
the request's, sent from memory with one `sendall`; a search of any other
base gets no entries and success (a baseline for instruction counts);
anything else is ignored. The server's own time per search is then a memcpy into the
socket, so a client's wall time is its own work, not slapd's.

Message ids are encoded in four octets (BER allows the longer form), so a
rewrite only overwrites bytes at known offsets; the answer for each
message id is built once and kept.
"""

from __future__ import annotations

import os
import signal
import socket
import sys
import threading

FILTER = b"(objectClass=inetOrgPerson)"


def _length(n: int) -> bytes:
    if n < 0x80:
        return bytes([n])
    raw = n.to_bytes((n.bit_length() + 7) // 8, "big")
    return bytes([0x80 | len(raw)]) + raw


def tlv(tag: int, content: bytes) -> bytes:
    return bytes([tag]) + _length(len(content)) + content


def read_tlv(buf: bytes | memoryview, at: int) -> tuple[int, int, int]:
    """(tag, start of contents, end) of the element at `at`."""
    tag = buf[at]
    first = buf[at + 1]
    if first < 0x80:
        return tag, at + 2, at + 2 + first
    octets = first & 0x7F
    length = int.from_bytes(bytes(buf[at + 2:at + 2 + octets]), "big")
    start = at + 2 + octets
    return tag, start, start + length


def recv_message(sock: socket.socket, pending: bytearray) -> bytes | None:
    """One whole LDAPMessage from the socket, or None at its end."""
    while True:
        if len(pending) >= 2:
            first = pending[1]
            header = 2 + (first & 0x7F if first & 0x80 else 0)
            if len(pending) >= header:
                _, start, end = read_tlv(pending, 0)
                if len(pending) >= end:
                    message = bytes(pending[:end])
                    del pending[:end]
                    return message
        chunk = sock.recv(1 << 20)
        if not chunk:
            return None
        pending += chunk


def parts(message: bytes) -> tuple[int, int, bytes]:
    """(message id, protocol op tag, everything after the message id)."""
    _, start, end = read_tlv(message, 0)
    _, id_start, id_end = read_tlv(message, start)
    msgid = int.from_bytes(message[id_start:id_end], "big")
    return msgid, message[id_end], message[id_end:end]


def search_request(msgid: int, base: str) -> bytes:
    attrs = tlv(0x30, b"")
    body = (tlv(0x04, base.encode()) + tlv(0x0A, b"\x02") + tlv(0x0A, b"\x00") + tlv(0x02, b"\x00")
            + tlv(0x02, b"\x00") + tlv(0x01, b"\x00")
            + filter_inetorgperson() + attrs)
    return tlv(0x30, tlv(0x02, bytes([msgid])) + tlv(0x63, body))


def filter_inetorgperson() -> bytes:
    # (objectClass=inetOrgPerson): equalityMatch [3]
    return tlv(0xA3, tlv(0x04, b"objectClass") + tlv(0x04, b"inetOrgPerson"))


def capture(host: str, port: int, bind_dn: str, password: str, base: str) -> list[bytes]:
    """slapd's answer to the benchmark search of `base`: each message
    without its message id (the operation and any controls), in order."""
    sock = socket.create_connection((host, port))
    pending = bytearray()
    try:
        bind = tlv(0x60, tlv(0x02, b"\x03") + tlv(0x04, bind_dn.encode()) + tlv(0x80, password.encode()))
        sock.sendall(tlv(0x30, tlv(0x02, b"\x01") + bind))
        message = recv_message(sock, pending)
        if message is None or parts(message)[1] != 0x61:
            raise RuntimeError("the capture's bind failed")
        sock.sendall(search_request(2, base))
        ops = []
        while True:
            message = recv_message(sock, pending)
            if message is None:
                raise RuntimeError("slapd closed the connection during the capture")
            _, tag, rest = parts(message)
            ops.append(rest)
            if tag == 0x65:
                return ops
    finally:
        sock.close()


class Answer:
    """The captured messages with four-octet message ids, and where those
    ids lie."""

    def __init__(self, ops: list[bytes]) -> None:
        chunks, offsets, at = [], [], 0
        for op in ops:
            message = tlv(0x30, b"\x02\x04\x00\x00\x00\x00" + op)
            offsets.append(at + len(message) - len(op) - 4)
            chunks.append(message)
            at += len(message)
        self.template = b"".join(chunks)
        self.offsets = offsets
        self.entries = len(ops) - 1
        self._by_id: dict[int, bytes] = {}
        self._lock = threading.Lock()

    def for_id(self, msgid: int) -> bytes:
        with self._lock:
            found = self._by_id.get(msgid)
            if found is None:
                buf = bytearray(self.template)
                raw = msgid.to_bytes(4, "big")
                for at in self.offsets:
                    buf[at:at + 4] = raw
                found = self._by_id[msgid] = bytes(buf)
            return found


class ReplayServer:
    def __init__(self, answers: dict[str, Answer]) -> None:
        self.answers = answers
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(128)
        self.port = self.listener.getsockname()[1]

    def serve_forever(self) -> None:
        # A process per connection: connections served at once (threads of
        # a client with a connection each) do not share one interpreter's
        # lock, and each child has the answers built so far.
        signal.signal(signal.SIGCHLD, signal.SIG_IGN)
        while True:
            conn, _ = self.listener.accept()
            conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            if os.fork() == 0:
                self.listener.close()
                self.serve(conn)
                os._exit(0)
            conn.close()

    def serve(self, conn: socket.socket) -> None:
        pending = bytearray()
        try:
            while True:
                message = recv_message(conn, pending)
                if message is None:
                    return
                msgid, tag, rest = parts(message)
                if tag == 0x60:  # bind: success
                    reply = tlv(0x61, tlv(0x0A, b"\x00") + tlv(0x04, b"") + tlv(0x04, b""))
                    conn.sendall(tlv(0x30, tlv(0x02, msgid.to_bytes(4, "big")) + reply))
                elif tag == 0x63:
                    _, body, _ = read_tlv(rest, 0)
                    _, b_start, b_end = read_tlv(rest, body)
                    answer = self.answers.get(rest[b_start:b_end].decode())
                    if answer is None:  # no entries: what a run without the search costs
                        done = tlv(0x65, tlv(0x0A, b"\x00") + tlv(0x04, b"") + tlv(0x04, b""))
                        conn.sendall(tlv(0x30, tlv(0x02, msgid.to_bytes(4, "big")) + done))
                    else:
                        conn.sendall(answer.for_id(msgid))
                elif tag == 0x42:  # unbind
                    return
        except OSError:
            return
        finally:
            conn.close()


def main() -> int:
    url, bind_dn, password_file, *bases = sys.argv[1:]
    host, port = url.split("//", 1)[1].rstrip("/").rsplit(":", 1)
    with open(password_file, encoding="utf-8") as handle:
        password = handle.read().strip()
    answers = {base: Answer(capture(host, int(port), bind_dn, password, base)) for base in bases}
    server = ReplayServer(answers)
    # ids the contenders use (a bind, then searches), built before the port is told
    for answer in answers.values():
        for msgid in range(1, 4):
            answer.for_id(msgid)
    print(server.port, flush=True)
    server.serve_forever()
    return 0


if __name__ == "__main__":
    sys.exit(main())
