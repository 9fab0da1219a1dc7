"""The modern API's connection never hangs: Ctrl-C ends a wait, a server
that stalls halfway through a message or closes an idle connection is
noticed in time, and an entry that cannot be decoded fails its search
alone. Against slapd (stopped with SIGSTOP) and the scripted responder."""

import asyncio
import os
import signal
import threading
import time

import pytest

import orvel
import orvel.aio
from orvel import _session
from orvel.testing import SlapdServer
from support import SUFFIX, base_ldif, stop_server
from support.responder import Raw, entry, octets, sequence, tlv

# An entry whose attribute list breaks off: the value says 5 bytes, 2 follow.
BROKEN = Raw(tlv(0x64, octets("cn=b") + sequence(sequence(octets("cn"), tlv(0x31, b"\x04\x05ab")))))
GOOD = entry("cn=a", [("cn", ["a"])])


@pytest.fixture(scope="module")
def server():
    with SlapdServer(suffix=SUFFIX, ldif=base_ldif()) as s:
        yield s


def url(responder):
    return f"ldap://{responder.host}:{responder.port}"


def test_ctrl_c_ends_a_wait_and_the_connection_stays_usable(server):
    conn = orvel.connect(server.uri)
    conn.bind(server.root_dn, server.root_password)
    stop_server(server)
    sent = []

    def interrupt():
        sent.append(time.monotonic())
        signal.pthread_kill(threading.main_thread().ident, signal.SIGINT)

    timer = threading.Timer(0.3, interrupt)
    try:
        timer.start()
        cpu = time.process_time()
        with pytest.raises(KeyboardInterrupt):
            conn.search(SUFFIX, 0)
        caught = time.monotonic()
        assert caught - sent[0] < 1.5
        assert time.process_time() - cpu < 0.25  # slept, never spun
    finally:
        timer.join()
        os.kill(server.pid, signal.SIGCONT)
    assert conn.search(SUFFIX, 0, attrs=["dc"], timeout=10) == [(SUFFIX, {"dc": [b"example"]})]
    conn.close()


def test_a_request_is_written_whole_even_to_a_stalled_server(server):
    # The socket is non-blocking for reads; a request that fills its buffer
    # must still go out whole, or the server would read the next request
    # as the rest of it once it runs again.
    conn = orvel.connect(server.uri)
    conn.bind(server.root_dn, server.root_password)
    dn = f"cn=large,{SUFFIX}"
    stop_server(server)
    outcome = []

    def add():
        attrs = {"objectClass": [b"person"], "cn": [b"large"], "sn": [b"x"], "description": [b"y" * 8_000_000]}
        try:
            conn.add(dn, attrs, timeout=5)
            outcome.append("added")
        except orvel.LDAPError as exc:
            outcome.append(exc)

    adding = threading.Thread(target=add)
    try:
        adding.start()
        time.sleep(0.5)
    finally:
        os.kill(server.pid, signal.SIGCONT)
    adding.join(30)
    assert outcome == ["added"]
    assert conn.search(SUFFIX, 0, attrs=["dc"], timeout=10) == [(SUFFIX, {"dc": [b"example"]})]
    conn.delete(dn, timeout=10)
    conn.close()


@pytest.mark.parametrize("after", [0, 1], ids=["inside an entry", "inside the final result"])
def test_a_partial_message_never_outlasts_a_timeout(responder, after):
    stalled = responder([entry("cn=a", [("cn", ["a" * 3000])])], plan=["partial"], after=after)
    conn = orvel.connect(url(stalled))
    started = time.monotonic()
    with pytest.raises(orvel.TIMEOUT):
        conn.search(SUFFIX, timeout=0.5)
    assert time.monotonic() - started < 1.5
    conn.close()


def test_a_stalled_answer_holds_no_other_thread_past_its_timeout(responder):
    stalled = responder([entry("cn=a", [("cn", ["a" * 3000])])], plan=["partial"])
    conn = orvel.connect(url(stalled))
    errors = []
    waiter = threading.Thread(target=lambda: errors.append(pytest.raises(orvel.TIMEOUT, conn.search, SUFFIX,
                                                                         timeout=3)))
    waiter.start()
    time.sleep(0.3)  # the other thread now waits on half a message
    started = time.monotonic()
    with pytest.raises(orvel.TIMEOUT):
        conn.compare("cn=a", "cn", "a", timeout=0.3)
    assert time.monotonic() - started < 1.3
    waiter.join(10)
    assert errors and not waiter.is_alive()
    conn.close()


@pytest.mark.parametrize("pending", [False, True], ids=["idle", "a request pending"])
def test_a_server_closing_the_connection_fails_every_waiter(responder, pending):
    closing = responder([GOOD], plan=["silent"] if pending else [], close_idle_after=0.3)
    s = _session.Session(url(closing))
    s.connect()
    assert s.close_reason is None
    # With no request ever sent, libldap never reads the socket: the wait
    # must see the end itself.
    msgid = s.search(SUFFIX, 0) if pending else 1000
    cpu = time.process_time()
    with pytest.raises(orvel.SERVER_DOWN):
        s.result(msgid)  # no timeout: ends only because the end is seen
    assert time.process_time() - cpu < 0.25
    assert s.closed and s.close_reason.startswith(("the server closed the connection", "server down"))
    started = time.monotonic()
    for call in (lambda: s.search(SUFFIX, 0), lambda: s.result(msgid, 5), lambda: _session.loop_mode(s, 4096)):
        with pytest.raises(orvel.SERVER_DOWN):
            call()
    assert time.monotonic() - started < 0.5  # at once, no I/O
    s.close()
    assert s.close_reason.startswith(("the server closed", "server down"))


@pytest.mark.parametrize("pending", [False, True], ids=["idle", "a request pending"])
def test_aio_reader_sees_the_server_close_the_connection(responder, pending):
    closing = responder([GOOD], plan=["silent"] if pending else [], close_idle_after=0.3)

    async def main():
        async with orvel.aio.connect(url(closing)) as conn:
            cpu = time.process_time()
            if pending:
                with pytest.raises(orvel.SERVER_DOWN):
                    await conn.search(SUFFIX)
            else:
                for _ in range(100):
                    if conn.closed:
                        break
                    await asyncio.sleep(0.02)
            assert time.process_time() - cpu < 0.5  # the reader never spun
            assert conn.closed
            with pytest.raises(orvel.SERVER_DOWN):
                await conn.search(SUFFIX)

    asyncio.run(main())


def test_close_releases_every_descriptor(server):
    def open_descriptors():
        return len(os.listdir("/proc/self/fd"))

    before = open_descriptors()
    s = _session.Session(server.uri)
    s.connect()
    s.close()
    assert open_descriptors() == before


@pytest.mark.parametrize("how", ["search", "search_iter", "aio search", "aio search_iter"])
def test_an_entry_that_cannot_be_decoded_fails_its_search_alone(responder, how):
    scripted = responder([GOOD, BROKEN])

    async def aio_search(conn, iterate):
        if iterate:
            return [e async for e in conn.search_iter(SUFFIX)]
        return await conn.search(SUFFIX)

    def run(conn, iterate):
        if how.startswith("aio"):
            return asyncio.get_event_loop().run_until_complete(aio_search(conn, iterate))
        return list(conn.search_iter(SUFFIX)) if iterate else conn.search(SUFFIX)

    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    try:
        if how.startswith("aio"):
            conn = loop.run_until_complete(orvel.aio.connect(url(scripted), timeout=10))
        else:
            conn = orvel.connect(url(scripted), timeout=10)
        iterate = how.endswith("search_iter")
        with pytest.raises(orvel.DECODING_ERROR):
            run(conn, iterate)
        # no partial entry was handed out, and the connection carries on
        scripted.entries = [GOOD]
        assert run(conn, iterate) == [("cn=a", {"cn": [b"a"]})]
        if how.startswith("aio"):
            loop.run_until_complete(conn.close())
        else:
            conn.close()
    finally:
        asyncio.set_event_loop(None)
        loop.close()
