"""connect_timeout bounds the whole connect (TCP, TLS handshake, StartTLS,
SASL), in blocking code and in asyncio; a failed connect says what
happened; TLS arguments that cannot work are refused before connecting."""

import os
import signal
import socket
import subprocess
import sys
import time

import pytest

import orvel
import orvel.aio
from orvel import _session
from orvel.testing import SlapdServer
from support import SUFFIX, stop_server
from support.responder import ScriptedResponder

LIMIT = 1.0
MARGIN = 2.0  # a loaded machine never needs more
TLS_ALERT = bytes.fromhex("150303000202") + b"\x46"  # fatal "protocol version"


@pytest.fixture(scope="module")
def server():
    with SlapdServer(suffix=SUFFIX, tls=True, listen_also=("127.0.0.2",)) as s:
        yield s


@pytest.fixture
def stopped(server):
    """The TLS server under SIGSTOP: the kernel takes connections, nothing
    answers."""
    stop_server(server)
    try:
        yield server
    finally:
        os.kill(server.pid, signal.SIGCONT)


@pytest.fixture
def silent():
    """Takes connections and requests, answers no StartTLS."""
    with ScriptedResponder() as r:
        yield r


@pytest.fixture
def full():
    """A listening port whose queue of connections is full: the kernel
    answers no more connects."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(0)
    waiting = []
    try:
        for _ in range(3):
            waiting.append(socket.socket())
            waiting[-1].setblocking(False)
            waiting[-1].connect_ex(listener.getsockname())
        yield listener.getsockname()[1]
    finally:
        for s in waiting + [listener]:
            s.close()


def trusted(server):
    return orvel.TLS(ca_file=str(server.ca_file))


def tls_port(server):
    """ldap:// to the server's ldaps:// port."""
    return server.ldaps_uri.replace("ldaps://", "ldap://")


@pytest.mark.parametrize(
    "kind, start_tls, text",
    [
        ("stopped", False, "the TLS handshake timed out"),
        ("stopped", True, "StartTLS timed out"),
        ("silent", True, "StartTLS timed out"),
        ("full", False, "timed out: nothing accepted the connection"),
    ],
    ids=["ldaps-stopped", "starttls-stopped", "starttls-unanswered", "tcp-unanswered"],
)
def test_unanswered_connect_fails_within_connect_timeout(request, kind, start_tls, text):
    target = request.getfixturevalue(kind)
    if kind == "stopped":
        uri, tls = (target.uri if start_tls else target.ldaps_uri), trusted(target)
    elif kind == "full":
        uri, tls = f"ldap://127.0.0.1:{target}", None
    else:
        uri, tls = f"ldap://127.0.0.1:{target.port}", orvel.TLS(verify="never")
    started = time.monotonic()
    with pytest.raises(orvel.CONNECT_ERROR) as info:
        orvel.connect(uri, start_tls=start_tls, tls=tls, connect_timeout=LIMIT, timeout=LIMIT)
    assert time.monotonic() - started < LIMIT + MARGIN
    assert info.value.args[0]["desc"] == "Timed out"
    assert info.value.args[0]["info"].startswith(text)


AIO_CONNECT = """
import asyncio, sys, time
import orvel, orvel.aio
uri, ca, limit, start_tls = sys.argv[1], sys.argv[2], float(sys.argv[3]), sys.argv[4] == "1"

async def main():
    try:
        await asyncio.wait_for(orvel.aio.connect(uri, start_tls=start_tls, tls=orvel.TLS(ca_file=ca),
                                                 connect_timeout=limit, timeout=limit), limit + 5)
    except orvel.CONNECT_ERROR as exc:
        print(exc.args[0]["info"])

started = time.monotonic()
asyncio.run(main())
print(time.monotonic() - started)
"""


@pytest.mark.parametrize("start_tls", [False, True], ids=["ldaps", "starttls"])
def test_aio_connect_to_a_stopped_server_leaves_no_thread_blocked(stopped, start_tls):
    # asyncio.run() waits for the executor's threads: it returns only once
    # the blocking connect has ended. A hang fails here instead of hanging
    # the suite.
    uri = stopped.uri if start_tls else stopped.ldaps_uri
    done = subprocess.run(
        [sys.executable, "-c", AIO_CONNECT, uri, str(stopped.ca_file), str(LIMIT), str(int(start_tls))],
        capture_output=True, text=True, timeout=LIMIT + 30,
    )
    assert done.returncode == 0, done.stderr
    info, elapsed = done.stdout.splitlines()
    assert "timed out" in info
    assert float(elapsed) < LIMIT + MARGIN


def test_sasl_bind_ends_at_its_deadline():
    with ScriptedResponder(mode="silent") as r:  # binds are not answered
        s = _session.Session(f"ldap://127.0.0.1:{r.port}")
        try:
            s.connect()
            started = time.monotonic()
            with pytest.raises(orvel.TIMEOUT) as info:
                s.bind_sasl("DIGEST-MD5", user="alice", password="secret", deadline=started + LIMIT)
            assert time.monotonic() - started < LIMIT + MARGIN
            assert "SASL bind timed out" in info.value.args[0]["info"]
        finally:
            s.close()


@pytest.fixture(scope="module")
def plain():
    with SlapdServer(suffix=SUFFIX) as s:
        yield s


@pytest.mark.parametrize(
    "case, error, text",
    [
        ("refused", orvel.PROTOCOL_ERROR, "the server refused StartTLS: unsupported extended operation"),
        ("tls port", orvel.CONNECT_ERROR,
         "the server closed the connection on StartTLS: the port seems to speak TLS (use ldaps://)"),
        ("tls alert", orvel.CONNECT_ERROR, "the server answered StartTLS in TLS: the port speaks TLS (use ldaps://)"),
        ("plain port", orvel.CONNECT_ERROR, "(the port seems to speak plain LDAP: use ldap:// with start_tls=True)"),
        ("untrusted", orvel.CONNECT_ERROR, "the server's certificate did not verify: its issuer is not a trusted CA"),
        ("untrusted starttls", orvel.CONNECT_ERROR,
         "the server's certificate did not verify: its issuer is not a trusted CA"),
        ("other host", orvel.CONNECT_ERROR,
         "the server's certificate did not verify: it is not for the host name 127.0.0.2"),
    ],
)
def test_failed_connect_says_what_happened(request, responder, case, error, text):
    if case == "refused":  # slapd without TLS
        uri, start_tls, tls = request.getfixturevalue("plain").uri, True, orvel.TLS(verify="never")
    elif case == "tls alert":  # an OpenSSL server answers plain LDAP with an alert
        uri, start_tls, tls = f"ldap://127.0.0.1:{responder(extended=TLS_ALERT).port}", True, orvel.TLS()
    else:
        s = request.getfixturevalue("server")
        uri, start_tls, tls = {
            "tls port": (tls_port(s), True, trusted(s)),
            "plain port": (s.uri.replace("ldap://", "ldaps://"), False, trusted(s)),
            "untrusted": (s.ldaps_uri, False, orvel.TLS()),
            "untrusted starttls": (s.uri, True, orvel.TLS()),
            "other host": (s.ldaps_uri.replace("127.0.0.1", "127.0.0.2"), False, trusted(s)),
        }[case]
    with pytest.raises(error) as info:
        orvel.connect(uri, start_tls=start_tls, tls=tls, connect_timeout=10)
    assert type(info.value) is error
    assert text in info.value.args[0]["info"]


@pytest.mark.parametrize(
    "uri, start_tls, tls, text",
    [
        ("ldaps://127.0.0.1:1", True, None, "start_tls=True with an ldaps:// URI"),
        ("ldap://127.0.0.1:1 ldaps://127.0.0.1:2", True, orvel.TLS(), "start_tls=True with an ldaps:// URI"),
        ("ldap://127.0.0.1:1", False, orvel.TLS(), "use start_tls=True or an ldaps:// URI"),
        ("ldapi://%2Fnowhere", False, orvel.TLS(verify="never"), "use start_tls=True or an ldaps:// URI"),
    ],
)
@pytest.mark.parametrize("connect", [orvel.connect, orvel.aio.connect], ids=["blocking", "aio"])
def test_tls_arguments_that_cannot_work_raise_before_connecting(connect, uri, start_tls, tls, text):
    # nothing listens on those addresses: a connect would raise CONNECT_ERROR
    # (and aio's raises at the call, before any loop runs)
    with pytest.raises(ValueError, match=text.replace("(", r"\(").replace(")", r"\)")):
        connect(uri, start_tls=start_tls, tls=tls)
