"""Behaviours that orvel.Connection and orvel.aio.Connection share, each
test run over both flavours against real slapd servers: results and their
controls, errors and what they carry, limits, case-insensitive attributes,
a server that goes away, flow control, and the checks made before anything
is sent."""

from __future__ import annotations

import asyncio
import gc
import signal
import time

import pytest

import _orvel
import orvel
import orvel.aio
from orvel.testing import SlapdServer, entry_ldif
from support import SUFFIX, wait_for
from support.flavours import Flavour

PEOPLE = f"ou=People,{SUFFIX}"
POLICY = f"cn=default,ou=Policies,{SUFFIX}"
PPOLICY_OID = "1.3.6.1.4.1.42.2.27.8.5.1"
COUNT = 30


def _ldif():
    entries = [
        entry_ldif(SUFFIX, {"objectClass": ["top", "dcObject", "organization"], "dc": "example", "o": "Example"}),
        entry_ldif(PEOPLE, {"objectClass": ["top", "organizationalUnit"], "ou": "People"}),
        entry_ldif(f"ou=Policies,{SUFFIX}", {"objectClass": ["top", "organizationalUnit"], "ou": "Policies"}),
        entry_ldif(POLICY, {"objectClass": ["top", "device", "pwdPolicy"], "cn": "default",
                            "pwdAttribute": "userPassword", "pwdLockout": "TRUE", "pwdMaxFailure": "2"}),
    ]
    entries += [
        entry_ldif(f"cn=user{i:02d},{PEOPLE}", {"objectClass": ["top", "person"], "cn": f"user{i:02d}",
                                                "sn": f"S{i}", "userPassword": f"pw{i:02d}"})
        for i in range(COUNT)
    ]
    return "".join(entries)


@pytest.fixture(scope="module")
def server():
    with SlapdServer(suffix=SUFFIX, ldif=_ldif(), syncprov=True, global_config=["moduleload ppolicy"],
                     extra_config=["overlay ppolicy", f'ppolicy_default "{POLICY}"', "ppolicy_use_lockout"]) as s:
        yield s


@pytest.fixture(params=["sync", "aio"])
def flavour(request):
    f = Flavour(request.param)
    yield f
    f.close()


@pytest.fixture
def conn(flavour, server):
    c = flavour.connect(server.uri)
    c.bind(server.root_dn, server.root_password)
    return c


def test_updates_and_binds_return_their_result(conn, server):
    dn = f"cn=result-{id(conn)},{PEOPLE}"
    results = [
        conn.bind(server.root_dn, server.root_password),
        conn.add(dn, {"objectClass": ["person"], "cn": dn.split(",")[0][3:], "sn": "x"}),
        conn.modify(dn, [(orvel.MOD_REPLACE, "sn", [b"y"])]),
        conn.rename(dn, "cn=renamed-" + dn.split(",")[0][3:], delete_old=True),
        conn.delete("cn=renamed-" + dn.split(",")[0][3:] + "," + PEOPLE),
    ]
    for result in results:
        assert isinstance(result, orvel.Result)
        assert result.code == 0 and result.controls == []
    assert [r.msgtype for r in results] == [0x61, 0x69, 0x67, 0x6D, 0x6B]


def test_extended_and_passwd_results(conn, server):
    oid, value = answer = conn.extended(orvel.WHOAMI_OID)
    assert value == b"dn:" + server.root_dn.encode() and answer.controls == []
    assert answer.result.code == 0
    user = f"cn=user29,{PEOPLE}"
    generated = conn.passwd(user)
    assert isinstance(generated, bytes) and generated and generated.controls == []
    changed = conn.passwd(user, new="pw29")
    assert isinstance(changed, orvel.Result) and changed.code == 0


def test_errors_carry_code_matched_info_and_controls(conn):
    with pytest.raises(orvel.NO_SUCH_OBJECT) as caught:
        conn.search(f"ou=missing,{SUFFIX}", orvel.SCOPE_BASE)
    error = caught.value
    assert (error.code, error.matched, error.controls, error.referrals) == (32, SUFFIX, [], None)
    assert error.args[0]["matched"] == SUFFIX and error.args[0]["desc"]


def test_size_limit_keeps_what_arrived(conn):
    with pytest.raises(orvel.SIZELIMIT_EXCEEDED) as caught:
        conn.search(PEOPLE, filter="(cn=user*)", size_limit=10)
    result = caught.value.result
    assert isinstance(result, orvel.SearchResult) and len(result) == 10
    assert all(dn.startswith("cn=user") for dn, _ in result)
    assert result.result.code == 4


def test_attribute_names_ignore_case(conn):
    [(dn, attrs)] = conn.search(f"cn=user01,{PEOPLE}", orvel.SCOPE_BASE)
    assert isinstance(attrs, dict)
    assert attrs["OBJECTCLASS"] == attrs["objectClass"] and "CN" in attrs and attrs.get("Sn") == [b"S1"]
    assert "cn" in list(attrs) and "CN" not in list(attrs)
    assert attrs == {key: value for key, value in attrs.items()}
    assert attrs.get("missing") is None and "missing" not in attrs


@pytest.mark.parametrize("how", ["search", "search_iter", "paged_search"])
def test_results_are_left_to_reference_counting(conn, how):
    extra = {"page_size": 7} if how == "paged_search" else {}
    result = list(getattr(conn, how)(PEOPLE, filter="(cn=user*)", **extra))
    assert len(result) == COUNT
    # an entry's tuple, its Attributes and value lists hold only bytes and
    # str: the collector never walks them
    for entry in result:
        dn, attrs = entry
        assert not gc.is_tracked(entry) and not gc.is_tracked(attrs)
        assert not any(gc.is_tracked(values) for values in attrs.values())
    dn, attrs = result[0]
    attrs["extra"] = [object()]  # a container put in: Python tracks the dict again
    assert gc.is_tracked(attrs)
    gc.collect()
    assert sorted(dn for dn, _ in result) == [f"cn=user{i:02d},{PEOPLE}" for i in range(COUNT)]
    assert all(attrs["sn"] == [f"S{int(dn[7:9])}".encode()] for dn, attrs in result)


def test_classic_results_stay_tracked(server):
    c = _orvel.open(server.host, server.port)
    try:
        dn, attrs = c.search_s(f"cn=user01,{PEOPLE}", orvel.SCOPE_BASE, "(objectClass=*)")[0]
        assert gc.is_tracked(attrs) and gc.is_tracked(attrs["cn"])
    finally:
        c.unbind()


def test_password_policy_controls_on_a_failed_bind(flavour, server):
    request = [orvel.Control(PPOLICY_OID)]
    user = f"cn=user03,{PEOPLE}"
    conn = flavour.connect(server.uri)
    for _ in range(2):
        with pytest.raises(orvel.INVALID_CREDENTIALS):
            conn.bind(user, "wrong", controls=request)
    with pytest.raises(orvel.INVALID_CREDENTIALS) as caught:
        conn.bind(user, "pw03", controls=request)  # locked now, right password or not
    [control] = [c for c in caught.value.controls if c.oid == PPOLICY_OID]
    assert isinstance(control, orvel.Control) and control.value  # carries the "account locked" error
    admin = flavour.connect(server.uri)
    admin.bind(server.root_dn, server.root_password)
    admin.modify(user, [(orvel.MOD_DELETE, "pwdAccountLockedTime", None)])


@pytest.mark.parametrize("uri, kwargs", [
    ("ldap://127.0.0.1:1", {"tls": "settings"}),
    ("ldaps://127.0.0.1:1", {"start_tls": True}),
])
def test_tls_requests_that_cannot_hold_are_refused_before_connecting(flavour, uri, kwargs):
    if kwargs.get("tls") == "settings":
        kwargs = {"tls": orvel.TLS(ca_file="/nonexistent-ca.pem")}
    with pytest.raises(ValueError, match="start_tls"):
        flavour.connect(uri, **kwargs)


def test_a_restarted_server_shows_as_closed(flavour):
    with SlapdServer(suffix=SUFFIX) as own:
        conn = flavour.connect(own.uri)
        conn.whoami()
        own.kill(signal.SIGTERM)
        own.restart()
        with pytest.raises(orvel.SERVER_DOWN):
            conn.whoami()
        assert conn.closed
        assert "closed" in repr(conn)
        started = time.monotonic()
        with pytest.raises(orvel.SERVER_DOWN):
            conn.search(SUFFIX, orvel.SCOPE_BASE)
        assert time.monotonic() - started < 2


def test_arguments_are_checked_before_anything_is_sent(flavour, server):
    conn = flavour.connect(server.uri, max_outstanding=1)
    for bad in (-1, "soon", float("nan")):
        with pytest.raises((TypeError, ValueError)):
            conn.compare(f"cn=user01,{PEOPLE}", "sn", "S1", timeout=bad)
    # the only slot is free: nothing was sent and left waiting
    assert conn.compare(f"cn=user01,{PEOPLE}", "sn", "S1", timeout=5) is True


def test_a_search_iterator_dropped_early_gives_its_slot_back(flavour, server):
    conn = flavour.connect(server.uri, max_outstanding=1)
    entries = conn.search_iter(PEOPLE, filter="(cn=user*)")
    del entries
    gc.collect()
    assert conn.compare(f"cn=user01,{PEOPLE}", "sn", "S1", timeout=5) is True
    stream = conn.search_iter(PEOPLE, filter="(cn=user*)")
    assert next(iter(stream))[0].startswith("cn=user")
    stream.close()
    assert conn.compare(f"cn=user02,{PEOPLE}", "sn", "S2", timeout=5) is True


@pytest.mark.parametrize("method", ["search", "paged_search", "search_iter"])
def test_one_control_in_place_of_a_list_is_a_type_error(conn, method):
    with pytest.raises(TypeError, match="sequence of Control"):
        out = getattr(conn, method)(PEOPLE, controls=orvel.Control("1.2.3.4", b"", False))
        list(out)


def test_watch_sees_the_content_then_a_change(flavour, server):
    conn = flavour.connect(server.uri)
    conn.bind(server.root_dn, server.root_password)
    changes = conn.watch(PEOPLE, filter="(cn=user1*)")
    kinds = []
    for change in changes:
        kinds.append(change.kind)
        if change.kind == "refreshed":
            break
    assert kinds.count("add") == 10 and kinds[-1] == "refreshed"
    writer = flavour.connect(server.uri)
    writer.bind(server.root_dn, server.root_password)
    writer.modify(f"cn=user12,{PEOPLE}", [(orvel.MOD_REPLACE, "sn", [b"changed"])])
    change = next(iter(changes))
    assert (change.kind, change.dn, change.attrs["sn"]) == ("modify", f"cn=user12,{PEOPLE}", [b"changed"])
    assert change.cookie
    changes.close()


def test_a_thousand_concurrent_anonymous_searches_on_one_aio_connection(server):
    async def main():
        async with orvel.aio.connect(server.uri) as conn:
            answers = await asyncio.gather(*[
                conn.search(f"cn=user{i % COUNT:02d},{PEOPLE}", orvel.SCOPE_BASE, attrs=["cn"])
                for i in range(1000)
            ])
            return [a[0][1]["cn"][0] for a in answers]

    got = asyncio.run(asyncio.wait_for(main(), 120))
    assert got == [f"user{i % COUNT:02d}".encode() for i in range(1000)]


def test_a_large_entry_over_tls(flavour):
    # one entry of about 180 KB: TLS records that libldap takes off the
    # socket before they are needed must still be read
    members = [f"cn=user number {i:05d},ou=Bulk,{SUFFIX}" for i in range(3000)]
    ldif = entry_ldif(f"cn=big,{SUFFIX}", {"objectClass": ["groupOfNames"], "cn": "big", "member": members})
    with SlapdServer(suffix=SUFFIX, ldif=ldif, tls=True) as srv:
        conn = flavour.connect(srv.ldaps_uri, tls=orvel.TLS(ca_file=str(srv.ca_file)), timeout=20)
        conn.bind(srv.root_dn, srv.root_password)
        [(_, attrs)] = conn.search(f"cn=big,{SUFFIX}", orvel.SCOPE_BASE, attrs=["member"])
        assert len(attrs["member"]) == 3000


def test_a_sasl_bind_returns_its_result(flavour):
    with SlapdServer(suffix=SUFFIX, ldapi=True) as srv:
        conn = flavour.connect(srv.ldapi_uri)
        result = conn.bind_sasl("EXTERNAL")
        assert isinstance(result, orvel.Result) and (result.msgtype, result.code, result.controls) == (0x61, 0, [])
        assert conn.whoami().startswith("dn:")
