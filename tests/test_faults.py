"""Faults of real servers: killed in the middle of a call, restarted,
refusing a bind."""

import os
import signal
import threading
import time

import pytest

import _orvel
from orvel.testing import SlapdServer, entry_ldif
from support.leaks import check_leaks, open_fds
from support import SUFFIX, request_waiting_at, stop_server, wait_for

ALICE = f"cn=Alice,{SUFFIX}"
PASSWORD_OF_ALICE = "alice-secret"


def small_ldif():
    return "".join(
        [
            entry_ldif(SUFFIX, {"objectClass": ["top", "dcObject", "organization"], "dc": "example", "o": "Example"}),
            entry_ldif(
                ALICE,
                {"objectClass": ["top", "person"], "cn": "Alice", "sn": "A", "userPassword": PASSWORD_OF_ALICE},
            ),
        ]
    )


@pytest.fixture
def server():
    """A server that the test may kill."""
    with SlapdServer(suffix=SUFFIX, ldif=small_ldif(), bind_v2=True) as s:
        yield s


def bind(c, server):
    c.simple_bind_s(server.root_dn, server.root_password)
    return c


def in_thread(fn, *args):
    """Runs fn in a thread; returns a function that joins it (with a limit)
    and gives back ("ok", value) or ("raised", exception)."""
    outcome = []

    def run():
        try:
            outcome.append(("ok", fn(*args)))
        except BaseException as exc:  # noqa: BLE001 - handed to the test
            outcome.append(("raised", exc))

    t = threading.Thread(target=run, daemon=True)
    t.start()

    def join(limit=10.0):
        t.join(limit)
        assert not t.is_alive(), f"{fn.__name__} did not return after the server died"
        return outcome[0]

    return join


def assert_server_down(outcome):
    kind, value = outcome
    assert kind == "raised", f"returned {value!r}"
    assert isinstance(value, _orvel.SERVER_DOWN), repr(value)
    assert value.args[0]["desc"] == "Can't contact LDAP server"


def unbind_after_fault(c):
    """The object is still usable for unbind; afterwards it is invalid."""
    try:
        c.unbind()
    except _orvel.LDAPError:
        pass  # libldap may report that the goodbye could not be sent
    assert c.valid == 0
    with pytest.raises(_orvel.LDAPError, match="LDAP connection invalid"):
        c.unbind()


def test_killed_during_synchronous_search(server):
    fds = open_fds()
    c = bind(_orvel.open(server.host, server.port), server)
    stop_server(server)
    try:
        join = in_thread(c.search_s, SUFFIX, _orvel.SCOPE_SUBTREE, "(objectClass=*)")
        assert wait_for(lambda: request_waiting_at(server.port)), "the search was not sent"
    finally:
        server.kill(signal.SIGKILL)
    assert_server_down(join())
    # the dead connection keeps failing the same way, and nothing piles up
    check_leaks(c.search_s, (SUFFIX, _orvel.SCOPE_BASE, "(objectClass=*)"), raises=_orvel.SERVER_DOWN, rounds=100)
    unbind_after_fault(c)
    assert open_fds() <= fds


def test_killed_during_result_wait(server):
    fds = open_fds()
    c = bind(_orvel.open(server.host, server.port), server)
    stop_server(server)
    try:
        msgid = c.search(SUFFIX, _orvel.SCOPE_SUBTREE, "(objectClass=*)")
        assert wait_for(lambda: request_waiting_at(server.port)), "the search was not sent"
        join = in_thread(c.result, msgid, 1, -1)
        time.sleep(0.1)  # let it reach the wait; the outcome is the same either way
    finally:
        server.kill(signal.SIGKILL)
    assert_server_down(join())
    check_leaks(c.result, (_orvel.RES_ANY, 1, 1.0), raises=_orvel.SERVER_DOWN, rounds=100)
    unbind_after_fault(c)
    assert open_fds() <= fds


def test_killed_between_calls(server):
    c = bind(_orvel.open(server.host, server.port), server)
    assert len(c.search_s(SUFFIX, _orvel.SCOPE_SUBTREE, "(objectClass=*)")) == 2
    server.kill()
    with pytest.raises(_orvel.SERVER_DOWN):
        c.search_s(SUFFIX, _orvel.SCOPE_BASE, "(objectClass=*)")
    unbind_after_fault(c)


def test_restarted_server_reached_by_new_open(server):
    old = _orvel.open(server.host, server.port)
    server.kill()
    with pytest.raises(_orvel.LDAPError) as info:
        _orvel.open(server.host, server.port)
    assert type(info.value) is _orvel.LDAPError
    check_leaks(_orvel.open, (server.host, server.port), raises=_orvel.LDAPError, rounds=100)

    server.restart()
    fresh = _orvel.open(server.host, server.port)
    bind(fresh, server)
    assert [dn for dn, _ in fresh.search_s(ALICE, _orvel.SCOPE_BASE, "(objectClass=*)")] == [ALICE]
    # the connection made before the restart does not come back
    with pytest.raises(_orvel.SERVER_DOWN):
        old.search_s(ALICE, _orvel.SCOPE_BASE, "(objectClass=*)")
    fresh.unbind()
    unbind_after_fault(old)


def test_dropped_after_server_died(server):
    fds = open_fds()
    c = _orvel.open(server.host, server.port)
    server.kill()
    del c  # deallocation unbinds a dead connection quietly
    assert open_fds() <= fds


# -- a server that refuses a bind -------------------------------------------------


@pytest.fixture(scope="module")
def strict():
    """Refuses anonymous binds and binds with wrong passwords."""
    with SlapdServer(suffix=SUFFIX, ldif=small_ldif(), global_config=["disallow bind_anon"], bind_v2=True) as s:
        yield s


@pytest.mark.parametrize(
    "who, password, error",
    [
        (ALICE, "wrong", "INVALID_CREDENTIALS"),
        (f"cn=Nobody,{SUFFIX}", "x", "INVALID_CREDENTIALS"),
        (None, None, "INAPPROPRIATE_AUTH"),
    ],
)
def test_refused_simple_bind(strict, who, password, error):
    c = _orvel.open(strict.host, strict.port)
    cls = getattr(_orvel, error)
    with pytest.raises(cls) as info:
        c.simple_bind_s(who, password)
    assert type(info.value) is cls
    assert password is None or password not in repr(info.value.args)
    check_leaks(c.simple_bind_s, (who, password), raises=cls, rounds=100)
    # still usable: the right password works afterwards
    c.simple_bind_s(ALICE, PASSWORD_OF_ALICE)
    c.unbind()


def test_refused_bind_s(strict):
    c = _orvel.open(strict.host, strict.port)
    with pytest.raises(_orvel.INVALID_CREDENTIALS):
        c.bind_s(ALICE, "wrong", _orvel.AUTH_SIMPLE)
    check_leaks(c.bind_s, (ALICE, "wrong", _orvel.AUTH_SIMPLE), raises=_orvel.INVALID_CREDENTIALS, rounds=100)
    c.bind_s(ALICE, PASSWORD_OF_ALICE, _orvel.AUTH_SIMPLE)
    c.unbind()


def test_refused_asynchronous_bind(strict):
    c = _orvel.open(strict.host, strict.port)
    msgid = c.simple_bind(ALICE, "wrong")
    # result reports the kind of message and raises nothing for its outcome
    assert c.result(msgid, 1, 5.0) == ("RES_BIND", [])

    def refused_round(who, password):
        assert c.result(c.simple_bind(who, password), 1, 5.0) == ("RES_BIND", [])

    check_leaks(refused_round, (ALICE, "wrong"), rounds=100)
    c.unbind()


# -- listeners that misbehave ---------------------------------------------------

from support.responder import ScriptedResponder, entry  # noqa: E402


def start_responder(request, *args, **kwargs):
    server = ScriptedResponder(*args, **kwargs)
    server.start()
    request.addfinalizer(server.stop)
    return server


def many_entries(n, size=200):
    return [entry(f"cn=e{i},{SUFFIX}", [("cn", [f"e{i}"]), ("description", [b"v" * size])]) for i in range(n)]


def test_silent_listener_timeouts(request):
    """A listener that accepts and never answers."""
    silent = start_responder(request, mode="silent", max_connections=100)
    c = _orvel.open(silent.host, silent.port)
    with pytest.raises(_orvel.TIMEOUT) as info:
        c.search_st(SUFFIX, _orvel.SCOPE_BASE, "(objectClass=*)", None, 0, 0.2)
    assert info.value.args[0]["desc"] == "Timed out"
    msgid = c.search(SUFFIX, _orvel.SCOPE_BASE, "(objectClass=*)")
    assert c.result(msgid, 1, 0.2) == (None, None)
    assert c.result(msgid, 1, 0) == (None, None)  # polls
    assert c.result(_orvel.RES_ANY, 0, 0.0) == (None, None)
    check_leaks(c.result, (msgid, 1, 0.0), rounds=300)
    c.unbind()

    # libldap keeps a timed-out search's request until the handle goes, so
    # each round has a connection of its own
    def timed_out(host, port, base, attrs):
        c = _orvel.open(host, port)
        with pytest.raises(_orvel.TIMEOUT):
            c.search_st(base, 0, "(objectClass=*)", attrs, 0, 0.0)
        c.unbind()

    check_leaks(timed_out, (silent.host, silent.port, SUFFIX, ["cn"]), rounds=20, warmup=3, heap_bound=None)


def test_stalled_listener(request):
    """Some entries, then nothing: the timed search raises TIMEOUT and
    returns none of them."""
    stall = start_responder(request, many_entries(20), mode="stall", after=10, max_connections=4)
    c = _orvel.open(stall.host, stall.port)
    with pytest.raises(_orvel.TIMEOUT):
        c.search_st(SUFFIX, _orvel.SCOPE_SUBTREE, "(objectClass=*)", None, 0, 0.3)
    c.unbind()
    c = _orvel.open(stall.host, stall.port)
    msgid = c.search(SUFFIX, _orvel.SCOPE_SUBTREE, "(objectClass=*)")
    got = []
    while True:  # one at a time: the ten that came, then the time-out
        kind, data = c.result(msgid, 0, 0.3)
        if kind is None:
            break
        assert kind == "RES_SEARCH_ENTRY"
        got.extend(data)
    assert [dn for dn, _ in got] == [f"cn=e{i},{SUFFIX}" for i in range(10)]
    c.unbind()


def test_closed_halfway_through_large_result(request):
    closing = start_responder(request, many_entries(300), mode="close", after=150, max_connections=100)
    probe = _orvel.open(closing.host, closing.port)
    probe.unbind()
    fds = open_fds()

    def sync_search(host, port):
        c = _orvel.open(host, port)
        try:
            with pytest.raises(_orvel.SERVER_DOWN):
                c.search_s(SUFFIX, _orvel.SCOPE_SUBTREE, "(objectClass=*)")
            assert c.valid == 1
        finally:
            unbind_after_fault(c)

    def async_search(host, port):
        c = _orvel.open(host, port)
        try:
            msgid = c.search(SUFFIX, _orvel.SCOPE_SUBTREE, "(objectClass=*)")
            with pytest.raises(_orvel.SERVER_DOWN):
                c.result(msgid, 1, 10.0)
        finally:
            unbind_after_fault(c)

    check_leaks(sync_search, (closing.host, closing.port), rounds=15, warmup=3, heap_bound=None)
    check_leaks(async_search, (closing.host, closing.port), rounds=15, warmup=3, heap_bound=None)
    assert open_fds() <= fds


# -- the interpreter runs on while a call waits ----------------------------------


class Ticker:
    """A Python thread that counts, and reads the connection's attributes
    and printable form, for as long as it runs."""

    def __init__(self, conn):
        self.conn = conn
        self.count = 0
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stop.is_set():
            self.count += 1
            self.conn.valid
            repr(self.conn)

    def halt(self):
        self.stop.set()
        self.thread.join(10)
        assert not self.thread.is_alive()


@pytest.mark.parametrize("wait", ["result", "search_st"])
def test_python_runs_while_a_call_waits(request, wait):
    silent = start_responder(request, mode="silent", max_connections=4)
    c = _orvel.open(silent.host, silent.port)
    ticker = Ticker(c)
    try:
        before = ticker.count
        if wait == "result":
            msgid = c.search(SUFFIX, _orvel.SCOPE_BASE, "(objectClass=*)")
            assert c.result(msgid, 1, 0.5) == (None, None)
        else:
            with pytest.raises(_orvel.TIMEOUT):
                c.search_st(SUFFIX, _orvel.SCOPE_BASE, "(objectClass=*)", None, 0, 0.5)
        during = ticker.count - before
    finally:
        ticker.halt()
    # with the GIL held through the wait the other thread could not move
    assert during > 0
    c.unbind()


def test_python_runs_during_slow_search_on_real_server(request, server):
    """slapd stopped for a moment: the synchronous search waits in libldap,
    and another Python thread keeps going."""
    c = bind(_orvel.open(server.host, server.port), server)
    ticker = Ticker(c)
    stop_server(server)
    try:
        join = in_thread(c.search_s, ALICE, _orvel.SCOPE_BASE, "(objectClass=*)")
        assert wait_for(lambda: request_waiting_at(server.port))
        before = ticker.count
        assert wait_for(lambda: ticker.count > before + 100)
    finally:
        os.kill(server.pid, signal.SIGCONT)
    kind, value = join()
    ticker.halt()
    assert kind == "ok" and [dn for dn, _ in value] == [ALICE]
    c.unbind()


@pytest.mark.parametrize("method", ["search_st", "url_search_st"])
def test_timed_out_search_is_abandoned(request, method):
    """A synchronous search whose wait ran out gives up its request: the
    late answer never comes out of a later result()."""
    late = start_responder(request, many_entries(3), delay=0.4, max_connections=4)
    c = _orvel.open(late.host, late.port)
    with pytest.raises(_orvel.TIMEOUT):
        if method == "search_st":
            c.search_st(SUFFIX, _orvel.SCOPE_SUBTREE, "(objectClass=*)", None, 0, 0.1)
        else:
            c.url_search_st(f"ldap:///{SUFFIX}??sub", 0, 0.1)
    assert wait_for(lambda: any(r["op"] == "abandon" for r in late.requests))
    # the answer arrives meanwhile and is dropped
    assert c.result(_orvel.RES_ANY, 1, 0.8) == (None, None)
    c.unbind()
