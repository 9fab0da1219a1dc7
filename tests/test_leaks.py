"""Nothing of a call survives it: references, memory, file descriptors."""

import ctypes
import errno
import os
import socket
import sys
import uuid

import pytest

import _orvel
import orvel.dn
from orvel.testing import SlapdServer
from support.leaks import c_heap_bytes, check_leaks
from support import ALICE, PEOPLE, SUFFIX


# -- the checker itself ------------------------------------------------------


def test_checker_sees_a_kept_reference():
    kept = []
    value = "x" * 50
    with pytest.raises(AssertionError, match="reference counts changed"):
        check_leaks(kept.append, ([value],), rounds=10, warmup=1)


def test_checker_sees_python_memory_growth():
    kept = []
    with pytest.raises(AssertionError, match="Python memory grew"):
        check_leaks(lambda: kept.append(bytearray(400)), rounds=100, warmup=1, heap_bound=None)


def test_checker_sees_an_open_descriptor():
    kept = []
    try:
        with pytest.raises(AssertionError, match="file descriptors"):
            check_leaks(lambda: kept.append(socket.socket()), rounds=5, warmup=1)
    finally:
        for s in kept:
            s.close()


@pytest.mark.skipif(c_heap_bytes() is None, reason="the C heap cannot be measured here")
def test_checker_sees_c_heap_growth():
    libc = ctypes.CDLL(None)
    libc.malloc.restype = ctypes.c_void_p
    libc.free.argtypes = [ctypes.c_void_p]
    blocks = []
    try:
        with pytest.raises(AssertionError, match="C heap grew"):
            check_leaks(lambda: blocks.append(libc.malloc(512)), rounds=100, warmup=1)
    finally:
        for block in blocks:
            libc.free(block)


def test_checker_wants_the_named_exception():
    with pytest.raises(AssertionError, match="returned"):
        check_leaks(len, ((),), raises=TypeError, rounds=1, warmup=0)
    with pytest.raises(ZeroDivisionError):
        check_leaks(lambda: 1 / 0, raises=KeyError, rounds=1, warmup=0)


# -- opening and closing -----------------------------------------------------


def unused_port():
    """A port that is bound (so nobody else takes it) but never listens."""
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    return s, s.getsockname()[1]


def test_open_unbind(slapd):
    host = "".join(["127.0.0.1"])
    check_leaks(lambda h, p: _orvel.open(h, p).unbind(), (host, slapd.port))


def test_open_unbind_bytes_host(slapd):
    host = bytes(b"127.0.0.1")
    check_leaks(lambda h, p: _orvel.open(h, p).unbind_s(), (host, slapd.port))


def test_dealloc_without_unbind(slapd):
    # the object goes with its last reference; the descriptor must go too
    check_leaks(_orvel.open, (slapd.host, slapd.port), rounds=200)


def test_dealloc_after_unbind(slapd):
    def once(h, p):
        c = _orvel.open(h, p)
        c.unbind()
        assert c.valid == 0
        del c

    check_leaks(once, (slapd.host, slapd.port), rounds=200)


def test_open_nothing_listening():
    sock, port = unused_port()
    with sock:
        check_leaks(_orvel.open, ("127.0.0.1", port), raises=_orvel.LDAPError, rounds=200)


@pytest.mark.parametrize(
    "args, error",
    [
        (("127.0.0.1\0x",), ValueError),
        ((b"127.0.0.1\0",), ValueError),
        ((5,), TypeError),
        (("127.0.0.1", "389"), TypeError),
        (("127.0.0.1", 1 << 40), OverflowError),
        ((["127.0.0.1"],), TypeError),
        ((), TypeError),
        (("127.0.0.1", 1, 2), TypeError),
    ],
)
def test_open_bad_arguments(args, error):
    check_leaks(_orvel.open, args, raises=error)


def test_methods_of_an_unbound_object(slapd):
    c = _orvel.open(slapd.host, slapd.port)
    c.unbind()
    check_leaks(c.unbind, raises=_orvel.LDAPError)
    check_leaks(c.unbind, (1,), raises=TypeError)
    check_leaks(lambda: c.valid, check=lambda v: v == 0)


def test_attribute_lookups(anon):
    check_leaks(lambda: anon.__methods__)
    check_leaks(getattr, (anon, "no_such_field"), raises=AttributeError)
    check_leaks(getattr, (anon, "unbind"))


# -- every method: success and failure paths ----------------------------------
#
# Each case is a builder: it gets the bound connection, the server and a
# list for clean-up functions, and returns (call, args, raises); `call` is run many times by check_leaks. Cases write
# only entries of their own, and remove them afterwards.



def fresh(text):
    """An equal but separate string, so its reference count is ours alone."""
    return "".join(list(text))


def scratch_dn(tag):
    return fresh(f"cn=leak-{tag}-{uuid.uuid4().hex[:8]},{PEOPLE}")


def person(dn):
    cn = dn.split(",", 1)[0][3:]
    return [("objectClass", [fresh("top"), fresh("person")]), ("cn", fresh(cn)), ("sn", [b"x", fresh("y")])]


def async_done(c, kind):
    """An asynchronous call followed by its result."""

    def run(method, *args):
        msgid = method(*args)
        got, data = c.result(msgid, 1, 10.0)
        assert got == kind, (got, data)
        return data

    return run


class Raises:
    """A sequence whose items cannot be read."""

    def __len__(self):
        return 2

    def __getitem__(self, i):
        raise KeyError(i)


def case_search_s(c, s, cleanup):
    return c.search_s, (fresh(SUFFIX), 2, fresh("(objectClass=*)")), None


def case_search_s_attrlist(c, s, cleanup):
    return c.search_s, (fresh(PEOPLE), 1, fresh("(cn=*)"), [fresh("cn"), fresh("mail")], 0), None


def case_search_s_attrsonly(c, s, cleanup):
    return c.search_s, (fresh(PEOPLE), 1, fresh("(cn=*)"), (fresh("cn"),), 1, 10.0), None


def case_search_s_missing(c, s, cleanup):
    return c.search_s, (fresh(f"cn=none,{SUFFIX}"), 0, fresh("(objectClass=*)")), _orvel.NO_SUCH_OBJECT


def case_search_s_bad_filter(c, s, cleanup):
    return c.search_s, (fresh(SUFFIX), 2, fresh("(cn=")), _orvel.LDAPError


def case_search_attrlist_string(c, s, cleanup):
    return c.search_s, (fresh(SUFFIX), 0, fresh("(cn=*)"), fresh("cn")), TypeError


def case_search_attrlist_bad_item(c, s, cleanup):
    return c.search_s, (fresh(SUFFIX), 0, fresh("(cn=*)"), [fresh("cn"), 5]), TypeError


def case_search_attrlist_not_sequence(c, s, cleanup):
    return c.search_s, (fresh(SUFFIX), 0, fresh("(cn=*)"), 5.5), TypeError


def case_search_attrlist_unreadable(c, s, cleanup):
    return c.search_s, (fresh(SUFFIX), 0, fresh("(cn=*)"), Raises()), KeyError


def case_search_text_nul(c, s, cleanup):
    return c.search_s, (fresh(SUFFIX) + "\0", 0, fresh("(cn=*)")), ValueError


def case_search_result_all(c, s, cleanup):
    return async_done(c, "RES_SEARCH_RESULT"), (c.search, fresh(PEOPLE), 1, fresh("(cn=*)")), None


def case_search_result_one_by_one(c, s, cleanup):
    def run(base):
        msgid = c.search(base, 2, "(objectClass=*)")
        kinds = []
        while True:
            kind, data = c.result(msgid, 0, 10.0)
            kinds.append(kind)
            if kind == "RES_SEARCH_RESULT":
                break
        assert kinds.count("RES_SEARCH_ENTRY") >= 4

    return run, (fresh(SUFFIX),), None


def case_add_delete_s(c, s, cleanup):
    dn = scratch_dn("add")
    mods = person(dn)

    def run(dn, mods):
        c.add_s(dn, mods)
        c.delete_s(dn)

    return run, (dn, mods), None


def case_add_exists(c, s, cleanup):
    return c.add_s, (fresh(ALICE), person(ALICE)), _orvel.ALREADY_EXISTS


def case_add_async(c, s, cleanup):
    dn = scratch_dn("add-async")
    mods = person(dn)
    done = async_done(c, "RES_ADD")
    gone = async_done(c, "RES_DELETE")

    def run(dn, mods):
        done(c.add, dn, mods)
        gone(c.delete, dn)

    return run, (dn, mods), None


ADD_MODLIST_ERRORS = [
    (5, TypeError),
    ([("cn",)], TypeError),
    ([[fresh("cn"), fresh("x")]], TypeError),
    ([(0, fresh("cn"), fresh("x"))], TypeError),
    ([(fresh("cn"), [fresh("x"), 5])], TypeError),
    ([(fresh("cn"), Raises())], KeyError),
    ([(fresh("c\0n"), fresh("x"))], (TypeError, ValueError)),
    ([(fresh("cn"), fresh("x")), Raises()], TypeError),
    (Raises(), KeyError),
    ([(fresh("cn"), fresh("x")), (fresh("mail"), 5.5)], TypeError),
]
MODIFY_MODLIST_ERRORS = [
    (5, TypeError),
    ([(fresh("cn"), fresh("x"))], TypeError),
    ([(fresh("x"), fresh("cn"), fresh("x"))], TypeError),
    ([(2, fresh("cn"), [b"x", 5.0])], TypeError),
    ([(2, fresh("cn"), Raises())], KeyError),
    ([(2**40, fresh("cn"), fresh("x"))], OverflowError),
    ([(2, fresh("cn"), fresh("x")), (2, fresh("telephoneNumber"), {fresh("a"): 1})], TypeError),
]


def own_entry(c, tag, cleanup):
    dn = scratch_dn(tag)
    c.add_s(dn, person(dn))
    cleanup.append(lambda: c.delete_s(dn))
    return dn


def case_modify_s(c, s, cleanup):
    mods = [(_orvel.MOD_REPLACE, fresh("description"), [fresh("leak"), b"\x00check"])]
    return c.modify_s, (own_entry(c, "modify", cleanup), mods), None


def case_modify_missing(c, s, cleanup):
    mods = [(_orvel.MOD_REPLACE, fresh("sn"), fresh("x"))]
    return c.modify_s, (fresh(f"cn=none,{PEOPLE}"), mods), _orvel.NO_SUCH_OBJECT


def case_modify_refused(c, s, cleanup):
    mods = [(_orvel.MOD_ADD, fresh("noSuchAttribute"), fresh("x"))]
    return c.modify_s, (own_entry(c, "refused", cleanup), mods), _orvel.UNDEFINED_TYPE


def case_modify_async(c, s, cleanup):
    mods = [(_orvel.MOD_REPLACE, fresh("description"), fresh("async"))]
    return async_done(c, "RES_MODIFY"), (c.modify, own_entry(c, "modify-async", cleanup), mods), None


def case_delete_missing(c, s, cleanup):
    return c.delete_s, (fresh(f"cn=none,{PEOPLE}"),), _orvel.NO_SUCH_OBJECT


def case_delete_async_missing(c, s, cleanup):
    return async_done(c, "RES_DELETE"), (c.delete, fresh(f"cn=none,{PEOPLE}")), None


def case_add_async_refused(c, s, cleanup):
    done = async_done(c, "RES_ADD")

    def run():
        done(c.add, fresh(ALICE), [(fresh("objectClass"), [fresh("person")]), (fresh("sn"), fresh("x"))])
        assert c.errno == 68
        return c.error, c.matched

    return run, (), None


def case_search_empty_filter(c, s, cleanup):
    return c.search_s, (fresh(SUFFIX), 2, fresh("")), _orvel.FILTER_ERROR


def case_search_async_empty_filter(c, s, cleanup):
    return c.search, (fresh(SUFFIX), 2, b""), _orvel.FILTER_ERROR


class UnbindsOnIndex:
    def __init__(self, conn):
        self.conn = conn

    def __index__(self):
        self.conn.unbind()
        return 1


def case_set_field_that_unbinds(c, s, cleanup):
    def run(name):
        other = _orvel.open(s.host, s.port)
        setattr(other, name, UnbindsOnIndex(other))

    return run, (fresh("deref"),), _orvel.LDAPError


def case_modrdn_s(c, s, cleanup):
    dn = own_entry(c, "rdn", cleanup)
    rdn = dn.split(",", 1)[0]
    other = fresh(rdn + "-2")
    moved = other + "," + PEOPLE

    def run(dn, rdn, other, moved):
        c.modrdn_s(dn, other)
        c.modrdn_s(moved, rdn, 1)

    return run, (dn, rdn, other, moved), None


def case_modrdn_missing(c, s, cleanup):
    return c.modrdn_s, (fresh(f"cn=none,{PEOPLE}"), fresh("cn=other")), _orvel.NO_SUCH_OBJECT


def case_modrdn_async(c, s, cleanup):
    return async_done(c, "RES_MODRDN"), (c.modrdn, fresh(f"cn=none,{PEOPLE}"), fresh("cn=x"), 0), None


def case_compare_true(c, s, cleanup):
    return c.compare_s, (fresh(ALICE), fresh("sn"), fresh("Smith")), None


def case_compare_false(c, s, cleanup):
    return c.compare_s, (fresh(ALICE), fresh("sn"), fresh("Jones")), None


def case_compare_missing(c, s, cleanup):
    return c.compare_s, (fresh(f"cn=none,{PEOPLE}"), fresh("sn"), fresh("x")), _orvel.NO_SUCH_OBJECT


def case_compare_async(c, s, cleanup):
    return async_done(c, "RES_COMPARE"), (c.compare, fresh(ALICE), fresh("sn"), fresh("Smith")), None


def case_simple_bind_s(c, s, cleanup):
    return c.simple_bind_s, (fresh(s.root_dn), fresh(s.root_password)), None


def case_simple_bind_wrong(c, s, cleanup):
    return c.simple_bind_s, (fresh(s.root_dn), fresh("wrong")), _orvel.INVALID_CREDENTIALS


def case_simple_bind_async(c, s, cleanup):
    return async_done(c, "RES_BIND"), (c.simple_bind, fresh(s.root_dn), fresh(s.root_password)), None


def case_bind_s(c, s, cleanup):
    return c.bind_s, (fresh(s.root_dn), fresh(s.root_password), _orvel.AUTH_SIMPLE), None


def case_bind_wrong(c, s, cleanup):
    return c.bind_s, (fresh(s.root_dn), fresh("wrong"), _orvel.AUTH_SIMPLE), _orvel.INVALID_CREDENTIALS


def case_bind_unknown_method(c, s, cleanup):
    return c.bind_s, (fresh(s.root_dn), fresh("pw"), 0x7F), _orvel.LDAPError


def case_bind_async(c, s, cleanup):
    return async_done(c, "RES_BIND"), (c.bind, fresh(s.root_dn), fresh(s.root_password), _orvel.AUTH_SIMPLE), None


def case_abandon(c, s, cleanup):
    # libldap remembers every abandoned message id until the handle goes,
    # so each round abandons on a connection of its own
    def run(base):
        other = _orvel.open(s.host, s.port)
        other.abandon(other.search(base, 2, "(objectClass=*)"))
        other.abandon(12345)
        other.unbind()

    return run, (fresh(SUFFIX),), None


def case_result_poll(c, s, cleanup):
    return c.result, (_orvel.RES_ANY, 1, 0.0), None


def case_set_rebind_proc(c, s, cleanup):
    def f(conn):
        return ("", "", _orvel.AUTH_SIMPLE)

    def run(f):
        c.set_rebind_proc(f)
        c.set_rebind_proc(None)

    return run, (f,), None


def case_set_rebind_proc_refused(c, s, cleanup):
    return c.set_rebind_proc, (len,), TypeError


def case_url_search(c, s, cleanup):
    return c.url_search_s, (fresh(f"ldap:///{PEOPLE}?cn?one?(cn=*)"),), None


def case_url_search_missing(c, s, cleanup):
    return c.url_search_st, (fresh(f"ldap:///cn=none,{SUFFIX}"), 0, 5.0), _orvel.NO_SUCH_OBJECT


def case_url_search_bad(c, s, cleanup):
    return c.url_search_s, (fresh("http://nowhere/"),), _orvel.LDAPError


def case_ufn_search_nothing(c, s, cleanup):
    # the session's server has no default search base: nothing is found
    return c.ufn_search_s, (fresh("Alice Smith"), None), _orvel.NO_SUCH_OBJECT


def case_ufn_search_attrlist_error(c, s, cleanup):
    return c.ufn_search_s, (fresh("Alice Smith"), [5]), TypeError


def case_ufn_setfilter_missing(c, s, cleanup):
    return c.ufn_setfilter, (fresh("/nonexistent/ldapfilter.conf"),), _orvel.LDAPError


FILTER_CONFIG = """\
"ufn first"
    "^[a-z]+$"   " "   "(uid=%v)"   "user id"

"ufn last"
    "."  " "  "(dc=%v)"  "domain component"  "subtree"
"""


def case_ufn_setfilter(c, s, cleanup):
    path = os.path.join(s.directory, f"filters-{uuid.uuid4().hex[:8]}.conf")
    with open(path, "w") as out:
        out.write(FILTER_CONFIG)
    cleanup.append(lambda: os.unlink(path))
    return c.ufn_setfilter, (fresh(path),), None


def case_ufn_setprefix(c, s, cleanup):
    return c.ufn_setprefix, (fresh("dc=example, dc=com"),), None


def case_repr(c, s, cleanup):
    return repr, (c,), None


def case_read_fields(c, s, cleanup):
    names = [fresh(n) for n in ("lberoptions", "deref", "timelimit", "sizelimit", "errno", "error", "matched",
                                 "refhoplimit", "options", "valid")]

    def run(names):
        for n in names:
            getattr(c, n)

    return run, (names,), None


def case_set_field_errors(c, s, cleanup):
    cases = [
        (fresh("errno"), 1, AttributeError),
        (fresh("deref"), fresh("x"), TypeError),
        (fresh("deref"), -1, ValueError),
        (fresh("nosuchfield"), 1, NameError),
        (fresh("options"), 6, ValueError),
        (fresh("sizelimit"), 2**40, TypeError),
    ]

    def run(cases):
        for name, value, error in cases:
            try:
                setattr(c, name, value)
            except error:
                continue
            raise AssertionError(f"setting {name} to {value!r} did not raise")

    return run, (cases,), None


def case_set_fields(c, s, cleanup):
    def run():
        for name, value in (("deref", 1), ("timelimit", 7), ("sizelimit", 9), ("refhoplimit", 4), ("options", 2)):
            setattr(c, name, value)

    return run, (), None


METHOD_CASES = [
    case_search_s,
    case_search_s_attrlist,
    case_search_s_attrsonly,
    case_search_s_missing,
    case_search_s_bad_filter,
    case_search_attrlist_string,
    case_search_attrlist_bad_item,
    case_search_attrlist_not_sequence,
    case_search_attrlist_unreadable,
    case_search_text_nul,
    case_search_result_all,
    case_search_result_one_by_one,
    case_add_delete_s,
    case_add_exists,
    case_add_async,
    case_modify_s,
    case_modify_missing,
    case_modify_refused,
    case_modify_async,
    case_delete_missing,
    case_delete_async_missing,
    case_add_async_refused,
    case_search_empty_filter,
    case_search_async_empty_filter,
    case_set_field_that_unbinds,
    case_modrdn_s,
    case_modrdn_missing,
    case_modrdn_async,
    case_compare_true,
    case_compare_false,
    case_compare_missing,
    case_compare_async,
    case_simple_bind_s,
    case_simple_bind_wrong,
    case_simple_bind_async,
    case_bind_s,
    case_bind_wrong,
    case_bind_unknown_method,
    case_bind_async,
    case_abandon,
    case_result_poll,
    case_set_rebind_proc,
    case_set_rebind_proc_refused,
    case_url_search,
    case_url_search_missing,
    case_url_search_bad,
    case_ufn_search_nothing,
    case_ufn_search_attrlist_error,
    case_ufn_setfilter_missing,
    case_ufn_setfilter,
    case_ufn_setprefix,
    case_repr,
    case_read_fields,
    case_set_field_errors,
    case_set_fields,
]


def _case_id(build):
    return build.__name__[len("case_"):]


@pytest.mark.parametrize("build", METHOD_CASES, ids=_case_id)
def test_method_paths(slapd, build):
    c = _orvel.open(slapd.host, slapd.port)
    c.simple_bind_s(slapd.root_dn, slapd.root_password)
    cleanup = []
    try:
        call, args, raises = build(c, slapd, cleanup)
        check_leaks(call, args, raises=raises, rounds=150)
    finally:
        for undo in reversed(cleanup):
            undo()
        c.unbind()


@pytest.mark.parametrize("modlist, error", ADD_MODLIST_ERRORS)
def test_add_modlist_errors(conn, modlist, error):
    dn = fresh(f"cn=never,{PEOPLE}")
    check_leaks(conn.add_s, (dn, modlist), raises=error)
    check_leaks(conn.add, (dn, modlist), raises=error, rounds=50)


@pytest.mark.parametrize("modlist, error", MODIFY_MODLIST_ERRORS)
def test_modify_modlist_errors(conn, modlist, error):
    check_leaks(conn.modify_s, (fresh(ALICE), modlist), raises=error)
    check_leaks(conn.modify, (fresh(ALICE), modlist), raises=error, rounds=50)


FUNCTION_CASES = [
    ("dn2ufn", (fresh("cn=Bob Jones, ou=People, dc=example, dc=com"),), None),
    ("dn2ufn", (fresh("not a dn ==="),), _orvel.LDAPError),
    ("dn2ufn", (None,), TypeError),
    ("explode_dn", (fresh("cn=Bob, c=US"),), None),
    ("explode_dn", (fresh("cn=Bob, c=US"), 1), None),
    ("explode_dn", (fresh("==="),), _orvel.LDAPError),
    ("explode_dn", (fresh("cn=x"), 2**40), OverflowError),
    ("explode_dn", (fresh("cn=\\ff,dc=example,dc=com"), 0), _orvel.LDAPError),
    ("explode_dn", (fresh("dc=example,cn=\\ff"), 1), _orvel.LDAPError),
    ("is_ldap_url", (fresh("ldap://127.0.0.1/dc=example,dc=com"),), None),
    ("is_ldap_url", (fresh("http://x/"),), None),
    ("is_ldap_url", (b"ldap://\0",), ValueError),
]


@pytest.mark.parametrize("name, args, error", FUNCTION_CASES)
def test_function_paths(name, args, error):
    check_leaks(getattr(_orvel, name), args, raises=error, rounds=1000)


@pytest.fixture(scope="module")
def ufn_server():
    """User-friendly names are looked up beneath a default search base."""
    from support import base_ldif

    with SlapdServer(suffix=SUFFIX, ldif=base_ldif(), global_config=[f"defaultsearchbase {SUFFIX}"], bind_v2=True) as s:
        yield s


@pytest.mark.parametrize(
    "name, attrlist, error",
    [
        ("Alice Smith", None, None),
        ("Alice Smith", ["cn", "mail"], None),
        ("Nobody Here, People", None, _orvel.NO_SUCH_OBJECT),
        ("a,,b", None, _orvel.PARAM_ERROR),
    ],
)
def test_ufn_search_paths(ufn_server, name, attrlist, error):
    c = _orvel.open(ufn_server.host, ufn_server.port)
    try:
        check_leaks(c.ufn_search_s, (fresh(name), attrlist), raises=error, rounds=100)
    finally:
        c.unbind()


@pytest.mark.parametrize("dn", ["cn=\\ff,dc=example,dc=com", "dc=com,cn=\\c3", b"cn=\xff\xfe,dc=com", "cn=\udcff,dc=com"])
@pytest.mark.parametrize("notypes", [0, 1])
def test_explode_dn_of_an_rdn_libldap_cannot_write(dn, notypes):
    # libldap parses these but cannot write the RDN back: its array then has
    # a hole, which used to give a short (or empty) list and leak the rest
    with pytest.raises(_orvel.LDAPError) as info:
        _orvel.explode_dn(dn, notypes)
    assert type(info.value) is _orvel.LDAPError
    assert info.value.args[0] == errno.EINVAL


# -- the rebind callback ------------------------------------------------------------
#
# libldap calls the rebind function once per referred connection, so every
# round chases the referral on a connection of its own.

from support.referral import REFERRAL, SECOND  # noqa: E402


def rebind_answers(second):
    good = (fresh(second.root_dn), fresh(second.root_password), _orvel.AUTH_SIMPLE)
    return {
        "right credentials": (good, None),
        "wrong password": ((good[0], fresh("wrong"), _orvel.AUTH_SIMPLE), _orvel.LDAPError),
        "raises": (RuntimeError, _orvel.LDAPError),
        "not a tuple": (fresh("nonsense"), _orvel.LDAPError),
        "two items": ((good[0], good[1]), _orvel.LDAPError),
        "credentials None": ((good[0], None, _orvel.AUTH_SIMPLE), _orvel.LDAPError),
        "other method": ((good[0], good[1], 0xA3), _orvel.LDAPError),
    }


@pytest.mark.parametrize(
    "answer_name",
    ["right credentials", "wrong password", "raises", "not a tuple", "two items", "credentials None", "other method"],
)
def test_rebind_callback_paths(referred, answer_name, capfd, monkeypatch):
    first, second = referred
    probe = _orvel.open(first.host, first.port)
    probe.unbind()
    answer, error = rebind_answers(second)[answer_name]

    def rebind(conn):
        if answer is RuntimeError:
            raise RuntimeError("no rebind today")
        return answer

    def chase(host, port, base):
        c = _orvel.open(host, port)
        c.simple_bind_s("", "")
        c.set_rebind_proc(rebind)
        try:
            found = c.search_s(base, _orvel.SCOPE_SUBTREE, "(objectClass=*)")
        except _orvel.LDAPError:
            if error is None:
                raise
        else:
            assert error is None, f"found {found!r}"
            assert sorted(dn for dn, _ in found) == [f"cn=Carol,{SECOND}", SECOND]
        finally:
            c.set_rebind_proc(None)
            c.unbind()

    chase(first.host, first.port, REFERRAL)
    printed = capfd.readouterr()
    # nothing of the credentials reaches what the callback prints
    assert second.root_password not in printed.err + printed.out
    # the tracebacks printed meanwhile would pile up in the capture
    with open(os.devnull, "w") as sink:
        monkeypatch.setattr(sys, "stderr", sink)
        check_leaks(chase, (first.host, first.port, fresh(REFERRAL)), rounds=60, warmup=5)


# -- content synchronisation values -------------------------------------------

_UUID = bytes(range(16))
_STATE = b"\x30\x19\x0a\x01\x01\x04\x10" + _UUID + b"\x04\x02ck"
_ID_SET = b"\xa3\x2d\x04\x02ck\x01\x01\xff\x31\x24\x04\x10" + _UUID + b"\x04\x10" + _UUID
_DONE = b"\x30\x07\x04\x02ck\x01\x01\xff"


@pytest.mark.parametrize(
    "name, args, raises",
    [
        ("sync_request_value", (3, b"rid=000,csn=1", True), None),
        ("sync_request_value", (2,), ValueError),
        ("sync_request_value", (3, "text"), TypeError),
        ("sync_state_value", (_STATE,), None),
        ("sync_state_value", (_STATE[:-1],), _orvel.DECODING_ERROR),
        ("sync_info_value", (_ID_SET,), None),
        ("sync_info_value", (_ID_SET[:-3],), _orvel.DECODING_ERROR),
        ("sync_done_value", (_DONE,), None),
        ("sync_done_value", (None,), TypeError),
    ],
)
def test_sync_values(name, args, raises):
    from orvel import _session

    check_leaks(getattr(_session, name), args, raises=raises)


@pytest.mark.parametrize(
    "function, args, raises",
    [
        ("parse", ("cn=Smith\\, J+uid=js,o=J\u00fcrgen,dc=#04024869",), None),
        ("parse", ("cn=a,",), ValueError),
        ("parse", ("cn=a\x00",), ValueError),
        ("format", ([[("cn", "a,b"), ("uid", b"x")], [("dc", orvel.dn.BER(b"\x04\x01x"))]],), None),
        ("format", ([[("cn", "x")], [("c n", "y")]],), ValueError),
        ("format", ([[("cn", "x")], [("cn", b"\xff")]],), ValueError),
        ("format", ([[("cn", "x")], [("cn", 5)]],), TypeError),
        ("format", ([[("cn", "x")], []],), ValueError),
    ],
)
def test_dn_parse_and_format(function, args, raises):
    check_leaks(getattr(orvel.dn, function), args, raises=raises)


# -- orvel.aio's reader ---------------------------------------------------------


def _drain_until_final(session, msgid, lazy=None):
    import select

    from orvel import _session

    records = []
    while True:
        batch = _session.drain(session, 16, 0.001, lazy)
        records += batch
        if any(r[0] == msgid and r[1] not in (0x64, 0x73, 0x79) for r in batch):
            return records
        if not batch:
            select.select([session.fileno()], [], [], 5)


@pytest.fixture
def loop_session(slapd):
    from orvel import _session

    s = _session.Session(slapd.url)
    s.connect()
    assert _session.loop_mode(s, 4096) is True
    yield s
    s.close()


@pytest.mark.parametrize(
    "what",
    ["search", "lazy search", "missing", "compare", "abandoned"],
)
def test_drain(loop_session, slapd, what):
    from orvel import _session

    s = loop_session

    def call():
        if what in ("search", "lazy search"):
            msgid = s.search(SUFFIX, 2, "(objectClass=*)")
            records = _drain_until_final(s, msgid, {msgid} if what == "lazy search" else None)
            entries = [r[2] for r in records if r[1] == 0x64]
            assert len(entries) >= 4
            if what == "lazy search":
                assert all(e.to_dict() == e[1] for e in entries)
        elif what == "missing":
            records = _drain_until_final(s, s.search(f"cn=nobody,{SUFFIX}", 0))
            assert records[-1][2][1] == 32
        elif what == "compare":
            records = _drain_until_final(s, s.compare(f"ou=People,{SUFFIX}", "ou", "People"))
            assert records[-1][2][1] == 6
        else:
            s.abandon(s.search(SUFFIX, 2, "(objectClass=*)"))
            _drain_until_final(s, s.compare(f"ou=People,{SUFFIX}", "ou", "People"))

    check_leaks(call, rounds=100, warmup=10)


@pytest.mark.parametrize(
    "args, error",
    [((0,), ValueError), ((8, 0.0), ValueError), ((8, "x"), TypeError)],
)
def test_drain_bad_arguments(loop_session, args, error):
    from orvel import _session

    check_leaks(_session.drain, (loop_session, *args), raises=error)


def test_drain_closed_session(slapd):
    from orvel import _session

    s = _session.Session(slapd.url)
    s.connect()
    s.close()
    check_leaks(_session.drain, (s, 8), raises=_orvel.LDAPError)
    check_leaks(_session.loop_mode, (s, 4096), raises=_orvel.LDAPError)


# -- orvel.Pool -------------------------------------------------------------------

import orvel  # noqa: E402
from support.pools import Side, pool_call  # noqa: E402

POOL_CALLS = [
    ("search", (SUFFIX, 2, "(objectClass=*)"), None),
    ("search_iter", (SUFFIX, 2, "(objectClass=*)"), None),
    ("paged_search", (SUFFIX, 2, "(objectClass=*)", None), None),
    ("compare", (ALICE, "sn", "Smith"), None),
    ("whoami", (), None),
    ("search", (f"cn=nobody,{SUFFIX}", 0), orvel.NO_SUCH_OBJECT),
    ("delete", (f"cn=nobody,{SUFFIX}",), orvel.NO_SUCH_OBJECT),
    ("search", (SUFFIX, 2, ""), _orvel.LDAPError),
]


@pytest.fixture(params=["sync", "aio"])
def pool_side(request):
    side = Side(request.param)
    yield side
    side.close()


@pytest.mark.parametrize("name, args, raises", POOL_CALLS, ids=[f"{c[0]}-{i}" for i, c in enumerate(POOL_CALLS)])
def test_pool_calls(slapd, pool_side, name, args, raises):
    pool = pool_side.pool([slapd.uri], bind=(slapd.root_dn, slapd.root_password), size=2)
    # the loop thread of the aio side and the checker are C heap of their own
    check_leaks(pool_call(pool, name), args, raises=raises, rounds=100, heap_bound=64 * 1024)
    assert pool.servers[0].in_use == 0


def test_pool_lending(slapd, pool_side):
    pool = pool_side.pool([slapd.uri], size=2)

    def lend():
        with pool.connection() as conn:
            conn.whoami()

    check_leaks(lend, rounds=100, heap_bound=64 * 1024)


def test_pool_made_used_and_closed(slapd):
    def once(uri):
        with orvel.Pool([uri], size=2, max_lifetime=0.001) as pool:
            pool.whoami()
            pool.whoami()

    # every round starts and joins a checker thread
    check_leaks(once, (slapd.uri,), rounds=60, heap_bound=256 * 1024)


def test_pool_with_its_server_down():
    refused, port = unused_port()
    try:
        pool = orvel.Pool([f"ldap://127.0.0.1:{port}"], retries=1, down_for=(0.001, 0.002), connect_timeout=1)
        try:
            check_leaks(pool.whoami, raises=orvel.SERVER_DOWN, rounds=100, heap_bound=None)
            assert pool.servers[0].state == "down" and pool.servers[0].total_failures > 10
        finally:
            pool.close()
    finally:
        refused.close()
