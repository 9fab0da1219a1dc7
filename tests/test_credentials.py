"""Credentials: bind passwords and the rebind function's credentials never
show up in the printable form, in exceptions, in printed output or in the
connection's fields, and no copy of them stays behind."""

import sys
import uuid

import pytest

import _orvel
from orvel.testing import SlapdServer, entry_ldif
from support.referral import REFERRAL
from support import SUFFIX

USER = f"cn=Erin,{SUFFIX}"


def secret(kind="ascii"):
    """A password made at run time, so that nothing else holds it."""
    tail = uuid.uuid4().hex
    return {"ascii": f"pw-{tail}", "latin": f"pässwörd-{tail}", "astral": f"\U0001f511-{tail}",
            "surrogate": f"pw-\udcff-{tail}"}[kind]


@pytest.fixture(scope="module")
def server():
    ldif = entry_ldif(USER, {"objectClass": ["top", "person"], "cn": "Erin", "sn": "E", "userPassword": "erin-pw"})
    with SlapdServer(suffix=SUFFIX, ldif=ldif, bind_v2=True) as s:
        yield s


@pytest.fixture
def c(server):
    c = _orvel.open(server.host, server.port)
    yield c
    if c.valid:
        c.unbind()


def shown(c, exc=None):
    """Everything the module shows about the connection and the error."""
    parts = [repr(c), str(c)]
    for name in ("error", "matched", "errno"):
        try:
            parts.append(repr(getattr(c, name)))
        except AttributeError:
            pass
    if exc is not None:
        parts += [repr(exc), str(exc), repr(exc.args)]
    return "\n".join(parts)


BINDS = {
    "simple_bind_s": lambda c, who, pw: c.simple_bind_s(who, pw),
    "bind_s": lambda c, who, pw: c.bind_s(who, pw, _orvel.AUTH_SIMPLE),
    "simple_bind": lambda c, who, pw: c.result(c.simple_bind(who, pw), 1, 10.0),
    "bind": lambda c, who, pw: c.result(c.bind(who, pw, _orvel.AUTH_SIMPLE), 1, 10.0),
}


@pytest.mark.parametrize("kind", ["ascii", "latin", "astral", "surrogate"])
@pytest.mark.parametrize("how", sorted(BINDS))
def test_refused_password_not_shown(c, how, kind, capfd):
    pw = secret(kind)
    raised = None
    try:
        BINDS[how](c, USER, pw)
    except _orvel.LDAPError as exc:
        raised = exc
    if how.endswith("_s"):
        assert isinstance(raised, _orvel.INVALID_CREDENTIALS)
    text = shown(c, raised)
    out = capfd.readouterr()
    for form in (pw, pw.encode("utf-8", "surrogateescape").decode("latin-1"), repr(pw)[1:-1]):
        assert form not in text
        assert form not in out.out + out.err


@pytest.mark.parametrize("kind", ["latin", "astral"])
@pytest.mark.parametrize("how", sorted(BINDS))
def test_no_copy_cached_in_the_password(c, how, kind):
    # Reading a non-ASCII str as UTF-8 through the interpreter's cache would
    # leave a UTF-8 copy inside the str object for as long as it lives.
    pw = secret(kind)
    size = sys.getsizeof(pw)
    try:
        BINDS[how](c, USER, pw)
    except _orvel.LDAPError:
        pass
    assert sys.getsizeof(pw) == size


def test_accepted_password_not_shown(c, server):
    pw = "".join(["erin", "-pw"])
    c.simple_bind_s(USER, pw)
    assert pw not in shown(c)
    c.bind_s(USER, pw, _orvel.AUTH_SIMPLE)
    assert pw not in shown(c)


@pytest.mark.parametrize(
    "args, error",
    [
        ((USER, "SECRET-in-arg\0x", _orvel.AUTH_SIMPLE), ValueError),
        ((USER, "SECRET-in-arg", "not a method"), TypeError),
        ((USER, "SECRET-in-arg", 2**40), OverflowError),
        ((USER, "SECRET-in-arg"), TypeError),
        ((5, "SECRET-in-arg", _orvel.AUTH_SIMPLE), TypeError),
    ],
)
def test_argument_errors_do_not_echo_the_password(c, args, error):
    with pytest.raises(error) as info:
        c.bind_s(*args)
    assert "SECRET" not in repr(info.value) + str(info.value)
    with pytest.raises(error) as info:
        c.simple_bind_s(*args[:2]) if len(args) > 2 and error is ValueError else c.bind(*args)
    assert "SECRET" not in repr(info.value) + str(info.value)


@pytest.mark.parametrize("kind", ["ascii", "latin"])
@pytest.mark.parametrize(
    "shape",
    ["wrong password", "bad method", "NUL in password", "four items", "raises with the password elsewhere"],
)
def test_rebind_credentials_not_shown(referred, shape, kind, capfd):
    first, second = referred
    c = _orvel.open(first.host, first.port)
    pw = secret(kind)
    size = sys.getsizeof(pw)

    def rebind(conn):
        answer = {
            "wrong password": (second.root_dn, pw, _orvel.AUTH_SIMPLE),
            "bad method": (second.root_dn, pw, "simple"),
            "NUL in password": (second.root_dn, pw + "\0", _orvel.AUTH_SIMPLE),
            "four items": (second.root_dn, pw, _orvel.AUTH_SIMPLE, 0),
        }.get(shape)
        if answer is None:
            raise RuntimeError("the rebind function gave up")
        return answer

    c.simple_bind_s("", "")
    c.set_rebind_proc(rebind)
    try:
        with pytest.raises(_orvel.LDAPError) as info:
            c.search_s(REFERRAL, _orvel.SCOPE_SUBTREE, "(objectClass=*)")
        text = shown(c, info.value)
    finally:
        c.set_rebind_proc(None)
        c.unbind()
    out = capfd.readouterr()
    assert pw not in text
    assert pw not in out.out + out.err
    assert sys.getsizeof(pw) == size
