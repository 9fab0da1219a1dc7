"""The connection's state against Python code that runs in the middle of a
method or attribute write (a converter that unbinds), and what each call
reports as its own outcome."""

import pytest

import _orvel
from support import ALICE, PEOPLE, SUFFIX

INVALID = ("LDAP connection invalid",)


class Unbinds:
    """Unbinds `conn` from the named conversion hook, then answers `value`."""

    def __init__(self, conn, hook, value=1):
        self.conn, self.hook, self.value = conn, hook, value

    def _unbind(self):
        self.conn.unbind()
        return self.value

    def __index__(self):
        return self._unbind()

    def __int__(self):
        return self._unbind()

    def __float__(self):
        return float(self._unbind())


class UnbindingList(list):
    """A list whose length or items unbind `conn` when they are read."""

    def __init__(self, conn, items, hook):
        super().__init__(items)
        self.conn, self.hook = conn, hook

    def __len__(self):
        if self.hook == "__len__" and self.conn.valid:
            self.conn.unbind()
        return list.__len__(self)

    def __getitem__(self, i):
        if self.hook == "__getitem__" and self.conn.valid:
            self.conn.unbind()
        return list.__getitem__(self, i)


@pytest.fixture
def bound(slapd):
    c = _orvel.open(slapd.host, slapd.port)
    c.simple_bind_s(slapd.root_dn, slapd.root_password)
    yield c
    if c.valid:
        c.unbind()


SETTABLE = ["lberoptions", "deref", "timelimit", "sizelimit", "refhoplimit", "options"]
FIELDS = SETTABLE + ["errno", "error", "matched"]


@pytest.mark.parametrize("name", SETTABLE)
def test_attribute_write_whose_value_unbinds(bound, name):
    before = {field: getattr(bound, field) for field in FIELDS}
    with pytest.raises(_orvel.LDAPError) as info:
        setattr(bound, name, Unbinds(bound, "__index__"))
    assert type(info.value) is _orvel.LDAPError and info.value.args == INVALID
    assert bound.valid == 0
    # nothing was written, and the object still answers
    assert {field: getattr(bound, field) for field in FIELDS} == before
    repr(bound)


def unbinding_attrlist(hook):
    return lambda c: UnbindingList(c, ["cn"], hook)


# Each case: the method and a builder of its arguments from the connection;
# one argument's conversion unbinds the connection on the way.
REENTRANT = [
    ("search_s", lambda c: (SUFFIX, Unbinds(c, "scope", 0), "(objectClass=*)")),
    ("search_s", lambda c: (SUFFIX, 0, "(objectClass=*)", UnbindingList(c, ["cn"], "__len__"))),
    ("search_s", lambda c: (SUFFIX, 0, "(objectClass=*)", UnbindingList(c, ["cn"], "__getitem__"))),
    ("search", lambda c: (SUFFIX, 0, "(objectClass=*)", UnbindingList(c, ["cn"], "__getitem__"))),
    ("search", lambda c: (SUFFIX, 0, "(objectClass=*)", None, Unbinds(c, "attrsonly", 0))),
    ("search_st", lambda c: (SUFFIX, 0, "(objectClass=*)", None, 0, Unbinds(c, "timeout", 5))),
    ("search_st", lambda c: (SUFFIX, 0, "(objectClass=*)", UnbindingList(c, ["cn"], "__len__"), 0, 5.0)),
    ("result", lambda c: (Unbinds(c, "msgid", -1), 1, 0.0)),
    ("result", lambda c: (-1, 1, Unbinds(c, "timeout", 0))),
    ("abandon", lambda c: (Unbinds(c, "msgid", 1),)),
    ("add_s", lambda c: (f"cn=never,{PEOPLE}", UnbindingList(c, [("cn", "never")], "__len__"))),
    ("add", lambda c: (f"cn=never,{PEOPLE}", UnbindingList(c, [("cn", "never")], "__getitem__"))),
    ("modify_s", lambda c: (ALICE, [(Unbinds(c, "op", 2), "sn", "x")])),
    ("modify_s", lambda c: (ALICE, [(2, "sn", UnbindingList(c, ["Smith"], "__len__"))])),
    ("modify", lambda c: (ALICE, [(2, "sn", UnbindingList(c, ["Smith"], "__getitem__"))])),
    ("modrdn_s", lambda c: (ALICE, "cn=Alice", Unbinds(c, "delold", 0))),
    ("modrdn", lambda c: (ALICE, "cn=Alice", Unbinds(c, "delold", 0))),
    ("bind_s", lambda c: ("", "", Unbinds(c, "method", 0x80))),
    ("bind", lambda c: ("", "", Unbinds(c, "method", 0x80))),
    ("ufn_search_s", lambda c: ("Alice Smith", UnbindingList(c, ["cn"], "__getitem__"))),
    ("url_search_st", lambda c: ("ldap:///" + ALICE, Unbinds(c, "attrsonly", 0))),
    ("url_search_st", lambda c: ("ldap:///" + ALICE, 0, Unbinds(c, "timeout", 5))),
]


@pytest.mark.parametrize("name, build", REENTRANT, ids=[f"{n}-{i}" for i, (n, _) in enumerate(REENTRANT)])
def test_method_whose_argument_unbinds(bound, slapd, name, build):
    with pytest.raises(_orvel.LDAPError) as info:
        getattr(bound, name)(*build(bound))
    assert type(info.value) is _orvel.LDAPError and info.value.args == INVALID
    assert bound.valid == 0
    repr(bound)
    # nothing reached the server: Alice is as she was
    c = _orvel.open(slapd.host, slapd.port)
    assert c.search_s(ALICE, _orvel.SCOPE_BASE, "(objectClass=*)", ["sn"]) == [(ALICE, {"sn": [b"Smith"]})]
    c.unbind()


# -- an empty filter ----------------------------------------------------------------

EMPTY_FILTER_CALLS = [
    ("search", (SUFFIX, _orvel.SCOPE_SUBTREE, "")),
    ("search_s", (SUFFIX, _orvel.SCOPE_SUBTREE, "")),
    ("search_st", (SUFFIX, _orvel.SCOPE_SUBTREE, b"", None, 0, 5.0)),
    ("search_s", (SUFFIX, _orvel.SCOPE_SUBTREE, " ")),
    ("search", (SUFFIX, _orvel.SCOPE_SUBTREE, b"   ")),
]


@pytest.mark.parametrize("name, args", EMPTY_FILTER_CALLS, ids=[f"{n}-{a[2]!r}" for n, a in EMPTY_FILTER_CALLS])
def test_empty_filter_is_refused_before_it_is_sent(conn, name, args):
    with pytest.raises(_orvel.FILTER_ERROR) as info:
        getattr(conn, name)(*args)
    assert info.value.args == ({"desc": "Bad search filter"},)
    assert (conn.errno, conn.error, conn.matched) == (87, None, None)
    # the connection is still there (the server would have dropped it)
    assert [dn for dn, _ in conn.search_s(ALICE, _orvel.SCOPE_BASE, "(objectClass=*)")] == [ALICE]


# -- each failure reports its own texts ----------------------------------------------


def test_client_side_failure_carries_no_earlier_texts(conn):
    with pytest.raises(_orvel.NO_SUCH_OBJECT) as info:
        conn.search_s(f"cn=nobody,{SUFFIX}", _orvel.SCOPE_BASE, "(objectClass=*)")
    assert info.value.args[0]["matched"] == SUFFIX
    with pytest.raises(_orvel.UNDEFINED_TYPE) as info:
        conn.modify_s(ALICE, [(_orvel.MOD_ADD, "noSuchAttribute", "x")])
    assert info.value.args[0]["info"] == "noSuchAttribute: attribute type undefined"
    for call, error in [
        (lambda: conn.search_s(SUFFIX, _orvel.SCOPE_BASE, "((("), _orvel.FILTER_ERROR),
        (lambda: conn.search_s(SUFFIX, _orvel.SCOPE_BASE, ""), _orvel.FILTER_ERROR),
        (lambda: conn.abandon(-1), _orvel.PARAM_ERROR),
        (lambda: conn.bind_s("", "", _orvel.AUTH_KRBV41), _orvel.AUTH_UNKNOWN),
    ]:
        with pytest.raises(error) as info:
            call()
        assert set(info.value.args[0]) == {"desc"}
        assert (conn.error, conn.matched) == (None, None)


def test_server_down_carries_no_earlier_texts(slapd):
    from orvel.testing import SlapdServer
    from support import base_ldif

    with SlapdServer(suffix=SUFFIX, ldif=base_ldif(), bind_v2=True) as server:
        c = _orvel.open(server.host, server.port)
        with pytest.raises(_orvel.NO_SUCH_OBJECT):
            c.search_s(f"cn=nobody,{SUFFIX}", _orvel.SCOPE_BASE, "(objectClass=*)")
        server.kill()
        with pytest.raises(_orvel.SERVER_DOWN) as info:
            c.search_s(SUFFIX, _orvel.SCOPE_BASE, "(objectClass=*)")
        assert set(info.value.args[0]) == {"desc"}
        assert (c.errno, c.error, c.matched) == (81, None, None)
        c.unbind()
