"""set_rebind_proc and the rebind callback, with referrals between two real
slapd servers: the first holds a referral entry naming the second, which
shows its entries only to a bound manager."""

import gc
import threading
import weakref

import pytest

import _orvel
from orvel.testing import SlapdServer, entry_ldif

FIRST = "dc=example,dc=com"
REMOTE = f"ou=Remote,{FIRST}"
SECOND = "dc=second,dc=org"
SECOND_DNS = [SECOND, f"cn=Carol,{SECOND}", f"cn=Dave,{SECOND}"]
SECOND_PASSWORD = "second-Secret-4711"
WATCHDOG = 20  # seconds before a wait counts as a deadlock


def second_ldif():
    return "".join(
        [
            entry_ldif(SECOND, {"objectClass": ["top", "dcObject", "organization"], "dc": "second", "o": "Second"}),
            entry_ldif(f"cn=Carol,{SECOND}", {"objectClass": ["top", "person"], "cn": "Carol", "sn": "C"}),
            entry_ldif(f"cn=Dave,{SECOND}", {"objectClass": ["top", "person"], "cn": "Dave", "sn": "D"}),
        ]
    )


def first_ldif(port):
    return "".join(
        [
            entry_ldif(FIRST, {"objectClass": ["top", "dcObject", "organization"], "dc": "example", "o": "Example"}),
            entry_ldif(
                REMOTE,
                {
                    "objectClass": ["referral", "extensibleObject"],
                    "ou": "Remote",
                    "ref": f"ldap://127.0.0.1:{port}/{SECOND}",
                },
            ),
        ]
    )


@pytest.fixture(scope="module")
def second():
    # Nothing is visible without a bind as the manager.
    with SlapdServer(bind_v2=True, suffix=SECOND, ldif=second_ldif(), root_password=SECOND_PASSWORD,
                     extra_config=["access to * by * none"]) as server:
        yield server


@pytest.fixture(scope="module")
def first(second):
    with SlapdServer(suffix=FIRST, ldif=first_ldif(second.port), bind_v2=True) as server:
        yield server


def bound(server):
    """A fresh connection (no referred connections of its own yet), bound
    anonymously: slapd sends LDAPv2 referrals only after a bind."""
    c = _orvel.open(server.host, server.port)
    c.simple_bind_s("", "")
    return c


@pytest.fixture
def make(first):
    made = []

    def make():
        c = bound(first)
        made.append(c)
        return c

    yield make
    for c in made:
        if c.valid:
            c.unbind()


@pytest.fixture(autouse=True)
def no_registration(first):
    """Every test starts and ends with the registration empty."""
    c = _orvel.open(first.host, first.port)
    c.set_rebind_proc(None)
    yield
    c.set_rebind_proc(None)
    c.unbind()


def search_remote(c):
    return c.search_s(REMOTE, _orvel.SCOPE_SUBTREE, "(objectClass=*)")


def dns(results):
    return sorted(dn for dn, _ in results)


class Recorder:
    """A rebind function's calls, with the answer to give."""

    def __init__(self, second, answer=None):
        self.calls = []
        self.answer = answer or (second.root_dn, SECOND_PASSWORD, _orvel.AUTH_SIMPLE)

    def function(self):
        def rebind(c):
            self.calls.append(c)
            return self.answer

        return rebind


def test_chases_with_the_returned_credentials(make, second, capfd):
    c = make()
    rec = Recorder(second)
    assert c.set_rebind_proc(rec.function()) is None
    results = search_remote(c)
    assert dns(results) == sorted(SECOND_DNS)
    assert dict(results)[f"cn=Carol,{SECOND}"]["sn"] == [b"C"]
    assert len(rec.calls) == 1 and rec.calls[0] is c
    # the GIL and the handle came back: the connection goes on working
    assert c.search_s(FIRST, _orvel.SCOPE_BASE, "(objectClass=*)")[0][0] == FIRST
    assert SECOND_PASSWORD not in repr(c)
    out, err = capfd.readouterr()
    assert SECOND_PASSWORD not in out + err and err == ""


def test_answer_as_bytes_and_kept_function(make, second):
    c = make()
    calls = []

    def rebind(conn):
        calls.append(conn)
        return (second.root_dn.encode(), SECOND_PASSWORD.encode(), _orvel.AUTH_SIMPLE)

    ref = weakref.ref(rebind)
    c.set_rebind_proc(rebind)
    del rebind
    gc.collect()
    assert ref() is not None  # the registration keeps it
    assert dns(search_remote(c)) == sorted(SECOND_DNS)
    assert calls == [c]


def test_without_function_chases_anonymously(make, second):
    c = make()
    rec = Recorder(second)
    c.set_rebind_proc(rec.function())
    assert c.set_rebind_proc(None) is None
    # the second server shows nothing to an anonymous client
    with pytest.raises(_orvel.NO_SUCH_OBJECT):
        search_remote(c)
    assert rec.calls == []


def test_referrals_off_stops_chasing(make, second):
    c = make()
    rec = Recorder(second)
    c.set_rebind_proc(rec.function())
    c.options = 0
    with pytest.raises(_orvel.PARTIAL_RESULTS):
        search_remote(c)
    assert rec.calls == []
    assert c.errno == 9 and "Referral:" in c.error and c.matched == REMOTE


def test_wrong_credentials_fail_the_referral(make, second, capfd):
    c = make()
    rec = Recorder(second, (second.root_dn, "not-" + SECOND_PASSWORD, _orvel.AUTH_SIMPLE))
    c.set_rebind_proc(rec.function())
    with pytest.raises(_orvel.LDAPError) as info:
        search_remote(c)
    assert rec.calls == [c]
    assert SECOND_PASSWORD not in repr(info.value.args) + repr(c)
    out, err = capfd.readouterr()
    assert err == "" and SECOND_PASSWORD not in out


def fails_by_raising(c):
    raise RuntimeError("no credentials for you")


@pytest.mark.parametrize(
    "answer, printed",
    [
        (fails_by_raising, "RuntimeError: no credentials for you"),
        (None, "TypeError: rebind function must return (who, cred, method)"),
        ("cn=x", "TypeError: rebind function must return (who, cred, method)"),
        (("cn=Manager," + SECOND, SECOND_PASSWORD), "TypeError: rebind function must return (who, cred, method)"),
        (("cn=Manager," + SECOND, SECOND_PASSWORD, 128, 1), "TypeError: rebind function must return"),
        (("cn=Manager," + SECOND, None, 128), "TypeError: expected str or bytes, not NoneType"),
        ((None, SECOND_PASSWORD, 128), "TypeError: expected str or bytes, not NoneType"),
        (("cn=Manager," + SECOND, SECOND_PASSWORD, "128"), "TypeError: 'str' object cannot be interpreted as an integer"),
        (("cn=Manager," + SECOND, SECOND_PASSWORD + "\0", 128), "ValueError: embedded null character"),
        (("cn=Manager," + SECOND, SECOND_PASSWORD, 2**40), "OverflowError"),
    ],
    ids=["raises", "None", "str", "pair", "four", "cred-None", "who-None", "method-str", "nul", "huge"],
)
def test_failing_function_is_printed(make, answer, printed, capfd):
    c = make()
    calls = []

    def rebind(conn):
        calls.append(conn)
        return answer(conn) if callable(answer) else answer

    c.set_rebind_proc(rebind)
    with pytest.raises(_orvel.LDAPError) as info:
        search_remote(c)
    assert type(info.value) is _orvel.SERVER_DOWN  # libldap's own failure, mapped
    assert calls == [c]
    out, err = capfd.readouterr()
    assert printed in err
    assert SECOND_PASSWORD not in out + err + repr(info.value.args)
    # nothing left pending, the connection goes on
    assert c.search_s(FIRST, _orvel.SCOPE_BASE, "(objectClass=*)")[0][0] == FIRST


@pytest.mark.parametrize("method", [_orvel.AUTH_KRBV41, _orvel.AUTH_KRBV42, 0])
def test_other_methods_fail_the_referral(make, second, method, capfd):
    c = make()
    rec = Recorder(second, (second.root_dn, SECOND_PASSWORD, method))
    c.set_rebind_proc(rec.function())
    with pytest.raises(_orvel.SERVER_DOWN):
        search_remote(c)
    assert rec.calls == [c]
    assert capfd.readouterr().err == ""


def test_only_the_registered_connection_is_served(make, second):
    a, b = make(), make()
    rec_a, rec_b = Recorder(second), Recorder(second)
    a.set_rebind_proc(rec_a.function())
    b.set_rebind_proc(rec_b.function())
    # a keeps the callback on its handle, but the registration names b
    with pytest.raises(_orvel.SERVER_DOWN):
        search_remote(a)
    assert rec_a.calls == [] and rec_b.calls == []
    assert dns(search_remote(b)) == sorted(SECOND_DNS)
    assert rec_a.calls == [] and rec_b.calls == [b]


def test_none_on_any_connection_empties_the_registration(make, second):
    a, b = make(), make()
    rec = Recorder(second)
    a.set_rebind_proc(rec.function())
    b.set_rebind_proc(None)
    with pytest.raises(_orvel.SERVER_DOWN):
        search_remote(a)
    assert rec.calls == []


class CallableObject:
    def __call__(self, conn):
        return ("", "", _orvel.AUTH_SIMPLE)


@pytest.mark.parametrize(
    "func",
    [len, CallableObject().__call__, CallableObject, CallableObject(), 1, "f", print],
    ids=["builtin", "bound-method", "class", "callable-instance", "int", "str", "builtin-print"],
)
def test_only_functions_or_none(make, second, func):
    c = make()
    rec = Recorder(second)
    c.set_rebind_proc(rec.function())
    with pytest.raises(TypeError) as info:
        c.set_rebind_proc(func)
    assert info.value.args == ("expected function or None",)
    # the registration is as it was
    assert dns(search_remote(c)) == sorted(SECOND_DNS)
    assert rec.calls == [c]


def test_lambda_and_argument_errors(make):
    c = make()
    assert c.set_rebind_proc(lambda conn: ("", "", _orvel.AUTH_SIMPLE)) is None
    # a function taken from a class is a plain function
    assert c.set_rebind_proc(CallableObject.__call__) is None
    assert c.set_rebind_proc.__doc__.startswith("set_rebind_proc(func) -> None\n\n\t")
    for args in [(), (None, None)]:
        with pytest.raises(TypeError):
            c.set_rebind_proc(*args)


def test_freed_connection_leaves_the_registration(first, make, second):
    x = bound(first)
    rec = Recorder(second)
    function = rec.function()
    ref = weakref.ref(function)
    x.set_rebind_proc(function)
    del function, x
    gc.collect()
    assert ref() is None  # the registration dropped it with the object
    # and a connection whose handle still has the callback is not served
    a = make()
    a.set_rebind_proc(rec.function())
    y = bound(first)
    y.set_rebind_proc(rec.function())
    del y
    gc.collect()
    with pytest.raises(_orvel.SERVER_DOWN):
        search_remote(a)
    assert rec.calls == []


def test_calls_from_inside_the_function(make, first, second):
    c = make()
    seen = {}

    def rebind(conn):
        seen["attrs"] = (conn.valid, conn.errno, conn.matched, repr(conn))
        for call in (lambda: conn.search_s(FIRST, _orvel.SCOPE_BASE, "(objectClass=*)"),
                     conn.unbind, conn.unbind_s, lambda: conn.simple_bind_s("", "")):
            try:
                call()
            except _orvel.LDAPError as e:
                seen.setdefault("errors", []).append((type(e), e.args))
        conn.deref = 0
        # another connection works from here
        other = _orvel.open(first.host, first.port)
        seen["other"] = other.search_s(FIRST, _orvel.SCOPE_BASE, "(objectClass=*)")[0][0]
        other.unbind()
        return (second.root_dn, SECOND_PASSWORD, _orvel.AUTH_SIMPLE)

    with pytest.raises(_orvel.NO_SUCH_OBJECT):
        c.search_s("cn=nobody," + FIRST, _orvel.SCOPE_BASE, "(objectClass=*)")
    c.set_rebind_proc(rebind)
    assert dns(search_remote(c)) == sorted(SECOND_DNS)
    # while the call runs, the error state is the one the last call left
    valid, errno, matched, text = seen["attrs"]
    assert (valid, errno, matched) == (1, 32, FIRST)
    assert "errno:32, error:None, matched:'dc=example,dc=com'" in text
    assert seen["errors"] == [(_orvel.LDAPError, ("LDAP connection busy",))] * 4
    assert seen["other"] == FIRST
    # the refused unbind left the connection as it was
    assert c.valid == 1 and c.errno == 0
    c.deref = 1
    assert c.deref == 1


def test_other_threads_run_while_the_function_runs(make, second):
    c = make()
    inside, go = threading.Event(), threading.Event()
    outcome = {}

    def rebind(conn):
        inside.set()
        # wait for the main thread: it runs Python code meanwhile
        outcome["released"] = go.wait(WATCHDOG)
        return (second.root_dn, SECOND_PASSWORD, _orvel.AUTH_SIMPLE)

    def search():
        try:
            outcome["result"] = dns(search_remote(c))
        except BaseException as e:  # reported below
            outcome["result"] = e

    c.set_rebind_proc(rebind)
    worker = threading.Thread(target=search, daemon=True)
    worker.start()
    try:
        assert inside.wait(WATCHDOG), "the rebind function was not called"
        # Python code, attribute reads and writes and the printable form of
        # the busy connection: none of them waits for its call
        assert sum(range(1000)) == 499500
        assert (c.valid, c.errno, c.error, c.deref) == (1, 0, None, 0)
        assert "refhoplimit:5" in repr(c)
        c.sizelimit = 50
        assert c.sizelimit == 50
    finally:
        go.set()
    worker.join(WATCHDOG)
    assert not worker.is_alive(), "the search did not come back"
    assert outcome == {"released": True, "result": sorted(SECOND_DNS)}
