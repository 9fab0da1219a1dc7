"""search, search_s and search_st against the session slapd, and what the
attribute-name list reaches the server as (through the scripted responder)."""

import sys

import pytest

import _orvel
from orvel.testing import SlapdServer
from support.responder import entry, search_done
from support import ALICE, BOB, PEOPLE, SUFFIX

ALL_DNS = [SUFFIX, PEOPLE, ALICE, BOB]
# The two people of the session data and nothing that other tests add; the
# server's order of entries is not relied on.
TWO_PEOPLE = "(|(cn=Alice Smith)(cn=Bob Jones))"


def by_dn(entries):
    return dict(entries)


# -- documentation ------------------------------------------------------------


def test_docstring(anon):
    doc = anon.search.__doc__
    assert doc.startswith(
        "search(base, scope, filter [,attrlist=None [,attrsonly=0]]) -> int\n"
        "search_s(base, scope, filter [,attrlist=None [,attrsonly=0]])\n"
        "search_st(base, scope, filter [,attrlist=None [,attrsonly=0 [,timeout=-1]]])\n\n"
    )
    assert anon.search_s.__doc__ == doc and anon.search_st.__doc__ == doc


# -- synchronous searches -------------------------------------------------------


def test_base_search(conn):
    result = conn.search_s(SUFFIX, _orvel.SCOPE_BASE, "(objectClass=*)")
    assert result == [(SUFFIX, {"objectClass": [b"top", b"dcObject", b"organization"], "dc": [b"example"], "o": [b"Example"]})]


def test_subtree_search_types_and_order(conn):
    result = conn.search_s(SUFFIX, _orvel.SCOPE_SUBTREE, "(objectClass=*)")
    assert isinstance(result, list)
    assert set(ALL_DNS) <= {dn for dn, _ in result}
    for dn, attrs in result:
        assert type(dn) is str and type(attrs) is dict
        for name, values in attrs.items():
            assert type(name) is str and type(values) is list
            assert all(type(v) is bytes for v in values)


def test_values_in_server_order_and_nul_kept(conn):
    entries = by_dn(conn.search_s(PEOPLE, _orvel.SCOPE_ONELEVEL, "(objectClass=person)"))
    assert entries[ALICE]["cn"] == [b"Alice Smith", b"Alice"]
    assert entries[BOB]["description"] == [b"a\x00b"]
    assert len(entries[BOB]["description"][0]) == 3


@pytest.mark.parametrize(
    "attrlist, expected",
    [
        (["cn"], {"cn": [b"Alice Smith", b"Alice"]}),
        (("cn", "mail"), {"cn": [b"Alice Smith", b"Alice"], "mail": [b"alice@example.com"]}),
        ([b"sn"], {"sn": [b"Smith"]}),
        (["SN"], {"sn": [b"Smith"]}),
        (["nosuchattribute"], {}),
        (["1.1"], {}),
    ],
)
def test_attribute_lists(conn, attrlist, expected):
    assert conn.search_s(ALICE, _orvel.SCOPE_BASE, "(objectClass=*)", attrlist) == [(ALICE, expected)]


def test_empty_attribute_list_means_all(conn):
    everything = conn.search_s(ALICE, _orvel.SCOPE_BASE, "(objectClass=*)")
    assert conn.search_s(ALICE, _orvel.SCOPE_BASE, "(objectClass=*)", []) == everything
    assert set(everything[0][1]) >= {"cn", "sn", "mail", "objectClass"}


def test_no_attributes_requested(conn):
    result = conn.search_s(SUFFIX, _orvel.SCOPE_SUBTREE, "(objectClass=*)", ["1.1"])
    assert set(ALL_DNS) <= {dn for dn, _ in result}
    assert all(attrs == {} for _, attrs in result)


def test_attrsonly(conn):
    result = conn.search_s(ALICE, _orvel.SCOPE_BASE, "(objectClass=*)", None, 1)
    (dn, attrs), = result
    assert set(attrs) >= {"cn", "sn", "mail"}
    assert all(values == [] for values in attrs.values())


def test_search_s_takes_a_timeout_like_search_st(conn):
    expected = sorted(conn.search_s(SUFFIX, _orvel.SCOPE_SUBTREE, TWO_PEOPLE))
    assert [dn for dn, _ in expected] == [ALICE, BOB]
    assert sorted(conn.search_s(SUFFIX, _orvel.SCOPE_SUBTREE, TWO_PEOPLE, None, 0, 5)) == expected
    assert sorted(conn.search_st(SUFFIX, _orvel.SCOPE_SUBTREE, TWO_PEOPLE, None, 0, 5.5)) == expected
    assert sorted(conn.search_st(SUFFIX, _orvel.SCOPE_SUBTREE, TWO_PEOPLE, None, 0, -1)) == expected


def test_nothing_found_is_an_empty_list(conn):
    assert conn.search_s(SUFFIX, _orvel.SCOPE_SUBTREE, "(cn=nobody at all)") == []


def test_text_arguments_as_bytes(conn):
    assert conn.search_s(ALICE.encode(), _orvel.SCOPE_BASE, b"(cn=Alice)", ["sn"]) == [(ALICE, {"sn": [b"Smith"]})]


def test_missing_base_raises_with_matched(conn):
    with pytest.raises(_orvel.NO_SUCH_OBJECT) as info:
        conn.search_s(f"cn=Nobody,{PEOPLE}", _orvel.SCOPE_BASE, "(objectClass=*)")
    (detail,) = info.value.args
    assert detail["matched"] == PEOPLE
    assert detail["desc"] == "No such object"
    # the connection stays usable
    assert [dn for dn, _ in conn.search_s(PEOPLE, _orvel.SCOPE_BASE, "(objectClass=*)")] == [PEOPLE]


def test_bad_filter(conn):
    with pytest.raises(_orvel.FILTER_ERROR):
        conn.search_s(SUFFIX, _orvel.SCOPE_SUBTREE, "(cn=")
    with pytest.raises(_orvel.FILTER_ERROR):
        conn.search(SUFFIX, _orvel.SCOPE_SUBTREE, "(cn=")


@pytest.mark.parametrize(
    "args",
    [
        (),
        (SUFFIX, 0),
        (SUFFIX, "0", "(cn=*)"),
        (5, 0, "(cn=*)"),
        (SUFFIX, 0, None),
        (SUFFIX, 0, "(cn=*)", None, "1"),
        (SUFFIX, 0, "(cn=*)", None, 0, "1"),
        (SUFFIX, 0, "(cn=*)", None, 0, 1, 2),
    ],
)
def test_argument_errors(conn, args):
    with pytest.raises(TypeError):
        conn.search_st(*args)


@pytest.mark.parametrize("args", [(SUFFIX + "\0", 0, "(cn=*)"), (SUFFIX, 0, "(cn=*)\0")])
def test_nul_in_text_arguments(conn, args):
    with pytest.raises(ValueError):
        conn.search_s(*args)
    with pytest.raises(ValueError):
        conn.search(*args)


# -- asynchronous search ----------------------------------------------------------


def test_search_returns_message_id(conn):
    first = conn.search(SUFFIX, _orvel.SCOPE_SUBTREE, "(cn=x)")
    second = conn.search(SUFFIX, _orvel.SCOPE_SUBTREE, TWO_PEOPLE, ["cn"])
    assert type(first) is int and type(second) is int and first != second
    assert conn.result(first) == ("RES_SEARCH_RESULT", [])
    kind, data = conn.result(second)
    assert kind == "RES_SEARCH_RESULT"
    assert sorted(data) == [(ALICE, {"cn": [b"Alice Smith", b"Alice"]}), (BOB, {"cn": [b"Bob Jones"]})]


def test_async_attrsonly(conn):
    msgid = conn.search(BOB, _orvel.SCOPE_BASE, "(objectClass=*)", ["cn", "description"], 1)
    assert conn.result(msgid) == ("RES_SEARCH_RESULT", [(BOB, {"cn": [], "description": []})])


# -- attribute-name lists ------------------------------------------------------------


class StrName(str):
    pass


ATTRLIST_ERRORS = [
    ("cn", "expected *list* of strings, not a string"),
    (b"cn", "expected *list* of strings, not a string"),
    ("", "expected *list* of strings, not a string"),
    (5, "expected list of strings or None"),
    (2.5, "expected list of strings or None"),
    ({"cn": 1}, "expected list of strings or None"),
    ({"cn"}, "expected list of strings or None"),
    (object(), "expected list of strings or None"),
]
ELEMENT_ERRORS = [
    (["cn", 5], 5),
    (["cn", None], None),
    ([b"cn", bytearray(b"sn")], bytearray(b"sn")),
    ([StrName("cn")], StrName("cn")),
    ((("cn",),), ("cn",)),
]


@pytest.mark.parametrize("attrlist, message", ATTRLIST_ERRORS)
@pytest.mark.parametrize("method", ["search", "search_s", "search_st"])
def test_attrlist_not_a_list(responder, method, attrlist, message):
    server = responder()
    c = _orvel.open(server.host, server.port)
    with pytest.raises(TypeError) as info:
        getattr(c, method)("", 0, "(objectClass=*)", attrlist)
    assert info.value.args == (message, attrlist)
    assert info.value.args[1] is attrlist
    assert server.searches() == []  # nothing was sent


@pytest.mark.parametrize("attrlist, bad", ELEMENT_ERRORS)
@pytest.mark.parametrize("method", ["search", "search_s"])
def test_attrlist_element_not_a_string(responder, method, attrlist, bad):
    server = responder()
    c = _orvel.open(server.host, server.port)
    with pytest.raises(TypeError) as info:
        getattr(c, method)("", 0, "(objectClass=*)", attrlist)
    assert info.value.args == ("expected string in list", bad)
    assert server.searches() == []


def test_attrlist_bytearray_is_a_sequence_of_ints(conn):
    with pytest.raises(TypeError) as info:
        conn.search_s(SUFFIX, 0, "(objectClass=*)", bytearray(b"cn"))
    assert info.value.args == ("expected string in list", ord("c"))


class Failing:
    """A sequence whose length or items cannot be had."""

    def __init__(self, length_error=None, item_error=None):
        self.length_error, self.item_error = length_error, item_error

    def __len__(self):
        if self.length_error:
            raise self.length_error
        return 2

    def __getitem__(self, i):
        if self.item_error and i == 1:
            raise self.item_error
        if i >= 2:
            raise IndexError(i)
        return "cn"


@pytest.mark.parametrize(
    "attrlist, error",
    [
        (Failing(length_error=RuntimeError("no length")), RuntimeError),
        (Failing(item_error=KeyError("second")), KeyError),
        (["\ud800"], UnicodeEncodeError),
    ],
)
def test_attrlist_fetch_errors_propagate(responder, attrlist, error):
    server = responder()
    c = _orvel.open(server.host, server.port)
    with pytest.raises(error):
        c.search_s("", 0, "(objectClass=*)", attrlist)
    assert server.searches() == []


class Fresh:
    """A sequence that makes a new str every time it is indexed."""

    def __init__(self, *names):
        self.names = names

    def __len__(self):
        return len(self.names)

    def __getitem__(self, i):
        return "".join(list(self.names[i]))


@pytest.mark.parametrize(
    "attrlist, on_the_wire",
    [
        (None, []),
        ([], []),
        (["cn", "mail"], [b"cn", b"mail"]),
        (("cn", b"mail"), [b"cn", b"mail"]),
        ([b"\xffname", "n\udcffame", "caf\u00e9"], [b"\xffname", b"n\xffame", "caf\u00e9".encode()]),
        (Fresh("cn", "objectClass"), [b"cn", b"objectClass"]),
    ],
)
def test_attrlist_reaches_the_server_exactly(responder, attrlist, on_the_wire):
    server = responder()
    c = _orvel.open(server.host, server.port)
    assert c.search_s("", 0, "(objectClass=*)", attrlist) == []
    c.result(c.search("", 0, "(objectClass=*)", attrlist))
    assert [r["attributes"] for r in server.searches()] == [on_the_wire, on_the_wire]


def test_other_arguments_reach_the_server_unchanged(responder):
    server = responder()
    c = _orvel.open(server.host, server.port)
    c.search_s(b"o=\xff", 5, "(cn=a)", None, 7)
    c.search("cn=x\udcfe", 1, "(cn=b)", None, 0)
    c.result()
    first, second = server.searches()
    assert (first["base"], first["scope"], first["attrsonly"]) == (b"o=\xff", 5, True)
    assert (second["base"], second["scope"], second["attrsonly"]) == (b"cn=x\xfe", 1, False)


def test_attrlist_references_dropped(responder):
    server = responder()
    c = _orvel.open(server.host, server.port)
    name = "".join(["c", "n", "-x"])  # an object of this test's own
    surrogate = "n\udcffame"  # encoded into a bytes object that is held, then dropped
    names = [name, surrogate]
    before = sys.getrefcount(name), sys.getrefcount(surrogate), sys.getrefcount(names)
    c.search_s("", 0, "(objectClass=*)", names)
    c.result(c.search("", 0, "(objectClass=*)", names))
    with pytest.raises(TypeError):
        c.search_s("", 0, "(objectClass=*)", [name, surrogate, 5])
    assert (sys.getrefcount(name), sys.getrefcount(surrogate), sys.getrefcount(names)) == before


# -- failures of synchronous searches ---------------------------------------------------


@pytest.fixture(scope="module")
def limited():
    """A server of its own that answers at most two entries per search."""
    from support import base_ldif

    with SlapdServer(suffix=SUFFIX, ldif=base_ldif(), extra_config=["limits * size.soft=2 size.hard=2"], bind_v2=True) as server:
        yield server


def test_server_size_limit(limited):
    c = _orvel.open(limited.host, limited.port)
    with pytest.raises(_orvel.SIZELIMIT_EXCEEDED) as info:
        c.search_s(SUFFIX, _orvel.SCOPE_SUBTREE, "(objectClass=*)")
    assert info.value.args[0]["desc"] == "Size limit exceeded"
    # within the limit all is well, and the connection still works
    assert len(c.search_s(SUFFIX, _orvel.SCOPE_SUBTREE, "(cn=*)")) == 2


def test_server_size_limit_through_result(limited):
    c = _orvel.open(limited.host, limited.port)
    everything = c.search(SUFFIX, _orvel.SCOPE_SUBTREE, "(objectClass=*)")
    kind, data = c.result(everything)
    assert kind == "RES_SEARCH_RESULT" and len(data) == 2 and {dn for dn, _ in data} < set(ALL_DNS)
    one_by_one = c.search(SUFFIX, _orvel.SCOPE_SUBTREE, "(objectClass=*)", ["1.1"])
    answers = [c.result(one_by_one, 0) for _ in range(3)]
    assert [kind for kind, _ in answers] == ["RES_SEARCH_ENTRY", "RES_SEARCH_ENTRY", "RES_SEARCH_RESULT"]
    assert sorted(data for _, data in answers[:2]) == sorted([(dn, {})] for dn, _ in data)
    assert answers[2][1] == []


def test_client_size_limit(conn):
    conn.sizelimit = 1
    try:
        with pytest.raises(_orvel.SIZELIMIT_EXCEEDED):
            conn.search_s(SUFFIX, _orvel.SCOPE_SUBTREE, "(objectClass=*)")
    finally:
        conn.sizelimit = 0


@pytest.mark.parametrize(
    "code, cls",
    [
        (3, _orvel.TIMELIMIT_EXCEEDED),
        (4, _orvel.SIZELIMIT_EXCEEDED),
        (32, _orvel.NO_SUCH_OBJECT),
        (50, _orvel.INSUFFICIENT_ACCESS),
    ],
)
def test_failed_search_returns_none_of_its_entries(responder, code, cls):
    entries = [entry(f"cn={i},o=x", [("cn", [str(i)])]) for i in range(3)]
    server = responder(entries, search_done(code, "o=x", "stopped here"))
    c = _orvel.open(server.host, server.port)
    with pytest.raises(cls) as info:
        c.search_s("o=x", 2, "(cn=*)")
    assert info.value.args[0]["matched"] == "o=x"
    assert info.value.args[0]["info"] == "stopped here"
    # result reports the same answer without raising
    kind, data = c.result(c.search("o=x", 2, "(cn=*)"))
    assert kind == "RES_SEARCH_RESULT" and len(data) == 3


@pytest.mark.parametrize("timeout", [0, 0.0, 0.2])
def test_timeout_raises_timeout(responder, timeout):
    server = responder(mode="silent")
    c = _orvel.open(server.host, server.port)
    with pytest.raises(_orvel.TIMEOUT) as info:
        c.search_st("", 0, "(objectClass=*)", None, 0, timeout)
    assert info.value.args[0]["desc"] == "Timed out"
    assert c.valid == 1


def test_search_after_a_timeout(responder):
    found = [entry("cn=a", [("cn", ["a"])])]
    server = responder(found, plan=["silent"])
    c = _orvel.open(server.host, server.port)
    with pytest.raises(_orvel.TIMEOUT):
        c.search_st("", 0, "(objectClass=*)", None, 0, 0.1)
    assert c.search_st("", 0, "(objectClass=*)", None, 0, 5) == [("cn=a", {"cn": [b"a"]})]
