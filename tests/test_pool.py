"""Pools over three real slapd servers, each test run over orvel.Pool and
orvel.aio.Pool: failover while servers die, stop and come back, writes
that are never repeated, the strategies, the size bound and the
replacement of old connections, and the ways of binding."""

from __future__ import annotations

import asyncio
import os
import select
import signal
import threading
import time
import weakref

import pytest

import orvel
from orvel.testing import SlapdServer, entry_ldif
from support import SUFFIX, request_waiting_at, stop_server, wait_for
from support.leaks import open_fds
from support.responder import search_done
from support.pools import SERVER_COUNT, Side, open_sockets

PEOPLE = f"ou=People,{SUFFIX}"
PASSWORD = "pool-secret-" + os.urandom(4).hex()
COUNT = 20
ALICE = f"cn=alice,{SUFFIX}"

# Short times, so that the suite stays fast.
FAST = dict(connect_timeout=1.0, down_for=(0.2, 1.0))


def ldif(index):
    entries = [
        entry_ldif(SUFFIX, {"objectClass": ["top", "dcObject", "organization"], "dc": "example", "o": "Example",
                            "description": f"server{index}"}),
        entry_ldif(PEOPLE, {"objectClass": ["top", "organizationalUnit"], "ou": "People"}),
        entry_ldif(ALICE, {"objectClass": ["top", "person"], "cn": "alice", "sn": "A", "userPassword": "alice-1"}),
    ]
    entries += [
        entry_ldif(f"cn=p{i:02d},{PEOPLE}", {"objectClass": ["top", "person"], "cn": f"p{i:02d}", "sn": f"S{i}"})
        for i in range(COUNT)
    ]
    return "".join(entries)


def start_servers(**kwargs):
    servers = []
    try:
        for i in range(SERVER_COUNT):
            servers.append(SlapdServer(suffix=SUFFIX, root_password=PASSWORD, ldif=ldif(i), **kwargs))
            servers[-1].start()
    except BaseException:
        for s in servers:
            s.stop()
        raise
    return servers


@pytest.fixture(scope="module")
def trio():
    """Three servers for the tests that leave them running."""
    servers = start_servers()
    yield servers
    for s in servers:
        s.stop()


@pytest.fixture
def victims():
    """Three servers that the test may kill, stop and restart."""
    servers = start_servers()
    yield servers
    for s in servers:
        if s.pid is not None:
            try:
                os.kill(s.pid, signal.SIGCONT)
            except ProcessLookupError:
                pass
        s.stop()


@pytest.fixture(params=["sync", "aio"])
def side(request):
    s = Side(request.param)
    yield s
    s.close()


def uris(servers):
    return [s.uri for s in servers]


def manager(servers):
    return (servers[0].root_dn, PASSWORD)


def answered_by(pool, **kwargs):
    """Which server answered a base search of the suffix."""
    result = pool.search(SUFFIX, orvel.SCOPE_BASE, attrs=["description"], **kwargs)
    return int(result[0][1]["description"][0].decode()[len("server"):])


def state(pool, index):
    return pool.servers[index].state


# -- failover ------------------------------------------------------------------


def people_check(answer):
    assert sorted(dn for dn, _ in answer) == sorted(f"cn=p{i:02d},{PEOPLE}" for i in range(COUNT)), answer


def _reads():
    one = f"cn=p07,{PEOPLE}"
    return [
        ("search", (PEOPLE, orvel.SCOPE_ONELEVEL), {}, people_check),
        ("search_iter", (PEOPLE, orvel.SCOPE_ONELEVEL), {}, people_check),
        ("paged_search", (PEOPLE, orvel.SCOPE_ONELEVEL), {"page_size": 7}, people_check),
        ("search", (one, orvel.SCOPE_BASE), {"attrs": ["sn"]},
         lambda a: _equal(a[0][1]["sn"], [b"S7"])),
        ("compare", (one, "sn", "S7"), {}, lambda a: _equal(a, True)),
        ("compare", (one, "sn", "S8"), {}, lambda a: _equal(a, False)),
        ("whoami", (), {}, lambda a: _equal(a.lower(), f"dn:cn=manager,{SUFFIX}")),
    ]


def _equal(got, wanted):
    assert got == wanted, f"{got!r} != {wanted!r}"


def test_reads_survive_servers_dying_stopping_and_coming_back(side, victims):
    a, b, _c = victims
    # each try of a read gets a third of the 6 s: a stopped server costs 2 s, then the call goes on elsewhere
    pool = side.pool(uris(victims), bind=manager(victims), size=8, strategy="round_robin", timeout=6, **FAST)
    steps = {}
    finish = side.load(pool, 16 if side.name == "sync" else 256, _reads())
    try:
        time.sleep(0.5)
        killed = time.monotonic()
        a.kill(signal.SIGKILL)
        assert wait_for(lambda: state(pool, 0) == "down", 10), pool.servers
        steps["a down"] = (time.monotonic() - killed, pool.servers)
        stop_server(b)
        assert wait_for(lambda: state(pool, 1) == "down", 10), pool.servers
        steps["b down"] = (None, pool.servers)
        os.kill(b.pid, signal.SIGCONT)
        assert wait_for(lambda: state(pool, 1) == "up", 10), pool.servers
        a.restart()
        restarted = time.monotonic()
        assert wait_for(lambda: state(pool, 0) == "up", 10), pool.servers
        steps["a up"] = (time.monotonic() - restarted, pool.servers)
        time.sleep(0.5)
    finally:
        calls, failures = finish()
    assert failures == [], failures[:5]
    assert calls > 100
    # a search that had handed out entries when its server died is not tried again
    assert all("SERVER_DOWN" in e or "closed" in e or "TIMEOUT" in e for e in side.interrupted), side.interrupted
    down_after, at_kill = steps["a down"]
    _, while_stopped = steps["b down"]
    up_after, at_restart = steps["a up"]
    # marked down within one connect_timeout, back within down_for[1] (generous margins)
    assert down_after < FAST["connect_timeout"] + 2.0, down_after
    assert up_after < FAST["down_for"][1] + 2.0, up_after
    assert at_kill[0].failures >= 1 and "Can't contact" in at_kill[0].last_error
    assert at_kill[0].next_check is not None and at_kill[0].idle == 0
    assert [s.state for s in while_stopped] == ["down", "down", "up"]
    assert "TIMEOUT" in while_stopped[1].last_error
    assert [s.state for s in at_restart] == ["up"] * 3 and at_restart[0].next_check is None
    assert sum(s.in_flight for s in pool.servers) == 0


def test_every_server_down_fails_after_trying_them_and_recovers(side, victims):
    pool = side.pool(uris(victims), bind=manager(victims), timeout=10, **FAST)
    assert answered_by(pool) == 0
    for s in victims:
        s.kill(signal.SIGKILL)
    with pytest.raises(orvel.SERVER_DOWN):
        answered_by(pool)
    assert [s.state for s in pool.servers] == ["down"] * 3
    victims[2].restart()
    # the next call tries the server whose time ends first, and the checker finds the one that is back
    assert wait_for(lambda: _answers(pool) == 2, 10)


def _answers(pool):
    try:
        return answered_by(pool)
    except orvel.SERVER_DOWN:
        return None


@pytest.mark.parametrize("code, error", [(51, orvel.BUSY), (52, orvel.UNAVAILABLE)])
def test_a_busy_server_sends_the_read_to_the_next_one(side, trio, responder, code, error):
    busy = responder(result=search_done(code))
    servers = [f"ldap://{busy.host}:{busy.port}", trio[0].uri]
    pool = side.pool(servers, **FAST)
    assert answered_by(pool) == 0
    # an answer, if a refusal: the server is not marked down
    assert pool.servers[0].state == "up" and len(busy.searches()) == 1
    with pytest.raises(error):
        answered_by(side.pool(servers, retries=0, **FAST))


# -- writes ----------------------------------------------------------------------


def test_write_in_flight_when_its_server_dies_is_not_repeated(side, victims):
    a, b, _c = victims
    pool = side.pool(uris(victims), bind=manager(victims), timeout=10, **FAST)
    assert answered_by(pool) == 0
    stop_server(a)
    outcome = []
    dn = f"cn=written,{SUFFIX}"

    def write():
        try:
            outcome.append(pool.add(dn, {"objectClass": ["top", "person"], "cn": "written", "sn": "W"}))
        except orvel.LDAPError as exc:
            outcome.append(exc)

    thread = threading.Thread(target=write, daemon=True)
    thread.start()
    try:
        assert wait_for(lambda: request_waiting_at(a.port)), "the add was not sent"
    finally:
        a.kill(signal.SIGKILL)
    thread.join(10)
    (error,) = outcome
    assert isinstance(error, orvel.SERVER_DOWN), error
    assert error.outcome_unknown is True
    assert "whether it took effect is unknown" in error.args[0]["info"]
    assert a.uri in error.args[0]["info"]
    # not repeated on the next server
    with orvel.connect(b.uri) as conn:
        assert conn.search(SUFFIX, orvel.SCOPE_ONELEVEL, "(cn=written)") == []


def test_write_whose_connect_failed_goes_to_the_next_server(side, victims):
    a, b, _c = victims
    pool = side.pool(uris(victims), bind=manager(victims), timeout=10, **FAST)
    a.kill(signal.SIGKILL)
    dn = f"cn=moved,{SUFFIX}"
    pool.add(dn, {"objectClass": ["top", "person"], "cn": "moved", "sn": "M"})
    with orvel.connect(b.uri) as conn:
        assert [e[0] for e in conn.search(SUFFIX, orvel.SCOPE_ONELEVEL, "(cn=moved)")] == [dn]
    assert state(pool, 0) == "down"


@pytest.mark.parametrize("scheme", ["ldap", "ldaps"])
def test_connections_the_server_closed_while_idle_are_never_written_to(side, scheme):
    with SlapdServer(suffix=SUFFIX, ldif=ldif(0), tls=scheme == "ldaps", global_config=["idletimeout 1"]) as s:
        uri, tls = (s.ldaps_uri, orvel.TLS(ca_file=str(s.ca_file))) if scheme == "ldaps" else (s.uri, None)
        pool = side.pool([uri], tls=tls, bind=(s.root_dn, s.root_password), **FAST)
        pool.whoami()
        with pool.connection() as conn:
            fd = conn.fileno()
        assert wait_for(lambda: hung_up(fd), 10), "slapd did not close the idle connection"
        pool.add(f"cn=late,{SUFFIX}", {"objectClass": ["top", "person"], "cn": "late", "sn": "L"})
        assert pool.servers[0].total_failures == 0
        pool.close()


def hung_up(fd):
    poller = select.poll()
    poller.register(fd, select.POLLRDHUP)
    return bool(poller.poll(0))


# -- strategies ------------------------------------------------------------------


def test_first_keeps_to_the_first_server_while_it_is_up(side, trio):
    pool = side.pool(uris(trio), **FAST)
    assert {answered_by(pool) for _ in range(30)} == {0}


@pytest.mark.parametrize("strategy, spread", [("round_robin", 0.10), ("random", 0.5)])
def test_spreading_strategies(side, trio, strategy, spread):
    pool = side.pool(uris(trio), strategy=strategy, **FAST)
    counts = [0] * SERVER_COUNT
    for _ in range(300):
        counts[answered_by(pool)] += 1
    assert all(abs(n - 100) <= 100 * spread for n in counts), counts


def test_least_busy_prefers_the_idle_server(side, trio):
    pool = side.pool(uris(trio), strategy="least_busy", **FAST)
    with pool.connection() as held:
        assert held.search(SUFFIX, orvel.SCOPE_BASE, attrs=["description"])[0][1]["description"] == [b"server0"]
        assert pool.servers[0].in_flight == 1
        assert {answered_by(pool) for _ in range(10)} == {1}
    assert answered_by(pool) == 0


# -- size, waiting, lifetimes ------------------------------------------------------


def test_size_bounds_connections_under_many_borrowers(side, trio):
    sockets = open_sockets()
    pool = side.pool(uris(trio)[:1], size=4, timeout=30, **FAST)
    seen = []

    def borrower():
        with pool.connection() as conn:
            seen.append(open_sockets() - sockets)
            conn.whoami()
            time.sleep(0.01)

    threads = [threading.Thread(target=borrower) for _ in range(64)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert len(seen) == 64
    assert max(seen) <= 4, max(seen)
    assert pool.servers[0].idle <= 4


def test_borrower_that_waits_past_its_timeout_gets_timeout(side, trio):
    pool = side.pool(uris(trio)[:1], size=1, **FAST)
    with pool.connection():
        started = time.monotonic()
        with pytest.raises(orvel.TIMEOUT):
            with pool.connection(timeout=0.3):
                pass
        with pytest.raises(orvel.TIMEOUT):
            pool.whoami(timeout=0.3)
        assert 0.25 < time.monotonic() - started < 10
    assert pool.whoami() == ""


@pytest.mark.parametrize("limit", ["max_lifetime", "idle_timeout"])
def test_old_connections_are_replaced_and_descriptors_given_back(side, trio, limit):
    fds = open_fds()
    pool = side.pool(uris(trio)[:1], **{limit: 0.3}, **FAST)
    with pool.connection() as conn:
        first = weakref.ref(getattr(conn, "target", conn))
    del conn
    assert wait_for(lambda: pool.servers[0].idle == 0, 5), pool.servers
    with pool.connection() as conn:
        assert getattr(conn, "target", conn) is not first()
        assert conn.whoami() == ""
    del conn
    pool.close()
    assert wait_for(lambda: open_fds() <= fds, 5), (open_fds(), fds)


@pytest.mark.parametrize("how", ["search", "search_iter", "paged_search"])
def test_lazy_entries_through_a_pool(side, trio, how):
    pool = side.pool(uris(trio)[:1], size=1, **FAST)
    extra = {"page_size": 7} if how == "paged_search" else {}
    lazy = list(getattr(pool, how)(PEOPLE, orvel.SCOPE_ONELEVEL, lazy=True, **extra))
    eager = list(getattr(pool, how)(PEOPLE, orvel.SCOPE_ONELEVEL, **extra))
    assert all(type(e) is orvel.Entry for e in lazy)
    people_check(lazy)
    assert sorted(lazy, key=lambda e: e.dn) == sorted(eager)
    with pytest.raises(ValueError):
        list(getattr(pool, how)(PEOPLE, orvel.SCOPE_ONELEVEL, lazy=True, typed=True, **extra))


def test_paged_searches_each_have_a_connection_of_their_own(side, trio):
    pool = side.pool(uris(trio)[:1], size=2, **FAST)
    first = pool.paged_search(PEOPLE, orvel.SCOPE_ONELEVEL, page_size=3)
    second = pool.paged_search(PEOPLE, orvel.SCOPE_ONELEVEL, page_size=3)
    got = [[next(first)], [next(second)]]
    got[0] += list(first)
    got[1] += list(second)
    for entries in got:
        people_check(entries)
    assert pool.servers[0].in_use == 0 and pool.servers[0].idle == 2


def test_a_connection_that_failed_while_lent_is_not_returned(side, trio):
    pool = side.pool(uris(trio)[:1], **FAST)
    with pool.connection() as conn:
        conn.close()
    assert pool.servers[0].idle == 0
    assert pool.whoami() == ""


# -- binding -----------------------------------------------------------------------


def test_bind_with_dn_and_password(side, trio):
    pool = side.pool(uris(trio), bind=manager(trio), **FAST)
    assert pool.whoami().lower() == f"dn:cn=manager,{SUFFIX}"


def test_bind_with_sasl_external_over_ldapi(side):
    with SlapdServer(suffix=SUFFIX, ldif=ldif(0), ldapi=True, external_dn=ALICE) as server:
        pool = side.pool(server.ldapi_uri, bind=orvel.SASL("EXTERNAL"), **FAST)
        assert pool.whoami().lower() == f"dn:{ALICE}"
        pool.close()


def test_bind_with_a_callable_picks_up_a_rotated_password(side, trio):
    secret = {"password": "alice-1"}
    if side.name == "aio":
        async def binder(conn):
            await conn.bind(ALICE, secret["password"])
    else:
        def binder(conn):
            conn.bind(ALICE, secret["password"])
    pool = side.pool(uris(trio)[:1], bind=binder, max_lifetime=0.2, **FAST)
    assert pool.whoami().lower() == f"dn:{ALICE}"
    with orvel.connect(trio[0].uri) as admin:
        admin.bind(trio[0].root_dn, PASSWORD)
        admin.passwd(ALICE, new="alice-2")
        try:
            secret["password"] = "alice-2"
            time.sleep(0.3)  # the first connection is past its lifetime: the next binds afresh
            assert pool.whoami().lower() == f"dn:{ALICE}"
            assert pool.servers[0].total_failures == 0
        finally:
            admin.passwd(ALICE, new="alice-1")


def test_sasl_repr_never_shows_the_password():
    sasl = orvel.SASL("PLAIN", user="alice", password="hunter2")
    assert "hunter2" not in repr(sasl) and "alice" in repr(sasl)


# -- arguments -----------------------------------------------------------------------


@pytest.mark.parametrize("kwargs, error", [
    ({"servers": []}, ValueError),
    ({"servers": "http://x"}, ValueError),
    ({"servers": 5}, TypeError),
    ({"size": 0}, ValueError),
    ({"size": 1.5}, TypeError),
    ({"strategy": "fastest"}, ValueError),
    ({"retries": -1}, ValueError),
    ({"down_for": (2.0, 1.0)}, ValueError),
    ({"down_for": 3}, TypeError),
    ({"timeout": -1}, ValueError),
    ({"bind": "cn=x"}, TypeError),
    ({"tls": "yes"}, TypeError),
])
def test_bad_arguments(side, kwargs, error):
    kwargs = {"servers": "ldap://127.0.0.1:1", **kwargs}
    with pytest.raises(error):
        side.pool(kwargs.pop("servers"), **kwargs)


def test_closed_pool_refuses_calls(side, trio):
    pool = side.pool(uris(trio), **FAST)
    assert pool.whoami() == ""
    pool.close()
    with pytest.raises(orvel.LDAPError, match="pool closed"):
        pool.whoami()
    assert pool.closed
