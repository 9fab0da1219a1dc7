"""Nothing of a Kerberos bind or of the new decoders survives the call:
references, memory (libldap's, Cyrus SASL's and GSS-API's included),
descriptors."""

import pytest

import orvel

from orvel import _session, account, ad
from support.leaks import check_leaks


@pytest.fixture(scope="module")
def mit(kdc, kerberos_slapd, krb5_env):
    from support.directories import KDC_PASSWORD

    krb5_env(kdc)
    return kerberos_slapd.uri, kdc.kinit("alice", KDC_PASSWORD), str(kdc.keytab("alice")), kdc.principal("alice")


def _bind(uri, **credentials):
    s = _session.Session(uri)
    try:
        _session.set_sasl_nocanon(s, True)
        s.connect()
        _session.bind_gssapi(s, "GSSAPI", **credentials)
        assert _session.protection(s)[1] > 1
    finally:
        s.close()


@pytest.mark.parametrize("source", ["ccache", "keytab"])
def test_kerberos_bind(mit, source):
    uri, ccache, keytab, principal = mit
    credentials = {"ccache": ccache} if source == "ccache" else {"keytab": keytab, "principal": principal}
    check_leaks(lambda: _bind(uri, **credentials), rounds=40, warmup=5, heap_bound=128 * 1024)


def test_failed_kerberos_bind(mit, tmp_path):
    uri = mit[0]
    check_leaks(lambda: _bind(uri, ccache=f"FILE:{tmp_path / 'none'}"), raises=orvel.LOCAL_ERROR, rounds=40,
                warmup=5, heap_bound=128 * 1024)


@pytest.mark.parametrize("call, value", [
    (account.parse_password_policy, b"\x30\x08\xa0\x03\x81\x01\x00\x81\x01\x00"),
    (account.parse_password_policy, b"\x30\x05\x81\x01\x01\x00"),
    (ad.parse_dirsync_control, b"\x30\x09\x02\x01\x00\x02\x01\x00\x04\x01\x41"),
    (ad.sid_to_str, bytes([1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0])),
])
def test_decoders(call, value):
    raises = None
    try:
        call(value)
    except ValueError:
        raises = ValueError
    check_leaks(call, (value,), raises=raises)
