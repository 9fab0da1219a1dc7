"""Modification lists: what add and modify accept, what they refuse with
which exception, what the server receives, and that the conversion keeps
(and then gives back) exactly the references it needs."""

import os
import sys

import pytest

import _orvel
from support import BOB, PEOPLE
from support.update import person, read_entry

MISSING = f"cn=Nobody,{PEOPLE}"
NOT_VALUES = "expected a string, a list of strings or None"


class Str(str):
    pass


class Bytes(bytes):
    pass


class Seq:
    """A sequence that is not a list; `fail_at` makes indexing raise."""

    def __init__(self, items, fail_at=None):
        self.items = list(items)
        self.fail_at = fail_at

    def __len__(self):
        return len(self.items)

    def __getitem__(self, i):
        if i == self.fail_at:
            raise RuntimeError("no item here")
        return self.items[i]


class NoLen:
    def __getitem__(self, i):
        raise IndexError(i)


class BadLen(Seq):
    def __len__(self):
        raise RuntimeError("no length")


class Fresh:
    """Hands out a new value object each time it is indexed, and keeps none
    of them unless `made` is a list to keep them in."""

    def __init__(self, values, made=None):
        self.values = values
        self.made = made

    def __len__(self):
        return len(self.values)

    def __getitem__(self, i):
        if not 0 <= i < len(self.values):
            raise IndexError(i)
        value = self.values[i]
        fresh = value[:1] + value[1:]  # equal, but a new object
        assert fresh is not value
        if self.made is not None:
            self.made.append(fresh)
        return fresh


def five():
    return 5


# (form, modlist, exception, args): args None means "the parser's own";
# otherwise the exact args of the exception.
NOT_A_SEQUENCE = [5, None, 1.5, {"cn": "x"}, iter([("cn", "x")]), object()]
CASES = [
    *[("add", m, TypeError, ("expected list of tuples", m)) for m in NOT_A_SEQUENCE],
    *[("modify", m, TypeError, ("expected list of tuples", m)) for m in NOT_A_SEQUENCE],
    # a string is a sequence of characters, and a character is no tuple
    ("add", "cn", TypeError, ("expected a tuple, not str",)),
    ("modify", b"cn", TypeError, ("expected a tuple, not int",)),
    ("modify", [["cn", "x"]], TypeError, ("expected a tuple, not list",)),
    ("add", [("cn", "x"), None], TypeError, ("expected a tuple, not NoneType",)),
    # wrong tuple shapes for the form
    ("add", [(0, "cn", "x")], TypeError, None),
    ("modify", [("cn", "x")], TypeError, None),
    ("modify", [(0, "cn")], TypeError, None),
    ("add", [()], TypeError, None),
    ("modify", [("0", "cn", "x")], TypeError, None),
    ("modify", [(0.0, "cn", "x")], TypeError, None),
    ("modify", [(2**40, "cn", "x")], OverflowError, None),
    ("add", [(5, "x")], TypeError, None),
    ("add", [(None, "x")], TypeError, None),
    ("modify", [(0, "c\x00n", "x")], ValueError, ("embedded null character",)),
    # values
    ("modify", [(0, "mail", ["a", 5])], TypeError, ("expected a string in the list", 5)),
    ("add", [("mail", ["a", None])], TypeError, ("expected a string in the list", None)),
    ("add", [("mail", [["a"]])], TypeError, ("expected a string in the list", ["a"])),
    ("add", [("mail", (b"a", bytearray(b"b")))], TypeError, ("expected a string in the list", bytearray(b"b"))),
    ("add", [("mail", [Str("a")])], TypeError, ("expected a string in the list", Str("a"))),
    ("add", [("mail", [Bytes(b"a")])], TypeError, ("expected a string in the list", Bytes(b"a"))),
    # values that are neither None, a string nor a sequence: refused, never
    # taken as "no values" (which would delete every value)
    ("modify", [(_orvel.MOD_REPLACE, "telephoneNumber", 5)], TypeError, (NOT_VALUES, 5)),
    ("modify", [(_orvel.MOD_ADD, "mail", 3.5)], TypeError, (NOT_VALUES, 3.5)),
    ("modify", [(_orvel.MOD_DELETE, "mail", {"a": 1})], TypeError, (NOT_VALUES, {"a": 1})),
    ("add", [("mail", {"a"})], TypeError, (NOT_VALUES, {"a"})),
    ("add", [("cn", "x"), ("mail", True)], TypeError, (NOT_VALUES, True)),
    # a bytearray value is a sequence of ints, not one value
    ("add", [("mail", bytearray(b"ab"))], TypeError, ("expected a string in the list", 97)),
    # the third tuple fails after two good ones
    ("modify", [(0, "cn", "a"), (1, "sn", None), (2, "mail", [b"x", 3.5])], TypeError,
     ("expected a string in the list", 3.5)),
    ("add", [("cn", "a"), ("sn", ["b"]), (0, "mail", "x")], TypeError, None),
    # a lone surrogate that surrogateescape cannot carry
    ("add", [("mail", "\ud800")], UnicodeEncodeError, None),
    ("add", [("mail", ["ok", "\ud800"])], UnicodeEncodeError, None),
    # the sequences' own failures
    ("add", Seq([("cn", "x"), ("sn", "y")], fail_at=1), RuntimeError, ("no item here",)),
    ("add", [("mail", Seq(["a", "b"], fail_at=1))], RuntimeError, ("no item here",)),
    ("add", BadLen([("cn", "x")]), RuntimeError, ("no length",)),
    ("add", [("mail", BadLen(["a"]))], RuntimeError, ("no length",)),
    ("add", [("mail", NoLen())], TypeError, None),
]


def case_id(case):
    form, modlist, error, _ = case
    return f"{form}-{type(modlist).__name__}-{error.__name__}"


@pytest.mark.parametrize("form, modlist, error, args", CASES, ids=[case_id(c) for c in CASES])
@pytest.mark.parametrize("sync", [True, False], ids=["sync", "async"])
def test_conversion_errors(conn, form, modlist, error, args, sync):
    method = getattr(conn, form + ("_s" if sync else ""))
    before = conn.delete(MISSING)  # a message id to count requests by
    with pytest.raises(error) as info:
        method(MISSING, modlist)
    assert type(info.value) is error  # never SystemError, never an LDAPError
    if args is not None:
        assert info.value.args == args
    # nothing was sent for the failed conversion
    assert conn.delete(MISSING) == before + 1
    assert conn.compare_s(BOB, "sn", "Jones") == 1


def test_offending_object_is_the_callers(conn):
    bad = bytearray(b"x")
    with pytest.raises(TypeError) as info:
        conn.add_s(MISSING, [("mail", ["a", bad])])
    assert info.value.args[1] is bad
    modlist = {"not": "a sequence"}
    with pytest.raises(TypeError) as info:
        conn.modify_s(MISSING, modlist)
    assert info.value.args[1] is modlist


def test_a_value_that_is_no_values_leaves_the_entry_alone(conn, slapd, scratch):
    dn, cn = scratch.new()
    conn.add_s(dn, person(cn, telephoneNumber=["+1 555 0100", "+1 555 0101"]))
    before = read_entry(slapd, dn)
    odd = object()
    with pytest.raises(TypeError) as info:
        conn.modify_s(dn, [(_orvel.MOD_REPLACE, "telephoneNumber", odd)])
    assert info.value.args[-1] is odd
    assert read_entry(slapd, dn) == before
    # None and an empty sequence still mean "no values"
    conn.modify_s(dn, [(_orvel.MOD_REPLACE, "telephoneNumber", [])])
    assert "telephonenumber" not in read_entry(slapd, dn)
    conn.modify_s(dn, [(_orvel.MOD_ADD, "telephoneNumber", "+1 555 0102")])
    conn.modify_s(dn, [(_orvel.MOD_DELETE, "telephoneNumber", None)])
    assert "telephonenumber" not in read_entry(slapd, dn)


def test_form_is_checked_before_the_server(conn):
    # three items for add and two for modify are refused here, so the
    # missing entry is never reported
    with pytest.raises(TypeError):
        conn.add_s(MISSING, [(_orvel.MOD_ADD, "cn", "x")])
    with pytest.raises(TypeError):
        conn.modify_s(MISSING, [("cn", "x")])


# -- what the server receives --------------------------------------------------


def test_binary_values_with_nul_bytes(conn, slapd, scratch):
    dn, cn = scratch.new()
    photo = bytes(range(256)) * 600 + b"\x00"
    conn.add_s(dn, person(cn, description=[b"a\x00b", b"\x00", b"x\x00"], userPassword=b"\x00\xff\x00"))
    conn.modify_s(dn, [(_orvel.MOD_ADD, "jpegPhoto", photo)])
    got = read_entry(slapd, dn)
    assert got["description"] == [b"a\x00b", b"\x00", b"x\x00"]
    assert got["userpassword"] == [b"\x00\xff\x00"]
    assert got["jpegphoto"] == [photo]


def test_binary_value_compares(conn, scratch):
    dn, cn = scratch.new()
    conn.add_s(dn, person(cn, userPassword=b"\xff\xfe\x01\x80"))
    assert conn.compare_s(dn, "userPassword", b"\xff\xfe\x01\x80") == 1
    assert conn.compare_s(dn, "userPassword", b"\xff\xfe\x01") == 0


def test_surrogateescape_values_round_trip(conn, slapd, scratch):
    dn, cn = scratch.new()
    text = "caf\udcc3\udca9 \udcff"  # the bytes b"caf\xc3\xa9 \xff" as decoded text
    conn.add_s(dn, person(cn, userPassword=text, description="caf\u00e9"))
    got = read_entry(slapd, dn)
    assert got["userpassword"] == [b"caf\xc3\xa9 \xff"]
    assert got["description"] == ["caf\u00e9".encode()]
    assert conn.compare_s(dn, "userPassword", text) == 1
    assert conn.compare_s(dn, "userPassword", b"caf\xc3\xa9 \xff") == 1


def test_values_in_order_and_single_values_unsplit(conn, slapd, scratch):
    dn, cn = scratch.new()
    conn.add_s(dn, person(cn, description=Seq(["zeta", "alpha", "mid"]), title="abc", mail=b"one@example.com"))
    got = read_entry(slapd, dn)
    assert got["description"] == [b"zeta", b"alpha", b"mid"]
    assert got["title"] == [b"abc"]
    assert got["mail"] == [b"one@example.com"]


# -- references ----------------------------------------------------------------


@pytest.mark.parametrize("kind", ["bytes", "str", "surrogate-str"])
def test_fresh_value_objects_are_held_until_the_call_is_done(conn, slapd, scratch, kind):
    # Each fresh object dies as soon as the conversion lets go of it; if the
    # structure did not hold it, equal-sized values would share freed memory.
    values = [f"value-{i:04d}-{os.urandom(8).hex()}" for i in range(40)]
    if kind == "bytes":
        values = [v.encode() for v in values]
    elif kind == "surrogate-str":
        values = [v + "\udcff" for v in values]
    dn, cn = scratch.new()
    conn.add_s(dn, person(cn, userPassword=Fresh(values)))
    expected = [v.encode("utf-8", "surrogateescape") if isinstance(v, str) else v for v in values]
    assert read_entry(slapd, dn)["userpassword"] == expected
    conn.modify_s(dn, [(_orvel.MOD_REPLACE, "userPassword", Fresh(values[::-1]))])
    assert read_entry(slapd, dn)["userpassword"] == expected[::-1]


def refcounts(objects):
    return [sys.getrefcount(o) for o in objects]


def held_by_a_list_alone(objects):
    """True when nothing but the list `objects` refers to its items."""
    alone = refcounts([object()])[0]
    return refcounts(objects) == [alone] * len(objects)


def test_references_given_back_after_success(conn, scratch):
    dn, cn = scratch.new()
    value = b"unique-" + os.urandom(8).hex().encode()
    text = "text-" + os.urandom(8).hex()
    odd = "odd-\udcff" + os.urandom(4).hex()
    values = [value, text, odd]
    made = []
    fresh = Fresh([b"fresh-" + os.urandom(4).hex().encode(), "fresh-" + os.urandom(4).hex()], made)
    mods = person(cn, userPassword=values, description=fresh)
    watched = [value, text, odd, values, fresh, mods, *mods]
    before = refcounts(watched)
    conn.add_s(dn, mods)
    assert refcounts(watched) == before
    # the fresh objects are referenced by `made` alone again
    assert len(made) == 2 and held_by_a_list_alone(made)


@pytest.mark.parametrize("sync", [True, False], ids=["sync", "async"])
def test_references_given_back_after_refusal(conn, sync):
    value = b"unique-" + os.urandom(8).hex().encode()
    values = [value, "x-" + os.urandom(4).hex()]
    mods = [(_orvel.MOD_REPLACE, "sn", values)]
    watched = [value, values, mods, mods[0]]
    before = refcounts(watched)
    if sync:
        with pytest.raises(_orvel.NO_SUCH_OBJECT):
            conn.modify_s(MISSING, mods)
    else:
        assert type(conn.modify(MISSING, mods)) is int
    assert refcounts(watched) == before


FAILING = [
    lambda v, made: [(0, "cn", [v, v, 5])],
    lambda v, made: [(0, "cn", v), (1, "sn", [v]), (2, "mail", [v, None])],
    lambda v, made: [(0, "cn", Fresh([v, v], made)), (0, "sn", Seq([v], fail_at=0))],
    lambda v, made: [(0, "cn", [v, "\ud800"])],
    lambda v, made: [(0, "cn", [v]), ("cn", v)],
    lambda v, made: Seq([(0, "cn", [v]), (1, "sn", v)], fail_at=1),
    lambda v, made: [(0, "cn", Fresh([v, "ok-\udcff", v], made)), (0, "sn", [Str("x")])],
]


@pytest.mark.parametrize("build", FAILING)
def test_references_given_back_after_failed_conversion(conn, build):
    value = b"unique-" + os.urandom(8).hex().encode()
    made = []
    modlist = build(value, made)
    watched = [value, modlist]
    if isinstance(modlist, list):
        watched += modlist + [m[2] for m in modlist if isinstance(m, tuple) and len(m) == 3]
    before = refcounts(watched)
    with pytest.raises(Exception) as info:
        conn.modify_s(MISSING, modlist)
    assert not isinstance(info.value, _orvel.LDAPError)
    del info
    assert refcounts(watched) == before
    assert held_by_a_list_alone(made)
