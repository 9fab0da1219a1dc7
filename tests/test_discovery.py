"""Server discovery from SRV records (orvel.discovery), against a DNS server
of the tests' own on a loopback port: never the system's resolver."""

import asyncio
import collections
import random
import socket
import time

import pytest

from orvel import discovery
from support.dns_server import DnsServer

DOMAIN = "example.test"
RECORDS = {
    f"_ldap._tcp.{DOMAIN}": [(10, 10, 389, "a.example.test."), (10, 30, 389, "b.example.test."),
                             (20, 0, 1389, "backup.example.test."), (5, 0, 636, "first.example.test.")],
    f"_ldap._tcp.Paris._sites.dc._msdcs.{DOMAIN}": [(0, 100, 389, "paris.example.test.")],
    f"_gc._tcp.{DOMAIN}": [(0, 100, 3268, "gc.example.test.")],
    f"_ldap._tcp.nothing.{DOMAIN}": [(0, 0, 389, ".")],
}


@pytest.fixture(scope="module")
def dns_server():
    with DnsServer(RECORDS, ttl=120, empty=[f"_ldap._tcp.empty.{DOMAIN}"]) as server:
        yield server


def test_records_come_in_priority_then_weighted_order(dns_server):
    found = discovery.discover(DOMAIN, resolver=dns_server.resolver())
    assert found.ttl == 120 and found.name == f"_ldap._tcp.{DOMAIN}"
    assert found.uris[0] == "ldap://first.example.test:636" and found.uris[-1] == "ldap://backup.example.test:1389"
    assert set(found.uris[1:3]) == {"ldap://a.example.test:389", "ldap://b.example.test:389"}
    assert found.expires_at == pytest.approx(time.monotonic() + 120, abs=30)


def test_weights_set_how_often_a_record_comes_first():
    records = [(0, 10, 389, "a"), (0, 30, 389, "b"), (0, 60, 389, "c"), (0, 0, 389, "zero"), (1, 50, 389, "later")]
    rng = random.Random(2782)
    draws = 20000
    firsts = collections.Counter(discovery.order(records, rng)[0][3] for _ in range(draws))
    # expected shares 10/100, 30/100, 60/100; weight 0 only by the draw of 0
    for target, share in (("a", 0.1), ("b", 0.3), ("c", 0.6)):
        assert abs(firsts[target] / draws - share) < 0.02, firsts
    assert firsts["zero"] / draws < 0.02 and firsts["later"] == 0  # a draw of 0 picks it: 1 in 101
    # every order of one priority ends with the next priority's records
    assert all(discovery.order(records, rng)[-1][3] == "later" for _ in range(100))
    # all of weight 0: each as often first
    zeros = collections.Counter(discovery.order([(0, 0, 1, "x"), (0, 0, 1, "y")], rng)[0][3] for _ in range(4000))
    assert abs(zeros["x"] - zeros["y"]) < 400


def test_the_weighted_draw_reaches_the_dns_answers_too(dns_server):
    seen = collections.Counter(discovery.discover(DOMAIN, resolver=dns_server.resolver()).uris[1]
                               for _ in range(200))
    assert seen["ldap://b.example.test:389"] > seen["ldap://a.example.test:389"] > 0


@pytest.mark.parametrize("kwargs, uris", [
    ({"site": "Paris"}, ["ldap://paris.example.test:389"]),
    ({"site": "Lyon"}, None),  # no records for the site: the domain's
    ({"service": "gc"}, ["ldap://gc.example.test:3268"]),
])
def test_active_directory_sites_and_global_catalog(dns_server, kwargs, uris):
    found = discovery.discover(DOMAIN, resolver=dns_server.resolver(), **kwargs)
    if uris is None:
        assert len(found.uris) == 4 and found.name == f"_ldap._tcp.{DOMAIN}"
    else:
        assert found.uris == uris


@pytest.mark.parametrize("domain", ["nowhere.test", f"empty.{DOMAIN}", f"nothing.{DOMAIN}"])
def test_a_domain_without_servers_raises(dns_server, domain):
    with pytest.raises(discovery.DiscoveryError, match="no LDAP server") as caught:
        discovery.discover(domain, resolver=dns_server.resolver())
    assert caught.value.names == [f"_ldap._tcp.{domain}"]


def test_a_dns_server_that_does_not_answer_raises_in_time():
    with DnsServer(mute=True) as mute:
        start = time.monotonic()
        with pytest.raises(discovery.DiscoveryError, match="no answer"):
            discovery.discover(DOMAIN, resolver=mute.resolver(timeout=0.2, lifetime=0.5))
        assert time.monotonic() - start < 5


@pytest.mark.parametrize("bad", ["", "a..b", "-x.test", "x" * 300, "a b.test", 5])
def test_names_that_are_no_dns_names_are_refused(bad):
    with pytest.raises((ValueError, TypeError)):
        discovery.srv_names(bad)


def test_a_dns_target_resolves_and_is_looked_up_again_when_its_ttl_runs_out():
    now = [1000.0]
    records = {f"_ldap._tcp.{DOMAIN}": [(0, 0, 389, "old.example.test.")]}
    with DnsServer(records, ttl=60) as server:
        uris, expires_at = discovery.uris_for(f"dns:{DOMAIN}", resolver=server.resolver())
        assert uris == ["ldap://old.example.test:389"]
        servers = discovery.ServerList(f"dns:{DOMAIN}?service=ldap", resolver=server.resolver(),
                                       clock=lambda: now[0], retry=5)
        assert servers.uris() == ["ldap://old.example.test:389"] and servers.expires_at == 1060.0
        server.records[f"_ldap._tcp.{DOMAIN}"] = [(0, 0, 389, "new.example.test.")]
        asked = len(server.queries)
        now[0] = 1059.0
        assert servers.uris() == ["ldap://old.example.test:389"] and len(server.queries) == asked
        now[0] = 1060.0
        assert servers.uris() == ["ldap://new.example.test:389"]
        # a failed lookup keeps what was found, and is tried again later
        del server.records[f"_ldap._tcp.{DOMAIN}"]
        now[0] = 1200.0
        assert servers.uris() == ["ldap://new.example.test:389"] and servers.expires_at == 1205.0
    with pytest.raises(ValueError, match="dns:"):
        discovery.uris_for("ldap://example.test")
    with pytest.raises(ValueError, match="takes service"):
        discovery.ServerList(f"dns:{DOMAIN}?port=1")


def test_asyncio_discovery_does_not_block_the_loop(dns_server):
    async def main():
        ticks = 0

        async def ticker():
            nonlocal ticks
            while True:
                ticks += 1
                await asyncio.sleep(0.001)

        task = asyncio.ensure_future(ticker())
        await asyncio.sleep(0)
        with DnsServer(mute=True) as mute:
            with pytest.raises(discovery.DiscoveryError):
                await discovery.discover_async(DOMAIN, resolver=mute.resolver(timeout=0.2, lifetime=0.4))
        found = await discovery.discover_async(DOMAIN, resolver=dns_server.resolver())  # a blocking one, copied
        uris, _ = await discovery.uris_for_async(f"dns:{DOMAIN}?site=Paris",
                                                 resolver=dns_server.resolver(asynchronous=True))
        servers = discovery.ServerList(f"dns:{DOMAIN}", resolver=dns_server.resolver(asynchronous=True))
        listed = await servers.uris_async()
        task.cancel()
        return ticks, found, uris, listed

    ticks, found, uris, listed = asyncio.run(main())
    assert ticks > 20  # the loop ran while the silent server was waited for
    assert len(found.uris) == 4 and uris == ["ldap://paris.example.test:389"] and len(listed) == 4


def test_large_answers_come_over_tcp():
    many = {f"_ldap._tcp.{DOMAIN}": [(i % 3, i, 389, f"host{i}.example.test.") for i in range(60)]}
    with DnsServer(many) as server:
        found = discovery.discover(DOMAIN, resolver=server.resolver())
    assert len(found.uris) == 60
    priorities = [int(uri.split("host")[1].split(".")[0]) % 3 for uri in found.uris]
    assert priorities == sorted(priorities)


def test_no_lookup_leaves_loopback():
    # the resolvers the tests make know one server: the test's own
    r = discovery.resolver(["127.0.0.1"], 5353)
    assert r.nameservers == ["127.0.0.1"] and r.port == 5353 and r.search == []
    assert socket.inet_aton(r.nameservers[0])[0] == 127


@pytest.mark.parametrize("flavour", ["sync", "aio"])
def test_a_pool_follows_the_domains_records(flavour):
    import orvel
    import orvel.aio
    from orvel.testing import SlapdServer
    from support import wait_for

    name = f"_ldap._tcp.{DOMAIN}"
    with SlapdServer() as first, SlapdServer() as second, DnsServer(ttl=1) as dns:
        # IP literals as targets: nothing is looked up beyond this server
        dns.records[name] = [(0, 0, first.port, "127.0.0.1.")]
        servers = discovery.ServerList(f"dns:{DOMAIN}", resolver=dns.resolver())

        def uris(pool):
            return [status.uri for status in pool.servers]

        async def on_loop(step):
            pool = orvel.aio.Pool(servers, size=2, connect_timeout=2, timeout=5)
            try:
                return await step(pool)
            finally:
                await pool.close()

        if flavour == "sync":
            with orvel.Pool(servers, size=2, connect_timeout=2, timeout=5) as pool:
                assert pool.whoami() == "" and uris(pool) == [first.uri]
                dns.records[name] = [(0, 0, second.port, "127.0.0.1.")]
                assert wait_for(lambda: uris(pool) == [second.uri], 10), pool.servers
                assert pool.whoami() == ""
        else:
            async def step(pool):
                assert await pool.whoami() == "" and uris(pool) == [first.uri]
                dns.records[name] = [(0, 0, second.port, "127.0.0.1.")]
                for _ in range(100):
                    if uris(pool) == [second.uri]:
                        break
                    await asyncio.sleep(0.1)
                assert uris(pool) == [second.uri], pool.servers
                assert await pool.whoami() == ""

            asyncio.run(asyncio.wait_for(on_loop(step), 30))
