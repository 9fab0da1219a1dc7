"""LDAPv3 connections: ``orvel.connect`` and ``orvel.Connection``.

A thin blocking layer over ``orvel._session.Session``, which does the work
in C++ (every wait with the GIL released). One connection may be used by
many threads at once; each operation waits for its own answer.
"""

from __future__ import annotations

import os
import time
from dataclasses import dataclass
from typing import Any, Dict, Iterable, Iterator, List, Mapping, NamedTuple, Optional, Sequence, Tuple, Union

import _orvel

from . import _session

__all__ = [
    "Connection",
    "Control",
    "SearchResult",
    "TLS",
    "connect",
    "sort_control",
    "PAGED_RESULTS_OID",
    "SORT_REQUEST_OID",
    "SORT_RESPONSE_OID",
    "WHOAMI_OID",
    "PASSWD_OID",
]

Text = Union[str, bytes]
Entry = Tuple[str, Dict[str, List[bytes]]]

PAGED_RESULTS_OID = "1.2.840.113556.1.4.319"
SORT_REQUEST_OID = "1.2.840.113556.1.4.473"
SORT_RESPONSE_OID = "1.2.840.113556.1.4.474"
WHOAMI_OID = "1.3.6.1.4.1.4203.1.11.3"
PASSWD_OID = "1.3.6.1.4.1.4203.1.11.1"

_VERIFY = ("never", "allow", "try", "demand")
_MIN_VERSIONS = (None, "1.2", "1.3")
_TIMEOUT_FINAL = (0, -5, None, None, None)  # libldap's "Timed out"
_COMPARE_FALSE, _COMPARE_TRUE = 5, 6


class Control(NamedTuple):
    """A request or response control: its OID, its value (``b""``: none)
    and whether it is critical."""

    oid: str
    value: bytes = b""
    critical: bool = False


class SearchResult(List[Entry]):
    """The entries of a search, ``(dn, attrs)`` tuples as ``_orvel`` gives
    them, with the continuation URLs in ``references`` and the server's
    response controls in ``controls``."""

    references: List[str]
    controls: List[Control]

    def __init__(self, entries: Iterable[Entry] = (), references: Sequence[str] = (),
                 controls: Sequence[Control] = ()) -> None:
        super().__init__(entries)
        self.references = list(references)
        self.controls = list(controls)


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


def _system_ca_file() -> Optional[str]:
    """The system's bundle of trusted CA certificates, where there is one.
    libldap's own TLS context (GnuTLS) trusts nothing unless told."""
    import ssl

    paths = ssl.get_default_verify_paths()
    for candidate in (paths.cafile, paths.openssl_cafile, "/etc/ssl/certs/ca-certificates.crt"):
        if candidate and os.path.isfile(candidate):
            return candidate
    return None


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


def _paged_search_controls(page_size: int, controls: Optional[Sequence[Control]]) -> List[Control]:
    """The caller's controls of a paged search, its page size checked."""
    if isinstance(page_size, bool) or not isinstance(page_size, int):
        raise TypeError(f"page_size must be int, not {type(page_size).__name__}")
    if page_size < 1:
        raise ValueError(f"page_size must be at least 1, not {page_size}")
    extra = _controls(controls) or []
    if any(c[0] == PAGED_RESULTS_OID for c in extra):
        raise ValueError("paged_search sets the paged results control itself")
    return extra


def _controls(controls: Optional[Sequence[Control]]) -> Optional[List[Control]]:
    if controls is None:
        return None
    if isinstance(controls, Control) or isinstance(controls, (str, bytes)):
        raise TypeError("controls must be a sequence of Control, not a single one")
    return list(controls)


def _timeout_value(timeout: Optional[float], name: str = "timeout") -> Optional[float]:
    if timeout is None:
        return None
    if isinstance(timeout, bool) or not isinstance(timeout, (int, float)):
        raise TypeError(f"{name} must be a number of seconds or None, not {type(timeout).__name__}")
    if not timeout >= 0:  # negatives and NaN
        raise ValueError(f"{name} must be at least 0, not {timeout!r}")
    return float(timeout)


def _response_controls(raw: Sequence[Tuple[Any, ...]]) -> List[Control]:
    return [Control(*c) for c in raw]


class Connection:
    """One LDAPv3 connection; made by :func:`connect`.

    Every operation blocks until its answer is in (GIL released meanwhile)
    and raises the ``orvel`` class of a failed result code, with the
    dictionary of ``desc``, ``matched``, ``info`` and ``referrals``. An
    operation whose ``timeout`` (or the connection's default) runs out is
    abandoned and raises ``orvel.TIMEOUT``.
    """

    def __init__(self, session: "_session.Session", uri: str, timeout: Optional[float] = None) -> None:
        if not isinstance(session, _session.Session):
            raise TypeError("Connection objects are made by orvel.connect()")
        self._session = session
        self._uri = uri
        self.timeout = _timeout_value(timeout)

    # -- life --------------------------------------------------------------

    @property
    def closed(self) -> bool:
        """True once :meth:`close` has been called."""
        return self._session.closed

    def close(self) -> None:
        """Unbinds and closes; operations in flight fail with
        ``LDAPError("connection closed")``. Closing twice is harmless."""
        self._session.close()

    def fileno(self) -> int:
        """The connection's socket."""
        return self._session.fileno()

    def __enter__(self) -> "Connection":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()

    def __repr__(self) -> str:
        state = "closed" if self.closed else "open"
        return f"<orvel.Connection {self._uri!r} {state}>"

    # -- waiting -------------------------------------------------------------

    def _limit(self, timeout: Optional[float]) -> Optional[float]:
        return self.timeout if timeout is None else _timeout_value(timeout)

    def _timed_out(self, msgid: int) -> BaseException:
        try:
            self._session.abandon(msgid)
        except _orvel.LDAPError:
            pass
        return _session.error(_TIMEOUT_FINAL)

    def _final(self, msgid: int, timeout: Optional[float]) -> Tuple[Any, ...]:
        """Waits for the final result of a request that returns no entries
        and raises a failed code."""
        limit = self._limit(timeout)
        answer = self._session.result(msgid, limit, all=True)
        if answer is None or answer[2] is None:
            raise self._timed_out(msgid)
        final: Tuple[Any, ...] = answer[2]
        if final[1] != 0:
            raise _session.error(final)
        return final

    # -- binding -------------------------------------------------------------

    def bind(self, dn: Optional[Text] = None, password: Optional[Text] = None, *,
             controls: Optional[Sequence[Control]] = None, timeout: Optional[float] = None,
             password_policy: bool = False) -> Any:
        """A simple bind (anonymous with neither argument). With
        `password_policy`, the password policy request control is sent,
        a refused bind raises the orvel.account class of its reason and
        the orvel.account.BindResult (the server's warnings) is returned."""
        if password_policy:
            from . import ad
            return ad.bind(self, dn, password, controls=controls, timeout=timeout)
        self._final(self._session.simple_bind(dn, password, controls=_controls(controls)), timeout)

    def bind_sasl(self, mechanism: Text, *, user: Optional[Text] = None, password: Optional[Text] = None,
                  authzid: Optional[Text] = None, realm: Optional[Text] = None,
                  controls: Optional[Sequence[Control]] = None, ccache: Any = None, keytab: Any = None,
                  principal: Optional[Text] = None) -> None:
        """A SASL bind through Cyrus SASL without prompts: EXTERNAL, PLAIN,
        DIGEST-MD5, SCRAM-SHA-1, SCRAM-SHA-256, GSSAPI and GSS-SPNEGO. The
        Kerberos ones use the credential cache `ccache` (None: the
        default one) or the client keytab `keytab` (with `principal`),
        for this connection only."""
        from ._kerberos import sasl_bind
        sasl_bind(self._session, mechanism, user=user, password=password, authzid=authzid, realm=realm,
                  controls=_controls(controls), ccache=ccache, keytab=keytab, principal=principal)

    def whoami(self, *, timeout: Optional[float] = None) -> str:
        """The authorization identity the server holds for this connection
        (``"dn:..."``, ``"u:..."``, or ``""`` when anonymous)."""
        final = self._final(self._session.extended(WHOAMI_OID), timeout)
        value = final[7]
        return value.decode("utf-8", "surrogateescape") if value else ""

    # -- searching -----------------------------------------------------------

    def search(self, base: Text, scope: int = _orvel.SCOPE_SUBTREE, filter: Text = "(objectClass=*)",
               attrs: Optional[Sequence[Text]] = None, *, attrs_only: bool = False, size_limit: int = 0,
               time_limit: int = 0, controls: Optional[Sequence[Control]] = None,
               timeout: Optional[float] = None) -> SearchResult:
        """All entries of a search, as a :class:`SearchResult`."""
        msgid = self._session.search(base, scope, filter, attrs, attrs_only=attrs_only, size_limit=size_limit,
                                     time_limit=time_limit, controls=_controls(controls))
        answer = self._session.result(msgid, self._limit(timeout), all=True)
        if answer is None or answer[2] is None:
            raise self._timed_out(msgid)
        items, references, final = answer
        if final[1] != 0:
            raise _session.error(final)
        return SearchResult(items, references, _response_controls(final[5]))

    def search_iter(self, base: Text, scope: int = _orvel.SCOPE_SUBTREE, filter: Text = "(objectClass=*)",
                    attrs: Optional[Sequence[Text]] = None, *, attrs_only: bool = False, size_limit: int = 0,
                    time_limit: int = 0, controls: Optional[Sequence[Control]] = None,
                    timeout: Optional[float] = None) -> Iterator[Entry]:
        """The entries of a search as they arrive. ``timeout`` bounds the
        whole search; closing the generator early abandons it."""
        msgid = self._session.search(base, scope, filter, attrs, attrs_only=attrs_only, size_limit=size_limit,
                                     time_limit=time_limit, controls=_controls(controls))
        return self._iterate(msgid, self._limit(timeout))

    def _iterate(self, msgid: int, limit: Optional[float]) -> Iterator[Entry]:
        deadline = None if limit is None else time.monotonic() + limit
        done = False
        try:
            while True:
                left = None if deadline is None else max(0.0, deadline - time.monotonic())
                answer = self._session.result(msgid, left, max_entries=256)
                if answer is None:
                    done = True
                    raise self._timed_out(msgid)
                items, _, final = answer
                if final is not None:
                    done = True
                yield from items
                if final is not None:
                    if final[1] != 0:
                        raise _session.error(final)
                    return
        finally:
            if not done and not self._session.closed:
                try:
                    self._session.abandon(msgid)
                except _orvel.LDAPError:
                    pass

    def paged_search(self, base: Text, scope: int = _orvel.SCOPE_SUBTREE, filter: Text = "(objectClass=*)",
                     attrs: Optional[Sequence[Text]] = None, *, attrs_only: bool = False, size_limit: int = 0,
                     time_limit: int = 0, controls: Optional[Sequence[Control]] = None,
                     timeout: Optional[float] = None, page_size: int = 500) -> Iterator[Entry]:
        """Every entry of a search that a server limit would cut, asked for
        page by page (RFC 2696 simple paged results). ``timeout`` bounds
        each page."""
        extra = _paged_search_controls(page_size, controls)
        return self._pages(base, scope, filter, attrs, attrs_only, size_limit, time_limit, extra,
                           self._limit(timeout), page_size)

    def _pages(self, base: Text, scope: int, filter: Text, attrs: Optional[Sequence[Text]], attrs_only: bool,
               size_limit: int, time_limit: int, extra: List[Control], limit: Optional[float],
               page_size: int) -> Iterator[Entry]:
        cookie = b""
        while True:
            paged = Control(PAGED_RESULTS_OID, _session.paged_control_value(page_size, cookie), True)
            msgid = self._session.search(base, scope, filter, attrs, attrs_only=attrs_only,
                                         size_limit=size_limit, time_limit=time_limit, controls=[*extra, paged])
            answer = self._session.result(msgid, limit, all=True)
            if answer is None or answer[2] is None:
                raise self._timed_out(msgid)
            items, _, final = answer
            # what the server sent comes out before its failure, as in search_iter
            yield from items
            if final[1] != 0:
                raise _session.error(final)
            cookie = b""
            for oid, value, _ in final[5]:
                if oid == PAGED_RESULTS_OID:
                    cookie = _session.parse_paged_control_value(value)[1]
            if not cookie:
                return

    # -- comparing and updating ---------------------------------------------

    def compare(self, dn: Text, attr: Text, value: Union[bytes, str], *,
                controls: Optional[Sequence[Control]] = None, timeout: Optional[float] = None) -> bool:
        """Whether the entry's attribute holds the value."""
        msgid = self._session.compare(dn, attr, value, controls=_controls(controls))
        answer = self._session.result(msgid, self._limit(timeout), all=True)
        if answer is None or answer[2] is None:
            raise self._timed_out(msgid)
        final = answer[2]
        if final[1] == _COMPARE_TRUE:
            return True
        if final[1] == _COMPARE_FALSE:
            return False
        raise _session.error(final)

    def add(self, dn: Text, attrs: Union[Mapping[str, Any], Mapping[bytes, Any]], *, controls: Optional[Sequence[Control]] = None,
            timeout: Optional[float] = None) -> None:
        """Adds an entry: a mapping of names to a value or a list of
        values (bytes or str)."""
        self._final(self._session.add(dn, attrs, controls=_controls(controls)), timeout)

    def modify(self, dn: Text, changes: Sequence[Tuple[int, Text, Any]], *,
               controls: Optional[Sequence[Control]] = None, timeout: Optional[float] = None) -> None:
        """Changes an entry: ``(op, name, values)`` tuples, op one of
        ``MOD_ADD``, ``MOD_DELETE``, ``MOD_REPLACE``."""
        self._final(self._session.modify(dn, changes, controls=_controls(controls)), timeout)

    def delete(self, dn: Text, *, controls: Optional[Sequence[Control]] = None,
               timeout: Optional[float] = None) -> None:
        """Deletes an entry."""
        self._final(self._session.delete(dn, controls=_controls(controls)), timeout)

    def rename(self, dn: Text, new_rdn: Text, *, delete_old: bool = True, new_superior: Optional[Text] = None,
               controls: Optional[Sequence[Control]] = None, timeout: Optional[float] = None) -> None:
        """Renames an entry, and moves it beneath ``new_superior`` when
        given."""
        self._final(self._session.rename(dn, new_rdn, delete_old=bool(delete_old), new_superior=new_superior,
                                         controls=_controls(controls)), timeout)

    # -- extended operations -------------------------------------------------

    def passwd(self, user: Optional[Text] = None, old: Optional[Text] = None, new: Optional[Text] = None, *,
               controls: Optional[Sequence[Control]] = None, timeout: Optional[float] = None) -> Optional[bytes]:
        """Changes a password (RFC 3062): `user`'s, or the bound
        identity's. With ``new`` None the server generates one, which is
        returned."""
        final = self._final(self._session.passwd(user=user, old=old, new=new, controls=_controls(controls)),
                            timeout)
        return _session.parse_passwd_value(final[7])

    def extended(self, oid: Text, value: Optional[bytes] = None, *,
                 controls: Optional[Sequence[Control]] = None,
                 timeout: Optional[float] = None) -> Tuple[Optional[str], Optional[bytes]]:
        """Any extended operation: the response's OID and value."""
        final = self._final(self._session.extended(oid, value, controls=_controls(controls)), timeout)
        return final[6], final[7]


def connect(uri: str, *, start_tls: bool = False, tls: Optional[TLS] = None,
            connect_timeout: Optional[float] = None, timeout: Optional[float] = None,
            follow_referrals: bool = False, sasl_nocanon: bool = False) -> Connection:
    """Connects (LDAPv3) and returns a :class:`Connection`.

    uri: ``ldap://host[:port]``, ``ldaps://...``, ``ldapi://%2Fpath``, or
    several separated by spaces, tried in order. A refused port, a failed
    TLS handshake or a certificate that does not check out raises
    ``orvel.CONNECT_ERROR`` here, its ``info`` saying what failed.
    start_tls: run StartTLS right after connecting (raises when it fails).
    tls: the :class:`TLS` settings (a context of the connection's own);
    without a ``ca_file`` or ``ca_dir`` the server is checked against the
    system's trusted CAs.
    connect_timeout: libldap's network timeout, in seconds; it also bounds
    the StartTLS and SASL exchanges.
    timeout: the default limit of every operation, in seconds.
    follow_referrals: let libldap chase referrals (anonymously); when
    False a referral raises ``orvel.REFERRAL`` with the URLs.
    sasl_nocanon: SASL binds name the host as the URI writes it (for
    Kerberos: ``ldap/127.0.0.1``), never its canonical name from the
    resolver.
    """
    if not isinstance(uri, str):
        raise TypeError(f"uri must be str, not {type(uri).__name__}")
    if tls is not None and not isinstance(tls, TLS):
        raise TypeError(f"tls must be an orvel.TLS or None, not {type(tls).__name__}")
    connect_timeout = _timeout_value(connect_timeout, "connect_timeout")
    timeout = _timeout_value(timeout)
    settings = tls if tls is not None else TLS()
    use_tls = tls is not None or bool(start_tls) or "ldaps://" in uri.lower()
    ca_file = settings.ca_file
    if use_tls and ca_file is None and settings.ca_dir is None and settings.verify != "never":
        ca_file = _system_ca_file()
    session = _session.Session(
        uri,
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
    try:
        if sasl_nocanon:
            _session.set_sasl_nocanon(session, True)
        session.connect()
        if start_tls:
            session.start_tls()
    except BaseException:
        session.close()
        raise
    return Connection(session, uri, timeout)
