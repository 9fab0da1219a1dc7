"""Hostile arguments for every function and method, against a real server.

Every call must end in a return value or an exception of the interpreter or
of the LDAPError family: no crash, no hang, no changed argument. The number
of examples per entry point is ORVEL_FUZZ_EXAMPLES (scripts/fuzz raises it).
"""

import pytest
from hypothesis import assume, given
from hypothesis import strategies as st

import _orvel
from orvel.testing import SlapdServer, entry_ldif
from support.fuzz import (
    Growing,
    LyingLen,
    RaisingItem,
    Shrinking,
    FreshItems,
    Target,
    UnbindingItem,
    UnbindingLen,
    UnbindingNumber,
    call_and_check,
    floats,
    fuzz_settings,
    hostile,
    ints,
    texts,
)
from support import SUFFIX


# some drawn arguments are huge (long lists, deep nesting); their repr is only
# needed when a case fails
pytestmark = pytest.mark.filterwarnings("ignore:Generating overly large repr")


@pytest.fixture(scope="module")
def server():
    """A server of its own: fuzzed updates may change anything in it."""
    ldif = "".join(
        [
            entry_ldif(SUFFIX, {"objectClass": ["top", "dcObject", "organization"], "dc": "example", "o": "Example"}),
            entry_ldif(f"ou=People,{SUFFIX}", {"objectClass": ["top", "organizationalUnit"], "ou": "People"}),
        ]
        + [
            entry_ldif(
                f"cn=user{i},ou=People,{SUFFIX}",
                {"objectClass": ["top", "person"], "cn": f"user{i}", "sn": "User", "description": [b"a\x00b", "d"]},
            )
            for i in range(5)
        ]
    )
    with SlapdServer(suffix=SUFFIX, ldif=ldif, bind_v2=True) as s:
        yield s


def connect(server):
    c = _orvel.open(server.host, server.port)
    c.simple_bind_s(server.root_dn, server.root_password)
    return c


# -- argument strategies, slot by slot ---------------------------------------

DNS = [
    SUFFIX, f"ou=People,{SUFFIX}", f"cn=user1,ou=People,{SUFFIX}", f"cn=fuzz,ou=People,{SUFFIX}",
    f"cn=nobody,{SUFFIX}", "", "not a dn", "cn=a\\,b,dc=example,dc=com", "===", "cn=\udcff,dc=example,dc=com",
    SUFFIX.encode(), "c=US", "cn=x+sn=y,dc=example,dc=com", "cn=" + "x" * 5000 + ",dc=example,dc=com",
]
FILTERS = ["(objectClass=*)", "(cn=*)", "cn=user*", "(&(cn=user1)(sn=User))", "(|(cn=*", "", "(cn=\\2a)",
           "(((", "(cn=\udcff)", b"(sn=User)", "(description=\\00\\ff)", "(!(cn=x))", "(cn~=user)"]
NAMES = ["cn", "sn", "description", "objectClass", "*", "+", "1.1", "", "no-such-attr", b"cn", "cn;binary",
         "\udcff", "x" * 300]
VALUES = ["x", b"\x00\xff", "", "user1", "\udcff", b"", "v" * 2000, "User", "top", "person"]
SCOPES = [0, 1, 2, 3, -1]
URLS = ["ldap:///dc=example,dc=com", "ldap:///dc=example,dc=com?cn,sn?sub?(cn=user*)",
        "ldap:///ou=People,dc=example,dc=com??one", "<URL:ldap:///dc=example,dc=com>",
        "ldap:///??sub?(((", "ldap:///dc=example,dc=com?cn?bad", "ldap://", "http://x/",
        "ldap:///%zz", "ldap:///dc=example,dc=com????", "", "not a url"]


def one_of_or_hostile(pool, *more):
    return st.one_of(st.sampled_from(pool), *more, hostile)


dn = one_of_or_hostile(DNS, texts)
text_arg = one_of_or_hostile(VALUES + NAMES + DNS, texts)
unbinding_number = st.builds(UnbindingNumber, st.integers(-1, 3))
int_arg = st.one_of(ints, unbinding_number, hostile)
float_arg = st.one_of(floats, unbinding_number, hostile)
attr_name = one_of_or_hostile(NAMES, texts)
attrlist = st.one_of(
    st.none(),
    st.lists(attr_name, max_size=6),
    st.lists(attr_name, max_size=6).map(tuple),
    st.lists(st.sampled_from(NAMES), max_size=4).map(FreshItems),
    st.lists(st.sampled_from(NAMES), min_size=1, max_size=4).map(Shrinking),
    st.lists(st.sampled_from(NAMES), min_size=1, max_size=4).map(Growing),
    st.tuples(st.lists(st.sampled_from(NAMES), max_size=3), st.sampled_from([0, 5, 2**40])).map(lambda p: LyingLen(*p)),
    st.lists(st.sampled_from(NAMES), max_size=4).map(UnbindingLen),
    st.lists(st.sampled_from(NAMES), min_size=1, max_size=4).map(UnbindingItem),
    hostile,
)
values = st.one_of(
    st.none(),
    st.sampled_from(VALUES),
    st.lists(one_of_or_hostile(VALUES, texts), max_size=5),
    st.lists(st.sampled_from(VALUES), max_size=4).map(tuple),
    st.lists(st.sampled_from(VALUES), max_size=4).map(FreshItems),
    st.lists(st.sampled_from(VALUES), min_size=1, max_size=4).map(Shrinking),
    st.integers(0, 4).map(RaisingItem),
    st.lists(st.sampled_from(VALUES), max_size=4).map(UnbindingLen),
    st.lists(st.sampled_from(VALUES), min_size=1, max_size=4).map(UnbindingItem),
    hostile,
)
add_mod = st.one_of(st.tuples(attr_name, values), st.tuples(attr_name, values, hostile), hostile)
modify_mod = st.one_of(
    st.tuples(st.one_of(st.sampled_from([0, 1, 2, 3, 0x80, -1, 2**31]), int_arg), attr_name, values),
    st.tuples(attr_name, values),
    hostile,
)


def modlist(mod):
    return st.one_of(
        st.lists(mod, max_size=5),
        st.lists(mod, max_size=5).map(tuple),
        st.lists(mod, max_size=3).map(FreshItems),
        st.lists(mod, min_size=1, max_size=3).map(Shrinking),
        st.lists(mod, min_size=1, max_size=3).map(Growing),
        st.lists(mod, max_size=3).map(UnbindingLen),
        st.lists(mod, min_size=1, max_size=3).map(UnbindingItem),
        hostile,
    )


def rebind_function():
    def good(conn):
        return ("cn=x", "y", 0x80)

    def raises(conn):
        raise RuntimeError("no")

    def unbinds(conn):
        conn.unbind()  # refused: busy inside its own call
        return ("cn=x", "y", 0x80)

    return st.one_of(st.sampled_from([None, good, raises, unbinds, lambda c: None, len, good.__call__, type]), hostile)


SLOTS = {
    "dn": dn, "text": text_arg, "int": int_arg, "float": float_arg, "attrlist": attrlist,
    "add_modlist": modlist(add_mod), "modify_modlist": modlist(modify_mod),
    "scope": st.one_of(st.sampled_from(SCOPES), int_arg), "filter": one_of_or_hostile(FILTERS, texts),
    "method": st.one_of(st.sampled_from([0x80, 0x81, 0x82, 0x83, 0, -1]), int_arg),
    "zdn": st.one_of(st.none(), dn), "ztext": st.one_of(st.none(), text_arg),
    "func": rebind_function(),
}

# name: (slots, number required)
METHODS = {
    "unbind": ((), 0),
    "unbind_s": ((), 0),
    "abandon": (("int",), 1),
    "add": (("dn", "add_modlist"), 2),
    "add_s": (("dn", "add_modlist"), 2),
    "bind": (("dn", "text", "method"), 3),
    "bind_s": (("dn", "text", "method"), 3),
    "set_rebind_proc": (("func",), 1),
    "simple_bind": (("zdn", "ztext"), 2),
    "simple_bind_s": (("zdn", "ztext"), 2),
    "compare": (("dn", "text", "text"), 3),
    "compare_s": (("dn", "text", "text"), 3),
    "delete": (("dn",), 1),
    "delete_s": (("dn",), 1),
    "modify": (("dn", "modify_modlist"), 2),
    "modify_s": (("dn", "modify_modlist"), 2),
    "modrdn": (("dn", "text", "int"), 2),
    "modrdn_s": (("dn", "text", "int"), 2),
    "search": (("dn", "scope", "filter", "attrlist", "int"), 3),
    "search_s": (("dn", "scope", "filter", "attrlist", "int", "float"), 3),
    "search_st": (("dn", "scope", "filter", "attrlist", "int", "float"), 3),
    "ufn_search_s": (("text", "attrlist", "int"), 2),
    "ufn_setfilter": (("text",), 1),
    "ufn_setprefix": (("text",), 1),
    "url_search_s": (("url", "int", "float"), 1),
    "url_search_st": (("url", "int", "float"), 1),
}
SLOTS["url"] = one_of_or_hostile(URLS, texts)


@st.composite
def arguments(draw, slots, required):
    """Mostly the right number of arguments, of roughly the right kinds."""
    count = draw(st.one_of(st.integers(required, len(slots)), st.integers(0, len(slots) + 2)))
    return tuple(draw(SLOTS[slots[i]]) if i < len(slots) else draw(hostile) for i in range(count))


def reaches_outside(obj, depth=0):
    """Text that names a host: URL searches must stay on this server."""
    if isinstance(obj, (str, bytes, bytearray)):
        raw = obj.encode("utf-8", "surrogatepass") if isinstance(obj, str) else bytes(obj)
        return b"//" in raw and not raw.lower().lstrip(b"<url:").startswith(b"ldap:///")
    if depth < 4 and isinstance(obj, (list, tuple)):
        return any(reaches_outside(x, depth + 1) for x in obj)
    return False


# -- methods -------------------------------------------------------------------


@pytest.mark.parametrize("name", sorted(METHODS))
@fuzz_settings
@given(data=st.data())
def test_method(server, name, data):
    slots, required = METHODS[name]
    c = connect(server)
    args = data.draw(arguments(slots, required), label="args")
    if name.startswith("url_search"):
        assume(not reaches_outside(args))
    Target.conn = c
    try:
        call_and_check(getattr(c, name), args)
        # whatever happened, the object still answers
        assert c.valid in (0, 1)
        repr(c)
    finally:
        Target.conn = None
        if name == "set_rebind_proc" and c.valid:
            c.set_rebind_proc(None)
        if c.valid:
            c.unbind()


# -- attribute writes ---------------------------------------------------------------

FIELD_NAMES = ["lberoptions", "deref", "timelimit", "sizelimit", "refhoplimit", "options",
               "errno", "error", "matched", "valid", "nosuchfield"]


@fuzz_settings
@given(name=st.sampled_from(FIELD_NAMES), value=st.one_of(hostile, st.builds(UnbindingNumber, ints)),
       unbound=st.booleans())
def test_attribute_write(server, name, value, unbound):
    c = connect(server)
    if unbound:
        c.unbind()
    Target.conn = c
    try:
        call_and_check(setattr, (c, name, value))
        # whatever happened, the object still answers
        assert c.valid in (0, 1)
        repr(c)
        for field in FIELD_NAMES[:-1]:
            getattr(c, field)
    finally:
        Target.conn = None
        if c.valid:
            c.unbind()


# `result` with no time limit would wait for ever for a message id that is
# not outstanding: its timeout slot never holds a negative or NaN number.
def _not_a_number(obj):
    t = type(obj)
    return not isinstance(obj, (int, float)) and not hasattr(t, "__index__") and not hasattr(t, "__float__")


safe_timeout = st.one_of(st.floats(0, 0.02), st.just(0), hostile.filter(_not_a_number))
result_args = st.one_of(
    st.tuples(int_arg, int_arg, safe_timeout),
    st.tuples(int_arg, int_arg, safe_timeout, hostile),
    st.tuples(hostile.filter(_not_a_number)),
    st.tuples(int_arg, hostile.filter(_not_a_number)),
)


@fuzz_settings
@given(args=result_args, pending=st.integers(0, 3))
def test_result(server, args, pending):
    c = connect(server)
    Target.conn = c
    try:
        for _ in range(pending):
            c.search(SUFFIX, 2, "(objectClass=*)")
        call_and_check(c.result, args)
    finally:
        Target.conn = None
        if c.valid:
            c.unbind()


# -- module functions ------------------------------------------------------------

FUNCTIONS = {
    "dn2ufn": (("dn",), 1),
    "explode_dn": (("dn", "int"), 1),
    "is_ldap_url": (("url",), 1),
}


@pytest.mark.parametrize("name", sorted(FUNCTIONS))
@fuzz_settings
@given(data=st.data())
def test_function(name, data):
    fn = getattr(_orvel, name)
    slots, required = FUNCTIONS[name]
    call_and_check(fn, data.draw(arguments(slots, required), label="args"))


# open() reaches the network: hosts are loopback only, ports anything.
hosts = st.one_of(
    st.sampled_from(["127.0.0.1", b"127.0.0.1", "127.0.0.1\0", "127.0.0.1:1", "127.0.0.1 127.0.0.1"]),
    hostile.filter(lambda o: not isinstance(o, (str, bytes))),
)


@fuzz_settings
@given(host=hosts, rest=st.lists(int_arg, max_size=3))
def test_open(server, host, rest):
    args = (host, *rest)
    if len(rest) == 1 and rest[0] == 0:
        args = (host, server.port)  # 0 would mean port 389
    call_and_check(_orvel.open, args)



# -- what a server sends back ----------------------------------------------------
#
# Entries with arbitrary bytes for DNs, attribute names and values, repeated
# and empty names, and search entries whose encoding is broken, all go
# through the entry conversion of search_s and result.

from support.responder import Raw, ScriptedResponder, entry, octets, read_tlv, sequence, tlv  # noqa: E402

server_bytes = st.one_of(st.binary(max_size=30), st.sampled_from([b"", b"\xff\xfe", b"cn", b"CN", b"\x00", b"x" * 3000]))
good_entry = st.builds(
    entry,
    server_bytes,
    st.lists(st.tuples(server_bytes, st.lists(server_bytes, max_size=4)), max_size=5),
)
broken_entry = st.one_of(
    st.binary(max_size=40).map(lambda b: Raw(tlv(0x64, b))),
    st.tuples(server_bytes, st.binary(max_size=30)).map(lambda p: Raw(tlv(0x64, octets(p[0]) + p[1]))),
    st.tuples(server_bytes, server_bytes).map(
        lambda p: Raw(tlv(0x64, octets(p[0]) + sequence(sequence(octets(p[1]), tlv(0x31, b"\x04\x05ab"))))),
    ),
)




def mutated(good, edit, at, byte):
    """A good entry with one edit inside its encoding (the message around
    it stays whole): cut short, one octet replaced, inserted or removed."""
    content = bytearray(read_tlv(good.op)[1])
    at %= len(content) + 1
    if edit == "cut":
        del content[at:]
    elif edit == "insert":
        content[at:at] = bytes([byte])
    elif at < len(content):
        if edit == "remove":
            del content[at]
        else:
            content[at] = byte
    return Raw(tlv(0x64, bytes(content)))


# the octets that change a length's form or an element's kind most often
edit_bytes = st.one_of(st.sampled_from([0x80, 0x81, 0x84, 0x85, 0x88, 0xFF, 0x00, 0x30, 0x31, 0x04, 0x7F]), st.integers(0, 255))
mutated_entry = st.builds(
    mutated, good_entry, st.sampled_from(["cut", "replace", "insert", "remove"]), st.integers(0, 1 << 16), edit_bytes
)


@pytest.fixture(scope="module")
def scripted():
    with ScriptedResponder(lifetime=3600, max_connections=100000) as s:
        yield s


@fuzz_settings
@given(
    entries=st.lists(st.one_of(good_entry, good_entry, broken_entry, mutated_entry, mutated_entry), max_size=6),
    how=st.sampled_from(["search_s", "result", "stream"]),
)
def test_entries_from_a_scripted_server(scripted, entries, how):
    scripted.entries = entries
    c = _orvel.open(scripted.host, scripted.port)

    def stream():
        msgid, got = c.search(SUFFIX, 2, "(objectClass=*)"), []
        while True:
            kind, data = c.result(msgid, 0, 10.0)
            if kind != "RES_SEARCH_ENTRY":
                return kind, got
            got += data

    try:
        calls = {
            "search_s": lambda: c.search_s(SUFFIX, 2, "(objectClass=*)"),
            "result": lambda: c.result(c.search(SUFFIX, 2, "(objectClass=*)"), 1, 10.0),
            "stream": stream,
        }
        try:
            got = calls[how]()
        except _orvel.LDAPError:
            return
        if how != "search_s":
            kind, got = got
            assert kind == "RES_SEARCH_RESULT"
        assert isinstance(got, list) and len(got) <= len(entries)
        for dn, attrs in got:
            assert type(dn) is str and type(attrs) is dict
            for name, vals in attrs.items():
                assert type(name) is str and type(vals) is list
                assert all(type(v) is bytes for v in vals)
    finally:
        c.unbind()


# -- what orvel.aio reads: entries with content synchronisation controls, and
# Sync Info messages, hostile or not ---------------------------------------------

import asyncio  # noqa: E402

import orvel.aio  # noqa: E402

SYNC_STATE = b"1.3.6.1.4.1.4203.1.9.1.2"
SYNC_INFO = b"1.3.6.1.4.1.4203.1.9.1.4"


def with_controls(message: Raw, controls: list) -> Raw:
    # LDAPMessage: the controls [0] follow the protocol operation.
    encoded = b"".join(sequence(octets(oid), octets(value)) for oid, value in controls)
    return Raw(message.op + tlv(0xA0, encoded))


def sync_state_value(state: int, uuid: bytes, cookie):
    body = tlv(0x0A, bytes([state])) + octets(uuid) + (octets(cookie) if cookie is not None else b"")
    return sequence(body)


control_value = st.one_of(
    st.binary(max_size=40),
    st.builds(sync_state_value, st.integers(0, 5), st.binary(min_size=14, max_size=18), st.none() | st.binary(max_size=10)),
)
synced_entry = st.builds(
    lambda e, values: with_controls(e, [(SYNC_STATE, v) for v in values]),
    st.one_of(good_entry, broken_entry),
    st.lists(control_value, max_size=2),
)
info_value = st.one_of(
    st.binary(max_size=40),
    st.builds(lambda t, b: tlv(t, b), st.sampled_from([0x80, 0xA1, 0xA2, 0xA3]), st.binary(max_size=30)),
)
info_message = st.builds(lambda oid, v: Raw(tlv(0x79, tlv(0x80, oid) + tlv(0x81, v))),
                         st.sampled_from([SYNC_INFO, b"1.2.3"]), info_value)


@fuzz_settings
@given(messages=st.lists(st.one_of(synced_entry, info_message, good_entry), max_size=6),
       how=st.sampled_from(["watch", "search", "search_iter"]))
def test_aio_reads_what_a_scripted_server_sends(scripted, messages, how):
    scripted.entries = messages

    async def main():
        async with orvel.aio.connect(f"ldap://{scripted.host}:{scripted.port}", timeout=10) as conn:
            try:
                if how == "watch":
                    got = [change async for change in conn.watch(SUFFIX)]
                    # One "refreshed" whatever the server sent: at its
                    # refreshDone, or at the end when it never said so
                    # (a hostile server may send more entries after it).
                    assert [change.kind for change in got].count("refreshed") == 1
                    for change in got:
                        assert change.kind in ("add", "modify", "delete", "present", "refreshed")
                elif how == "search":
                    got = await conn.search(SUFFIX)
                else:
                    got = [e async for e in conn.search_iter(SUFFIX)]
            except _orvel.LDAPError:
                pass
            # the connection is still sound (unless the server's bytes broke
            # it): an entry that cannot be decoded fails its search alone
            scripted.entries = []
            if not conn.closed:
                assert await conn.search(SUFFIX) == []

    asyncio.run(main())


# -- schema descriptions, attribute values and DNS answers -----------------------------
#
# What a hostile server can hand the schema parser, the value decoders and
# the SRV lookup: each ends in a result or its own ValueError family.

import datetime  # noqa: E402

import dns.flags  # noqa: E402
import dns.message  # noqa: E402
import dns.name  # noqa: E402
import dns.rdataclass  # noqa: E402
import dns.rdatatype  # noqa: E402
import dns.rdtypes.IN.SRV  # noqa: E402
import dns.rrset  # noqa: E402
import orvel._session as orvel_session  # noqa: E402
from orvel import connect as orvel_connect  # noqa: E402
from orvel import discovery, values  # noqa: E402
from orvel import schema as schema_mod  # noqa: E402
from support.dns_server import DnsServer  # noqa: E402

GOOD_DESCRIPTIONS = [
    "( 2.5.4.3 NAME ( 'cn' 'commonName' ) DESC 'RFC4519: common name' SUP name EQUALITY caseIgnoreMatch "
    "SYNTAX 1.3.6.1.4.1.1466.115.121.1.15{256} SINGLE-VALUE USAGE userApplications X-ORIGIN ( 'a' 'b' ) )",
    "( 2.5.6.6 NAME 'person' SUP top STRUCTURAL MUST ( sn $ cn ) MAY ( userPassword $ telephoneNumber ) )",
    "( 2 NAME 'r' FORM nf SUP ( 1 3 ) )",
]
PARSERS = [schema_mod.parse_attribute_type, schema_mod.parse_object_class, schema_mod.parse_matching_rule,
           schema_mod.parse_matching_rule_use, schema_mod.parse_ldap_syntax, schema_mod.parse_dit_content_rule,
           schema_mod.parse_dit_structure_rule, schema_mod.parse_name_form]
schema_pieces = st.sampled_from(["(", ")", "$", "'", "''", "NAME", "SUP", "SYNTAX", "X-A", "MUST", "MAY", "1.2.3",
                                 "'a'", "{", "}", "\\", "\\27", "\x00", " ", "\udcff", "USAGE", "AUX", "FORM"])


def mutated_text(good, at, cut, insert):
    at %= len(good) + 1
    return good[:at] + insert + good[at + cut:]


hostile_descriptions = st.one_of(
    st.text(max_size=60),
    st.lists(schema_pieces, max_size=25).map(" ".join),
    st.builds(mutated_text, st.sampled_from(GOOD_DESCRIPTIONS), st.integers(0, 400), st.integers(0, 5),
              st.one_of(schema_pieces, st.text(max_size=3))),
)


@fuzz_settings
@given(text=hostile_descriptions, parse=st.sampled_from(PARSERS))
def test_hostile_schema_descriptions(text, parse):
    try:
        parse(text)
    except schema_mod.SchemaError as exc:
        assert 0 <= exc.position <= len(text) and exc.text == text


@fuzz_settings
@given(attrs=st.dictionaries(st.sampled_from(["attributeTypes", "objectClasses", "ldapSyntaxes", "nameForms"]),
                             st.lists(st.one_of(hostile_descriptions.map(lambda t: t.encode("utf-8", "surrogatepass")),
                                                st.binary(max_size=20)), max_size=3)))
def test_hostile_subschema_entries(attrs):
    try:
        schema = schema_mod.Schema.from_entry(attrs)
    except schema_mod.SchemaError:
        return
    for name in list(schema.attribute_types) + ["cn"]:
        try:
            schema.syntax_of(name)
        except KeyError:
            pass
    for name in schema.object_classes:
        try:
            schema.must_may([name])
        except KeyError:
            pass
    schema.value_table().native


KIND_TYPES = {"bytes": bytes, "integer": int, "boolean": bool, "generalized_time": datetime.datetime,
              "utc_time": datetime.datetime}
value_bytes = st.one_of(
    st.binary(max_size=30),
    st.sampled_from([b"20240229134530.25Z", b"991231235959Z", b"-0", b"TRUE", b"'01'B", b"1.2.3", b"9" * 5000,
                     b"20241231235960Z", b"99991231235959.9999999-2359", b"00010101000000+2359"]),
    st.builds(lambda d, t: (d + t).encode(), st.text("0123456789.,", min_size=8, max_size=22),
              st.sampled_from(["Z", "+0100", "-23", "+2400", ""])),
)


@fuzz_settings
@given(kind=st.sampled_from(sorted(values._KINDS)), raw=value_bytes)
def test_hostile_values(kind, raw):
    try:
        got = orvel_session.decode_value(values._KINDS[kind], raw)
    except ValueError:
        return
    assert isinstance(got, KIND_TYPES.get(kind, str))
    if isinstance(got, datetime.datetime):
        assert got.tzinfo is not None
        # what is decoded encodes to the same instant again
        try:
            encoded = values.Syntax("", "", kind).encode(got)
        except ValueError:
            return  # the instant is past year 9999 in UTC, or a UTC Time holds no such year
        assert orvel_session.decode_value(values._KINDS[kind], encoded) == got



@fuzz_settings
@given(entries=st.lists(st.one_of(hostile, st.tuples(hostile, st.dictionaries(
    st.sampled_from(["cn", "uidNumber", "pwdReset", "createTimestamp", "entryUUID", "x"]),
    st.one_of(st.lists(st.one_of(value_bytes, hostile), max_size=3), hostile), max_size=4))), max_size=4),
    errors=st.sampled_from(["strict", "keep"]))
def test_hostile_entries_to_decode(entries, errors):
    def decode(items):
        values.decode_entries(items, errors=errors)

    try:
        call_and_check(decode, (entries,))
    except AssertionError as exc:
        # decoding changes the entries in place: that is all it may change
        if "changed its arguments" not in str(exc):
            raise


def srv_answer(query_wire, records):
    query = dns.message.from_wire(query_wire)
    response = dns.message.make_response(query)
    rrset = dns.rrset.RRset(query.question[0].name, dns.rdataclass.IN, dns.rdatatype.SRV)
    rrset.update_ttl(60)
    for priority, weight, port, labels in records:
        rrset.add(dns.rdtypes.IN.SRV.SRV(dns.rdataclass.IN, dns.rdatatype.SRV, priority, weight, port,
                                          dns.name.Name([*labels, b""])))
    response.answer.append(rrset)
    return response.to_wire()


def damaged(wire, at, byte, cut):
    at = 2 + at % max(1, len(wire) - 2)  # the message id stays, so the client reads the answer
    data = bytearray(wire)
    if cut:
        del data[at:]
    else:
        data[at] = byte
    return bytes(data)


@pytest.fixture(scope="module")
def hostile_dns():
    with DnsServer() as server:
        yield server


srv_records = st.lists(st.tuples(st.integers(0, 65535), st.integers(0, 65535), st.integers(0, 65535),
                                 st.lists(st.one_of(st.binary(min_size=1, max_size=8),
                                                    st.sampled_from([b"a", b"*", b"-", b"a b", b"\xff", b"_x"])),
                                          max_size=3)), max_size=6)


@fuzz_settings
@given(records=srv_records, how=st.sampled_from(["records", "damaged", "garbage"]), at=st.integers(0, 500),
       byte=st.integers(0, 255), cut=st.booleans(), garbage=st.binary(max_size=40))
def test_hostile_dns_answers(hostile_dns, records, how, at, byte, cut, garbage):
    def answer(wire):
        if how == "garbage":
            return wire[:2] + garbage
        reply = srv_answer(wire, records)
        return damaged(reply, at, byte, cut) if how == "damaged" else reply

    hostile_dns.raw = answer
    try:
        found = discovery.discover("example.test", resolver=hostile_dns.resolver(timeout=0.1, lifetime=0.3))
    except discovery.DiscoveryError:
        return
    assert found.uris
    for uri in found.uris:
        scheme, _, rest = uri.partition("://")
        host, _, port = rest.rpartition(":")
        assert scheme == "ldap" and 0 < int(port) < 65536 and host and " " not in host and "\\" not in host


# A scripted server's root DSE and subschema subentry, hostile: schema()
# ends in a Schema or a SchemaError / DecodingError / LDAPError.

dse_values = st.lists(st.one_of(value_bytes, st.sampled_from([b"cn=Subschema", b"3", b"1.2.840.113556.1.4.319"])),
                      max_size=3)
hostile_subschema = st.lists(st.tuples(
    st.sampled_from([b"subschemaSubentry", b"namingContexts", b"supportedLDAPVersion", b"supportedControl",
                     b"attributeTypes", b"objectClasses", b"matchingRules", b"dITContentRules", b"vendorName"]),
    st.one_of(dse_values, st.lists(hostile_descriptions.map(lambda t: t.encode("utf-8", "surrogatepass")),
                                   max_size=3))), max_size=6)


@fuzz_settings
@given(attributes=hostile_subschema)
def test_hostile_root_dse_and_subschema_from_a_scripted_server(scripted, attributes):
    scripted.entries = [entry(b"", attributes)]
    with orvel_connect(f"ldap://{scripted.host}:{scripted.port}", timeout=10) as conn:
        try:
            found = schema_mod.schema(conn)
        except (schema_mod.SchemaError, values.DecodingError, LookupError, _orvel.LDAPError):
            return
        dse = schema_mod.root_dse(conn)
    assert isinstance(found, schema_mod.Schema)
    assert all(type(v) is int for v in dse.supported_ldap_versions)



# -- orvel.Pool: hostile options, and hostile arguments to its calls ----------------

from support.fuzz import pool_options  # noqa: E402
from support.pools import Side, pool_call  # noqa: E402

import orvel  # noqa: E402

POOL_METHODS = {
    "search": (("dn", "scope", "filter", "attrlist"), 1),
    "search_iter": (("dn", "scope", "filter", "attrlist"), 1),
    "paged_search": (("dn", "scope", "filter", "attrlist"), 1),
    "compare": (("dn", "text", "text"), 3),
    "add": (("dn", "add_modlist"), 2),
    "modify": (("dn", "modify_modlist"), 2),
    "delete": (("dn",), 1),
    "rename": (("dn", "text"), 2),
    "whoami": ((), 0),
    "passwd": (("ztext", "ztext", "ztext"), 0),
    "extended": (("text", "ztext"), 1),
}


@pytest.fixture(scope="module", params=["sync", "aio"])
def pool(request, server):
    side = Side(request.param)
    yield side.pool([server.uri], bind=(server.root_dn, server.root_password), size=2, timeout=10)
    side.close()


@pytest.mark.parametrize("name", sorted(POOL_METHODS))
@fuzz_settings
@given(data=st.data())
def test_pool_method(server, pool, name, data):
    slots, required = POOL_METHODS[name]
    args = data.draw(arguments(slots, required), label="args")
    call_and_check(pool_call(pool, name), args)
    # whatever happened, the pool still answers from a sound connection
    assert pool.whoami().lower() == f"dn:{server.root_dn.lower()}"
    assert pool.servers[0].in_use == 0


@fuzz_settings
@given(servers=st.sampled_from(["uri", "both", "refused"]) | hostile, options=pool_options)
def test_pool_options(server, servers, options):
    uris = {"uri": server.uri, "both": ["ldap://127.0.0.1:1", server.uri], "refused": "ldap://127.0.0.1:1"}

    def make_and_use(servers, options):
        with orvel.Pool(servers, **options) as p:
            # a deadline of its own, whatever the options say
            p.whoami(timeout=2)
            repr(p)
            p.servers

    call_and_check(make_and_use, (uris.get(servers, servers) if isinstance(servers, str) else servers, options))

# -- lazy entries over what a scripted server sends ---------------------------------

import gc  # noqa: E402
import string  # noqa: E402
import threading  # noqa: E402

import orvel  # noqa: E402


ASCII_UPPER = str.maketrans(string.ascii_lowercase, string.ascii_uppercase)  # names fold ASCII only


def read_all(e):
    """Every part of a lazy entry, or DECODING_ERROR for a part that cannot
    be decoded (the DN always can: libldap has read it)."""
    assert type(e.dn) is str
    try:
        attrs = e.to_dict()
    except orvel.DECODING_ERROR:
        return None
    assert isinstance(attrs, orvel.Attributes) and e.keys() == list(attrs)
    for name in attrs:
        assert e[name] is attrs[name] and name.translate(ASCII_UPPER) in e
    assert e.get("no such name") is None
    return (e.dn, attrs)


@fuzz_settings
@given(entries=st.lists(st.one_of(good_entry, broken_entry, mutated_entry, mutated_entry), max_size=6),
       how=st.sampled_from(["search", "search_iter", "aio"]))
def test_lazy_entries_from_a_scripted_server(scripted, entries, how):
    scripted.entries = entries
    url = f"ldap://{scripted.host}:{scripted.port}"

    async def aio_search():
        async with orvel.aio.connect(url, timeout=10) as conn:
            return await conn.search(SUFFIX, lazy=True), await conn.search(SUFFIX)

    try:
        if how == "aio":
            lazy, eager = asyncio.run(aio_search())
        else:
            with orvel.connect(url, timeout=10) as conn:
                lazy = list(getattr(conn, how)(SUFFIX, lazy=True))
                eager = conn.search(SUFFIX)
    except _orvel.LDAPError:
        return
    # the connection is closed now; every entry still reads, from several
    # threads at once, and one kept alone after the others were freed
    assert len(lazy) == len(eager)
    results, errors = [], []

    def read():
        try:
            results.append([read_all(e) for e in lazy])
        except BaseException as exc:  # noqa: B902 - shown by the assertion below
            errors.append(exc)

    threads = [threading.Thread(target=read) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors, errors[0]
    assert len(results) == 4 and all(r == results[0] for r in results)
    for got, want in zip(results[0], eager):
        if got is not None:  # read whole: as the eager walk reads it
            assert got == want
    if lazy:
        last = lazy[-1]
        del lazy[:]
        gc.collect()
        read_all(last)
