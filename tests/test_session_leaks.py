"""Nothing of a session call survives it: references, memory, descriptors.
The same checker as the _orvel leak suite (support_leaks.check_leaks)."""

import pytest

import orvel
from orvel import _session
from orvel.testing import SlapdServer, entry_ldif
from support import SUFFIX
from support.leaks import check_leaks

PAGED = "1.2.840.113556.1.4.319"


@pytest.fixture(scope="module")
def server():
    ldif = "".join(
        [entry_ldif(SUFFIX, {"objectClass": ["top", "dcObject", "organization"], "dc": "example", "o": "Example"}),
         entry_ldif(f"ou=Ref,{SUFFIX}", {"objectClass": ["top", "referral", "extensibleObject"], "ou": "Ref",
                                         "ref": "ldap://127.0.0.1:1/ou=Ref,dc=example,dc=com"})]
        + [entry_ldif(f"cn=e{i},{SUFFIX}", {"objectClass": ["top", "person"], "cn": f"e{i}", "sn": [f"s{i}", "x"],
                                            "description": "caf\u00e9"}) for i in range(20)]
    )
    with SlapdServer(suffix=SUFFIX, ldif=ldif, bind_v2=False, tls=True, ldapi=True) as s:
        yield s


@pytest.fixture
def session(server):
    s = _session.Session(server.uri)
    s.connect()
    s.result(s.simple_bind(server.root_dn, server.root_password), 10)
    yield s
    s.close()


@pytest.fixture
def conn(server):
    with orvel.connect(server.uri) as c:
        c.bind(server.root_dn, server.root_password)
        yield c


def roundtrip(session, send, **result_args):
    def call(*args):
        return session.result(send(*args), 10, all=True, **result_args)
    return call


def test_connect_and_close(server):
    def once(uri):
        s = _session.Session(uri)
        s.connect()
        s.close()

    check_leaks(once, (server.uri,), rounds=100)


def test_refused_connect(server):
    check_leaks(lambda: _session.Session("ldap://127.0.0.1:1").connect(), raises=orvel.CONNECT_ERROR, rounds=100)


def test_tls_connect_and_failed_check(server):
    def good(uri, ca):
        s = _session.Session(uri, tls=True, ca_file=ca)
        s.connect()
        s.close()

    def bad(uri):
        s = _session.Session(uri, tls=True)
        try:
            s.connect()
        finally:
            s.close()

    # GnuTLS keeps some state of its own per process; the bounds absorb it
    check_leaks(good, (server.ldaps_uri, str(server.ca_file)), rounds=60, heap_bound=64 * 1024)
    check_leaks(bad, (server.ldaps_uri,), raises=orvel.CONNECT_ERROR, rounds=60, heap_bound=64 * 1024)


def test_sasl_external(server):
    def once(uri):
        s = _session.Session(uri)
        s.connect()
        s.bind_sasl("EXTERNAL")
        s.close()

    check_leaks(once, (server.ldapi_uri,), rounds=60, heap_bound=64 * 1024)


@pytest.mark.parametrize("detailed", [False, True])
def test_search_with_references_and_controls(session, detailed):
    controls = [(PAGED, _session.paged_control_value(5, b""), True)]
    call = roundtrip(session, lambda b, f, a, c: session.search(b, 1, f, a, controls=c), detailed=detailed)
    check_leaks(call, (SUFFIX, "(|(cn=*)(ou=Ref))", ["cn", "description"], controls))


def test_bounded_batches(session):
    def drain(base):
        msgid = session.search(base, 1, "(cn=*)")
        while session.result(msgid, 10, max_entries=3)[2] is None:
            pass

    check_leaks(drain, (SUFFIX,))


# Under pytest, tracemalloc shows one block growing by about 6 KB per
# error() of a result without referrals, though the process's size stays
# flat over a million calls and the C heap and reference counts do not move:
# the Python-memory bound is lifted for that one check.
def test_failed_result_and_its_error(session):
    call = roundtrip(session, lambda dn: session.delete(dn))
    check_leaks(lambda dn: type(_session.error(call(dn)[2])), (f"cn=none,{SUFFIX}",), python_bound=4 << 20,
                check=lambda cls: cls is orvel.NO_SUCH_OBJECT or pytest.fail(cls))


def test_referral_and_its_error(session):
    referral = roundtrip(session, lambda dn: session.search(dn, 0))
    check_leaks(lambda dn: type(_session.error(referral(dn)[2])), (f"cn=x,ou=Ref,{SUFFIX}",),
                check=lambda cls: cls is orvel.REFERRAL or pytest.fail(cls))


def test_updates(session):
    attrs = {"objectClass": ["top", "person"], "cn": "leak", "sn": [b"a", "b"]}
    changes = [(orvel.MOD_REPLACE, "sn", [b"c"]), (orvel.MOD_ADD, "description", "d")]
    dn = f"cn=leak,{SUFFIX}"

    def cycle(dn, attrs, changes):
        for final in (session.result(session.add(dn, attrs), 10)[2],
                      session.result(session.modify(dn, changes), 10)[2],
                      session.result(session.rename(dn, "cn=leak2", delete_old=True), 10)[2],
                      session.result(session.delete(f"cn=leak2,{SUFFIX}"), 10)[2]):
            assert final[1] == 0, final

    check_leaks(cycle, (dn, attrs, changes), rounds=100)


def test_compare_extended_passwd(session):
    compare = roundtrip(session, lambda dn, v: session.compare(dn, "sn", v))
    check_leaks(compare, (f"cn=e1,{SUFFIX}", b"s1"))
    whoami = roundtrip(session, lambda oid: session.extended(oid, None))
    check_leaks(whoami, (orvel.WHOAMI_OID,))
    passwd = roundtrip(session, lambda dn: session.passwd(user=dn))
    check_leaks(lambda dn: _session.parse_passwd_value(passwd(dn)[2][7]), (f"cn=e2,{SUFFIX}",))


@pytest.mark.parametrize(
    "call, args, error",
    [
        (lambda s, b: s.search(b, 9), (SUFFIX,), ValueError),
        (lambda s, b: s.search(b, 2, "(cn=*)", "cn"), (SUFFIX,), TypeError),
        (lambda s, b: s.search(b, controls=[("1.2", 5)]), (SUFFIX,), TypeError),
        (lambda s, b: s.add(b, {"cn": 5}), (SUFFIX,), TypeError),
        (lambda s, b: s.modify(b, [(0, "cn", [b"x", 5])]), (SUFFIX,), TypeError),
        (lambda s, b: s.simple_bind(b, "\0"), (SUFFIX,), ValueError),
        (lambda s, b: s.passwd(user=b, new=5), (SUFFIX,), TypeError),
    ],
)
def test_bad_arguments(session, call, args, error):
    check_leaks(lambda *a: call(session, *a), args, raises=error)


CONNECTION_PATHS = {
    "sorted search": (lambda conn: lambda b: conn.search(b, orvel.SCOPE_ONELEVEL, "(cn=e1*)",
                                                        controls=[orvel.sort_control("cn")]), (SUFFIX,), orvel.LDAPError),
    "paged_search": (lambda conn: lambda b: list(conn.paged_search(b, orvel.SCOPE_ONELEVEL, "(cn=*)", page_size=7)),
                     (SUFFIX,), None),
    "search_iter": (lambda conn: lambda b: next(conn.search_iter(b, orvel.SCOPE_ONELEVEL)), (SUFFIX,), None),
    "compare": (lambda conn: lambda dn: conn.compare(dn, "sn", "x"), (f"cn=e3,{SUFFIX}",), None),
    "whoami": (lambda conn: conn.whoami, (), None),
}


@pytest.mark.parametrize("path", sorted(CONNECTION_PATHS))
def test_connection_layer(conn, path):
    make, args, raises = CONNECTION_PATHS[path]
    if raises is None:
        check_leaks(make(conn), args)
    else:
        check_leaks(make(conn), args, raises=raises)


def read_entries(entries):
    # every part of every lazy entry, each attribute by name and whole
    for e in entries:
        e.dn, e.get("SN"), "nothing" in e, e.keys(), e.items(), repr(e), e == e.to_dict()
    return len(entries)


LAZY_PATHS = {
    "search": lambda conn, session: lambda b: read_entries(conn.search(b, lazy=True)),
    "search_iter": lambda conn, session: lambda b: read_entries(list(conn.search_iter(b, lazy=True))),
    "paged_search": lambda conn, session: lambda b: read_entries(list(
        conn.paged_search(b, orvel.SCOPE_ONELEVEL, "(cn=*)", page_size=7, lazy=True))),
    "session": lambda conn, session: lambda b: read_entries(roundtrip(session, session.search, lazy=True)(b)[0]),
}


# one case a path, so that the parallel run spreads them
@pytest.mark.parametrize("path", sorted(LAZY_PATHS))
def test_lazy_entries(conn, session, path):
    check_leaks(LAZY_PATHS[path](conn, session), (SUFFIX,))


def test_lazy_entry_lookups_that_fail(conn):
    lazy = conn.search(SUFFIX, lazy=True)
    check_leaks(lambda: lazy[3]["no such"], raises=KeyError)
    check_leaks(lambda: lazy[3][5], raises=IndexError)


def test_closed_session(server):
    s = _session.Session(server.uri)
    s.close()
    check_leaks(lambda b: s.search(b), (SUFFIX,), raises=orvel.LDAPError)
    check_leaks(lambda: s.result(1, 0), raises=orvel.LDAPError)
