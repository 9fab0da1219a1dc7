"""An asyncio search stream whose consumer lags: memory stays bounded (the
reading stops until the consumer catches up), and the stream stays whole.
The server here sends as fast as the socket takes it, from one encoded
entry repeated, so that a million entries cost it nothing."""

from __future__ import annotations

import asyncio
import socket
import threading
import os

import pytest

import orvel
import orvel.aio
from support.responder import (
    BIND_REQUEST,
    SEARCH_REQUEST,
    UNBIND_REQUEST,
    _bind_response,
    entry,
    integer,
    read_tlv,
    search_done,
    sequence,
)


class StreamingServer:
    """Answers every search with `count` copies of one entry."""

    def __init__(self, count):
        self.count = count
        self.sent = 0
        self._listener = socket.create_server(("127.0.0.1", 0))
        self.port = self._listener.getsockname()[1]
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self):
        sock, _ = self._listener.accept()
        with sock:
            data = b""
            while True:
                element = read_tlv(data)
                if element is None:
                    chunk = sock.recv(65536)
                    if not chunk:
                        return
                    data += chunk
                    continue
                _, content, end = element
                data = data[end:]
                msgid_element = read_tlv(content)
                msgid = int.from_bytes(msgid_element[1], "big")
                tag = content[msgid_element[2]]
                if tag == BIND_REQUEST:
                    sock.sendall(sequence(integer(msgid), _bind_response()))
                elif tag == SEARCH_REQUEST:
                    one = sequence(integer(msgid), entry("cn=x,dc=example,dc=com", [("cn", ["x"]), ("sn", ["y" * 40])]).op)
                    block = one * 1000
                    try:
                        for _ in range(self.count // 1000):
                            sock.sendall(block)
                            self.sent += 1000
                        sock.sendall(sequence(integer(msgid), search_done().op))
                    except OSError:
                        return
                elif tag == UNBIND_REQUEST:
                    return

    def close(self):
        self._listener.close()
        self._thread.join(10)


@pytest.fixture
def stream_server():
    server = StreamingServer(1_000_000)
    yield server
    server.close()


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="AddressSanitizer keeps freed memory in its quarantine, so RSS says nothing here")
def test_a_million_entries_to_a_lagging_consumer_in_bounded_memory(stream_server):
    async def main():
        async with orvel.aio.connect(f"ldap://127.0.0.1:{stream_server.port}") as conn:
            seen = 0
            start = peak = _rss()
            async for dn, attrs in conn.search_iter("dc=example,dc=com"):
                seen += 1
                # A consumer that awaits something else between entries
                # (each time the reader gets a turn, more arrives than
                # was taken); later only now and then, to keep it quick.
                if seen < 20_000 or seen % 1000 == 0:
                    await asyncio.sleep(0)
                if seen % 1000 == 0:
                    peak = max(peak, _rss())
                if seen == 1:
                    assert (dn, attrs["sn"]) == ("cn=x,dc=example,dc=com", [b"y" * 40])
            return seen, peak - start

    seen, growth = asyncio.run(asyncio.wait_for(main(), 300))
    assert seen == 1_000_000
    # the whole answer held would be about a GiB
    assert growth < 128 * 1024 * 1024, growth


def _rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")
