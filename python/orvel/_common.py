"""What the blocking and the asyncio connections share: the value types,
the argument checks, and the reading of final results.

Everything here is independent of how a connection waits; the operations
themselves are written once, in ``orvel.aio``, and ``orvel.connection`` is
generated from them.
"""

from __future__ import annotations

import os
import time
import uuid as _uuid
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, Dict, Iterable, List, NamedTuple, Optional, Sequence, Tuple, TypeVar, Union

import _orvel

from . import _session

if TYPE_CHECKING:
    from typing_extensions import disjoint_base
else:
    _C = TypeVar("_C")

    def disjoint_base(cls: _C) -> _C:  # a marker for type checkers alone
        return cls

Text = Union[str, bytes]
Attrs = Dict[str, List[bytes]]
Entry = Tuple[str, Attrs]
Record = Tuple[Any, ...]

PAGED_RESULTS_OID = "1.2.840.113556.1.4.319"
SORT_REQUEST_OID = "1.2.840.113556.1.4.473"
SORT_RESPONSE_OID = "1.2.840.113556.1.4.474"
WHOAMI_OID = "1.3.6.1.4.1.4203.1.11.3"
PASSWD_OID = "1.3.6.1.4.1.4203.1.11.1"
SYNC_REQUEST_OID = "1.3.6.1.4.1.4203.1.9.1.1"
SYNC_STATE_OID = "1.3.6.1.4.1.4203.1.9.1.2"
SYNC_DONE_OID = "1.3.6.1.4.1.4203.1.9.1.3"
SYNC_INFO_OID = "1.3.6.1.4.1.4203.1.9.1.4"

# Message types of the records that the readers hand over.
ENTRY = 0x64
REFERENCE = 0x73
INTERMEDIATE = 0x79

COMPARE_FALSE = 5
COMPARE_TRUE = 6
# Results that end a search early but after entries may have come: the
# error carries what arrived.
_PARTIAL_CODES = frozenset((3, 4, 11))  # time limit, size limit, admin limit
# libldap's client-side code for a request whose time ran out.
_TIMEOUT_CODE = -5
_REFRESH_AND_PERSIST = 3
_STATE_KINDS = ("present", "add", "modify", "delete")

_VERIFY = ("never", "allow", "try", "demand")
_MIN_VERSIONS = (None, "1.2", "1.3")
DEFAULT_MAX_OUTSTANDING = 64


class Control(NamedTuple):
    """A request or response control: its OID, its value (``b""``: none)
    and whether it is critical."""

    oid: str
    value: bytes = b""
    critical: bool = False


_session.set_control_type(Control)

#: The final result of an operation: ``msgtype``, ``code``, ``matched``,
#: ``info``, ``referrals``, ``controls`` (the response controls, as
#: :class:`Control`), and the ``oid`` and ``value`` of an extended response.
Result = _session.Result


class SearchResult(List[Entry]):
    """The entries of a search, ``(dn, attrs)`` tuples, with the
    continuation URLs in ``references``, the server's response controls in
    ``controls`` and its final :class:`Result` in ``result`` (None until
    the search has ended)."""

    references: List[str]
    controls: List[Control]
    result: Optional[Any]

    def __init__(self, entries: Iterable[Entry] = (), references: Sequence[str] = (),
                 controls: Sequence[Control] = ()) -> None:
        super().__init__(entries)
        self.references = list(references)
        self.controls = list(controls)
        self.result = None


@disjoint_base
class ExtendedResult(Tuple[Optional[str], Optional[bytes]]):
    """What :meth:`Connection.extended` returns: the ``(oid, value)`` of the
    response, with its :class:`Result` in ``result`` and its response
    controls in ``controls``."""

    result: Any
    controls: List[Control]

    def __new__(cls, final: Any) -> "ExtendedResult":
        self = super().__new__(cls, (final.oid, final.value))
        self.result = final
        self.controls = final.controls
        return self

    @property
    def oid(self) -> Optional[str]:
        return self[0]

    @property
    def value(self) -> Optional[bytes]:
        return self[1]


@disjoint_base
class GeneratedPassword(bytes):
    """The password a server generated in a password change (bytes), with
    the change's :class:`Result` in ``result`` and its response controls in
    ``controls``."""

    result: Any
    controls: List[Control]

    def __new__(cls, value: bytes, final: Any) -> "GeneratedPassword":
        self = super().__new__(cls, value)
        self.result = final
        self.controls = final.controls
        return self


class Change(NamedTuple):
    """One record of :meth:`Connection.watch`.

    kind: "add", "modify", "delete", "present" or "refreshed"; dn and attrs
    the entry as it is now (None where the server sends none: a delete
    names the entry alone, "refreshed" nothing); uuid the entry's
    entryUUID in its text form; cookie the latest state to resume from
    (None until the server has sent one).
    """

    kind: str
    dn: Optional[str]
    attrs: Optional[Attrs]
    uuid: Optional[str]
    cookie: Optional[bytes]


@dataclass(frozen=True)
class TLS:
    """TLS settings of one connection, applied to a context of its own.

    ca_file / ca_dir: the CAs to trust; with neither, the system's bundle.

    verify: "demand" (default: the chain and the host name must check
    out), "try", "allow" or "never" (no check at all). min_version: "1.2",
    "1.3" or None (the library's default).
    """

    ca_file: Optional[str] = None
    ca_dir: Optional[str] = None
    cert_file: Optional[str] = None
    key_file: Optional[str] = None
    verify: str = "demand"
    min_version: Optional[str] = None

    def __post_init__(self) -> None:
        for name in ("ca_file", "ca_dir", "cert_file", "key_file"):
            value = getattr(self, name)
            if value is not None and not isinstance(value, (str, bytes)) and not hasattr(value, "__fspath__"):
                raise TypeError(f"{name} must be a path or None, not {type(value).__name__}")
            if hasattr(value, "__fspath__"):
                object.__setattr__(self, name, str(value.__fspath__()))
        if self.verify not in _VERIFY:
            raise ValueError(f"verify must be one of {', '.join(map(repr, _VERIFY))}, not {self.verify!r}")
        if self.min_version not in _MIN_VERSIONS:
            raise ValueError(f"min_version must be '1.2', '1.3' or None, not {self.min_version!r}")


def sort_control(*keys: str, critical: bool = True) -> Control:
    """A server-side sort request (RFC 2891). Each key is an attribute
    name, ``-name`` for reverse order, ``name:rule`` for a matching rule."""
    if not keys:
        raise ValueError("sort_control needs at least one key")
    parsed = []
    for key in keys:
        if not isinstance(key, str):
            raise TypeError(f"sort keys must be str, not {type(key).__name__}")
        reverse = key.startswith("-")
        name, _, rule = key[1:].partition(":") if reverse else key.partition(":")
        if not name:
            raise ValueError(f"sort key {key!r} names no attribute")
        parsed.append((name, rule or None, reverse))
    return Control(SORT_REQUEST_OID, _session.sort_control_value(parsed), critical)


# -- argument checks ---------------------------------------------------------------


def request_controls(controls: Optional[Sequence[Control]]) -> Optional[List[Control]]:
    """The caller's request controls as a private list (the conversion
    checks each one)."""
    if controls is None:
        return None
    if isinstance(controls, (str, bytes, bytearray, memoryview)) or _looks_like_one_control(controls):
        raise TypeError("controls must be a sequence of Control, not a single one")
    try:
        return list(controls)
    except TypeError:
        raise TypeError(f"controls must be a sequence of Control, not {type(controls).__name__}") from None


def _looks_like_one_control(controls: Any) -> bool:
    # A bare (oid, value, critical) tuple: a Control or its plain form.
    if isinstance(controls, Control):
        return True
    return (isinstance(controls, tuple) and 1 <= len(controls) <= 3 and isinstance(controls[0], str))


def paged_search_controls(page_size: int, controls: Optional[Sequence[Control]]) -> List[Control]:
    """The caller's controls of a paged search, its page size checked."""
    if isinstance(page_size, bool) or not isinstance(page_size, int):
        raise TypeError(f"page_size must be int, not {type(page_size).__name__}")
    if page_size < 1:
        raise ValueError(f"page_size must be at least 1, not {page_size}")
    extra = request_controls(controls) or []
    for control in extra:
        if isinstance(control, tuple) and control and control[0] == PAGED_RESULTS_OID:
            raise ValueError("paged_search sets the paged results control itself")
    return extra


def timeout_value(timeout: Optional[float], name: str = "timeout") -> Optional[float]:
    if timeout is None:
        return None
    if isinstance(timeout, bool) or not isinstance(timeout, (int, float)):
        raise TypeError(f"{name} must be a number of seconds or None, not {type(timeout).__name__}")
    if not timeout >= 0:  # negatives and NaN
        raise ValueError(f"{name} must be at least 0, not {timeout!r}")
    return float(timeout)


def max_outstanding_value(value: int) -> int:
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"max_outstanding must be int, not {type(value).__name__}")
    if value < 1:
        raise ValueError(f"max_outstanding must be at least 1, not {value}")
    return value


def cookie_value(cookie: Optional[bytes]) -> Optional[bytes]:
    if cookie is not None and not isinstance(cookie, (bytes, bytearray, memoryview)):
        raise TypeError(f"cookie must be bytes or None, not {type(cookie).__name__}")
    return None if cookie is None else bytes(cookie)


def sync_request(cookie: Optional[bytes]) -> Control:
    return Control(SYNC_REQUEST_OID, _session.sync_request_value(_REFRESH_AND_PERSIST, cookie, False), True)


def paged_request(page_size: int, cookie: bytes) -> Control:
    return Control(PAGED_RESULTS_OID, _session.paged_control_value(page_size, cookie), True)


def next_page_cookie(final: Optional["Result"]) -> bytes:
    if final is None:
        return b""
    for control in final.controls:
        if control[0] == PAGED_RESULTS_OID:
            return bytes(_session.parse_paged_control_value(control[1])[1])
    return b""


# -- typed values ------------------------------------------------------------------

_TEXT_TYPES = (str, bytes, bytearray, memoryview, type(None))


def _typed_kinds() -> Tuple[type, ...]:
    import datetime

    return (int, datetime.datetime, _uuid.UUID)


def _holds_typed(value: Any, kinds: Tuple[type, ...]) -> bool:
    # exact types only: an isinstance check could run a caller's __class__
    if type(value) in (list, tuple):
        return any(type(v) not in _TEXT_TYPES and issubclass(type(v), kinds) for v in value)
    return type(value) not in _TEXT_TYPES and issubclass(type(value), kinds)


def typed_attrs(attrs: Any, decode: Any) -> Any:
    """An add's attributes with Python values (int, bool, datetime, UUID)
    encoded by their syntax; as they are when every value is text, so that
    the conversion reports what is wrong with them."""
    from . import values

    if decode is None:
        if type(attrs) is not dict:
            return attrs
        kinds = _typed_kinds()
        if not any(_holds_typed(value, kinds) for value in list(attrs.values())):
            return attrs
    try:
        return values.encode_attrs(attrs, True if decode is None else decode)
    except (TypeError, ValueError) as exc:
        raise type(exc)(f"attrs: {exc}") from None


def typed_changes(changes: Any, decode: Any) -> Any:
    """A modify's changes with Python values encoded, as for typed_attrs."""
    from . import values

    if decode is None:
        if type(changes) is not list:
            return changes
        kinds = _typed_kinds()
        if not any(type(change) is tuple and len(change) == 3 and _holds_typed(change[2], kinds)
                   for change in list(changes)):
            return changes
    try:
        return values.encode_changes(changes, True if decode is None else decode)
    except (TypeError, ValueError) as exc:
        raise type(exc)(f"changes: {exc}") from None


# -- results -----------------------------------------------------------------------


def timeout_error() -> BaseException:
    return _session.error(_TIMEOUT_CODE)


def sasl_result() -> "Result":
    """The result of a SASL bind: libldap's interactive bind hands back the
    outcome alone."""
    return Result((0x61, 0, None, None, None, [], None, None))


def check(final: "Result") -> "Result":
    """The final result of a successful operation; raises a failed one."""
    if final.code != 0:
        raise _session.error(final)
    return final


def check_search(final: "Result", result: SearchResult) -> SearchResult:
    """A search's result once its final result is in: a failed code
    raised, with what arrived in the error's ``result`` where the server
    stopped at a limit."""
    result.result = final
    result.controls = final.controls
    if final.code != 0:
        error = _session.error(final)
        if final.code in _PARTIAL_CODES:
            setattr(error, "result", result)
        raise error
    return result


def compare_outcome(final: "Result") -> bool:
    if final.code == COMPARE_TRUE:
        return True
    if final.code == COMPARE_FALSE:
        return False
    raise _session.error(final)


def whoami_text(final: "Result") -> str:
    value = check(final).value
    return value.decode("utf-8", "surrogateescape") if value else ""


def passwd_outcome(final: "Result") -> Union["GeneratedPassword", "Result"]:
    generated = _session.parse_passwd_value(check(final).value)
    return final if generated is None else GeneratedPassword(generated, final)


def check_lazy(lazy: bool, typed: bool, decode: Any, auto_range: bool) -> None:
    if lazy and (typed or decode is not None or auto_range):
        raise ValueError("lazy=True cannot go with typed, decode or auto_range: lazy entries cannot be changed")


def entries_of(batch: List[Record]) -> List[Entry]:
    # a lazy entry's record holds the orvel.Entry alone
    return [record[2] if record[3] is None else (record[2], record[3]) for record in batch if record[1] == ENTRY]


def is_final(record: Record) -> bool:
    kind: int = record[1]
    return kind != ENTRY and kind != REFERENCE and kind != INTERMEDIATE


class WatchState:
    """What a watch has seen: the latest cookie and whether the content is
    complete; turns each record into the changes it stands for."""

    __slots__ = ("latest", "refreshed")

    def __init__(self, cookie: Optional[bytes]) -> None:
        self.latest = cookie
        self.refreshed = False

    def changes(self, record: Record) -> List[Change]:
        kind = record[1]
        if kind == ENTRY:
            state = _sync_state(record[4])
            if state is None:
                return []  # not a synchronisation answer
            code, raw_uuid, new_cookie = state
            if new_cookie is not None:
                self.latest = new_cookie
            name = _STATE_KINDS[code]
            return [Change(name, record[2], record[3] if name in ("add", "modify") else None,
                           str(_uuid.UUID(bytes=raw_uuid)), self.latest)]
        if kind == INTERMEDIATE:
            oid, info_value = record[2], record[3]
            if oid != SYNC_INFO_OID or info_value is None:
                return []
            info, new_cookie, flag, uuids = _session.sync_info_value(info_value)
            if new_cookie is not None:
                self.latest = new_cookie
            if info == "syncIdSet":
                # refreshDeletes: these are gone; otherwise they are the
                # ones still present.
                name = "delete" if flag else "present"
                return [Change(name, None, None, str(_uuid.UUID(bytes=raw)), self.latest) for raw in uuids]
            if info != "newcookie" and flag and not self.refreshed:
                self.refreshed = True
                return [Change("refreshed", None, None, None, self.latest)]
            return []
        if not is_final(record):
            return []
        final = check(record[2])
        # The server ended the search (refreshOnly, or it stopped
        # persisting): the state it reached comes in Sync Done.
        for control in final.controls:
            if control[0] == SYNC_DONE_OID and control[1]:
                done_cookie, _deletes = _session.sync_done_value(control[1])
                if done_cookie is not None:
                    self.latest = done_cookie
        if not self.refreshed:
            self.refreshed = True
            return [Change("refreshed", None, None, None, self.latest)]
        return []


def _sync_state(controls: Optional[List[Control]]) -> Optional[Tuple[Any, ...]]:
    for control in controls or ():
        if control[0] == SYNC_STATE_OID:
            return tuple(_session.sync_state_value(control[1]))
    return None


# -- connecting --------------------------------------------------------------------


def _system_ca_file() -> Optional[str]:
    """The system's bundle of trusted CA certificates, where there is one.
    libldap's own TLS context (GnuTLS) trusts nothing unless told."""
    import ssl

    paths = ssl.get_default_verify_paths()
    for candidate in (paths.cafile, paths.openssl_cafile, "/etc/ssl/certs/ca-certificates.crt"):
        if candidate and os.path.isfile(candidate):
            return candidate
    return None


class ConnectArgs(NamedTuple):
    uri: str
    start_tls: bool
    session_args: Dict[str, Any]
    connect_timeout: Optional[float]
    timeout: Optional[float]
    max_outstanding: int
    sasl_nocanon: bool = False


def connect_args(uri: str, start_tls: bool, tls: Optional[TLS], connect_timeout: Optional[float],
                 timeout: Optional[float], follow_referrals: bool, max_outstanding: int,
                 sasl_nocanon: bool = False) -> ConnectArgs:
    """The checked arguments of a connect; raises before anything is sent."""
    if not isinstance(uri, str):
        raise TypeError(f"uri must be str, not {type(uri).__name__}")
    if tls is not None and not isinstance(tls, TLS):
        raise TypeError(f"tls must be an orvel.TLS or None, not {type(tls).__name__}")
    connect_timeout = timeout_value(connect_timeout, "connect_timeout")
    timeout = timeout_value(timeout)
    max_outstanding = max_outstanding_value(max_outstanding)
    schemes = [part.split("://", 1)[0].lower() for part in uri.split()]
    start_tls = bool(start_tls)
    if start_tls and "ldaps" in schemes:
        raise ValueError("start_tls=True with an ldaps:// URI: the connection is TLS already; "
                         "use one or the other")
    if tls is not None and not start_tls and "ldaps" not in schemes:
        raise ValueError("TLS settings were given but nothing would use them (the connection would be "
                         "in the clear): use start_tls=True or an ldaps:// URI")
    settings = tls if tls is not None else TLS()
    use_tls = tls is not None or start_tls or "ldaps" in schemes
    ca_file = settings.ca_file
    if use_tls and ca_file is None and settings.ca_dir is None and settings.verify != "never":
        ca_file = _system_ca_file()
    session_args = dict(
        follow_referrals=bool(follow_referrals),
        connect_timeout=connect_timeout,
        tls=use_tls,
        ca_file=ca_file,
        ca_dir=settings.ca_dir,
        cert_file=settings.cert_file,
        key_file=settings.key_file,
        verify=settings.verify,
        min_version=settings.min_version,
    )
    return ConnectArgs(uri, start_tls, session_args, connect_timeout, timeout, max_outstanding, bool(sasl_nocanon))


def open_session(args: ConnectArgs) -> "_session.Session":
    """Connects a session (blocking): the TLS handshake and StartTLS
    included; closed again on any failure."""
    session = _session.Session(args.uri, **args.session_args)
    # one deadline for the whole connect, StartTLS included
    deadline = None if args.connect_timeout is None else time.monotonic() + args.connect_timeout
    try:
        if args.sasl_nocanon:
            _session.set_sasl_nocanon(session, True)
        session.connect(deadline=deadline)
        if args.start_tls:
            session.start_tls(deadline=deadline)
    except BaseException:
        session.close()
        raise
    return session


def state_text(session: "_session.Session") -> str:
    if not session.closed:
        return "open"
    reason = getattr(session, "close_reason", None)
    return "closed" if reason in (None, "closed") else f"closed: {reason}"


# The classic module's names that the operations' defaults use.
SCOPE_SUBTREE = _orvel.SCOPE_SUBTREE
