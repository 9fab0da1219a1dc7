"""orvel.aio against real slapd servers (and the scripted responder where a
server must misbehave on cue): many operations on one connection, servers
that stop answering or go away, cancellation, and watching for changes."""

from __future__ import annotations

import asyncio
import os
import signal
import sys
import time

import pytest

import orvel
import orvel.aio
from orvel.testing import SlapdServer, entry_ldif
from support import stop_server
from support.responder import entry

SUFFIX = "dc=example,dc=com"
PEOPLE = f"ou=People,{SUFFIX}"
COUNT = 300


def people_ldif() -> str:
    return "".join(
        [
            entry_ldif(SUFFIX, {"objectClass": ["top", "dcObject", "organization"], "dc": "example", "o": "Example"}),
            entry_ldif(PEOPLE, {"objectClass": ["top", "organizationalUnit"], "ou": "People"}),
            entry_ldif(f"ou=Changes,{SUFFIX}", {"objectClass": ["top", "organizationalUnit"], "ou": "Changes"}),
        ]
        + [
            entry_ldif(
                f"cn=user{i:03d},{PEOPLE}",
                {"objectClass": ["top", "person"], "cn": f"user{i:03d}", "sn": f"S{i % 7}",
                 "description": [b"a\x00b", f"d{i}"]},
            )
            for i in range(COUNT)
        ]
    )


@pytest.fixture(scope="module")
def server():
    """A server with the syncprov overlay and a size limit of 100 (paged
    searches go past it)."""
    with SlapdServer(suffix=SUFFIX, ldif=people_ldif(), syncprov=True,
                     extra_config=["limits * size.soft=100 size.hard=100 size.prtotal=unlimited"]) as s:
        yield s


@pytest.fixture
def own_server():
    """A server that the test may stop or kill."""
    with SlapdServer(suffix=SUFFIX, ldif=people_ldif()) as s:
        yield s


def run(coro):
    return asyncio.run(asyncio.wait_for(coro, 60))


async def bound(server: SlapdServer, **kwargs) -> orvel.aio.Connection:
    conn = await orvel.aio.connect(server.url, **kwargs)
    await conn.bind(server.root_dn, server.root_password)
    return conn


class Ticker:
    """A task that counts 1 ms ticks: proof that the loop keeps running."""

    def __init__(self) -> None:
        self.count = 0
        self.task = asyncio.ensure_future(self._run())

    async def _run(self) -> None:
        while True:
            await asyncio.sleep(0.001)
            self.count += 1

    async def ticks(self, n: int) -> None:
        target = self.count + n
        while self.count < target:
            await asyncio.sleep(0.001)

    def stop(self) -> None:
        self.task.cancel()


def sort(entries):
    return sorted(entries, key=lambda e: e[0])


# -- the API ----------------------------------------------------------------------


def test_connect_is_awaitable_and_a_context_manager(server):
    async def main():
        conn = await orvel.aio.connect(server.url)
        assert not conn.closed and conn.fileno() >= 0
        assert await conn.whoami() == ""
        await conn.close()
        assert conn.closed
        with pytest.raises(orvel.LDAPError, match="connection closed"):
            await conn.whoami()
        async with orvel.aio.connect(server.url) as conn:
            await conn.bind(server.root_dn, server.root_password)
            assert await conn.whoami() == f"dn:{server.root_dn}"
        assert conn.closed

    run(main())


def test_operations(server):
    dn = f"cn=ops,ou=Changes,{SUFFIX}"

    async def main():
        async with orvel.aio.connect(server.url) as conn:
            await conn.bind(server.root_dn, server.root_password)
            await conn.add(dn, {"objectClass": ["top", "person"], "cn": "ops", "sn": [b"one"]})
            assert await conn.compare(dn, "sn", "one") is True
            assert await conn.compare(dn, "sn", "two") is False
            await conn.modify(dn, [(orvel.MOD_REPLACE, "sn", [b"two"])])
            assert (await conn.search(dn, orvel.SCOPE_BASE, attrs=["sn"]))[0][1] == {"sn": [b"two"]}
            await conn.rename(dn, "cn=ops2", new_superior=PEOPLE)
            moved = f"cn=ops2,{PEOPLE}"
            assert [e[0] for e in await conn.search(moved, orvel.SCOPE_BASE)] == [moved]
            await conn.delete(moved)
            with pytest.raises(orvel.NO_SUCH_OBJECT) as caught:
                await conn.delete(moved)
            assert caught.value.args[0]["matched"] == PEOPLE
            oid, value = await conn.extended("1.3.6.1.4.1.4203.1.11.3")
            assert value == f"dn:{server.root_dn}".encode()

    run(main())


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda c, s: c.bind(s.root_dn, "wrong"), orvel.INVALID_CREDENTIALS),
        (lambda c, s: c.search(SUFFIX, filter="(((("), orvel.FILTER_ERROR),
        (lambda c, s: c.search(f"cn=nobody,{SUFFIX}"), orvel.NO_SUCH_OBJECT),
        (lambda c, s: c.search(SUFFIX, scope=9), ValueError),
        (lambda c, s: c.search(5), TypeError),
        (lambda c, s: c.compare(f"cn=nobody,{SUFFIX}", "cn", "x"), orvel.NO_SUCH_OBJECT),
        (lambda c, s: c.add(f"cn=user000,{PEOPLE}", {"objectClass": "person", "cn": "user000", "sn": "x"}),
         orvel.ALREADY_EXISTS),
        (lambda c, s: c.search(SUFFIX, timeout=-1), ValueError),
        (lambda c, s: c.search(SUFFIX, timeout="1"), TypeError),
    ],
)
def test_errors(server, call, error):
    async def main():
        async with orvel.aio.connect(server.url) as conn:
            await conn.bind(server.root_dn, server.root_password)
            with pytest.raises(error):
                await call(conn, server)
            # the connection stays usable
            assert len(await conn.search(SUFFIX, orvel.SCOPE_BASE)) == 1

    run(main())


def test_connect_refused_raises_without_holding_the_loop():
    from orvel.testing import free_port

    async def main():
        ticker = Ticker()
        with pytest.raises(orvel.SERVER_DOWN):
            await orvel.aio.connect(f"ldap://127.0.0.1:{free_port()}")
        ticker.stop()

    run(main())


def test_search_results_and_iteration(server):
    async def main():
        async with await bound(server) as conn:
            entries = await conn.search(PEOPLE, orvel.SCOPE_ONELEVEL, "(cn=user00*)", ["cn", "description"])
            assert sort(entries) == [
                (f"cn=user00{i},{PEOPLE}", {"cn": [f"user00{i}".encode()], "description": [b"a\x00b", f"d{i}".encode()]})
                for i in range(10)
            ]
            assert entries.references == [] and entries.controls == []
            streamed = [e async for e in conn.search_iter(PEOPLE, orvel.SCOPE_ONELEVEL, "(cn=user00*)",
                                                          ["cn", "description"])]
            assert sort(streamed) == sort(entries)

    run(main())


def test_size_limit_and_paged_search(server):
    async def main():
        # the manager is above the limits: an anonymous connection is not
        async with orvel.aio.connect(server.url) as conn:
            with pytest.raises(orvel.SIZELIMIT_EXCEEDED):
                await conn.search(PEOPLE, orvel.SCOPE_ONELEVEL)
            paged = [e async for e in conn.paged_search(PEOPLE, orvel.SCOPE_ONELEVEL, attrs=["cn"], page_size=40)]
            assert sorted(dn for dn, _ in paged) == [f"cn=user{i:03d},{PEOPLE}" for i in range(COUNT)]
            with pytest.raises(ValueError, match="page_size"):
                async for _ in conn.paged_search(PEOPLE, page_size=0):
                    pass

    run(main())


# -- many operations on one connection ----------------------------------------------


def test_200_concurrent_searches_match_sequential_ones(server):
    filters = [f"(&(objectClass=person)(sn=S{i % 7})(cn=user*{i % 10}))" for i in range(200)]

    async def main():
        async with await bound(server) as conn:
            sequential = [sort(await conn.search(PEOPLE, filter=f)) for f in filters]
            concurrent = await asyncio.gather(*(conn.search(PEOPLE, filter=f) for f in filters))
            assert [sort(r) for r in concurrent] == sequential
            assert all(sequential)
            assert not conn._ops  # nothing left behind

    run(main())


def test_streams_interleave_on_one_connection(server):
    async def main():
        async with await bound(server) as conn:
            async def collect(i):
                return [dn async for dn, _ in conn.search_iter(PEOPLE, filter=f"(sn=S{i})", attrs=["1.1"])]

            results = await asyncio.gather(*(collect(i) for i in range(7)))
            assert sum(len(r) for r in results) == COUNT
            for i, dns in enumerate(results):
                assert len(dns) == len(set(dns)) == len([n for n in range(COUNT) if n % 7 == i])

    run(main())


def test_silent_server_holds_up_neither_the_loop_nor_other_tasks(server, responder):
    silent = responder([entry("cn=a", [("cn", ["a"])])], plan=["silent"], mode="answer")

    async def main():
        ticker = Ticker()
        async with orvel.aio.connect(f"ldap://127.0.0.1:{silent.port}") as quiet, await bound(server) as conn:
            await quiet.bind()
            stuck = asyncio.ensure_future(quiet.search("", orvel.SCOPE_BASE))
            await ticker.ticks(20)
            # the same connection answers its next search, another connection its own
            assert await quiet.search("", orvel.SCOPE_BASE) == [("cn=a", {"cn": [b"a"]})]
            assert len(await conn.search(PEOPLE, orvel.SCOPE_ONELEVEL, "(cn=user01*)")) == 10
            await ticker.ticks(20)
            assert not stuck.done()
            stuck.cancel()
            with pytest.raises(asyncio.CancelledError):
                await stuck
        ticker.stop()

    run(main())
    assert [r["op"] for r in silent.requests if r["op"] == "abandon"] == ["abandon"]


def test_stopped_slapd_holds_up_neither_the_loop_nor_other_connections(own_server, server):
    async def main():
        ticker = Ticker()
        stopped = await bound(own_server)
        stop_server(own_server)
        try:
            waiting = asyncio.ensure_future(stopped.search(PEOPLE, orvel.SCOPE_ONELEVEL, "(cn=user00*)"))
            async with await bound(server) as conn:
                assert len(await conn.search(PEOPLE, orvel.SCOPE_ONELEVEL, "(cn=user00*)")) == 10
            await ticker.ticks(50)
            assert not waiting.done()
        finally:
            os.kill(own_server.pid, signal.SIGCONT)
        assert len(await waiting) == 10
        await stopped.close()
        ticker.stop()

    run(main())


# -- cancellation and time-outs -----------------------------------------------------


async def cut_by_cancel(coro):
    task = asyncio.ensure_future(coro)
    await asyncio.sleep(0.05)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task


async def cut_by_wait_for(coro):
    with pytest.raises(asyncio.TimeoutError):
        await asyncio.wait_for(coro, 0.05)


async def cut_by_timeout(coro):
    with pytest.raises(TimeoutError):
        async with asyncio.timeout(0.05):
            await coro


CUTS = [cut_by_cancel, cut_by_wait_for]
if sys.version_info >= (3, 11):
    CUTS.append(cut_by_timeout)


@pytest.mark.parametrize("cut", CUTS)
@pytest.mark.parametrize("how", ["search", "search_iter"])
def test_cut_operation_is_abandoned_and_its_late_answer_never_shows(responder, cut, how):
    # Every search is answered 0.3 s late: the cut one's answer arrives
    # while the next one waits, and must not be taken for it.
    late = responder([entry("cn=late", [("cn", ["1"])])], delay=0.3)

    async def main():
        async with orvel.aio.connect(f"ldap://127.0.0.1:{late.port}") as conn:
            await conn.bind()
            if how == "search":
                await cut(conn.search("", orvel.SCOPE_BASE))
            else:
                async def consume():
                    return [e async for e in conn.search_iter("", orvel.SCOPE_BASE)]
                await cut(consume())
            assert await conn.search("", orvel.SCOPE_BASE) == [("cn=late", {"cn": [b"1"]})]
            await asyncio.sleep(0.4)
            assert await conn.search("", orvel.SCOPE_BASE) == [("cn=late", {"cn": [b"1"]})]
            assert not conn._ops

    run(main())
    searches = [r["msgid"] for r in late.requests if r["op"] == "search"]
    abandoned = [r["abandoned"] for r in late.requests if r["op"] == "abandon"]
    assert abandoned == searches[:1]


@pytest.mark.parametrize("where", ["connection", "call"])
def test_timeout_abandons_and_raises_timeout(responder, where):
    slow = responder([entry("cn=a", [("cn", ["a"])])], plan=["silent"], mode="answer")

    async def main():
        kwargs = {"timeout": 0.1} if where == "connection" else {}
        async with orvel.aio.connect(f"ldap://127.0.0.1:{slow.port}", **kwargs) as conn:
            await conn.bind()
            started = time.monotonic()
            with pytest.raises(orvel.TIMEOUT):
                await conn.search("", orvel.SCOPE_BASE, **({} if kwargs else {"timeout": 0.1}))
            assert time.monotonic() - started < 5
            assert await conn.search("", orvel.SCOPE_BASE) == [("cn=a", {"cn": [b"a"]})]

    run(main())
    assert [r["op"] for r in slow.requests].count("abandon") == 1


def test_closing_search_iter_early_abandons(server):
    async def main():
        async with await bound(server) as conn:
            gen = conn.search_iter(PEOPLE, orvel.SCOPE_ONELEVEL, attrs=["cn"], size_limit=0)
            first = await gen.__anext__()
            assert first[0].endswith(PEOPLE)
            await gen.aclose()
            assert not conn._ops
            assert len(await conn.search(PEOPLE, orvel.SCOPE_ONELEVEL, "(cn=user01*)")) == 10

    run(main())


# -- a connection that goes away ----------------------------------------------------


def test_killed_server_fails_every_waiter_with_server_down(own_server):
    async def main():
        conn = await bound(own_server)
        stop_server(own_server)  # every thread, so that none answers
        waiters = [asyncio.ensure_future(conn.search(PEOPLE, filter=f"(cn=user{i:03d})")) for i in range(10)]
        gen = conn.search_iter(PEOPLE)
        waiters.append(asyncio.ensure_future(gen.__anext__()))
        await asyncio.sleep(0.05)
        own_server.kill(signal.SIGKILL)
        done, pending = await asyncio.wait(waiters, timeout=10)
        assert not pending
        for task in done:
            assert isinstance(task.exception(), orvel.SERVER_DOWN)
        assert conn.closed
        with pytest.raises(orvel.SERVER_DOWN):
            await conn.search(PEOPLE)
        await conn.close()

    run(main())


def test_close_fails_waiters(responder):
    silent = responder(mode="silent", plan=["silent"])

    async def main():
        conn = await orvel.aio.connect(f"ldap://127.0.0.1:{silent.port}")
        waiting = asyncio.ensure_future(conn.search("", orvel.SCOPE_BASE))
        await asyncio.sleep(0.02)
        await conn.close()
        with pytest.raises(orvel.LDAPError, match="connection closed"):
            await waiting

    run(main())


# -- watching for changes -------------------------------------------------------------


async def take(gen, n: int, limit: float = 10.0) -> list:
    async def inner():
        return [await gen.__anext__() for _ in range(n)]

    return await asyncio.wait_for(inner(), limit)


def test_watch_sees_changes_and_resumes_from_a_cookie(server):
    base = f"ou=watched,ou=Changes,{SUFFIX}"
    x, x2, y, z = (f"cn={n},{base}" for n in ("x", "x2", "y", "z"))
    person = {"objectClass": ["top", "person"], "sn": "s"}

    async def main():
        async with await bound(server) as watcher, await bound(server) as writer:
            await writer.add(base, {"objectClass": ["top", "organizationalUnit"], "ou": "watched"})
            await writer.add(y, {**person, "cn": "y"})
            gen = watcher.watch(base, attrs=["cn", "sn"])
            initial = await take(gen, 3)
            assert {(c.kind, c.dn) for c in initial[:2]} == {("add", base), ("add", y)}
            assert initial[2].kind == "refreshed" and initial[2].dn is None and initial[2].cookie
            y_uuid = next(c.uuid for c in initial if c.dn == y)

            await writer.add(x, {**person, "cn": "x"})
            (added,) = await take(gen, 1)
            assert (added.kind, added.dn, added.attrs) == ("add", x, {"cn": [b"x"], "sn": [b"s"]})
            await writer.modify(x, [(orvel.MOD_REPLACE, "sn", [b"t"])])
            (modified,) = await take(gen, 1)
            assert (modified.kind, modified.dn, modified.attrs["sn"], modified.uuid) == ("modify", x, [b"t"], added.uuid)
            await writer.rename(x, "cn=x2")
            (renamed,) = await take(gen, 1)
            assert (renamed.kind, renamed.dn, renamed.uuid) == ("modify", x2, added.uuid)
            await writer.delete(x2)
            (deleted,) = await take(gen, 1)
            assert (deleted.kind, deleted.dn, deleted.attrs, deleted.uuid) == ("delete", x2, None, added.uuid)
            assert deleted.cookie and deleted.cookie != initial[2].cookie
            cookie = deleted.cookie
            await gen.aclose()
            assert not watcher._ops

            # while nobody watches: one entry added, one deleted
            await writer.add(z, {**person, "cn": "z"})
            await writer.delete(y)
            resumed = watcher.watch(base, attrs=["cn", "sn"], cookie=cookie)
            changes = []
            while not changes or changes[-1].kind != "refreshed":
                changes += await take(resumed, 1)
            kinds = {(c.kind, c.dn or c.uuid) for c in changes[:-1]}
            assert kinds == {("add", z), ("delete", y_uuid)} or kinds == {("add", z), ("delete", y)}
            await resumed.aclose()

    run(main())


def test_watch_wants_a_bytes_cookie(server):
    async def main():
        async with await bound(server) as conn:
            with pytest.raises(TypeError, match="cookie"):
                await conn.watch(SUFFIX, cookie="text").__anext__()

    run(main())


def test_orvel_aio_is_there_after_import_orvel():
    import subprocess

    code = "import sys, orvel; assert 'orvel.aio' not in sys.modules; assert orvel.aio.connect is not None"
    subprocess.run([sys.executable, "-c", code], check=True, env={**os.environ, "LDAPNOINIT": "1"})
