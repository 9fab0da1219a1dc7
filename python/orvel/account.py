"""Account state, in one vocabulary for Active Directory and OpenLDAP.

A failed simple bind (``INVALID_CREDENTIALS``) says why when the server
tells: Active Directory puts a code in its diagnostic text
(``... AcceptSecurityContext error, data 775, ...``), OpenLDAP's ppolicy
overlay answers with the password policy response control
(1.3.6.1.4.1.42.2.27.8.5.1). Both map onto the same subclasses of
``orvel.INVALID_CREDENTIALS``, each with ``.reason`` and the server's own
text in ``.diagnostic``:

    try:
        conn.bind(dn, password, password_policy=True)
    except orvel.account.AccountLocked:
        ...
    except orvel.account.PasswordExpired as exc:
        print(exc.reason, exc.diagnostic)

A successful bind says what the server warned: ``BindResult``'s
``expires_in`` (seconds until the password expires) and ``grace_logins``
(binds left with an expired password).
"""

from __future__ import annotations

import re
from typing import Any, Dict, List, NamedTuple, Optional, Sequence, Tuple, Type

import _orvel

from . import _session

__all__ = [
    "PASSWORD_POLICY_OID",
    "password_policy_control",
    "PasswordPolicy",
    "parse_password_policy",
    "BindResult",
    "AccountError",
    "WrongCredentials",
    "AccountLocked",
    "AccountDisabled",
    "AccountExpired",
    "PasswordExpired",
    "PasswordMustChange",
    "OutsideLogonHours",
    "WorkstationNotAllowed",
    "classify",
    "bind_outcome",
]

#: The password policy control (draft-behera-ldap-password-policy).
PASSWORD_POLICY_OID = "1.3.6.1.4.1.42.2.27.8.5.1"
_INVALID_CREDENTIALS = 49


def password_policy_control(critical: bool = False) -> Any:
    """The password policy request control (it has no value)."""
    from ._common import Control

    return Control(PASSWORD_POLICY_OID, b"", critical)


def with_policy_request(controls: Optional[List[Any]]) -> List[Any]:
    """A bind's request controls with the password policy request added
    (once)."""
    sent = list(controls or ())
    if not any(isinstance(c, tuple) and c and c[0] == PASSWORD_POLICY_OID for c in sent):
        sent.append(password_policy_control())
    return sent


def checked_bind(final: Any) -> Any:
    """The Result of a successful bind; a failed one raised, INVALID_CREDENTIALS
    as the AccountError subclass of its reason where the server gave one."""
    if final.code == 0:
        return final
    error = _session.error(final)
    if final.code == _INVALID_CREDENTIALS:
        raise classify(error, list(final.controls or []))
    raise error


# -- the response control ------------------------------------------------------------

# The error names of the response value's ENUMERATED, in order.
PPOLICY_ERRORS = (
    "passwordExpired",
    "accountLocked",
    "changeAfterReset",
    "passwordModNotAllowed",
    "mustSupplyOldPassword",
    "insufficientPasswordQuality",
    "passwordTooShort",
    "passwordTooYoung",
    "passwordInHistory",
    "passwordTooLong",
)


class PasswordPolicy(NamedTuple):
    """A decoded password policy response: seconds before the password
    expires, grace binds left, and the error (a name of PPOLICY_ERRORS, or
    ``"error N"`` for a number it does not know); None where not sent."""

    expires_in: Optional[int] = None
    grace_logins: Optional[int] = None
    error: Optional[str] = None


def _tlv(data: bytes, pos: int, end: int) -> Tuple[int, int, int]:
    """(tag, start of the contents, end of the contents) of the BER element
    at `pos`; definite lengths only, every length checked against `end`."""
    if pos + 2 > end:
        raise ValueError("truncated BER element")
    tag = data[pos]
    if tag & 0x1F == 0x1F:
        raise ValueError("multi-byte BER tags are not used here")
    length = data[pos + 1]
    pos += 2
    if length & 0x80:
        count = length & 0x7F
        if count == 0 or count > 4 or pos + count > end:
            raise ValueError("bad BER length")
        length = int.from_bytes(data[pos:pos + count], "big")
        pos += count
    if pos + length > end:
        raise ValueError("BER length past the end of the value")
    return tag, pos, pos + length


def _integer(data: bytes, start: int, end: int) -> int:
    if start == end or end - start > 8:
        raise ValueError("bad BER integer")
    return int.from_bytes(data[start:end], "big", signed=True)


def parse_password_policy(value: bytes) -> PasswordPolicy:
    """Decodes a password policy response control's value (BER):
    SEQUENCE { warning [0] CHOICE { timeBeforeExpiration [0] INTEGER,
    graceAuthNsRemaining [1] INTEGER } OPTIONAL, error [1] ENUMERATED
    OPTIONAL }. Raises ValueError for anything else."""
    data = bytes(value)
    tag, pos, end = _tlv(data, 0, len(data))
    if tag != 0x30 or end != len(data):
        raise ValueError("a password policy response is one SEQUENCE")
    expires_in = grace = None
    error: Optional[str] = None
    seen = -1
    while pos < end:
        tag, start, stop = _tlv(data, pos, end)
        if tag == 0xA0 and seen < 0:
            inner, istart, istop = _tlv(data, start, stop)
            if istop != stop:
                raise ValueError("one warning only")
            number = _integer(data, istart, istop)
            if number < 0:
                raise ValueError("negative warning value")
            if inner == 0x80:
                expires_in = number
            elif inner == 0x81:
                grace = number
            else:
                raise ValueError(f"unknown warning tag 0x{inner:02x}")
            seen = 0
        elif tag == 0x81 and seen < 1:
            number = _integer(data, start, stop)
            error = PPOLICY_ERRORS[number] if 0 <= number < len(PPOLICY_ERRORS) else f"error {number}"
            seen = 1
        else:
            raise ValueError(f"unexpected element 0x{tag:02x} in a password policy response")
        pos = stop
    return PasswordPolicy(expires_in, grace, error)


def _policy_of(controls: Optional[Sequence[Any]]) -> Optional[PasswordPolicy]:
    for control in controls or ():
        if control[0] == PASSWORD_POLICY_OID and control[1]:
            try:
                return parse_password_policy(control[1])
            except ValueError:
                return None
    return None


# -- the exceptions ----------------------------------------------------------------


class AccountError(_orvel.INVALID_CREDENTIALS):
    """A refused bind whose reason is known. ``reason`` names it;
    ``diagnostic`` is the server's text; ``policy`` the decoded password
    policy response when one came; ``code``, ``info`` and ``controls`` are
    those of the failed result."""

    reason = "invalid_credentials"
    diagnostic: Optional[str]
    policy: Optional[PasswordPolicy]
    code: int
    info: Optional[str]
    matched: Optional[str]
    referrals: Optional[List[str]]
    controls: List[Any]


class WrongCredentials(AccountError):
    """Wrong password, or no such account."""


class AccountLocked(AccountError):
    reason = "account_locked"


class AccountDisabled(AccountError):
    reason = "account_disabled"


class AccountExpired(AccountError):
    reason = "account_expired"


class PasswordExpired(AccountError):
    reason = "password_expired"


class PasswordMustChange(AccountError):
    reason = "password_must_change"


class OutsideLogonHours(AccountError):
    reason = "outside_logon_hours"


class WorkstationNotAllowed(AccountError):
    reason = "workstation_not_allowed"


# Active Directory's sub-codes of AcceptSecurityContext (the "data" word).
AD_REASONS: Dict[str, Type[AccountError]] = {
    "52e": WrongCredentials,
    "525": WrongCredentials,
    "533": AccountDisabled,
    "532": PasswordExpired,
    "775": AccountLocked,
    "773": PasswordMustChange,
    "701": AccountExpired,
    "530": OutsideLogonHours,
    "531": WorkstationNotAllowed,
}
PPOLICY_REASONS: Dict[str, Type[AccountError]] = {
    "passwordExpired": PasswordExpired,
    "accountLocked": AccountLocked,
    "changeAfterReset": PasswordMustChange,
}
_AD_DATA = re.compile(r"\bdata ([0-9a-fA-F]{3,8})\b")


def _field(exc: BaseException, name: str) -> Any:
    value = getattr(exc, name, None)
    if value is None and exc.args and isinstance(exc.args[0], dict):
        value = exc.args[0].get(name)
    return value


def classify(exc: BaseException, controls: Optional[Sequence[Any]] = None) -> BaseException:
    """The AccountError subclass instance for an INVALID_CREDENTIALS
    exception (its ``info`` and ``controls``, or the `controls` given);
    any other exception comes back as it is."""
    if not isinstance(exc, _orvel.INVALID_CREDENTIALS) or isinstance(exc, AccountError):
        return exc
    info = _field(exc, "info")
    if controls is None:
        controls = _field(exc, "controls") or []
    policy = _policy_of(controls)
    cls: Type[AccountError] = WrongCredentials
    if policy is not None and policy.error in PPOLICY_REASONS:
        cls = PPOLICY_REASONS[policy.error]
    elif isinstance(info, str):
        match = _AD_DATA.search(info)
        if match:
            cls = AD_REASONS.get(match.group(1).lower(), WrongCredentials)
    new = cls(*exc.args)
    new.diagnostic = info
    new.policy = policy
    new.code = getattr(exc, "code", _INVALID_CREDENTIALS)
    new.info = info
    new.matched = _field(exc, "matched")
    new.referrals = _field(exc, "referrals")
    new.controls = list(controls)
    new.__traceback__ = exc.__traceback__
    return new


class BindResult(NamedTuple):
    """What a successful bind told: the response controls, and the password
    policy's warnings (None when the server said nothing)."""

    controls: List[Any]
    expires_in: Optional[int] = None
    grace_logins: Optional[int] = None
    result: Optional[Any] = None


def bind_outcome(final: Any) -> BindResult:
    """The BindResult of a bind's final result; a failed one is raised,
    INVALID_CREDENTIALS as its AccountError subclass. A bind the server
    accepted only for a password change (ppolicy's changeAfterReset) raises
    PasswordMustChange with ``code`` 0: the connection stays bound, for
    that change alone."""
    controls = list(final.controls or [])
    if final.code != 0:
        error = _session.error(tuple(final))
        if final.code == _INVALID_CREDENTIALS:
            raise classify(error, controls)
        raise error
    policy = _policy_of(controls)
    if policy is None:
        return BindResult(controls, result=final)
    if policy.error in PPOLICY_REASONS:
        # bound, but only for changing the password (slapd's pwdReset)
        error = _session.error(_session.Result((final.msgtype, _INVALID_CREDENTIALS, final.matched, final.info,
                                                None, controls, None, None)))
        raised = classify(error, controls)
        assert isinstance(raised, AccountError)
        raised.code = final.code
        raise raised
    return BindResult(controls, policy.expires_in, policy.grace_logins, final)
