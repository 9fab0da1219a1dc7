"""Bind, add, modify, delete, rename, compare and abandon against a real slapd."""

import subprocess
import sys

import pytest

import _orvel
from support import ALICE, BOB, PEOPLE
from support.update import eventually, exists, person, read_entry
from support import SUFFIX



def refusal(excinfo):
    """The dictionary a refused operation's exception carries."""
    (info,) = excinfo.value.args
    assert isinstance(info, dict)
    return info


def assert_usable(conn):
    assert conn.valid == 1
    assert conn.compare_s(ALICE, "sn", "Smith") == 1


# -- binds -------------------------------------------------------------------


def test_simple_bind_s_as_manager_and_anonymous(anon, slapd):
    assert anon.simple_bind_s(slapd.root_dn, slapd.root_password) is None
    assert anon.simple_bind_s(None, None) is None
    # anonymous now: the server refuses writes
    with pytest.raises(_orvel.STRONG_AUTH_REQUIRED) as info:
        anon.delete_s(BOB)
    assert refusal(info) == {
        "desc": "Strong(er) authentication required",
        "info": "modifications require authentication",
    }
    assert_usable(anon)


def test_simple_bind_s_as_a_user_with_bytes(anon):
    assert anon.simple_bind_s(ALICE.encode(), b"alice-pw") is None
    assert_usable(anon)


@pytest.mark.parametrize("who", [ALICE, f"cn=Nobody,{PEOPLE}"])
def test_simple_bind_s_wrong_password(anon, slapd, who):
    with pytest.raises(_orvel.INVALID_CREDENTIALS) as info:
        anon.simple_bind_s(who, "wrong")
    assert refusal(info) == {"desc": "Invalid credentials"}
    # the connection survives and can bind properly
    anon.simple_bind_s(slapd.root_dn, slapd.root_password)
    assert_usable(anon)


def test_bind_s_simple(anon, slapd):
    assert anon.bind_s(slapd.root_dn, slapd.root_password, _orvel.AUTH_SIMPLE) is None
    with pytest.raises(_orvel.INVALID_CREDENTIALS):
        anon.bind_s(slapd.root_dn, "wrong", _orvel.AUTH_SIMPLE)
    assert_usable(anon)


@pytest.mark.parametrize("method", ["AUTH_KRBV41", "AUTH_KRBV42", "AUTH_KRBV4", "AUTH_NONE"])
@pytest.mark.parametrize("name", ["bind", "bind_s"])
def test_bind_without_the_method_is_auth_unknown(conn, name, method):
    # Leave a matched DN in the handle first: the refusal must not carry it.
    with pytest.raises(_orvel.NO_SUCH_OBJECT):
        conn.delete_s(f"cn=Nobody,{PEOPLE}")
    with pytest.raises(_orvel.AUTH_UNKNOWN) as info:
        getattr(conn, name)(SUFFIX, "secret", getattr(_orvel, method))
    assert refusal(info) == {"desc": "Unknown authentication method"}
    assert_usable(conn)


def test_bind_cred_must_be_a_string(anon):
    with pytest.raises(TypeError):
        anon.bind_s(SUFFIX, None, _orvel.AUTH_SIMPLE)
    with pytest.raises(TypeError):
        anon.bind(None, "pw", _orvel.AUTH_SIMPLE)


@pytest.mark.parametrize("name", ["bind", "simple_bind"])
def test_asynchronous_bind_takes_effect(anon, slapd, scratch, name):
    args = (slapd.root_dn, slapd.root_password) + ((_orvel.AUTH_SIMPLE,) if name == "bind" else ())
    msgid = getattr(anon, name)(*args)
    assert type(msgid) is int and msgid > 0
    # slapd holds later requests back until a bind is done, so this write
    # runs as the manager
    dn, cn = scratch.new()
    anon.add_s(dn, person(cn))
    assert exists(anon, dn)


# -- add -----------------------------------------------------------------------


def test_add_s(conn, slapd, scratch):
    dn, cn = scratch.new()
    assert conn.add_s(dn, person(cn, mail=["a@example.com", "b@example.com"])) is None
    assert conn.compare_s(dn, "mail", "b@example.com") == 1
    entry = read_entry(slapd, dn)
    assert entry["cn"] == [cn.encode()]
    assert entry["mail"] == [b"a@example.com", b"b@example.com"]
    assert entry["objectclass"] == [b"top", b"person", b"organizationalPerson", b"inetOrgPerson"]


@pytest.mark.parametrize(
    "dn, mods, error, expected",
    [
        (ALICE, person("Alice Smith"), _orvel.ALREADY_EXISTS, {"desc": "Already exists"}),
        (
            f"cn=x,ou=Nowhere,{SUFFIX}",
            person("x"),
            _orvel.NO_SUCH_OBJECT,
            {"desc": "No such object", "matched": SUFFIX},
        ),
        (
            f"cn=x,{PEOPLE}",
            [("cn", "x"), ("sn", "y")],
            _orvel.OBJECT_CLASS_VIOLATION,
            {"desc": "Object class violation", "info": "no objectClass attribute"},
        ),
        (
            f"cn=x,{PEOPLE}",
            person("x", nosuchattr="v"),
            _orvel.UNDEFINED_TYPE,
            {"desc": "Undefined attribute type", "info": "nosuchattr: attribute type undefined"},
        ),
        # an empty list still reaches the server
        (f"cn=x,{PEOPLE}", [], _orvel.PROTOCOL_ERROR, {"desc": "Protocol error", "info": "no attributes provided"}),
    ],
    ids=["exists", "no-parent", "no-objectclass", "undefined-type", "empty"],
)
def test_add_s_refused(conn, dn, mods, error, expected):
    with pytest.raises(error) as info:
        conn.add_s(dn, mods)
    assert refusal(info) == expected
    assert_usable(conn)


def test_add_accepts_any_sequence_and_bytes(conn, slapd, scratch):
    dn, cn = scratch.new()
    mods = (
        (b"objectClass", (b"top", "person")),
        ("cn", cn.encode()),
        ("sn", "Tuple"),
        ("description", "one value, never split"),
    )
    conn.add_s(dn.encode(), mods)
    entry = read_entry(slapd, dn)
    assert entry["description"] == [b"one value, never split"]
    assert entry["sn"] == [b"Tuple"]


# -- delete ------------------------------------------------------------------


def test_delete_s(conn, scratch):
    dn, cn = scratch.new()
    conn.add_s(dn, person(cn))
    assert conn.delete_s(dn) is None
    assert not exists(conn, dn)


@pytest.mark.parametrize(
    "dn, error, expected",
    [
        (f"cn=Nobody,{PEOPLE}", _orvel.NO_SUCH_OBJECT, {"desc": "No such object", "matched": PEOPLE}),
        (
            PEOPLE,
            _orvel.NOT_ALLOWED_ON_NONLEAF,
            {"desc": "Operation not allowed on non-leaf", "info": "subordinate objects must be deleted first"},
        ),
        ("not a dn", _orvel.INVALID_DN_SYNTAX, {"desc": "Invalid DN syntax", "info": "invalid DN"}),
    ],
    ids=["missing", "non-leaf", "bad-dn"],
)
def test_delete_s_refused(conn, dn, error, expected):
    with pytest.raises(error) as info:
        conn.delete_s(dn)
    assert refusal(info) == expected
    assert_usable(conn)


# -- modify ------------------------------------------------------------------


@pytest.fixture
def entry(conn, scratch):
    dn, cn = scratch.new()
    conn.add_s(dn, person(cn, mail=["a@example.com", "b@example.com"], description="first"))
    return dn


def test_modify_s_operations(conn, slapd, entry):
    assert conn.modify_s(
        entry,
        [
            (_orvel.MOD_REPLACE, "sn", "Replaced"),
            (_orvel.MOD_ADD, "mail", ["c@example.com"]),
            (_orvel.MOD_DELETE, "mail", "a@example.com"),
            (_orvel.MOD_ADD, "telephoneNumber", ("+1 555 0100", "+1 555 0101")),
        ],
    ) is None
    got = read_entry(slapd, entry)
    assert got["sn"] == [b"Replaced"]
    assert got["mail"] == [b"b@example.com", b"c@example.com"]
    assert got["telephonenumber"] == [b"+1 555 0100", b"+1 555 0101"]
    assert conn.compare_s(entry, "sn", "Replaced") == 1


@pytest.mark.parametrize("values", [None, []], ids=["none", "empty-list"])
def test_modify_s_delete_whole_attribute(conn, slapd, entry, values):
    conn.modify_s(entry, [(_orvel.MOD_DELETE, "mail", values)])
    assert "mail" not in read_entry(slapd, entry)


def test_modify_s_operation_already_carrying_bvalues(conn, entry):
    conn.modify_s(entry, [(_orvel.MOD_REPLACE | _orvel.MOD_BVALUES, "sn", "Or-ed")])
    assert conn.compare_s(entry, "sn", "Or-ed") == 1


def test_modify_s_empty_list(conn, entry):
    assert conn.modify_s(entry, []) is None


@pytest.mark.parametrize(
    "mods, error, expected",
    [
        (
            [(_orvel.MOD_DELETE, "mail", "nobody@example.com")],
            _orvel.NO_SUCH_ATTRIBUTE,
            {"desc": "No such attribute", "info": "modify/delete: mail: no such value"},
        ),
        (
            [(_orvel.MOD_ADD, "mail", "b@example.com")],
            _orvel.TYPE_OR_VALUE_EXISTS,
            {"desc": "Type or value exists", "info": "modify/add: mail: value #0 already exists"},
        ),
        (
            [(_orvel.MOD_REPLACE, "nosuchattr", "x")],
            _orvel.UNDEFINED_TYPE,
            {"desc": "Undefined attribute type", "info": "nosuchattr: attribute type undefined"},
        ),
        (
            [(_orvel.MOD_REPLACE, "description", b"\xff\xfe")],
            _orvel.INVALID_SYNTAX,
            {"desc": "Invalid syntax", "info": "description: value #0 invalid per syntax"},
        ),
        (
            [(_orvel.MOD_DELETE, "sn", None)],
            _orvel.OBJECT_CLASS_VIOLATION,
            {"desc": "Object class violation", "info": "object class 'inetOrgPerson' requires attribute 'sn'"},
        ),
        # the operation is not checked here: the server judges it
        (
            [(7, "mail", "x@example.com")],
            _orvel.PROTOCOL_ERROR,
            {"desc": "Protocol error", "info": "unrecognized modify operation"},
        ),
    ],
    ids=["no-such-value", "value-exists", "undefined-type", "bad-syntax", "required", "bad-op"],
)
def test_modify_s_refused(conn, slapd, entry, mods, error, expected):
    before = read_entry(slapd, entry)
    with pytest.raises(error) as info:
        conn.modify_s(entry, mods)
    assert refusal(info) == expected
    assert read_entry(slapd, entry) == before
    assert_usable(conn)


def test_modify_s_missing_entry(conn):
    with pytest.raises(_orvel.NO_SUCH_OBJECT) as info:
        conn.modify_s(f"cn=Nobody,{PEOPLE}", [(_orvel.MOD_REPLACE, "sn", "x")])
    assert refusal(info) == {"desc": "No such object", "matched": PEOPLE}


# -- modrdn ------------------------------------------------------------------


@pytest.mark.parametrize("delold, old_value_stays", [((), False), ((1,), False), ((0,), True), ((7,), False)])
def test_modrdn_s(conn, slapd, scratch, delold, old_value_stays):
    dn, cn = scratch.new()
    conn.add_s(dn, person(cn))
    new_dn = scratch.track(f"cn={cn}-renamed,{PEOPLE}")
    assert conn.modrdn_s(dn, f"cn={cn}-renamed", *delold) is None
    assert not exists(conn, dn)
    assert conn.compare_s(new_dn, "cn", f"{cn}-renamed") == 1
    assert conn.compare_s(new_dn, "cn", cn) == int(old_value_stays)


@pytest.mark.parametrize(
    "dn, newrdn, error, expected",
    [
        (f"cn=Nobody,{PEOPLE}", "cn=Somebody", _orvel.NO_SUCH_OBJECT, {"desc": "No such object", "matched": PEOPLE}),
        (BOB, "cn=Alice Smith", _orvel.ALREADY_EXISTS, {"desc": "Already exists"}),
    ],
    ids=["missing", "taken"],
)
def test_modrdn_s_refused(conn, dn, newrdn, error, expected):
    with pytest.raises(error) as info:
        conn.modrdn_s(dn, newrdn)
    assert refusal(info) == expected
    assert exists(conn, BOB)
    assert_usable(conn)


def test_modrdn_delold_must_be_int(conn):
    with pytest.raises(TypeError):
        conn.modrdn_s(BOB, "cn=x", "1")
    with pytest.raises(TypeError):
        conn.modrdn_s(BOB, "cn=x", 1, 2)


# -- compare -----------------------------------------------------------------


@pytest.mark.parametrize(
    "dn, attr, value, expected",
    [
        (ALICE, "sn", "Smith", 1),
        (ALICE, "sn", "smith", 1),  # the attribute's matching rule ignores case
        (ALICE, "sn", "Jones", 0),
        (ALICE, "cn", "Alice", 1),
        (ALICE.encode(), b"mail", b"alice@example.com", 1),
    ],
)
def test_compare_s(conn, dn, attr, value, expected):
    result = conn.compare_s(dn, attr, value)
    assert type(result) is int and result == expected


@pytest.mark.parametrize(
    "dn, attr, error, expected",
    [
        (f"cn=Nobody,{PEOPLE}", "sn", _orvel.NO_SUCH_OBJECT, {"desc": "No such object", "matched": PEOPLE}),
        (BOB, "mail", _orvel.NO_SUCH_ATTRIBUTE, {"desc": "No such attribute"}),
        (BOB, "nosuchattr", _orvel.UNDEFINED_TYPE, {"desc": "Undefined attribute type"}),
    ],
    ids=["missing-entry", "missing-attribute", "undefined-type"],
)
def test_compare_s_refused(conn, dn, attr, error, expected):
    with pytest.raises(error) as info:
        conn.compare_s(dn, attr, "x")
    assert refusal(info) == expected
    assert_usable(conn)


def test_compare_value_cannot_hold_nul(conn):
    with pytest.raises(ValueError):
        conn.compare_s(BOB, "description", b"a\x00b")


# -- asynchronous members ----------------------------------------------------


def test_asynchronous_members_return_message_ids(conn, scratch):
    dn, cn = scratch.new()
    renamed = scratch.track(f"cn={cn}-moved,{PEOPLE}")
    ids = [conn.add(dn, person(cn))]
    assert eventually(lambda: exists(conn, dn))
    ids.append(conn.modify(dn, [(_orvel.MOD_REPLACE, "sn", "Async")]))
    assert eventually(lambda: conn.compare_s(dn, "sn", "Async") == 1)
    ids.append(conn.compare(dn, "sn", "Async"))
    ids.append(conn.modrdn(dn, f"cn={cn}-moved"))
    assert eventually(lambda: exists(conn, renamed))
    ids.append(conn.delete(renamed))
    assert eventually(lambda: not exists(conn, renamed))
    assert all(type(i) is int for i in ids)
    assert ids == sorted(set(ids))


def test_asynchronous_refusal_comes_later(conn):
    # the request is sent; its refusal is for result() to deliver
    assert type(conn.delete(f"cn=Nobody,{PEOPLE}")) is int
    assert type(conn.modify(f"cn=Nobody,{PEOPLE}", [(_orvel.MOD_REPLACE, "sn", "x")])) is int
    assert type(conn.compare(f"cn=Nobody,{PEOPLE}", "sn", "x")) is int
    assert type(conn.modrdn(f"cn=Nobody,{PEOPLE}", "cn=x", 0)) is int
    assert_usable(conn)


def test_abandon(conn):
    msgid = conn.compare(ALICE, "sn", "Smith")
    assert conn.abandon(msgid) is None
    assert conn.abandon(msgid + 1000) is None  # not outstanding: still None
    assert conn.abandon(0) is None
    assert_usable(conn)


def test_abandon_negative_message_id(conn):
    with pytest.raises(_orvel.PARAM_ERROR) as info:
        conn.abandon(-1)
    assert refusal(info) == {"desc": "Bad parameter to an ldap routine"}
    assert_usable(conn)


def test_abandon_negative_message_id_after_an_abandon(slapd):
    # With an abandoned request on record, libldap aborts the process on a
    # negative id; run it in a process of its own so a regression shows as
    # a failure here rather than as the end of the test run.
    code = f"""
import _orvel
c = _orvel.open({slapd.host!r}, {slapd.port})
c.simple_bind_s(None, None)
c.abandon(c.compare({ALICE!r}, "sn", "Smith"))
try:
    c.abandon(-7)
except _orvel.PARAM_ERROR as e:
    print(sorted(e.args[0].items()))
c.abandon(c.compare({ALICE!r}, "sn", "Smith"))
print("usable", c.compare_s({ALICE!r}, "sn", "Smith"))
"""
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, timeout=60)
    assert result.returncode == 0, result.stderr.decode(errors="replace")
    assert result.stdout.decode().splitlines() == [
        "[('desc', 'Bad parameter to an ldap routine')]",
        "usable 1",
    ]


# -- arguments, validity, documentation ----------------------------------------


@pytest.mark.parametrize(
    "name, args",
    [
        ("abandon", ("1",)),
        ("abandon", (2**40,)),
        ("add_s", (5, [])),
        ("add_s", (BOB,)),
        ("bind_s", (BOB, "pw")),
        ("bind_s", (BOB, "pw", "128")),
        ("simple_bind_s", (None,)),
        ("simple_bind_s", (5, None)),
        ("compare_s", (BOB, "cn", None)),
        ("compare_s", (BOB, "c\x00n", "x")),
        ("delete_s", (None,)),
        ("delete_s", ("a\x00b",)),
        ("modify_s", (BOB,)),
        ("modrdn_s", (BOB,)),
    ],
)
def test_bad_arguments(conn, name, args):
    with pytest.raises((TypeError, ValueError, OverflowError)):
        getattr(conn, name)(*args)
    assert_usable(conn)


def test_keyword_arguments_refused(conn):
    with pytest.raises(TypeError):
        conn.delete_s(dn=BOB)
    with pytest.raises(TypeError):
        conn.modrdn_s(BOB, "cn=x", delold=0)
    assert exists(conn, BOB)


def test_after_unbind_arguments_first_then_invalid(conn):
    conn.unbind()
    with pytest.raises(TypeError):
        conn.delete_s(5)
    with pytest.raises(_orvel.LDAPError) as info:
        conn.delete_s("cn=x")
    assert info.value.args == ("LDAP connection invalid",)
    # the modification list is not looked at on an unbound connection
    for call in (lambda: conn.add_s("cn=x", 5), lambda: conn.modify("cn=x", [("cn", "x")])):
        with pytest.raises(_orvel.LDAPError) as info:
            call()
        assert info.value.args == ("LDAP connection invalid",)


SIGNATURES = {
    "abandon": "abandon(msgid) -> None\n",
    "add": "add(dn, modlist) -> int\n",
    "bind": "bind(who, cred, method) -> int\nbind_s(who, cred, method) -> None\n"
    "simple_bind(who, passwd) -> int\nsimple_bind_s(who, passwd) -> None\n\t",
    "compare": "compare(dn, attr, value) -> int\ncompare_s(dn, attr, value) -> int\n",
    "delete": "delete(dn) -> int\ndelete_s(dn) -> None\n",
    "modify": "modify(dn, modlist) -> int\nmodify_s(dn, modlist) -> None\n",
    "modrdn": "modrdn(dn, newrdn [,delold=1]) -> int\nmodrdn_s(dn, newrdn [,delold=1]) -> None\n",
}
SHARED = {
    "abandon": ["abandon"],
    "add": ["add", "add_s"],
    "bind": ["bind", "bind_s", "simple_bind", "simple_bind_s"],
    "compare": ["compare", "compare_s"],
    "delete": ["delete", "delete_s"],
    "modify": ["modify", "modify_s"],
    "modrdn": ["modrdn", "modrdn_s"],
}


@pytest.mark.parametrize("group", sorted(SIGNATURES))
def test_docstrings(anon, group):
    docs = {getattr(anon, name).__doc__ for name in SHARED[group]}
    assert len(docs) == 1
    (doc,) = docs
    assert doc.startswith(SIGNATURES[group])
    signature_lines = SIGNATURES[group].count("\n")
    rest = doc.split("\n")[signature_lines:]
    assert all(line == "" or line.startswith("\t") for line in rest)
    if group != "bind":
        assert rest[0] == ""


def test_method_table_places(anon):
    names = anon.__methods__
    ours = ["abandon", "add", "add_s", "bind", "bind_s", "simple_bind", "simple_bind_s", "compare",
            "compare_s", "delete", "delete_s", "modify", "modify_s", "modrdn", "modrdn_s"]
    assert [n for n in names if n in ours] == ours
    assert names.index("abandon") == names.index("unbind_s") + 1
