"""url_search_s / url_search_st against real slapd servers: this
connection's server, another server, a refusing one and none at all."""

from urllib.parse import quote

import pytest

import _orvel
from orvel.testing import SlapdServer, entry_ldif, free_port
from support import ALICE, BOB, PEOPLE, SUFFIX


OTHER_SUFFIX = "dc=other,dc=org"
CAROL = f"cn=Carol White,{OTHER_SUFFIX}"


def other_ldif():
    return "".join(
        [
            entry_ldif(OTHER_SUFFIX, {"objectClass": ["top", "dcObject", "organization"], "dc": "other", "o": "Other"}),
            entry_ldif(CAROL, {"objectClass": ["top", "person"], "cn": "Carol White", "sn": "White"}),
        ]
    )


@pytest.fixture(scope="module")
def other():
    """A second server, with entries of its own."""
    with SlapdServer(suffix=OTHER_SUFFIX, ldif=other_ldif(), bind_v2=True) as server:
        yield server


@pytest.fixture(scope="module")
def refusing():
    """A server that refuses anonymous binds (but not unbound searches)."""
    with SlapdServer(suffix=OTHER_SUFFIX, ldif=other_ldif(), global_config=["disallow bind_anon"], bind_v2=True) as server:
        yield server


def url(server, dn="", rest=""):
    return f"ldap://{server.host}:{server.port}/{quote(dn, safe='=,')}{rest}"


def dns(result):
    return [dn for dn, _ in result]


@pytest.mark.parametrize(
    "dn, rest, expected",
    [
        (SUFFIX, "", [SUFFIX]),  # no scope: base
        (SUFFIX, "??base", [SUFFIX]),
        (SUFFIX, "??one", [PEOPLE]),
        (PEOPLE, "??one?(sn=Smith)", [ALICE]),
        (SUFFIX, "??sub?(objectClass=person)", [ALICE, BOB]),
        (SUFFIX, "??sub?(cn=Alice*)", [ALICE]),
        (ALICE, "", [ALICE]),
        (SUFFIX, "??sub?(cn=nobody)", []),
    ],
)
def test_scopes_and_filters(slapd, anon, dn, rest, expected):
    result = anon.url_search_s(url(slapd, dn, rest))
    assert sorted(dns(result)) == sorted(expected)
    assert all(type(dn) is str and type(attrs) is dict for dn, attrs in result)


def test_no_host_searches_this_connection(slapd, anon):
    result = anon.url_search_s(f"ldap:///{quote(PEOPLE, safe='=,')}??one?(sn=Jones)")
    assert dns(result) == [BOB]


def test_attributes_from_the_url(slapd, anon):
    [(dn, attrs)] = anon.url_search_s(url(slapd, ALICE, "?sn,mail"))
    assert dn == ALICE
    assert attrs == {"sn": [b"Smith"], "mail": [b"alice@example.com"]}


def test_all_attributes_without_a_list(slapd, anon):
    [(_, attrs)] = anon.url_search_s(url(slapd, ALICE))
    assert {"cn", "sn", "mail", "objectClass"} <= set(attrs)
    assert attrs["cn"] == [b"Alice Smith", b"Alice"]


def test_attrsonly(slapd, anon):
    [(_, attrs)] = anon.url_search_st(url(slapd, ALICE, "?sn,mail"), 1)
    assert set(attrs) == {"sn", "mail"}
    assert all(not values for values in attrs.values())


@pytest.mark.parametrize("wrap", ["<{}>", "URL:{}", "<URL:{}>"])
def test_wrapped_forms(slapd, anon, wrap):
    plain = anon.url_search_s(url(slapd, PEOPLE, "??one"))
    assert sorted(dns(anon.url_search_s(wrap.format(url(slapd, PEOPLE, "??one"))))) == sorted(dns(plain))


def test_bytes_url(slapd, anon):
    assert dns(anon.url_search_s(url(slapd, ALICE).encode())) == [ALICE]


@pytest.mark.parametrize("timeout", [10, 10.5, -1, -0.5, float("nan")])
def test_timeouts(slapd, anon, timeout):
    assert dns(anon.url_search_st(url(slapd, ALICE), 0, timeout)) == [ALICE]
    assert dns(anon.url_search_s(url(slapd, ALICE), 0, timeout)) == [ALICE]


@pytest.mark.parametrize(
    "bad",
    [
        "http://127.0.0.1/",
        "not a url",
        "",
        "<ldap://127.0.0.1/",  # unclosed bracket
        "ldap://127.0.0.1:notaport/",
        "ldap://127.0.0.1/dc=example,dc=com??sideways",
        "URL:<ldap://127.0.0.1/>",  # libldap accepts "URL:" only outside the brackets
    ],
)
def test_malformed_url_raises_param_error(slapd, anon, bad):
    with pytest.raises(_orvel.PARAM_ERROR) as info:
        anon.url_search_s(bad)
    assert info.value.args[0]["desc"] == "Bad parameter to an ldap routine"
    assert "matched" not in info.value.args[0]
    # the connection stays usable
    assert dns(anon.url_search_s(url(slapd, ALICE))) == [ALICE]


@pytest.mark.parametrize(
    "server, base, error, key, text",
    [
        ("slapd", f"ou=Nowhere,{SUFFIX}", _orvel.NO_SUCH_OBJECT, "matched", SUFFIX),
        ("other", f"ou=Nowhere,{OTHER_SUFFIX}", _orvel.NO_SUCH_OBJECT, "matched", OTHER_SUFFIX),
        ("refusing", OTHER_SUFFIX, _orvel.INAPPROPRIATE_AUTH, "info", "anonymous bind disallowed"),
    ],
    ids=["own-server-missing-base", "other-server-missing-base", "other-server-refuses"],
)
def test_failure_is_reported(request, anon, server, base, error, key, text):
    with pytest.raises(error) as info:
        anon.url_search_s(url(request.getfixturevalue(server), base))
    assert info.value.args[0][key] == text


def test_malformed_filter(slapd, anon):
    with pytest.raises(_orvel.FILTER_ERROR):
        anon.url_search_s(url(slapd, SUFFIX, "??sub?(cn=a"))


def test_critical_extension_is_not_ignored(slapd, anon):
    with pytest.raises(_orvel.LDAPError) as info:
        anon.url_search_s(url(slapd, SUFFIX, "????!bindname=cn=x"))
    assert type(info.value) is _orvel.LDAPError
    assert info.value.args[0]["desc"] == "Not Supported"


def test_another_servers_entries(slapd, other, anon):
    result = anon.url_search_s(url(other, OTHER_SUFFIX, "?cn,sn?sub?(objectClass=person)"))
    assert result == [(CAROL, {"cn": [b"Carol White"], "sn": [b"White"]})]
    # and this connection's own server is still searched on it
    assert dns(anon.url_search_s(url(slapd, ALICE))) == [ALICE]


def test_own_server_is_not_reached_anew(refusing):
    # The refusing server answers this connection's (unbound) searches; the
    # same server named differently is another server, reached with an
    # anonymous bind that it refuses.
    c = _orvel.open(refusing.host, refusing.port)
    try:
        assert dns(c.url_search_s(url(refusing, CAROL))) == [CAROL]
        assert dns(c.url_search_s(f"ldap:///{quote(CAROL, safe='=,')}")) == [CAROL]
        with pytest.raises(_orvel.INAPPROPRIATE_AUTH):
            c.url_search_s(f"ldap://localhost:{refusing.port}/{quote(CAROL, safe='=,')}")
        assert dns(c.url_search_s(f"ldap://127.0.0.1:{refusing.port}/{quote(CAROL, safe='=,')}")) == [CAROL]
    finally:
        c.unbind()


def test_unreachable_server(anon):
    with pytest.raises(_orvel.SERVER_DOWN) as info:
        anon.url_search_s(f"ldap://127.0.0.1:{free_port()}/{SUFFIX}")
    assert info.value.args[0]["desc"] == "Can't contact LDAP server"


@pytest.mark.parametrize(
    "args, exc",
    [
        ((), TypeError),
        ((None,), TypeError),
        ((1,), TypeError),
        (("ldap:///", "x"), TypeError),
        (("ldap:///", 0, "x"), TypeError),
        (("ldap:///", 0, 1.0, 4), TypeError),
        (("ldap:///\0",), ValueError),
    ],
)
def test_argument_errors(anon, args, exc):
    for name in ("url_search_s", "url_search_st"):
        with pytest.raises(exc):
            getattr(anon, name)(*args)


def test_after_unbind(slapd):
    c = _orvel.open(slapd.host, slapd.port)
    c.unbind()
    for name in ("url_search_s", "url_search_st"):
        with pytest.raises(_orvel.LDAPError) as info:
            getattr(c, name)(url(slapd, ALICE))
        assert info.value.args == ("LDAP connection invalid",)


def test_docstring(anon):
    assert anon.url_search_s.__doc__ == anon.url_search_st.__doc__
    lines = anon.url_search_s.__doc__.split("\n")
    assert lines[:3] == [
        "url_search_s(url [,attrsonly=0])",
        "url_search_st(url [,attrsonly=0 [,timeout=-1]])",
        "",
    ]
