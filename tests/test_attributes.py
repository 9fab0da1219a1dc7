"""Connection attributes, their ranges and messages, and the printable form."""

import operator
import threading
import uuid

import pytest

import _orvel
from orvel.testing import SlapdServer
from support import ALICE, SUFFIX

INT_MAX = 2**31 - 1

FRESH = (
    "<LDAP {lberoptions:1, deref:DEREF_NEVER, timelimit:0 (NO_LIMIT), sizelimit:0 (NO_LIMIT), "
    "errno:0, error:None, matched:None, refhoplimit:5, options:< OPT_REFERRALS >}>"
)

FIELDS = ["lberoptions", "deref", "timelimit", "sizelimit", "errno", "error", "matched",
          "refhoplimit", "options", "valid"]
WRITABLE = ["lberoptions", "deref", "timelimit", "sizelimit", "refhoplimit", "options"]
READ_ONLY = ["errno", "error", "valid", "matched"]


def fields(c):
    return {name: getattr(c, name) for name in FIELDS}


class Index:
    """An integer-like object (operator.index), as the "i" conversion takes."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


def test_fresh_connection(anon):
    assert repr(anon) == FRESH
    assert str(anon) == FRESH
    assert fields(anon) == {
        "lberoptions": 1, "deref": 0, "timelimit": 0, "sizelimit": 0, "errno": 0, "error": None,
        "matched": None, "refhoplimit": 5, "options": 2, "valid": 1,
    }


def set_fields(c, **values):
    for name, value in values.items():
        setattr(c, name, value)


def test_printable_form_after_changes(anon):
    set_fields(anon, lberoptions=0, deref=3, timelimit=30, sizelimit=100, refhoplimit=7, options=4)
    assert repr(anon) == (
        "<LDAP {lberoptions:0, deref:DEREF_ALWAYS, timelimit:30, sizelimit:100, errno:0, "
        "error:None, matched:None, refhoplimit:7, options:< OPT_RESTART >}>"
    )
    anon.options = 0
    anon.deref = 7
    assert repr(anon) == (
        "<LDAP {lberoptions:0, deref:*illegal*, timelimit:30, sizelimit:100, errno:0, "
        "error:None, matched:None, refhoplimit:7, options:< >}>"
    )


@pytest.mark.parametrize("deref, word", [(0, "DEREF_NEVER"), (1, "DEREF_SEARCHING"), (2, "DEREF_FINDING"),
                                         (3, "DEREF_ALWAYS"), (4, "*illegal*"), (INT_MAX, "*illegal*")])
def test_deref_words(anon, deref, word):
    anon.deref = deref
    assert anon.deref == deref
    assert f", deref:{word}, " in repr(anon)


@pytest.mark.parametrize(
    "name, value, read_back",
    [
        ("lberoptions", 0, 0),
        ("lberoptions", 127, 127),
        ("deref", 0, 0),
        ("deref", 3, 3),
        ("deref", 7, 7),
        ("deref", INT_MAX, INT_MAX),
        ("timelimit", 0, 0),
        ("timelimit", INT_MAX, INT_MAX),
        ("sizelimit", 1, 1),
        ("sizelimit", INT_MAX, INT_MAX),
        ("refhoplimit", 0, 0),
        ("refhoplimit", INT_MAX, INT_MAX),
        ("options", 0, 0),
        ("options", 2, 2),
        ("options", 4, 4),
        # bit 1 has no setting in libldap: accepted, not kept
        ("options", 1, 0),
        ("options", 3, 2),
        ("timelimit", True, 1),
        ("sizelimit", Index(12), 12),
    ],
)
def test_set_and_read_back(anon, name, value, read_back):
    setattr(anon, name, value)
    assert getattr(anon, name) == read_back


@pytest.mark.parametrize(
    "name, value, error, message",
    [
        # read-only names first, whatever the value
        ("errno", 1, AttributeError, "read-only attribute"),
        ("error", "x", AttributeError, "read-only attribute"),
        ("valid", 0, AttributeError, "read-only attribute"),
        ("matched", None, AttributeError, "read-only attribute"),
        # then the integer conversion, before the name test
        ("timelimit", "30", TypeError, "expected integer"),
        ("timelimit", 1.5, TypeError, "expected integer"),
        ("deref", None, TypeError, "expected integer"),
        ("sizelimit", (1,), TypeError, "expected integer"),
        ("sizelimit", INT_MAX + 1, TypeError, "expected integer"),
        ("sizelimit", -(2**31) - 1, TypeError, "expected integer"),
        ("nosuch", "x", TypeError, "expected integer"),
        ("search_s", "x", TypeError, "expected integer"),
        # then the ranges
        ("lberoptions", -1, ValueError, "value out of range"),
        ("lberoptions", 128, ValueError, "value out of range"),
        ("deref", -1, ValueError, "value out of range"),
        ("timelimit", -1, ValueError, "value out of range"),
        ("sizelimit", -(2**31), ValueError, "value out of range"),
        ("refhoplimit", -1, ValueError, "value out of range"),
        ("options", -1, ValueError, "value out of range"),
        ("options", 5, ValueError, "value out of range"),
        ("options", 6, ValueError, "value out of range"),
        ("options", Index(7), ValueError, "value out of range"),
        # then the names
        ("nosuch", 1, NameError, "cannot set that field"),
        ("unbind", 1, NameError, "cannot set that field"),
        ("set_rebind_proc", 0, NameError, "cannot set that field"),
        ("Deref", 1, NameError, "cannot set that field"),
        ("__methods__", 1, NameError, "cannot set that field"),
    ],
)
def test_bad_settings_change_nothing(anon, name, value, error, message):
    anon.deref = 2
    anon.sizelimit = 9
    before, text = fields(anon), repr(anon)
    with pytest.raises(error) as info:
        setattr(anon, name, value)
    assert type(info.value) is error and info.value.args == (message,)
    assert fields(anon) == before and repr(anon) == text


@pytest.mark.parametrize(
    "name, error, message",
    [(n, AttributeError, "read-only attribute") for n in READ_ONLY]
    + [(n, TypeError, "expected integer") for n in WRITABLE]
    + [("nosuch", TypeError, "expected integer")],
)
def test_delete(anon, name, error, message):
    before = fields(anon)
    with pytest.raises(error) as info:
        delattr(anon, name)
    assert type(info.value) is error and info.value.args == (message,)
    assert fields(anon) == before


def test_reading_names(anon):
    with pytest.raises(AttributeError):
        anon.nosuch
    assert not hasattr(anon, "Deref")
    assert callable(anon.unbind) and anon.unbind.__self__ is anon
    assert anon.__methods__[:2] == ["unbind", "unbind_s"]
    assert "set_rebind_proc" in anon.__methods__
    assert operator.index(anon.errno) == 0


def test_after_unbind(slapd):
    c = _orvel.open(slapd.host, slapd.port)
    set_fields(c, deref=1, timelimit=12, sizelimit=34, refhoplimit=2, lberoptions=3, options=4)
    before, text = fields(c), repr(c)
    c.unbind()
    assert c.valid == 0
    assert fields(c) == dict(before, valid=0)
    assert repr(c) == text == (
        "<LDAP {lberoptions:3, deref:DEREF_SEARCHING, timelimit:12, sizelimit:34, errno:0, "
        "error:None, matched:None, refhoplimit:2, options:< OPT_RESTART >}>"
    )
    for name in WRITABLE + ["nosuch"]:
        for value in (1, "x"):
            with pytest.raises(_orvel.LDAPError) as info:
                setattr(c, name, value)
            assert type(info.value) is _orvel.LDAPError
            assert info.value.args == ("LDAP connection invalid",)
    with pytest.raises(_orvel.LDAPError):
        del c.deref
    for name in READ_ONLY:
        with pytest.raises(AttributeError, match="^read-only attribute$"):
            setattr(c, name, 1)
    assert fields(c) == dict(before, valid=0)
    with pytest.raises(_orvel.LDAPError) as info:
        c.set_rebind_proc(None)
    assert info.value.args == ("LDAP connection invalid",)


def test_connections_keep_their_own_fields(slapd, anon):
    other = _orvel.open(slapd.host, slapd.port)
    try:
        other.deref = 2
        other.refhoplimit = 1
        other.options = 0
        assert repr(anon) == FRESH
        assert (other.deref, other.refhoplimit, other.options) == (2, 1, 0)
    finally:
        other.unbind()


# -- the settings reach libldap's searches, the error fields follow them ----



def everything(c):
    return c.search_s(SUFFIX, _orvel.SCOPE_SUBTREE, "(objectClass=*)")


def test_sizelimit_reaches_the_search(conn):
    count = len(everything(conn))
    assert count >= 4
    conn.sizelimit = count
    assert len(everything(conn)) == count
    conn.sizelimit = 2
    with pytest.raises(_orvel.SIZELIMIT_EXCEEDED):
        everything(conn)
    assert conn.errno == 4
    assert "errno:4," in repr(conn)
    conn.sizelimit = 0
    assert len(everything(conn)) == count


@pytest.fixture
def alias(slapd, request):
    dn = f"cn=alias-{request.node.name.replace('[', '-').replace(']', '')},ou=People,{SUFFIX}"
    slapd.ldapadd(
        f"dn: {dn}\nobjectClass: alias\nobjectClass: extensibleObject\n"
        f"cn: {dn[3:].split(',')[0]}\naliasedObjectName: {ALICE}\n"
    )
    return dn


@pytest.mark.parametrize("deref, found", [(0, "alias"), (1, "alias"), (2, "target"), (3, "target")])
def test_deref_reaches_the_search(conn, alias, deref, found):
    conn.deref = deref
    [(dn, _)] = conn.search_s(alias, _orvel.SCOPE_BASE, "(objectClass=*)")
    assert dn.lower() == (alias if found == "alias" else ALICE).lower()


def test_error_fields_after_failures(conn):
    with pytest.raises(_orvel.NO_SUCH_OBJECT):
        conn.search_s(f"cn=nobody,{SUFFIX}", _orvel.SCOPE_BASE, "(objectClass=*)")
    assert (conn.errno, conn.error, conn.matched) == (32, None, SUFFIX)
    assert repr(conn) == (
        "<LDAP {lberoptions:1, deref:DEREF_NEVER, timelimit:0 (NO_LIMIT), sizelimit:0 (NO_LIMIT), "
        "errno:32, error:None, matched:'dc=example,dc=com', refhoplimit:5, options:< OPT_REFERRALS >}>"
    )
    with pytest.raises(_orvel.INVALID_DN_SYNTAX):
        conn.search_s("not a dn", _orvel.SCOPE_BASE, "(objectClass=*)")
    assert conn.errno == 34 and conn.matched is None
    assert isinstance(conn.error, str) and conn.error
    assert f"errno:34, error:'{conn.error}', matched:None," in repr(conn)
    conn.search_s(SUFFIX, _orvel.SCOPE_BASE, "(objectClass=*)")
    assert (conn.errno, conn.error, conn.matched) == (0, None, None)


def test_long_matched_text_is_shown_whole(conn, slapd):
    # slapd takes RDNs of a couple of hundred bytes: a deep chain of them
    dn, records = f"ou=People,{SUFFIX}", []
    for level in range(22):
        rdn = f"ou={level:02d}-{uuid.uuid4().hex}{'z' * 200}"
        dn = f"{rdn},{dn}"
        records.append(f"dn: {dn}\nobjectClass: organizationalUnit\nou: {rdn[3:]}\n")
    slapd.ldapadd("\n".join(records))
    assert len(dn) > 5000
    with pytest.raises(_orvel.NO_SUCH_OBJECT):
        conn.search_s(f"cn=missing,{dn}", _orvel.SCOPE_BASE, "(objectClass=*)")
    assert conn.matched == dn
    text = repr(conn)
    assert text.endswith(f", matched:'{dn}', refhoplimit:5, options:< OPT_REFERRALS >}}>")


def test_errno_of_a_client_side_failure_is_mapped():
    with SlapdServer(bind_v2=True) as server:
        c = _orvel.open(server.host, server.port)
        server.kill()
        with pytest.raises(_orvel.SERVER_DOWN):
            c.search_s(server.suffix, _orvel.SCOPE_BASE, "(objectClass=*)")
        assert c.errno == 81  # libldap's -1
        assert "errno:81," in repr(c)
        c.unbind()
        assert c.errno == 81 and "errno:81," in repr(c)


def test_error_fields_kept_after_unbind(slapd):
    c = _orvel.open(slapd.host, slapd.port)
    with pytest.raises(_orvel.NO_SUCH_OBJECT):
        c.search_s(f"cn=nobody,{SUFFIX}", _orvel.SCOPE_BASE, "(objectClass=*)")
    text = repr(c)
    c.unbind()
    assert (c.errno, c.error, c.matched, c.valid) == (32, None, SUFFIX, 0)
    assert repr(c) == text


def test_reading_while_another_thread_searches(conn):
    """Reads, writes and the printable form run while another thread's
    calls replace the connection's error texts; they neither wait for those
    calls nor see a torn state."""
    with pytest.raises(_orvel.INVALID_DN_SYNTAX):
        conn.search_s("not a dn", _orvel.SCOPE_BASE, "(objectClass=*)")
    invalid_dn_text = conn.error
    states = {(0, None, None), (32, None, SUFFIX), (34, invalid_dn_text, None)}
    failures = []

    def searches():
        try:
            for _ in range(40):
                for base, error in ((f"cn=nobody,{SUFFIX}", _orvel.NO_SUCH_OBJECT),
                                    ("not a dn", _orvel.INVALID_DN_SYNTAX), (SUFFIX, None)):
                    try:
                        conn.search_s(base, _orvel.SCOPE_BASE, "(objectClass=*)")
                    except _orvel.LDAPError as e:
                        if type(e) is not error:
                            raise
        except BaseException as e:  # reported below
            failures.append(e)

    worker = threading.Thread(target=searches, daemon=True)
    worker.start()
    seen = set()
    while worker.is_alive():
        seen.add((conn.errno, conn.error, conn.matched))
        text = repr(conn)
        assert text.startswith("<LDAP {lberoptions:1, deref:") and text.endswith(">}>")
        conn.timelimit = len(seen)
    worker.join()
    assert failures == []
    assert seen <= states
    assert (conn.errno, conn.error, conn.matched) == (0, None, None)

