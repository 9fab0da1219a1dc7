"""orvel.filter.escape and orvel.modlist.diff, on a real slapd: an escaped
value matches exactly the entry that holds it, and a diff applied with
modify turns the old entry into the new one."""

import pytest

import _orvel
from orvel import filter as ldap_filter
from orvel import modlist
from orvel.testing import SlapdServer, entry_ldif

from support import SUFFIX

TRICKY = ["a*b", "(paren)", "back\\slash", "nul\x00byte", "*", "J\u00fcrgen", "x)(cn=*"]


@pytest.fixture(scope="module")
def server():
    ldif = "".join(
        entry_ldif(f"cn=e{i},{SUFFIX}", {"objectClass": "person", "cn": f"e{i}", "sn": "s", "description": value})
        for i, value in enumerate(TRICKY)
    )
    with SlapdServer(suffix=SUFFIX, ldif=ldif) as s:
        yield s


@pytest.fixture
def manager(server):
    conn = _orvel.open(server.host, server.port)
    conn.simple_bind_s(server.root_dn, server.root_password)
    yield conn
    conn.unbind()


@pytest.mark.parametrize(
    "value, escaped",
    [
        ("a*b", "a\\2ab"),
        ("(x)", "\\28x\\29"),
        ("back\\slash", "back\\5cslash"),
        ("nul\x00", "nul\\00"),
        ("J\u00fcrgen", "J\u00fcrgen"),
        (b"J\xc3\xbcrgen", "J\\c3\\bcrgen"),
        (b"\xff*\x01", "\\ff\\2a\\01"),
        ("", ""),
    ],
)
def test_filter_escape(value, escaped):
    assert ldap_filter.escape(value) == escaped


def test_filter_escape_refuses_other_types():
    with pytest.raises(TypeError, match="value must be str or bytes, not int"):
        ldap_filter.escape(5)


@pytest.mark.parametrize("index, value", list(enumerate(TRICKY)))
def test_escaped_values_match_exactly_their_entry(manager, index, value):
    for form in (value, value.encode()):
        found = manager.search_s(SUFFIX, _orvel.SCOPE_SUBTREE, f"(description={ldap_filter.escape(form)})", ["cn"])
        assert [attrs["cn"] for _, attrs in found] == [[f"e{index}".encode()]]


OLD = {"cn": [b"Bob", b"Robert"], "sn": [b"Jones"], "mail": [b"bob@example.com"], "description": [b"x"]}
DIFF_CASES = [
    # unchanged
    (OLD, OLD, []),
    # names compare without regard to case; values byte for byte
    (OLD, {"CN": [b"Bob", b"Robert"], "SN": "Jones", "Mail": [b"bob@example.com"], "description": "x"}, []),
    # an attribute added, one gone (also as an empty list)
    ({"sn": "a"}, {"sn": "a", "mail": "m"}, [(_orvel.MOD_ADD, "mail", [b"m"])]),
    ({"sn": "a", "mail": "m"}, {"sn": "a"}, [(_orvel.MOD_DELETE, "mail", None)]),
    ({"sn": "a", "mail": "m"}, {"sn": "a", "mail": []}, [(_orvel.MOD_DELETE, "mail", None)]),
    # nothing kept: replaced; some kept: the difference
    ({"sn": "a"}, {"sn": "b"}, [(_orvel.MOD_REPLACE, "sn", [b"b"])]),
    ({"sn": "Bob"}, {"sn": "bob"}, [(_orvel.MOD_REPLACE, "sn", [b"bob"])]),
    (
        {"cn": [b"a", b"b", b"c"]},
        {"cn": [b"b", b"c", b"d"]},
        [(_orvel.MOD_DELETE, "cn", [b"a"]), (_orvel.MOD_ADD, "cn", [b"d"])],
    ),
    ({"cn": [b"a"]}, {"cn": [b"a", b"b"]}, [(_orvel.MOD_ADD, "cn", [b"b"])]),
    ({"cn": [b"a", b"b"]}, {"cn": [b"a"]}, [(_orvel.MOD_DELETE, "cn", [b"b"])]),
    ({"jpegPhoto": [b"\xff\x00"]}, {"jpegPhoto": [b"\xff\x01"]}, [(_orvel.MOD_REPLACE, "jpegPhoto", [b"\xff\x01"])]),
    ({}, {}, []),
    # a value given twice goes once (a server refuses the change otherwise)
    ({}, {"mail": [b"a", b"a", "a", b"b"]}, [(_orvel.MOD_ADD, "mail", [b"a", b"b"])]),
    ({"mail": [b"x"]}, {"mail": [b"b", b"a", b"b"]}, [(_orvel.MOD_REPLACE, "mail", [b"b", b"a"])]),
    ({"mail": [b"a", b"c", b"c"]}, {"mail": [b"a", b"b", b"b"]},
     [(_orvel.MOD_DELETE, "mail", [b"c"]), (_orvel.MOD_ADD, "mail", [b"b"])]),
]


@pytest.mark.parametrize("old, new, changes", DIFF_CASES)
def test_diff(old, new, changes):
    assert modlist.diff(old, new) == changes


@pytest.mark.parametrize(
    "old, new, error, message",
    [
        ({"cn": "a", "CN": "b"}, {}, ValueError, "one attribute twice"),
        ({}, {"cn": [5]}, TypeError, "value of 'cn' must be bytes or str"),
        ({}, {5: "x"}, TypeError, "attribute name in new_attrs must be str"),
        ([], {}, TypeError, "old_attrs must be a mapping"),
    ],
)
def test_diff_errors(old, new, error, message):
    with pytest.raises(error, match=message):
        modlist.diff(old, new)


@pytest.mark.parametrize(
    "new",
    [
        {"objectClass": [b"person"], "cn": [b"t", b"two"], "sn": [b"changed"], "description": [b"d1", b"d3"]},
        {"objectClass": [b"person"], "cn": [b"t"], "sn": [b"s"], "seeAlso": [f"cn=x,{SUFFIX}".encode()]},
        {"objectClass": [b"person"], "cn": [b"t"], "sn": [b"S"], "description": [b"D1", b"d2"]},
    ],
)
def test_diff_applied_by_the_server_gives_the_new_entry(manager, new):
    dn = f"cn=t,{SUFFIX}"
    try:
        manager.delete_s(dn)
    except _orvel.NO_SUCH_OBJECT:
        pass
    manager.add_s(dn, [("objectClass", "person"), ("cn", "t"), ("sn", "s"), ("description", ["d1", "d2"])])
    ((_, old),) = manager.search_s(dn, _orvel.SCOPE_BASE, "(objectClass=*)")
    manager.modify_s(dn, modlist.diff(old, new))
    ((_, now),) = manager.search_s(dn, _orvel.SCOPE_BASE, "(objectClass=*)")
    assert {k.lower(): sorted(v) for k, v in now.items()} == {k.lower(): sorted(v) for k, v in new.items()}
    manager.delete_s(dn)
