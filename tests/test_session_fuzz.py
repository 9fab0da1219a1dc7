"""Hostile arguments for orvel._session.Session and the orvel.Connection
layer, against a real server, and arbitrary entries from a scripted one.

Every call must end in a return value or an exception of the interpreter or
of the LDAPError family: no crash, no hang, no changed argument.
"""

import pytest
from hypothesis import given
from hypothesis import strategies as st

import orvel
from orvel import _session
from orvel.testing import SlapdServer, entry_ldif
from support import SUFFIX
from support.fuzz import FreshItems, call_and_check, fuzz_settings, hostile, ints, texts
from support.responder import Raw, ScriptedResponder, entry, octets, sequence, tlv


pytestmark = pytest.mark.filterwarnings("ignore:Generating overly large repr")


@pytest.fixture(scope="module")
def server():
    ldif = "".join(
        [entry_ldif(SUFFIX, {"objectClass": ["top", "dcObject", "organization"], "dc": "example", "o": "Example"})]
        + [entry_ldif(f"cn=user{i},{SUFFIX}", {"objectClass": ["top", "person"], "cn": f"user{i}", "sn": "U"})
           for i in range(5)]
    )
    with SlapdServer(suffix=SUFFIX, ldif=ldif, bind_v2=False) as s:
        yield s


def session(server):
    s = _session.Session(server.uri)
    s.connect()
    s.result(s.simple_bind(server.root_dn, server.root_password), 5)
    return s


DNS = [SUFFIX, f"cn=user1,{SUFFIX}", f"cn=fuzz,{SUFFIX}", "", "not a dn", "cn=\udcff,dc=example,dc=com",
       SUFFIX.encode(), "cn=" + "x" * 3000 + ",dc=example,dc=com"]
NAMES = ["cn", "sn", "description", "objectClass", "*", "+", "1.1", "", b"cn", "\udcff"]
VALUES = ["x", b"\x00\xff", "", "user1", b"", "v" * 2000, "top", "person"]
OIDS = ["1.2.840.113556.1.4.319", "1.2.840.113556.1.4.473", "1.3.6.1.4.1.4203.1.11.3", "1.2.3", "", "x"]


def pool(items, *more):
    return st.one_of(st.sampled_from(items), *more, hostile)


dn = pool(DNS, texts)
text = pool(VALUES + NAMES + DNS, texts)
name = pool(NAMES, texts)
control = st.one_of(
    st.tuples(pool(OIDS, texts), st.one_of(st.none(), st.binary(max_size=20), hostile), hostile),
    st.tuples(pool(OIDS, texts), st.binary(max_size=20)),
    st.builds(orvel.Control, st.sampled_from(OIDS), st.binary(max_size=20), st.booleans()),
    hostile,
)
controls = st.one_of(st.none(), st.lists(control, max_size=3), st.lists(control, max_size=3).map(FreshItems),
                     hostile)
values = st.one_of(st.none(), st.sampled_from(VALUES), st.lists(pool(VALUES, texts), max_size=4), hostile)
attrs_mapping = st.one_of(st.dictionaries(st.one_of(st.sampled_from(NAMES), texts), values, max_size=4), hostile)
changes = st.one_of(st.lists(st.one_of(st.tuples(st.sampled_from([0, 1, 2, 3, -1, 2**31]), name, values),
                                       hostile), max_size=4), hostile)
attrlist = st.one_of(st.none(), st.lists(name, max_size=4), hostile)
small_int = st.one_of(st.integers(-2, 5), ints, hostile)

# name: positional slots, number required, keyword slots
METHODS = {
    "simple_bind": ((st.one_of(st.none(), dn), st.one_of(st.none(), text)), 0, {"controls": controls}),
    "search": ((dn, small_int, pool(["(cn=*)", "(((", "", b"(sn=U)"], texts), attrlist), 1,
               {"attrs_only": hostile, "size_limit": small_int, "time_limit": small_int, "controls": controls}),
    "compare": ((dn, name, text), 3, {"controls": controls}),
    "add": ((dn, attrs_mapping), 2, {"controls": controls}),
    "modify": ((dn, changes), 2, {"controls": controls}),
    "delete": ((dn,), 1, {"controls": controls}),
    "rename": ((dn, text), 2, {"delete_old": hostile, "new_superior": st.one_of(st.none(), dn),
                               "controls": controls}),
    "extended": ((pool(OIDS, texts), st.one_of(st.none(), st.binary(max_size=20), hostile)), 1,
                 {"controls": controls}),
    "passwd": ((), 0, {"user": st.one_of(st.none(), dn), "old": st.one_of(st.none(), text),
                       "new": st.one_of(st.none(), text), "controls": controls}),
    "abandon": ((small_int,), 1, {"controls": controls}),
    "bind_sasl": ((pool(["EXTERNAL", "PLAIN", "NOSUCH", ""], texts),), 1,
                  {"user": st.one_of(st.none(), text), "password": st.one_of(st.none(), text),
                   "authzid": st.one_of(st.none(), text), "realm": st.one_of(st.none(), text)}),
}


@st.composite
def call_arguments(draw, positional, required, keywords):
    count = draw(st.integers(required, len(positional)))
    args = tuple(draw(positional[i]) for i in range(count))
    chosen = draw(st.lists(st.sampled_from(sorted(keywords)), unique=True, max_size=len(keywords))) if keywords else []
    return args, {k: draw(keywords[k]) for k in chosen}


@pytest.mark.parametrize("name", sorted(METHODS))
@fuzz_settings
@given(data=st.data())
def test_method(server, name, data):
    positional, required, keywords = METHODS[name]
    args, kwargs = data.draw(call_arguments(positional, required, keywords), label="args")
    s = session(server)
    try:
        method = getattr(s, name)
        call_and_check(lambda *a: method(*a, **kwargs), args + tuple(kwargs.values()))
        # whatever was sent, the session still answers: a result, or an
        # error when the server dropped the connection (slapd does after a
        # delete of the root DSE that another request follows closely)
        try:
            assert s.result(s.extended(orvel.WHOAMI_OID), 5)[2] is not None
        except orvel.LDAPError:
            pass
    finally:
        s.close()


safe_timeout = st.one_of(st.floats(0, 0.02), st.just(0), st.none().map(lambda _: 0))


@fuzz_settings
@given(msgid=st.one_of(st.integers(-3, 40), hostile), timeout=safe_timeout, max_entries=st.one_of(small_int),
       flags=st.dictionaries(st.sampled_from(["all", "detailed"]), hostile, max_size=2),
       pending=st.integers(0, 3))
def test_result(server, msgid, timeout, max_entries, flags, pending):
    s = session(server)
    try:
        for _ in range(pending):
            s.search(SUFFIX, 2, "(objectClass=*)")
        call_and_check(lambda *a: s.result(msgid, timeout, max_entries=max_entries, **flags),
                       (msgid, max_entries, *flags.values()))
    finally:
        s.close()


@fuzz_settings
@given(value=st.one_of(st.binary(max_size=40), hostile))
def test_value_parsers(value):
    for fn in (_session.parse_paged_control_value, _session.parse_passwd_value):
        call_and_check(fn, (value,))


@fuzz_settings
@given(keys=st.one_of(st.lists(st.tuples(name, st.one_of(st.none(), text), hostile), max_size=3), hostile),
       size=small_int, cookie=st.one_of(st.binary(max_size=20), hostile))
def test_value_builders(keys, size, cookie):
    call_and_check(_session.sort_control_value, (keys,))
    call_and_check(_session.paged_control_value, (size, cookie))


@fuzz_settings
@given(final=hostile)
def test_error_of_anything(final):
    call_and_check(_session.error, (final,))


@fuzz_settings
@given(uri=st.one_of(st.sampled_from(["ldap://127.0.0.1:1", "ldapi://%2Fnonexistent", "ldaps://127.0.0.1:1",
                                      "ldap://127.0.0.1:1 ldap://127.0.0.1:2", "x://", "", "ldap://[::1]:1"]),
                     hostile.filter(lambda o: not isinstance(o, (str, bytes)))),
       options=st.dictionaries(st.sampled_from(["follow_referrals", "connect_timeout", "tls", "ca_file",
                                                "verify", "min_version"]), hostile, max_size=3))
def test_session_construction(uri, options):
    def make(*_):
        s = _session.Session(uri, **options)
        try:
            s.connect()
        finally:
            s.close()

    call_and_check(make, (uri, *options.values()))


# -- what a server sends back ----------------------------------------------------

server_bytes = st.one_of(st.binary(max_size=30), st.sampled_from([b"", b"\xff\xfe", b"cn", b"\x00", b"x" * 3000]))
good_entry = st.builds(entry, server_bytes,
                       st.lists(st.tuples(server_bytes, st.lists(server_bytes, max_size=4)), max_size=5))
broken_entry = st.one_of(
    st.binary(max_size=40).map(lambda b: Raw(tlv(0x64, b))),
    st.tuples(server_bytes, st.binary(max_size=30)).map(lambda p: Raw(tlv(0x64, octets(p[0]) + p[1]))),
    st.tuples(server_bytes, server_bytes).map(
        lambda p: Raw(tlv(0x64, octets(p[0]) + sequence(sequence(octets(p[1]), tlv(0x31, b"\x04\x05ab"))))),
    ),
)


@pytest.fixture(scope="module")
def scripted():
    with ScriptedResponder(lifetime=3600, max_connections=100000) as s:
        yield s


@fuzz_settings
@given(entries=st.lists(st.one_of(good_entry, good_entry, broken_entry), max_size=6),
       detailed=st.booleans(), max_entries=st.integers(0, 3))
def test_entries_from_a_scripted_server(scripted, entries, detailed, max_entries):
    scripted.entries = entries
    s = _session.Session(f"ldap://{scripted.host}:{scripted.port}")
    try:
        s.connect()
        msgid = s.search(SUFFIX, 2)
        got = []
        for _ in range(20):
            try:
                answer = s.result(msgid, 5, max_entries=max_entries, detailed=detailed)
            except orvel.LDAPError:
                return
            assert answer is not None
            got += answer[0]
            if answer[2] is not None:
                break
        assert len(got) <= len(entries)
        for item in got:
            dn, attrs = (item[2], item[3]) if detailed else item
            assert type(dn) is str and type(attrs) is orvel.Attributes
            for key, vals in attrs.items():
                assert type(key) is str and type(vals) is list and all(type(v) is bytes for v in vals)
    finally:
        s.close()
