"""orvel.connect against a default-configuration slapd: LDAPv3 binds, TLS,
SASL, paged and sorted searches, updates, extended operations, errors."""

import os
import random
import signal
import threading
import time

import pytest

import _orvel
import orvel
from orvel.testing import SlapdServer, entry_ldif
from support import PEOPLE, SUFFIX, stop_server

MANY = f"ou=Many,{SUFFIX}"
COUNT = 1000
REFERRAL_URL = "ldap://127.0.0.1:1/ou=Elsewhere,dc=example,dc=com"


def directory_ldif():
    rng = random.Random(12)
    surnames = [f"sn{n:04d}" for n in rng.sample(range(10000), COUNT)]
    records = [
        entry_ldif(SUFFIX, {"objectClass": ["top", "dcObject", "organization"], "dc": "example", "o": "Example"}),
        entry_ldif(PEOPLE, {"objectClass": ["top", "organizationalUnit"], "ou": "People"}),
        entry_ldif(MANY, {"objectClass": ["top", "organizationalUnit"], "ou": "Many"}),
        entry_ldif(f"ou=Moved,{SUFFIX}", {"objectClass": ["top", "organizationalUnit"], "ou": "Moved"}),
        entry_ldif(
            f"ou=Elsewhere,{SUFFIX}",
            {"objectClass": ["top", "referral", "extensibleObject"], "ou": "Elsewhere", "ref": REFERRAL_URL},
        ),
    ]
    for name, password in (("alice", "alice-pw"), ("bob", "bob-pw")):
        records.append(entry_ldif(
            f"uid={name},{PEOPLE}",
            {"objectClass": ["top", "person", "organizationalPerson", "inetOrgPerson"], "uid": name,
             "cn": name.title(), "sn": name.title(), "userPassword": password},
        ))
    for i, sn in enumerate(surnames):
        records.append(entry_ldif(
            f"uid=u{i:04d},{MANY}",
            {"objectClass": ["top", "person", "organizationalPerson", "inetOrgPerson"], "uid": f"u{i:04d}",
             "cn": f"User {i}", "sn": sn, "description": f"number {i}"},
        ))
    return "".join(records)


@pytest.fixture(scope="module")
def server():
    """slapd in its default configuration (no LDAPv2 binds), with TLS,
    ldapi, server-side sorting and a size limit of 100."""
    access = ["access to attrs=userPassword by self write by anonymous auth by * none", "access to * by * read"]
    with SlapdServer(suffix=SUFFIX, ldif=directory_ldif(), bind_v2=False, tls=True, ldapi=True,
                     sssvlv=True, sizelimit=100, listen_also=("127.0.0.2",), extra_config=access) as s:
        yield s


@pytest.fixture
def admin(server):
    with orvel.connect(server.uri, timeout=30) as c:
        c.bind(server.root_dn, server.root_password)
        yield c


@pytest.fixture
def anon(server):
    with orvel.connect(server.uri, timeout=30) as c:
        yield c


def ca(server, **more):
    return orvel.TLS(ca_file=str(server.ca_file), **more)


# -- binding on a default slapd ------------------------------------------------


def test_default_slapd_refuses_ldapv2_but_binds_ldapv3(server):
    old = _orvel.open(server.host, server.port)
    try:
        with pytest.raises(orvel.PROTOCOL_ERROR):
            old.simple_bind_s("", "")
    finally:
        old.unbind()
    with orvel.connect(server.uri) as c:
        c.bind()
        assert c.whoami() == ""
        c.bind(server.root_dn, server.root_password)
        assert c.whoami().lower() == f"dn:{server.root_dn}".lower()


def test_wrong_password_raises_without_showing_it(server):
    secret = "not-the-password-" + "x" * 8
    with orvel.connect(server.uri) as c:
        with pytest.raises(orvel.INVALID_CREDENTIALS) as info:
            c.bind(f"uid=alice,{PEOPLE}", secret)
        assert secret not in repr(info.value) and secret not in str(info.value.args)
        assert secret not in repr(c)


def test_several_uris_are_tried_in_order(server):
    with orvel.connect(f"ldap://127.0.0.1:1 {server.uri}") as c:
        c.bind()
        assert c.whoami() == ""


# -- TLS -------------------------------------------------------------------------


@pytest.mark.parametrize(
    "kind, start_tls, settings",
    [
        ("ldaps", False, dict(verify="demand")),
        ("ldap", True, dict(verify="demand")),
        ("ldaps", False, dict(verify="demand", min_version="1.2")),
        ("ldaps", False, dict(verify="demand", min_version="1.3")),
    ],
)
def test_tls_with_the_test_ca(server, kind, start_tls, settings):
    uri = server.ldaps_uri if kind == "ldaps" else server.uri
    with orvel.connect(uri, start_tls=start_tls, tls=ca(server, **settings)) as c:
        c.bind(server.root_dn, server.root_password)
        assert c.whoami().lower() == f"dn:{server.root_dn}".lower()


@pytest.mark.parametrize("start_tls", [False, True], ids=["ldaps", "starttls"])
@pytest.mark.parametrize(
    "host, trust, verify, works",
    [
        ("127.0.0.1", "none", "demand", False),   # a CA nobody told us to trust
        ("127.0.0.2", "ca", "demand", False),     # a name the certificate does not carry
        ("127.0.0.2", "ca", "try", False),        # a certificate that is sent must check out
        ("127.0.0.1", "none", "never", True),
        ("127.0.0.2", "none", "never", True),
        ("127.0.0.1", "none", "allow", True),
    ],
)
def test_tls_checks(server, start_tls, host, trust, verify, works):
    base = server.uri if start_tls else server.ldaps_uri
    uri = base.replace("127.0.0.1", host)
    settings = orvel.TLS(ca_file=str(server.ca_file) if trust == "ca" else None, verify=verify)
    if works:
        with orvel.connect(uri, start_tls=start_tls, tls=settings) as c:
            c.bind()
            assert c.whoami() == ""
        return
    with pytest.raises(orvel.CONNECT_ERROR) as info:
        orvel.connect(uri, start_tls=start_tls, tls=settings)
    assert isinstance(info.value, orvel.SERVER_DOWN)
    assert "certificate" in info.value.args[0]["info"]


def test_ldaps_without_settings_trusts_the_system_cas_only(server):
    # the throwaway CA is not among the system's trusted ones
    with pytest.raises(orvel.CONNECT_ERROR, match="certificate"):
        orvel.connect(server.ldaps_uri)


def test_refused_port_says_so():
    with pytest.raises(orvel.CONNECT_ERROR) as info:
        orvel.connect("ldap://127.0.0.1:1")
    assert "refused" in info.value.args[0]["info"]
    assert info.value.args[0]["desc"] == "Can't contact LDAP server"


def test_tls_context_is_the_connections_own(server):
    # A connection that trusts nothing fails after one that trusts the CA
    # succeeded: nothing was left in a shared context.
    with orvel.connect(server.ldaps_uri, tls=ca(server)):
        pass
    with pytest.raises(orvel.CONNECT_ERROR):
        orvel.connect(server.ldaps_uri, tls=orvel.TLS())
    with orvel.connect(server.ldaps_uri, tls=ca(server)):
        pass


# -- SASL --------------------------------------------------------------------------


def password_mechanism(conn):
    root = conn.search("", orvel.SCOPE_BASE, attrs=["supportedSASLMechanisms"])
    offered = {m.decode() for m in root[0][1].get("supportedSASLMechanisms", [])}
    for mech in ("SCRAM-SHA-256", "DIGEST-MD5"):
        if mech in offered:
            return mech
    pytest.skip(f"no password mechanism among {sorted(offered)}")


def test_external_over_ldapi_maps_our_uid(server):
    with orvel.connect(server.ldapi_uri) as c:
        c.bind_sasl("EXTERNAL")
        assert c.whoami().lower() == f"dn:{server.external_dn}".lower()


def test_password_mechanism_binds_a_directory_user(server, anon):
    mech = password_mechanism(anon)
    anon.bind_sasl(mech, user="alice", password="alice-pw")
    assert anon.whoami().lower() == f"dn:uid=alice,{PEOPLE}".lower()
    with pytest.raises(orvel.INVALID_CREDENTIALS) as info:
        anon.bind_sasl(mech, user="alice", password="wrong-secret-value")
    assert "wrong-secret-value" not in repr(info.value)


# -- searching -------------------------------------------------------------------


def test_search_returns_orvel_shapes(admin):
    result = admin.search(PEOPLE, orvel.SCOPE_ONELEVEL, "(uid=alice)", ["cn", "uid"])
    assert isinstance(result, orvel.SearchResult) and isinstance(result, list)
    assert result == [(f"uid=alice,{PEOPLE}", {"cn": [b"Alice"], "uid": [b"alice"]})]
    assert result.references == [] and result.controls == []


def test_size_limit_cuts_a_plain_search_and_paging_goes_past_it(anon):
    with pytest.raises(orvel.SIZELIMIT_EXCEEDED):
        anon.search(MANY, orvel.SCOPE_ONELEVEL, "(uid=*)", ["uid"])
    seen = [dn for dn, _ in anon.paged_search(MANY, orvel.SCOPE_ONELEVEL, "(uid=*)", ["uid"], page_size=90)]
    assert len(seen) == COUNT and len(set(seen)) == COUNT


@pytest.mark.parametrize("key, reverse", [("sn:caseIgnoreOrderingMatch", False),
                                          ("-sn:caseIgnoreOrderingMatch", True)])
def test_sorted_search_comes_back_sorted(admin, key, reverse):
    result = admin.search(MANY, orvel.SCOPE_ONELEVEL, "(uid=u00*)", ["sn"], controls=[orvel.sort_control(key)])
    surnames = [attrs["sn"][0] for _, attrs in result]
    assert len(surnames) == 100
    assert surnames == sorted(surnames, reverse=reverse)
    sort_result = [c for c in result.controls if c.oid == orvel.SORT_RESPONSE_OID]
    assert sort_result and isinstance(sort_result[0], orvel.Control)


def test_sort_on_an_attribute_without_ordering_raises(admin):
    with pytest.raises(orvel.INAPPROPRIATE_MATCHING):
        admin.search(MANY, orvel.SCOPE_ONELEVEL, "(uid=u000*)", controls=[orvel.sort_control("uid")])


def test_search_iter_yields_everything_and_early_close_abandons(admin):
    dns = [dn for dn, _ in admin.search_iter(MANY, orvel.SCOPE_ONELEVEL, "(uid=u01*)", ["1.1"])]
    assert len(dns) == 100
    gen = admin.search_iter(MANY, orvel.SCOPE_ONELEVEL, "(uid=*)", ["uid"])
    first = next(gen)
    assert first[0].endswith(MANY)
    gen.close()
    # the connection carries on, and no late entry of the abandoned search
    # turns up in a later answer
    assert admin.search(PEOPLE, orvel.SCOPE_BASE, attrs=["ou"]) == [(PEOPLE, {"ou": [b"People"]})]


def test_missing_entry_raises_with_matched_dn(admin):
    with pytest.raises(orvel.NO_SUCH_OBJECT) as info:
        admin.search(f"ou=Nowhere,{SUFFIX}", orvel.SCOPE_BASE)
    assert orvel.NO_SUCH_OBJECT is _orvel.NO_SUCH_OBJECT
    assert info.value.args[0]["matched"] == SUFFIX
    assert info.value.args[0]["desc"] == "No such object"


def test_referral_raises_with_its_urls(admin):
    with pytest.raises(orvel.REFERRAL) as info:
        admin.search(f"ou=Sub,ou=Elsewhere,{SUFFIX}", orvel.SCOPE_BASE)
    assert isinstance(info.value, orvel.LDAPError)
    assert [u.split("??")[0] for u in info.value.args[0]["referrals"]] == [
        "ldap://127.0.0.1:1/ou=Sub,ou=Elsewhere,dc=example,dc=com"
    ]
    result = admin.search(SUFFIX, orvel.SCOPE_ONELEVEL, "(ou=*)", ["ou"])
    assert [u.split("??")[0] for u in result.references] == [REFERRAL_URL]


def test_follow_referrals_chases_them(server, admin):
    other = "dc=other,dc=example"
    ldif = entry_ldif(other, {"objectClass": ["top", "dcObject", "organization"], "dc": "other", "o": "Other"})
    with SlapdServer(suffix=other, ldif=ldif, bind_v2=False) as far:
        dn = f"ou=Far,{SUFFIX}"
        admin.add(dn, {"objectClass": ["referral", "extensibleObject"], "ou": "Far",
                       "ref": f"ldap://127.0.0.1:{far.port}/{other}"})
        try:
            with orvel.connect(server.uri, follow_referrals=True, timeout=30) as chasing:
                assert chasing.search(dn, orvel.SCOPE_BASE, attrs=["o"]) == [(other, {"o": [b"Other"]})]
            with pytest.raises(orvel.REFERRAL):
                admin.search(dn, orvel.SCOPE_BASE)
        finally:
            admin.delete(dn, controls=[orvel.Control("2.16.840.1.113730.3.4.2")])  # ManageDsaIT


def test_compare(admin):
    assert admin.compare(f"uid=alice,{PEOPLE}", "sn", "Alice") is True
    assert admin.compare(f"uid=alice,{PEOPLE}", "sn", b"Bob") is False
    with pytest.raises(orvel.NO_SUCH_OBJECT):
        admin.compare(f"uid=nobody,{PEOPLE}", "sn", "x")


# -- updates and extended operations -------------------------------------------


def test_add_modify_rename_delete(admin):
    dn = f"cn=Carol,{PEOPLE}"
    admin.add(dn, {"objectClass": ["top", "person"], "cn": "Carol", "sn": b"Carol"})
    admin.modify(dn, [(orvel.MOD_ADD, "description", [b"one", "two"]), (orvel.MOD_REPLACE, "sn", "C.")])
    assert admin.search(dn, orvel.SCOPE_BASE, attrs=["sn", "description"]) == [
        (dn, {"sn": [b"C."], "description": [b"one", b"two"]})
    ]
    with pytest.raises(orvel.ALREADY_EXISTS):
        admin.add(dn, {"objectClass": ["top", "person"], "cn": "Carol", "sn": "Carol"})
    admin.rename(dn, "cn=Caroline", new_superior=f"ou=Moved,{SUFFIX}", delete_old=False)
    moved = f"cn=Caroline,ou=Moved,{SUFFIX}"
    assert admin.search(moved, orvel.SCOPE_BASE, attrs=["cn"]) == [(moved, {"cn": [b"Carol", b"Caroline"]})]
    with pytest.raises(orvel.NO_SUCH_OBJECT):
        admin.search(dn, orvel.SCOPE_BASE)
    admin.delete(moved)
    with pytest.raises(orvel.NO_SUCH_OBJECT):
        admin.delete(moved)


def test_passwd_changes_and_generates(server, admin):
    dn = f"uid=bob,{PEOPLE}"
    with orvel.connect(server.uri) as user:
        user.bind(dn, "bob-pw")
        changed = user.passwd(old="bob-pw", new="bob-pw-2")
        assert isinstance(changed, orvel.Result) and changed.code == 0
    with orvel.connect(server.uri) as check:
        with pytest.raises(orvel.INVALID_CREDENTIALS):
            check.bind(dn, "bob-pw")
        check.bind(dn, "bob-pw-2")
    generated = admin.passwd(dn)
    assert isinstance(generated, bytes) and generated
    with orvel.connect(server.uri) as check:
        check.bind(dn, generated)
        assert check.whoami().lower() == f"dn:{dn}".lower()
    admin.passwd(dn, new="bob-pw")


def test_extended_operations(admin):
    assert admin.extended(orvel.WHOAMI_OID)[1].lower() == f"dn:{admin_dn(admin)}".lower().encode()
    with pytest.raises(orvel.PROTOCOL_ERROR):
        admin.extended("1.2.3.4.5.6.7")


def admin_dn(conn):
    return conn.whoami()[3:]


# -- threads and time --------------------------------------------------------------


def test_eight_threads_share_one_connection(admin):
    errors = []

    def work(t):
        try:
            check(t)
        except Exception as exc:  # noqa: BLE001 - a failure is a wrong answer too
            errors.append((t, repr(exc)))

    def check(t):
        rng = random.Random(t)
        for _ in range(40):
            i = rng.randrange(COUNT)
            dn = f"uid=u{i:04d},{MANY}"
            kind = rng.randrange(3)
            if kind == 0:
                got = admin.search(dn, orvel.SCOPE_BASE, attrs=["description"])
                ok = got == [(dn, {"description": [f"number {i}".encode()]})]
            elif kind == 1:
                ok = admin.compare(dn, "description", f"number {i}") is True
                ok = ok and admin.compare(dn, "description", f"number {i + 1}") is False
            else:
                got = list(admin.search_iter(MANY, orvel.SCOPE_ONELEVEL, f"(uid=u{i:04d})", ["uid"]))
                ok = got == [(dn, {"uid": [f"u{i:04d}".encode()]})]
            if not ok:
                errors.append((t, i, kind))

    threads = [threading.Thread(target=work, args=(t,)) for t in range(8)]
    for th in threads:
        th.start()
    for th in threads:
        th.join(60)
    assert not any(th.is_alive() for th in threads)
    assert errors == []


@pytest.fixture
def stoppable():
    """A server of its own, to stop and start again with signals."""
    with SlapdServer(suffix=SUFFIX, bind_v2=False) as s:
        yield s


def cont(server):
    os.kill(server.pid, signal.SIGCONT)


def test_timeout_abandons_and_raises(stoppable):
    with orvel.connect(stoppable.uri, timeout=0.3) as c:
        c.bind(stoppable.root_dn, stoppable.root_password)
        stop_server(stoppable)
        try:
            started = time.monotonic()
            with pytest.raises(orvel.TIMEOUT) as info:
                c.search(SUFFIX, orvel.SCOPE_BASE)
            assert 0.25 < time.monotonic() - started < 5
            assert info.value.args[0]["desc"] == "Timed out"
            with pytest.raises(orvel.TIMEOUT):
                c.compare(SUFFIX, "dc", "example", timeout=0.1)
        finally:
            cont(stoppable)
        # the late answers never come out of later calls
        assert c.search(SUFFIX, orvel.SCOPE_BASE, attrs=["dc"]) == [(SUFFIX, {"dc": [b"example"]})]
        assert c.compare(SUFFIX, "dc", "other") is False


def test_close_while_another_thread_waits(stoppable):
    c = orvel.connect(stoppable.uri)
    c.bind(stoppable.root_dn, stoppable.root_password)
    caught = []

    def wait():
        try:
            c.search(SUFFIX)
        except orvel.LDAPError as exc:
            caught.append(exc)

    stop_server(stoppable)
    try:
        th = threading.Thread(target=wait)
        th.start()
        time.sleep(0.2)
        c.close()
        th.join(10)
        assert not th.is_alive()
    finally:
        cont(stoppable)
    assert len(caught) == 1 and caught[0].args == ("connection closed",)
    assert c.closed


# -- bad input -------------------------------------------------------------------


@pytest.mark.parametrize(
    "call, error, text",
    [
        (lambda c: c.search(1), TypeError, "base"),
        (lambda c: c.search(SUFFIX, "sub"), TypeError, "scope"),
        (lambda c: c.search(SUFFIX, 7), ValueError, "scope"),
        (lambda c: c.search(SUFFIX, filter=b"(cn=*)\0"), ValueError, "null"),
        (lambda c: c.search(SUFFIX, attrs="cn"), TypeError, "attrs"),
        (lambda c: c.search(SUFFIX, attrs=["cn\0sn"]), ValueError, "attrs"),
        (lambda c: c.search(SUFFIX, controls=[("1.2.3",)]), TypeError, "controls"),
        (lambda c: c.search(SUFFIX, controls=orvel.Control("1.2.3")), TypeError, "controls"),
        (lambda c: c.search(SUFFIX, timeout="1"), TypeError, "timeout"),
        (lambda c: c.search(SUFFIX, timeout=-1), ValueError, "timeout"),
        (lambda c: c.bind(SUFFIX, 1234), TypeError, "password"),
        (lambda c: c.bind("cn=a\0b"), ValueError, "null"),
        (lambda c: c.compare(SUFFIX, None, "x"), TypeError, "attr"),
        (lambda c: c.compare(SUFFIX, "dc", 5), TypeError, "value"),
        (lambda c: c.add(SUFFIX, [("cn", "x")]), TypeError, "attrs"),
        (lambda c: c.add(SUFFIX, {"cn": 5}), TypeError, "attrs"),
        (lambda c: c.modify(SUFFIX, "cn"), TypeError, "changes"),
        (lambda c: c.modify(SUFFIX, [(0, "cn")]), TypeError, "changes"),
        (lambda c: c.rename(SUFFIX, 5), TypeError, "new_rdn"),
        (lambda c: c.rename(SUFFIX, "cn=x", new_superior=5), TypeError, "new_superior"),
        (lambda c: c.passwd(new=5), TypeError, "new"),
        (lambda c: c.bind_sasl(None), TypeError, "mechanism"),
        (lambda c: c.extended(5), TypeError, "oid"),
        (lambda c: c.extended("1.2.3", value=5), TypeError, "value"),
        (lambda c: list(c.paged_search(SUFFIX, page_size=0)), ValueError, "page_size"),
    ],
)
def test_bad_input(anon, call, error, text):
    with pytest.raises(error, match=text):
        call(anon)


@pytest.mark.parametrize("search", [
    lambda c, f: c.search(SUFFIX, filter=f),
    lambda c, f: list(c.search_iter(SUFFIX, filter=f)),
    lambda c, f: list(c.paged_search(SUFFIX, filter=f)),
])
@pytest.mark.parametrize("filter", ["", "  "])
def test_empty_filter_is_refused_before_sending(anon, search, filter):
    # libldap would send it in a form slapd cannot decode, and slapd then
    # drops the connection.
    with pytest.raises(orvel.FILTER_ERROR):
        search(anon, filter)
    assert anon.whoami() == ""


@pytest.mark.parametrize(
    "make, error, text",
    [
        (lambda: orvel.connect(b"ldap://127.0.0.1"), TypeError, "uri"),
        (lambda: orvel.connect("http://127.0.0.1/"), ValueError, "uri"),
        (lambda: orvel.connect("ldap://127.0.0.1:1", tls={"ca_file": "x"}), TypeError, "tls"),
        (lambda: orvel.connect("ldap://127.0.0.1:1", connect_timeout="5"), TypeError, "connect_timeout"),
        (lambda: orvel.TLS(verify="sometimes"), ValueError, "verify"),
        (lambda: orvel.TLS(min_version="1.1"), ValueError, "min_version"),
        (lambda: orvel.TLS(ca_file=5), TypeError, "ca_file"),
        (lambda: orvel.sort_control(), ValueError, "key"),
        (lambda: orvel.sort_control("-"), ValueError, "attribute"),
        (lambda: orvel.sort_control(b"cn"), TypeError, "str"),
    ],
)
def test_bad_arguments_before_connecting(make, error, text):
    with pytest.raises(error, match=text):
        make()


def test_closed_connection_raises(server):
    c = orvel.connect(server.uri)
    c.close()
    c.close()
    assert c.closed and "closed" in repr(c)
    for call in (lambda: c.bind(), lambda: c.search(SUFFIX), lambda: c.whoami(), lambda: c.fileno(),
                 lambda: c.bind_sasl("EXTERNAL"), lambda: c.compare(SUFFIX, "dc", "x")):
        with pytest.raises(orvel.LDAPError) as info:
            call()
        assert info.value.args == ("connection closed",)


def test_error_classes():
    for name, code in [("REFERRAL", 10), ("ADMINLIMIT_EXCEEDED", 11), ("UNAVAILABLE_CRITICAL_EXTENSION", 12),
                       ("CONFIDENTIALITY_REQUIRED", 13), ("SASL_BIND_IN_PROGRESS", 14),
                       ("AFFECTS_MULTIPLE_DSAS", 71), ("CANCELLED", 118), ("NOT_SUPPORTED", -12),
                       ("CONTROL_NOT_FOUND", -13), ("NO_RESULTS_RETURNED", -14), ("CLIENT_LOOP", -16),
                       ("REFERRAL_LIMIT_EXCEEDED", -17)]:
        cls = getattr(orvel, name)
        assert cls.__mro__[1] is orvel.LDAPError and name in orvel.__all__ and orvel.ERRORS[name] is cls
        assert type(orvel._session.error((0, code, None, None, None))) is cls
    assert issubclass(orvel.CONNECT_ERROR, orvel.SERVER_DOWN)
    assert orvel.SERVER_DOWN is _orvel.SERVER_DOWN and orvel.LDAPError is _orvel.LDAPError
    error = orvel._session.error((0x65, 32, "dc=x", "text", ["ldap://127.0.0.1:1/"]))
    assert type(error) is orvel.NO_SUCH_OBJECT
    assert error.args == ({"desc": "No such object", "matched": "dc=x", "info": "text",
                           "referrals": ["ldap://127.0.0.1:1/"]},)
