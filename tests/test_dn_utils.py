"""dn2ufn, explode_dn and is_ldap_url: libldap's DN and URL routines,
without a connection."""

import errno

import pytest

import _orvel


@pytest.mark.parametrize(
    "dn, ufn",
    [
        ("cn=Bob, c=US", "Bob, US"),
        ("cn=Bob,c=US", "Bob, US"),
        ("cn=Babs Jensen, ou=People, dc=example", "Babs Jensen, People, example"),
        ("cn=a+sn=b,o=x", "a + b, x"),
        ("", ""),
        (b"cn=Bob,c=US", "Bob, US"),
        # libldap writes non-ASCII characters as hex pairs
        ("cn=J\u00fcrgen,c=DE", "J\\C3\\BCrgen, DE"),
    ],
)
def test_dn2ufn(dn, ufn):
    got = _orvel.dn2ufn(dn)
    assert type(got) is str and got == ufn


@pytest.mark.parametrize(
    "dn, notypes, rdns",
    [
        ("cn=Bob, c=US", None, ["cn=Bob", "c=US"]),
        ("cn=Bob, c=US", 0, ["cn=Bob", "c=US"]),
        ("cn=Bob, c=US", 1, ["Bob", "US"]),
        ("cn=Bob, c=US", 5, ["Bob", "US"]),  # passed on unchanged: nonzero
        ("cn=Bob, c=US", -1, ["Bob", "US"]),
        ("cn=a+sn=b,o=x", 0, ["cn=a+sn=b", "o=x"]),
        ("cn=a\\,b,o=x", 0, ["cn=a\\2Cb", "o=x"]),  # libldap's own escaping
        ("", 0, []),
        (b"ou=People,dc=example", 1, ["People", "example"]),
        ("cn=J\u00fcrgen,c=DE", 1, ["J\\C3\\BCrgen", "DE"]),
    ],
)
def test_explode_dn(dn, notypes, rdns):
    got = _orvel.explode_dn(dn) if notypes is None else _orvel.explode_dn(dn, notypes)
    assert type(got) is list and got == rdns
    assert all(type(rdn) is str for rdn in got)


@pytest.mark.parametrize(
    "url, recognised",
    [
        ("ldap://host/", True),
        ("ldap://127.0.0.1:389/dc=example,dc=com?cn?sub?(cn=x)", True),
        ("LDAP://host/", True),
        ("ldaps://host/", True),
        ("ldapi://%2Ftmp%2Fsocket/", True),
        ("<ldap://host/>", True),
        ("URL:ldap://host/", True),
        ("<URL:ldap://host/>", True),
        ("http://host/", False),
        ("cldap://host/", False),
        ("just some text", False),
        ("", False),
    ],
)
def test_is_ldap_url(url, recognised):
    got = _orvel.is_ldap_url(url)
    assert type(got) is int
    assert bool(got) is recognised


@pytest.mark.parametrize("function", [_orvel.dn2ufn, _orvel.explode_dn])
@pytest.mark.parametrize("dn", ["foo", "cn=a,,c=b", "=x"])
def test_malformed_dn_raises_ldaperror_with_errno_pair(function, dn):
    with pytest.raises(_orvel.LDAPError) as info:
        function(dn)
    assert type(info.value) is _orvel.LDAPError
    assert info.value.args[0] == errno.EINVAL
    assert info.value.args[1] == "Invalid argument"


@pytest.mark.parametrize(
    "call, exc",
    [
        (lambda: _orvel.dn2ufn(None), TypeError),
        (lambda: _orvel.dn2ufn(), TypeError),
        (lambda: _orvel.dn2ufn("a", "b"), TypeError),
        (lambda: _orvel.dn2ufn("cn=a\0b"), ValueError),
        (lambda: _orvel.explode_dn(1), TypeError),
        (lambda: _orvel.explode_dn("cn=a", "x"), TypeError),
        (lambda: _orvel.explode_dn("cn=a", 1, 2), TypeError),
        (lambda: _orvel.explode_dn("cn=a", 2**40), OverflowError),
        (lambda: _orvel.explode_dn("cn=Bob", notypes=1), TypeError),
        (lambda: _orvel.is_ldap_url(), TypeError),
        (lambda: _orvel.is_ldap_url(b"ldap://\0"), ValueError),
    ],
)
def test_argument_errors(call, exc):
    with pytest.raises(exc):
        call()


@pytest.mark.parametrize(
    "name, signature",
    [
        ("dn2ufn", "dn2ufn(dn) -> string"),
        ("explode_dn", "explode_dn(dn [, notypes=0]) -> list"),
        ("is_ldap_url", "is_ldap_url(url) -> int"),
    ],
)
def test_docstrings(name, signature):
    doc = getattr(_orvel, name).__doc__
    first, blank, *rest = doc.split("\n")
    assert first == signature and blank == ""
    assert rest and all(line.startswith("\t") for line in rest)


def test_function_order():
    names = [k for k in vars(_orvel) if k in ("open", "dn2ufn", "explode_dn", "is_ldap_url")]
    assert names == ["open", "dn2ufn", "explode_dn", "is_ldap_url"]
