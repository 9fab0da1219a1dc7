"""Kerberos binds (GSSAPI, GSS-SPNEGO) against a slapd of an MIT KDC and a
Samba domain controller, with credentials handed to one connection: a
password-made ticket in a cache of its own, or a keytab. The process's
default cache is empty throughout (krb5_env), so a bind that works used
what it was given."""

import asyncio

import pytest

import orvel
import orvel.aio
from orvel import _session

from support import SUFFIX
from support.directories import KDC_PASSWORD

USER = "Kerb-User-Pass1"


@pytest.fixture(scope="module")
def mit(kdc, kerberos_slapd, krb5_env):
    krb5_env(kdc)
    return {"uri": kerberos_slapd.uri, "ccache": kdc.kinit("alice", KDC_PASSWORD),
            "keytab": kdc.keytab("alice"), "principal": kdc.principal("alice"),
            "identity": lambda conn: conn.whoami() == f"dn:uid=alice,ou=people,{SUFFIX}"}


@pytest.fixture(scope="module")
def samba(dc, krb5_env):
    krb5_env(dc)
    dn = dc.add_user("kerb", USER)
    return {"uri": dc.uri, "ccache": dc.kinit("kerb", USER), "keytab": dc.keytab("kerb"),
            "principal": f"kerb@{dc.realm}", "identity": lambda conn: _reads_itself(conn, dn)}


def _reads_itself(conn, dn):
    # Samba has no WhoAmI; it shows nothing of a user to an anonymous one
    found = conn.search(dn, orvel.SCOPE_BASE, attrs=["sAMAccountName"])
    return found[0][1]["sAMAccountName"] == [b"kerb"]


@pytest.fixture(params=["mit", "samba"])
def realm(request):
    return request.getfixturevalue(request.param)


@pytest.mark.parametrize("mechanism", ["GSSAPI", "GSS-SPNEGO"])
@pytest.mark.parametrize("source", ["ccache", "keytab"])
def test_kerberos_bind_with_the_given_credentials(realm, mechanism, source):
    with orvel.connect(realm["uri"], sasl_nocanon=True) as conn:
        if source == "ccache":
            conn.bind_sasl(mechanism, ccache=realm["ccache"])
        else:
            conn.bind_sasl(mechanism, keytab=realm["keytab"], principal=realm["principal"])
        assert realm["identity"](conn)
        tls, ssf = _session.protection(conn._session)
        # sealed by the Kerberos security layer: the servers ask for it
        assert not tls and ssf > 1


def test_the_environment_cache_is_used_when_none_is_given(mit, monkeypatch):
    monkeypatch.setenv("KRB5CCNAME", mit["ccache"])
    with orvel.connect(mit["uri"], sasl_nocanon=True) as conn:
        conn.bind_sasl("GSSAPI")
        assert mit["identity"](conn)


def test_aio_kerberos_bind(mit):
    async def main():
        async with orvel.aio.connect(mit["uri"], sasl_nocanon=True) as conn:
            await conn.bind_sasl("GSSAPI", keytab=mit["keytab"], principal=mit["principal"])
            return await conn.whoami()

    assert asyncio.run(main()) == f"dn:uid=alice,ou=people,{SUFFIX}"


def test_two_connections_two_identities_at_once(kdc, mit):
    kdc.add_principal("bob", "Bob-Pass-1")
    bob = kdc.kinit("bob", "Bob-Pass-1")
    with orvel.connect(mit["uri"], sasl_nocanon=True) as a, orvel.connect(mit["uri"], sasl_nocanon=True) as b:
        a.bind_sasl("GSSAPI", ccache=mit["ccache"])
        b.bind_sasl("GSSAPI", ccache=bob)
        assert mit["identity"](a)
        assert b.whoami().startswith("dn:uid=bob")


@pytest.mark.parametrize("case, expected", [
    ("no ticket", "no Kerberos ticket"),
    ("unknown service", "unknown service principal"),
    ("bad keytab", "keytab cannot be used"),
    ("canonical host", "sasl_nocanon=True"),
])
def test_kerberos_failures_say_what_is_missing(mit, kdc, tmp_path, monkeypatch, case, expected):
    uri, kwargs, nocanon = mit["uri"], {}, True
    if case == "no ticket":
        kwargs = {"ccache": f"FILE:{tmp_path / 'none'}"}
    elif case == "unknown service":
        # 127.0.0.2 reaches the same slapd; no ldap/127.0.0.2 principal exists
        uri = uri.replace("127.0.0.1", "127.0.0.2")
        conf = tmp_path / "krb5.conf"
        conf.write_text(kdc.krb5_conf.read_text().replace("[libdefaults]", f"[libdefaults]\n default_realm = {kdc.realm}"))
        monkeypatch.setenv("KRB5_CONFIG", str(conf))
        kwargs = {"ccache": mit["ccache"]}
    elif case == "bad keytab":
        (tmp_path / "empty.keytab").write_bytes(b"\x05\x02")
        kwargs = {"keytab": str(tmp_path / "empty.keytab"), "principal": mit["principal"]}
    else:
        nocanon, kwargs = False, {"ccache": mit["ccache"]}
    with orvel.connect(uri, sasl_nocanon=nocanon) as conn:
        with pytest.raises(orvel.LDAPError) as caught:
            conn.bind_sasl("GSSAPI", **kwargs)
    assert expected in caught.value.args[0]["info"]


def test_kerberos_options_are_for_kerberos_only(mit):
    with orvel.connect(mit["uri"]) as conn:
        with pytest.raises(ValueError):
            conn.bind_sasl("PLAIN", user="x", password="y", ccache=mit["ccache"])
