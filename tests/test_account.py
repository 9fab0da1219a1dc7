"""Account state in one vocabulary: OpenLDAP's password policy response
control (ppolicy overlay) decoded and mapped onto orvel.account's classes;
the decoder's own table. Active Directory's reasons are in test_ad."""

import asyncio
import datetime as dt

import pytest

import orvel
import orvel.aio
from orvel import account
from orvel.testing import SlapdServer, entry_ldif

from support import SUFFIX, base_ldif

POLICIES = f"ou=Policies,{SUFFIX}"
PEOPLE = f"ou=People,{SUFFIX}"
PASSWORD = "pp-secret"


def _stamp(delta):
    return (dt.datetime.now(dt.timezone.utc) + delta).strftime("%Y%m%d%H%M%SZ")


def _policy(name, **settings):
    attrs = {"objectClass": ["top", "device", "pwdPolicy"], "cn": name, "pwdAttribute": "userPassword"}
    attrs.update({k: str(v) for k, v in settings.items()})
    return entry_ldif(f"cn={name},{POLICIES}", attrs)


def _user(uid, policy, **operational):
    attrs = {"objectClass": ["top", "person", "organizationalPerson", "inetOrgPerson"], "uid": uid, "cn": uid,
             "sn": uid, "userPassword": PASSWORD, "pwdPolicySubentry": f"cn={policy},{POLICIES}"}
    attrs.update(operational)
    return entry_ldif(f"uid={uid},{PEOPLE}", attrs)


@pytest.fixture(scope="module")
def ppolicy():
    long_ago = _stamp(-dt.timedelta(days=400))
    ldif = base_ldif() + entry_ldif(POLICIES, {"objectClass": ["top", "organizationalUnit"], "ou": "Policies"})
    ldif += _policy("lockout", pwdLockout="TRUE", pwdMaxFailure=2)
    ldif += _policy("expired", pwdMaxAge=3600, pwdGraceAuthNLimit=0)
    ldif += _policy("grace", pwdMaxAge=3600, pwdGraceAuthNLimit=3)
    ldif += _policy("warning", pwdMaxAge=86400, pwdExpireWarning=86400)
    ldif += _policy("reset", pwdMustChange="TRUE")
    ldif += _user("locked", "lockout")
    ldif += _user("expired", "expired", pwdChangedTime=long_ago)
    ldif += _user("grace", "grace", pwdChangedTime=long_ago)
    ldif += _user("warned", "warning", pwdChangedTime=_stamp(-dt.timedelta(hours=1)))
    ldif += _user("reset", "reset", pwdReset="TRUE")
    with SlapdServer(suffix=SUFFIX, ldif=ldif, global_config=["moduleload ppolicy"],
                     extra_config=["overlay ppolicy", "ppolicy_use_lockout"]) as server:
        yield server


def _dn(uid):
    return f"uid={uid},{PEOPLE}"


def _bind(server, uid, password=PASSWORD):
    with orvel.connect(server.uri) as conn:
        return conn.bind(_dn(uid), password, password_policy=True)


def test_a_wrong_password_is_wrong_credentials(ppolicy):
    with pytest.raises(account.WrongCredentials) as caught:
        _bind(ppolicy, "grace", "nope")
    assert isinstance(caught.value, orvel.INVALID_CREDENTIALS)
    assert caught.value.reason == "invalid_credentials"


def test_a_locked_account(ppolicy):
    for _ in range(2):
        with pytest.raises(account.WrongCredentials):
            _bind(ppolicy, "locked", "nope")
    with pytest.raises(account.AccountLocked) as caught:
        _bind(ppolicy, "locked")
    assert caught.value.reason == "account_locked"
    assert caught.value.policy.error == "accountLocked"
    assert any(c[0] == account.PASSWORD_POLICY_OID for c in caught.value.controls)


def test_an_expired_password(ppolicy):
    with pytest.raises(account.PasswordExpired) as caught:
        _bind(ppolicy, "expired")
    assert caught.value.reason == "password_expired"


def test_a_reset_password_must_be_changed(ppolicy):
    # slapd binds, and allows nothing but the password change
    with pytest.raises(account.PasswordMustChange) as caught:
        _bind(ppolicy, "reset")
    assert caught.value.code == 0 and caught.value.policy.error == "changeAfterReset"


def test_grace_logins_are_reported(ppolicy):
    first = _bind(ppolicy, "grace")
    second = _bind(ppolicy, "grace")
    assert (first.grace_logins, second.grace_logins) == (2, 1)
    assert first.expires_in is None


def test_an_expiry_warning_is_reported(ppolicy):
    result = _bind(ppolicy, "warned")
    assert 0 < result.expires_in <= 23 * 3600
    assert result.grace_logins is None


def test_the_request_control_is_sent_only_when_asked(ppolicy):
    with orvel.connect(ppolicy.uri) as conn:
        plain = conn.bind(_dn("warned"), PASSWORD)
        assert isinstance(plain, orvel.Result) and plain.controls == []
        assert orvel.ad.bind(conn, _dn("warned"), PASSWORD, password_policy=False).expires_in is None


def test_aio_bind_with_password_policy(ppolicy):
    async def main():
        async with orvel.aio.connect(ppolicy.uri) as conn:
            warned = await conn.bind(_dn("warned"), PASSWORD, password_policy=True)
            with pytest.raises(account.PasswordExpired):
                await conn.bind(_dn("expired"), PASSWORD, password_policy=True)
            return warned

    assert asyncio.run(main()).expires_in > 0


@pytest.mark.parametrize("value, expected", [
    (b"\x30\x00", account.PasswordPolicy()),
    (b"\x30\x05\xa0\x03\x80\x01\x00", account.PasswordPolicy(expires_in=0)),
    (b"\x30\x06\xa0\x04\x80\x02\x0e\x10", account.PasswordPolicy(expires_in=3600)),
    (b"\x30\x05\xa0\x03\x81\x01\x02", account.PasswordPolicy(grace_logins=2)),
    (b"\x30\x03\x81\x01\x01", account.PasswordPolicy(error="accountLocked")),
    (b"\x30\x08\xa0\x03\x81\x01\x00\x81\x01\x00", account.PasswordPolicy(grace_logins=0, error="passwordExpired")),
    (b"\x30\x03\x81\x01\x63", account.PasswordPolicy(error="error 99")),
    (b"\x30\x81\x03\x81\x01\x02", account.PasswordPolicy(error="changeAfterReset")),
])
def test_password_policy_values_decode(value, expected):
    assert account.parse_password_policy(value) == expected


@pytest.mark.parametrize("value", [
    b"", b"\x30", b"\x30\x05\x81\x01\x01", b"\x31\x00", b"\x30\x00\x00", b"\x30\x03\x82\x01\x01",
    b"\x30\x04\xa0\x02\x82\x00", b"\x30\x05\xa0\x03\x80\x01\xff", b"\x30\x06\x81\x01\x01\x81\x01\x01",
    b"\x30\x02\x81\x00", b"\x30\x85\x00\x00\x00\x00\x00", b"\x30\x80\x00\x00", b"\x30\x03\x9f\x01\x01",
])
def test_malformed_password_policy_values_raise_value_error(value):
    with pytest.raises(ValueError):
        account.parse_password_policy(value)


AD_TEXT = "80090308: LdapErr: DSID-0C0903A9, comment: AcceptSecurityContext error, data {}, v1db1"


@pytest.mark.parametrize("info, cls", [
    *[(AD_TEXT.format(code), cls) for code, cls in account.AD_REASONS.items()],
    ("something else", account.WrongCredentials),
    (None, account.WrongCredentials),
])
def test_classify_reads_the_diagnostic_text(info, cls):
    exc = orvel.INVALID_CREDENTIALS({"desc": "Invalid credentials", **({"info": info} if info else {})})
    new = account.classify(exc)
    assert type(new) is cls and new.diagnostic == info and new.args == exc.args


def test_classify_leaves_other_errors_alone():
    exc = orvel.NO_SUCH_OBJECT({"desc": "No such object"})
    assert account.classify(exc) is exc
