"""Active Directory helpers, for ``orvel.Connection`` and
``orvel.aio.Connection`` alike.

Every helper that talks to the server takes the connection first; given
an ``orvel.aio.Connection`` it returns a coroutine (``await
orvel.ad.groups(conn, dn)``), else it blocks and returns the answer. The
steps are written once and run by either.

- ``search(conn, ..., auto_range=True)``: ranged retrieval; attributes
  that the server splits (``member;range=0-1499``) are asked for window by
  window and come back whole under their plain name.
- ``bind``: a simple bind with the password policy request control,
  failures classified (``orvel.account``).
- ``set_password``, ``change_password``: ``unicodePwd``; refused on a
  connection that is neither TLS nor sealed by its SASL layer.
- ``groups`` (tokenGroups, nested, as DNs), ``members`` (nested through
  LDAP_MATCHING_RULE_IN_CHAIN), ``dirsync`` (changes since a cookie).
- controls (SD flags, extended DN, show deleted, tree delete, server
  notification) and values (``objectSid``, ``objectGUID``, FILETIME,
  ``userAccountControl``, ``<SID=...>``/``<GUID=...>`` bases).
"""

from __future__ import annotations

import datetime as _dt
import enum
import re
import struct
import uuid
from typing import Any, Callable, Dict, Generator, Iterable, List, Optional, Sequence, Tuple, Union

import _orvel

from . import _session, account
from .account import PASSWORD_POLICY_OID, BindResult, password_policy_control
from ._common import Control, SearchResult
from .filter import escape as _escape_filter

__all__ = [
    "SD_FLAGS_OID", "EXTENDED_DN_OID", "SHOW_DELETED_OID", "TREE_DELETE_OID", "NOTIFICATION_OID",
    "DIRSYNC_OID", "IN_CHAIN_RULE", "PASSWORD_POLICY_OID",
    "sd_flags_control", "extended_dn_control", "show_deleted_control", "tree_delete_control",
    "notification_control", "dirsync_control", "parse_dirsync_control",
    "sid_to_str", "sid_from_str", "guid_to_uuid", "uuid_to_guid", "filetime_to_datetime",
    "datetime_to_filetime", "UserAccountControl", "sid_base", "guid_base", "join_ranges", "complete_ranges",
    "search", "bind", "set_password", "change_password", "groups", "members", "dirsync", "DirSyncResult",
]

#: The security descriptor flags control (which parts of ntSecurityDescriptor).
SD_FLAGS_OID = "1.2.840.113556.1.4.801"
#: The extended DN control (DNs with their <GUID=...> and <SID=...>).
EXTENDED_DN_OID = "1.2.840.113556.1.4.529"
#: The show deleted control (tombstones in search results).
SHOW_DELETED_OID = "1.2.840.113556.1.4.417"
#: The tree delete control (a delete that takes the subtree along).
TREE_DELETE_OID = "1.2.840.113556.1.4.805"
#: The change notification control (a search that reports changes).
NOTIFICATION_OID = "1.2.840.113556.1.4.528"
#: The DirSync control (the changes since a cookie).
DIRSYNC_OID = "1.2.840.113556.1.4.841"
#: The matching rule LDAP_MATCHING_RULE_IN_CHAIN, for transitive group
#: membership: ``(memberOf:1.2.840.113556.1.4.1941:=cn=g,...)``.
IN_CHAIN_RULE = "1.2.840.113556.1.4.1941"

Text = Union[str, bytes]

# -- BER, the little the AD controls need ----------------------------------------------


def _ber_length(n: int) -> bytes:
    if n < 0x80:
        return bytes([n])
    raw = n.to_bytes((n.bit_length() + 7) // 8, "big")
    return bytes([0x80 | len(raw)]) + raw


def _ber(tag: int, body: bytes) -> bytes:
    return bytes([tag]) + _ber_length(len(body)) + body


def _ber_int(n: int) -> bytes:
    length = max(1, (n.bit_length() + 8) // 8)
    return _ber(0x02, n.to_bytes(length, "big", signed=True))


def _ber_elements(value: bytes) -> List[Tuple[int, bytes]]:
    """The elements inside one BER SEQUENCE that is the whole value."""
    from .account import _tlv

    data = bytes(value)
    tag, pos, end = _tlv(data, 0, len(data))
    if tag != 0x30 or end != len(data):
        raise ValueError("expected one BER SEQUENCE")
    out = []
    while pos < end:
        tag, start, stop = _tlv(data, pos, end)
        out.append((tag, data[start:stop]))
        pos = stop
    return out


# -- controls ----------------------------------------------------------------------------


class SDFlags(enum.IntFlag):
    OWNER = 0x1
    GROUP = 0x2
    DACL = 0x4
    SACL = 0x8


def sd_flags_control(flags: int = SDFlags.OWNER | SDFlags.GROUP | SDFlags.DACL, critical: bool = True) -> Control:
    """Which parts of nTSecurityDescriptor to read or write (SACL needs
    the right to it)."""
    return Control(SD_FLAGS_OID, _ber(0x30, _ber_int(int(flags))), critical)


def extended_dn_control(string_format: bool = True, critical: bool = False) -> Control:
    """DNs come back as ``<GUID=...>;<SID=...>;dn``, GUID and SID as text
    (``string_format``) or hexadecimal."""
    return Control(EXTENDED_DN_OID, _ber(0x30, _ber_int(1 if string_format else 0)), critical)


def show_deleted_control(critical: bool = True) -> Control:
    """Searches see deleted objects (tombstones) too."""
    return Control(SHOW_DELETED_OID, b"", critical)


def tree_delete_control(critical: bool = True) -> Control:
    """A delete removes the entry with everything below it."""
    return Control(TREE_DELETE_OID, b"", critical)


def notification_control(critical: bool = True) -> Control:
    """A search that stays open and returns each entry when it changes."""
    return Control(NOTIFICATION_OID, b"", critical)


class DirSyncFlags(enum.IntFlag):
    OBJECT_SECURITY = 0x1
    ANCESTORS_FIRST_ORDER = 0x800
    PUBLIC_DATA_ONLY = 0x2000
    INCREMENTAL_VALUES = 0x80000000


def dirsync_control(cookie: bytes = b"", flags: int = 0, max_bytes: int = 0x100000, critical: bool = True) -> Control:
    value = _ber(0x30, _ber_int(int(flags) - (1 << 32) if flags & 0x80000000 else int(flags))
                 + _ber_int(max_bytes) + _ber(0x04, bytes(cookie)))
    return Control(DIRSYNC_OID, value, critical)


def parse_dirsync_control(value: bytes) -> Tuple[bool, bytes]:
    """(more results to come, the cookie) of a DirSync response control."""
    elements = _ber_elements(value)
    if len(elements) != 3 or [t for t, _ in elements] != [0x02, 0x02, 0x04]:
        raise ValueError("a DirSync response is SEQUENCE { INTEGER, INTEGER, OCTET STRING }")
    return int.from_bytes(elements[0][1], "big", signed=True) != 0, elements[2][1]


# -- values ------------------------------------------------------------------------------


def sid_to_str(value: bytes) -> str:
    """A binary objectSid as ``S-1-5-21-...``."""
    data = bytes(value)
    if len(data) < 8 or data[0] != 1 or len(data) != 8 + 4 * data[1]:
        raise ValueError("not a binary SID")
    authority = int.from_bytes(data[2:8], "big")
    subs = struct.unpack(f"<{data[1]}I", data[8:])
    return "S-1-" + "-".join(str(n) for n in (authority, *subs))


_SID_TEXT = re.compile(r"S-1-(\d+)((?:-\d+){0,15})\Z", re.I)


def sid_from_str(text: str) -> bytes:
    """``S-1-5-...`` as the binary objectSid."""
    match = _SID_TEXT.match(text.strip())
    if not match:
        raise ValueError(f"not a SID: {text!r}")
    authority = int(match.group(1))
    subs = [int(n) for n in match.group(2).split("-")[1:]]
    if authority >= 1 << 48 or any(n >= 1 << 32 for n in subs):
        raise ValueError(f"SID part out of range: {text!r}")
    return bytes([1, len(subs)]) + authority.to_bytes(6, "big") + struct.pack(f"<{len(subs)}I", *subs)


def guid_to_uuid(value: bytes) -> uuid.UUID:
    """A binary objectGUID (the first three fields little-endian, as AD
    stores them) as a uuid.UUID."""
    if len(value) != 16:
        raise ValueError("an objectGUID has 16 bytes")
    return uuid.UUID(bytes_le=bytes(value))


def uuid_to_guid(value: Union[uuid.UUID, str]) -> bytes:
    """A UUID (or its text) as the binary objectGUID."""
    return (value if isinstance(value, uuid.UUID) else uuid.UUID(str(value))).bytes_le


_EPOCH = _dt.datetime(1601, 1, 1, tzinfo=_dt.timezone.utc)
_NEVER = 0x7FFFFFFFFFFFFFFF


def filetime_to_datetime(value: Union[int, bytes, str]) -> Optional[_dt.datetime]:
    """A FILETIME (100 ns units since 1601, as pwdLastSet, accountExpires,
    lastLogonTimestamp hold it) as an aware UTC datetime; None for 0 and
    for "never" (0x7FFFFFFFFFFFFFFF)."""
    ticks = int(value.decode() if isinstance(value, bytes) else value)
    if ticks <= 0 or ticks >= _NEVER:
        return None
    return _EPOCH + _dt.timedelta(microseconds=ticks // 10)


def datetime_to_filetime(value: _dt.datetime) -> int:
    if value.tzinfo is None:
        raise ValueError("give an aware datetime (UTC)")
    delta = value - _EPOCH
    return (delta.days * 86400 + delta.seconds) * 10_000_000 + delta.microseconds * 10


class UserAccountControl(enum.IntFlag):
    SCRIPT = 0x1
    ACCOUNTDISABLE = 0x2
    HOMEDIR_REQUIRED = 0x8
    LOCKOUT = 0x10
    PASSWD_NOTREQD = 0x20
    PASSWD_CANT_CHANGE = 0x40
    ENCRYPTED_TEXT_PWD_ALLOWED = 0x80
    TEMP_DUPLICATE_ACCOUNT = 0x100
    NORMAL_ACCOUNT = 0x200
    INTERDOMAIN_TRUST_ACCOUNT = 0x800
    WORKSTATION_TRUST_ACCOUNT = 0x1000
    SERVER_TRUST_ACCOUNT = 0x2000
    DONT_EXPIRE_PASSWORD = 0x10000
    MNS_LOGON_ACCOUNT = 0x20000
    SMARTCARD_REQUIRED = 0x40000
    TRUSTED_FOR_DELEGATION = 0x80000
    NOT_DELEGATED = 0x100000
    USE_DES_KEY_ONLY = 0x200000
    DONT_REQ_PREAUTH = 0x400000
    PASSWORD_EXPIRED = 0x800000
    TRUSTED_TO_AUTH_FOR_DELEGATION = 0x1000000
    PARTIAL_SECRETS_ACCOUNT = 0x4000000

    @classmethod
    def of(cls, value: Union[int, bytes, str]) -> "UserAccountControl":
        """From an attribute value (b"512")."""
        return cls(int(value.decode() if isinstance(value, bytes) else value))


def sid_base(sid: Union[str, bytes]) -> str:
    """A search base naming an object by its SID: ``<SID=S-1-...>``."""
    return f"<SID={sid if isinstance(sid, str) else sid_to_str(sid)}>"


def guid_base(guid: Union[uuid.UUID, str, bytes]) -> str:
    """A search base naming an object by its GUID: ``<GUID=...>``."""
    if isinstance(guid, bytes):
        guid = guid_to_uuid(guid)
    return f"<GUID={uuid.UUID(str(guid))}>"


def unicode_pwd(password: str) -> bytes:
    """A password as unicodePwd takes it: quoted, UTF-16LE."""
    return f'"{password}"'.encode("utf-16-le")


# -- running the steps -----------------------------------------------------------------
#
# Each helper is a generator of steps, (method name, args, kwargs) on the
# connection; _run sends it the answers, blocking or awaited.

Step = Tuple[str, Tuple[Any, ...], Dict[str, Any]]
Steps = Generator[Step, Any, Any]


def _is_async(conn: Any) -> bool:
    from . import aio

    return isinstance(conn, aio.Connection)


def _call_blocking(conn: Any, name: str, args: Tuple[Any, ...], kwargs: Dict[str, Any]) -> Any:
    if name == "paged_search":
        return SearchResult(conn.paged_search(*args, **kwargs))
    return getattr(conn, name)(*args, **kwargs)


async def _call_async(conn: Any, name: str, args: Tuple[Any, ...], kwargs: Dict[str, Any]) -> Any:
    if name == "paged_search":
        return SearchResult([entry async for entry in conn.paged_search(*args, **kwargs)])
    return await getattr(conn, name)(*args, **kwargs)


def _drive_blocking(conn: Any, steps: Steps) -> Any:
    try:
        step = next(steps)
        while True:
            try:
                answer = _call_blocking(conn, *step)
            except Exception as exc:
                step = steps.throw(exc)
            else:
                step = steps.send(answer)
    except StopIteration as stop:
        return stop.value


async def _drive_async(conn: Any, steps: Steps) -> Any:
    try:
        step = next(steps)
        while True:
            try:
                answer = await _call_async(conn, *step)
            except Exception as exc:
                step = steps.throw(exc)
            else:
                step = steps.send(answer)
    except StopIteration as stop:
        return stop.value


def _run(conn: Any, steps: Steps) -> Any:
    if _is_async(conn):
        return _drive_async(conn, steps)
    return _drive_blocking(conn, steps)


def _step(name: str, *args: Any, **kwargs: Any) -> Step:
    return (name, args, kwargs)


def _naming_context(base: Optional[str]) -> Steps:
    if base is not None:
        return base
    found = yield _step("search", "", _orvel.SCOPE_BASE, "(objectClass=*)", ["defaultNamingContext"])
    for _dn, attrs in found:
        values = attrs.get("defaultNamingContext")
        if values:
            return values[0].decode("utf-8")
    raise ValueError("the server names no defaultNamingContext: give base=")


def _text(value: Text) -> str:
    return value.decode("utf-8", "surrogateescape") if isinstance(value, bytes) else value


# -- ranged retrieval --------------------------------------------------------------------

_RANGED = re.compile(r"^(?P<name>[^;]+(?:;(?!range=)[^;]+)*);range=(?P<low>\d+)-(?P<high>\d+|\*)$", re.I)


def has_ranges(attrs: Dict[str, List[bytes]]) -> bool:
    """Whether an entry holds a window of a ranged attribute."""
    return any(";range=" in key.lower() for key in attrs)


def join_ranges(attrs: Dict[str, List[bytes]]) -> List[Tuple[str, int]]:
    """Folds ``name;range=LOW-HIGH`` values into ``name`` in place; returns
    the (name, next low) of the windows still to fetch (HIGH not ``*``)."""
    pending = []
    for key in [k for k in attrs if ";range=" in k.lower()]:
        match = _RANGED.match(key)
        if not match:
            continue
        name = match.group("name")
        values = list(attrs.pop(key))
        attrs[name] = list(attrs[name]) + values if name in attrs else values
        if match.group("high") != "*":
            pending.append((name, int(match.group("high")) + 1))
    return pending


def _window(name: str, low: int, size: Optional[int]) -> str:
    return f"{name};range={low}-{'*' if size is None else low + size - 1}"


def _complete(dn: str, entry: Dict[str, List[bytes]], range_size: Optional[int], kwargs: Dict[str, Any]) -> Steps:
    pending = join_ranges(entry)
    while pending:
        name, low = pending.pop()
        more = yield _step("search", dn, _orvel.SCOPE_BASE, "(objectClass=*)", [_window(name, low, range_size)],
                           **kwargs)
        for _dn, extra in more:
            got = False
            for key in [k for k in extra if k.lower().startswith(name.lower() + ";range=")]:
                got = True
                match = _RANGED.match(key)
                entry[name] = list(entry[name]) + list(extra.pop(key))
                if match and match.group("high") != "*":
                    pending.append((name, int(match.group("high")) + 1))
            if not got and name in extra:
                # answered whole after all
                entry[name] = list(extra[name])
    return entry


def _ranged_search(base: Text, scope: int, filter: Text, attrs: Optional[Sequence[Text]], range_size: Optional[int],
                   kwargs: Dict[str, Any]) -> Steps:
    wanted = [_text(a) for a in attrs] if attrs else None
    asked = wanted
    if wanted is not None and range_size is not None:
        asked = [_window(a, 0, range_size) if a not in ("*", "+", "1.1") else a for a in wanted]
    result = yield _step("search", base, scope, filter, asked, **kwargs)
    follow = {k: v for k, v in kwargs.items() if k in ("controls", "timeout")}
    for dn, entry in result:
        yield from _complete(dn, entry, range_size, follow)
    return result


def complete_ranges(conn: Any, dn: str, attrs: Dict[str, List[bytes]], *, range_size: Optional[int] = None,
                    controls: Optional[Sequence[Control]] = None, timeout: Optional[float] = None) -> Any:
    """Makes one entry whole, in place and returned: its ``name;range=``
    values are joined under ``name`` and the windows still missing are
    read from the server (for entries that search_iter or paged_search
    hand out one by one)."""
    return _run(conn, _complete(dn, attrs, range_size, {"controls": controls, "timeout": timeout}))


def search(conn: Any, base: Text, scope: int = _orvel.SCOPE_SUBTREE, filter: Text = "(objectClass=*)",
           attrs: Optional[Sequence[Text]] = None, *, auto_range: bool = True, range_size: Optional[int] = None,
           **kwargs: Any) -> Any:
    """``conn.search`` whose multi-valued attributes come back whole: when
    the server answers with ``name;range=LOW-HIGH``, the next windows are
    asked for (``name;range=HIGH+1-*``, or windows of `range_size` values
    when given) and joined under ``name``. Servers that do not split are
    answered as they are. Other keywords go to ``conn.search``."""
    if not auto_range:
        return conn.search(base, scope, filter, attrs, **kwargs)
    return _run(conn, _ranged_search(base, scope, filter, attrs, range_size, kwargs))


# -- binding -------------------------------------------------------------------------------


def _bind(dn: Optional[Text], password: Optional[Text], password_policy: bool,
          controls: Optional[Sequence[Control]], timeout: Optional[float]) -> Steps:
    result = yield _step("bind", dn, password, controls=controls, timeout=timeout, password_policy=password_policy)
    if isinstance(result, BindResult):
        return result
    return BindResult(list(result.controls), result=result)


def bind(conn: Any, dn: Optional[Text], password: Optional[Text], *, password_policy: bool = True,
         controls: Optional[Sequence[Control]] = None, timeout: Optional[float] = None) -> Any:
    """A simple bind that sends the password policy request control and
    returns an ``orvel.account.BindResult`` (its warnings); a refused bind
    raises the ``orvel.account`` class of its reason."""
    return _run(conn, _bind(dn, password, password_policy, controls, timeout))


# -- passwords ---------------------------------------------------------------------------------


def _require_protection(conn: Any) -> None:
    tls, ssf = _session.protection(conn._session)
    if not tls and ssf <= 1:
        raise _session.CONFIDENTIALITY_REQUIRED({
            "desc": "Confidentiality required",
            "info": "a password is sent only over TLS (ldaps:// or StartTLS) or a sealed SASL layer",
        })


def _modify(dn: Text, changes: List[Tuple[int, str, List[bytes]]], timeout: Optional[float]) -> Steps:
    yield _step("modify", dn, changes, timeout=timeout)


def set_password(conn: Any, dn: Text, new: str, *, timeout: Optional[float] = None) -> Any:
    """Sets a password as an administrator (unicodePwd replaced)."""
    _require_protection(conn)
    return _run(conn, _modify(dn, [(_orvel.MOD_REPLACE, "unicodePwd", [unicode_pwd(new)])], timeout))


def change_password(conn: Any, dn: Text, old: str, new: str, *, timeout: Optional[float] = None) -> Any:
    """Changes a password as its user: the old value deleted, the new one
    added in one modify."""
    _require_protection(conn)
    return _run(conn, _modify(dn, [(_orvel.MOD_DELETE, "unicodePwd", [unicode_pwd(old)]),
                                   (_orvel.MOD_ADD, "unicodePwd", [unicode_pwd(new)])], timeout))


# -- memberships -------------------------------------------------------------------------------


def _groups(dn: Text, timeout: Optional[float]) -> Steps:
    found = yield _step("search", dn, _orvel.SCOPE_BASE, "(objectClass=*)", ["tokenGroups"], timeout=timeout)
    sids = [v for _dn, attrs in found for v in attrs.get("tokenGroups", [])]
    out: List[str] = []
    for sid in sids:
        try:
            hit = yield _step("search", sid_base(sid), _orvel.SCOPE_BASE, "(objectClass=*)", ["1.1"], timeout=timeout)
        except _orvel.NO_SUCH_OBJECT:
            continue
        out.extend(entry_dn for entry_dn, _attrs in hit)
    return out


def groups(conn: Any, dn: Text, *, timeout: Optional[float] = None) -> Any:
    """The DNs of every group `dn` belongs to, directly or through other
    groups (its tokenGroups, security groups only, the primary group
    included)."""
    return _run(conn, _groups(dn, timeout))


def _members(group: Text, nested: bool, base: Optional[str], page_size: int, timeout: Optional[float]) -> Steps:
    root = yield from _naming_context(base)
    rule = f":{IN_CHAIN_RULE}:" if nested else ""
    filt = f"(memberOf{rule}={_escape_filter(_text(group))})"
    found = yield _step("paged_search", root, _orvel.SCOPE_SUBTREE, filt, ["1.1"], page_size=page_size,
                        timeout=timeout)
    return [dn for dn, _attrs in found]


def members(conn: Any, group: Text, *, nested: bool = True, base: Optional[str] = None, page_size: int = 500,
            timeout: Optional[float] = None) -> Any:
    """The DNs of the group's members; with `nested`, the members of its
    member groups too, at any depth (LDAP_MATCHING_RULE_IN_CHAIN). `base`
    is where to look (the domain's naming context by default)."""
    return _run(conn, _members(group, nested, base, page_size, timeout))


# -- DirSync -------------------------------------------------------------------------------------


class DirSyncResult(SearchResult):
    """The changed entries of one DirSync round, ``(dn, attrs)`` with the
    changed attributes only; ``cookie`` resumes after them."""

    cookie: bytes


def _dirsync(base: Optional[str], cookie: Optional[bytes], filter: Text, attrs: Optional[Sequence[Text]], flags: int,
             max_bytes: int, timeout: Optional[float]) -> Steps:
    root = yield from _naming_context(base)
    result = DirSyncResult()
    cookie = bytes(cookie or b"")
    while True:
        found = yield _step("search", root, _orvel.SCOPE_SUBTREE, filter, attrs,
                            controls=[dirsync_control(cookie, flags, max_bytes)], timeout=timeout)
        result.extend(found)
        more = False
        for control in found.controls:
            if control[0] == DIRSYNC_OID:
                more, cookie = parse_dirsync_control(control[1])
        if not more:
            break
    result.cookie = cookie
    return result


def dirsync(conn: Any, base: Optional[str] = None, *, cookie: Optional[bytes] = None,
            filter: Text = "(objectClass=*)", attrs: Optional[Sequence[Text]] = None, flags: int = 0,
            max_bytes: int = 0x100000, timeout: Optional[float] = None) -> Any:
    """The objects changed since `cookie` (everything without one) under
    the naming context `base` (the domain's by default): a DirSyncResult
    (iterate it for the changes) whose ``cookie`` is where the next call
    resumes."""
    return _run(conn, _dirsync(base, cookie, filter, attrs, flags, max_bytes, timeout))
