# Generated from aio.py by scripts/generate-sync: edit that file, not this one.
"""LDAPv3 connections: ``orvel.connect`` and ``orvel.Connection``.

A thin blocking layer over ``orvel._session.Session``, which does the work
in C++ (every wait with the GIL released, Ctrl-C honoured). One connection
may be used by many threads at once; each operation waits for its own
answer.

This module is generated from ``orvel/aio.py`` by ``scripts/generate-sync``:
edit that file, then run the script.
"""

from __future__ import annotations

from typing import Any, Iterator, List, Mapping, Optional, Sequence, Tuple, Union, cast

from . import _common, _kerberos, _session
from . import account as _account
from . import ad as _ad
from . import schema as _schema
from . import values as _values
from ._common import (
    PAGED_RESULTS_OID,
    PASSWD_OID,
    SORT_REQUEST_OID,
    SORT_RESPONSE_OID,
    SYNC_REQUEST_OID,
    WHOAMI_OID,
    Change,
    Control,
    Entry,
    ExtendedResult,
    GeneratedPassword,
    Result,
    SearchResult,
    TLS,
    Text,
    sort_control,
)
from ._transport_sync import Transport, check_referrals, connecting, partial, resolve_uri, run_blocking

__all__ = [
    "Connection",
    "Control",
    "Result",
    "ExtendedResult",
    "GeneratedPassword",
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

_SUBTREE = _common.SCOPE_SUBTREE


class Connection(Transport):
    """One LDAPv3 connection; made by :func:`connect`.

    Every operation waits until its answer is in and raises the ``orvel``
    class of a failed result code, with the dictionary of ``desc``,
    ``matched``, ``info`` and ``referrals`` and the attributes ``code``,
    ``matched``, ``info``, ``referrals`` and ``controls`` (the response
    controls). An operation whose ``timeout`` (or the connection's
    default) runs out raises ``orvel.TIMEOUT``; a wait that ends early in
    any way (a time-out, Ctrl-C, a cancelled task) abandons its request.
    At most ``max_outstanding`` requests are in flight at once; more wait
    before they are sent.
    """

    # -- binding and identity ----------------------------------------------

    def bind(self, dn: Optional[Text] = None, password: Optional[Text] = None, *,
                   controls: Optional[Sequence[Control]] = None, timeout: Optional[float] = None,
                   password_policy: bool = False) -> Any:
        """A simple bind (anonymous with neither argument). Returns the
        :class:`Result`, whose ``controls`` hold the server's response
        controls. A refused bind whose server says why (Active
        Directory's diagnostic, a password policy's response) raises the
        ``orvel.account`` subclass of INVALID_CREDENTIALS for the reason
        (AccountLocked, PasswordExpired, ...). With ``password_policy``
        the password policy request control is sent and an
        ``orvel.account.BindResult`` comes back: the controls, seconds
        until the password expires and grace logins left."""
        deadline = self._deadline(timeout)
        sent = _common.request_controls(controls)
        if password_policy:
            sent = _account.with_policy_request(sent)
        msgid = self._send(deadline, self._session.simple_bind, dn, password, controls=sent)
        final = self._final(msgid, deadline)
        if password_policy:
            return _account.bind_outcome(final)
        return _account.checked_bind(final)

    def bind_sasl(self, mechanism: Text, *, user: Optional[Text] = None, password: Optional[Text] = None,
                        authzid: Optional[Text] = None, realm: Optional[Text] = None,
                        controls: Optional[Sequence[Control]] = None, ccache: Any = None, keytab: Any = None,
                        principal: Optional[Text] = None) -> Result:
        """A SASL bind through Cyrus SASL without prompts: EXTERNAL, PLAIN,
        DIGEST-MD5, SCRAM-SHA-1, SCRAM-SHA-256, GSSAPI and GSS-SPNEGO. The
        Kerberos ones use the credential cache `ccache` (None: the default
        one) or the client keytab `keytab` (with `principal`), for this
        connection only. Its steps are blocking in libldap (in asyncio: in
        a worker thread). Returns the :class:`Result`."""
        result = self._blocking(_kerberos.sasl_bind, self._session, mechanism, user=user, password=password,
                                      authzid=authzid, realm=realm, controls=_common.request_controls(controls),
                                      ccache=ccache, keytab=keytab, principal=principal)
        # a Kerberos bind hands back its outcome alone
        return result if result is not None else _common.sasl_result()

    def whoami(self, *, timeout: Optional[float] = None) -> str:
        """The authorization identity the server holds for this connection
        (``"dn:..."``, ``"u:..."``, or ``""`` when anonymous)."""
        deadline = self._deadline(timeout)
        msgid = self._send(deadline, self._session.extended, WHOAMI_OID)
        return _common.whoami_text(self._final(msgid, deadline))

    # -- searching -----------------------------------------------------------

    def search(self, base: Text, scope: int = _SUBTREE, filter: Text = "(objectClass=*)",
                     attrs: Optional[Sequence[Text]] = None, *, attrs_only: bool = False, size_limit: int = 0,
                     time_limit: int = 0, controls: Optional[Sequence[Control]] = None,
                     timeout: Optional[float] = None, typed: bool = False,
                     decode: "_values.DecodeOption" = None, errors: str = "strict",
                     auto_range: bool = False, lazy: bool = False) -> SearchResult:
        """All entries of a search, as a :class:`SearchResult`. A search
        that a size, time or administrative limit ends raises its error
        with what arrived in the error's ``result``.

        typed=True gives values as Python objects by their syntax (int,
        bool, datetime, str, ...; see :mod:`orvel.values`), from the
        built-in table of well-known attributes or from ``decode`` (a
        schema, a table, or a mapping of names to decoders); a value its
        syntax does not allow raises ``orvel.values.DecodingError``, or
        stays bytes with ``errors="keep"``.

        auto_range=True makes attributes that the server hands out in
        windows (Active Directory's ``member;range=0-1499``) whole: the
        later windows are asked for and joined under the plain name.

        lazy=True gives :class:`orvel.Entry` objects, which decode each
        attribute when it is first read (and unpack as ``(dn, attrs)``);
        they cannot be changed, so not with typed, decode or auto_range."""
        _common.check_lazy(lazy, typed, decode, auto_range)
        decoding = _values.decoder_for(typed, decode, errors)
        deadline = self._deadline(timeout)
        msgid = self._send(deadline, self._session.search, base, scope, filter, attrs, attrs_only=attrs_only,
                                 size_limit=size_limit, time_limit=time_limit,
                                 controls=_common.request_controls(controls))
        result, final = self._gather(msgid, deadline, lazy)
        _common.check_search(final, result)
        if auto_range:
            for dn, entry in result:
                if _ad.has_ranges(entry):
                    _ad.complete_ranges(self, dn, entry, timeout=timeout)
        if decoding is not None:
            decoding(result)
        return result

    def search_iter(self, base: Text, scope: int = _SUBTREE, filter: Text = "(objectClass=*)",
                    attrs: Optional[Sequence[Text]] = None, *, attrs_only: bool = False, size_limit: int = 0,
                    time_limit: int = 0, controls: Optional[Sequence[Control]] = None,
                    timeout: Optional[float] = None, typed: bool = False,
                    decode: "_values.DecodeOption" = None, errors: str = "strict",
                    auto_range: bool = False, lazy: bool = False) -> Iterator[Entry]:
        """The entries of a search as they arrive. ``timeout`` bounds the
        whole search; closing the iterator early (or dropping it) abandons
        the search. ``typed``, ``decode``, ``errors``, ``auto_range`` and
        ``lazy`` as for :meth:`search` (the windows of an entry are read
        before it is handed out, with the search still open: two requests in
        flight)."""
        _common.check_lazy(lazy, typed, decode, auto_range)
        decoding = _values.decoder_for(typed, decode, errors)
        deadline = self._deadline(timeout)
        send = partial(self._session.search, base, scope, filter, attrs, attrs_only=attrs_only,
                       size_limit=size_limit, time_limit=time_limit, controls=_common.request_controls(controls))
        if auto_range:
            return self._ranged(self._entry_stream(deadline, send), decoding, timeout)
        return self._entry_stream(deadline, send, decoding, lazy)

    def paged_search(self, base: Text, scope: int = _SUBTREE, filter: Text = "(objectClass=*)",
                           attrs: Optional[Sequence[Text]] = None, *, attrs_only: bool = False,
                           size_limit: int = 0, time_limit: int = 0,
                           controls: Optional[Sequence[Control]] = None, timeout: Optional[float] = None,
                           page_size: int = 500, typed: bool = False, decode: "_values.DecodeOption" = None,
                           errors: str = "strict", auto_range: bool = False,
                           lazy: bool = False) -> Iterator[Entry]:
        """Every entry of a search that a server limit would cut, asked for
        page by page (RFC 2696 simple paged results; the server must allow
        the whole result to paged searches, slapd's ``size.prtotal``).
        ``timeout`` bounds each page. One paged search at a time per
        connection: slapd keeps one per connection. ``typed``, ``decode``,
        ``errors``, ``auto_range`` and ``lazy`` as for :meth:`search`."""
        _common.check_lazy(lazy, typed, decode, auto_range)
        decoding = _values.decoder_for(typed, decode, errors)
        extra = _common.paged_search_controls(page_size, controls)
        self._deadline(timeout)  # checked before the first page is asked for
        cookie = b""
        while True:
            deadline = self._deadline(timeout)
            msgid = self._send(deadline, self._session.search, base, scope, filter, attrs,
                                     attrs_only=attrs_only, size_limit=size_limit, time_limit=time_limit,
                                     controls=[*extra, _common.paged_request(page_size, cookie)])
            batches = self._entry_batches(msgid, deadline, lazy)
            final = None
            try:
                for entries, last in batches:
                    if auto_range:
                        for dn, entry in entries:
                            if _ad.has_ranges(entry):
                                _ad.complete_ranges(self, dn, entry, timeout=timeout)
                    if decoding is not None:
                        decoding(entries)
                    for item in entries:
                        yield item
                    if last is not None:
                        final = _common.check(last)
            finally:
                batches.close()
            cookie = _common.next_page_cookie(final)
            if not cookie:
                return

    def _ranged(self, stream: Iterator[Entry], decoding: Any,
                      timeout: Optional[float]) -> Iterator[Entry]:
        try:
            for dn, entry in stream:
                if _ad.has_ranges(entry):
                    _ad.complete_ranges(self, dn, entry, timeout=timeout)
                if decoding is not None:
                    decoding([(dn, entry)])
                yield dn, entry
        finally:
            stream.close()  # type: ignore[attr-defined]

    # -- comparing and updating --------------------------------------------

    def compare(self, dn: Text, attr: Text, value: Union[bytes, str], *,
                      controls: Optional[Sequence[Control]] = None, timeout: Optional[float] = None) -> bool:
        """Whether the entry's attribute holds the value."""
        deadline = self._deadline(timeout)
        msgid = self._send(deadline, self._session.compare, dn, attr, value,
                                 controls=_common.request_controls(controls))
        return _common.compare_outcome(self._final(msgid, deadline))

    def add(self, dn: Text, attrs: Union[Mapping[str, Any], Mapping[bytes, Any]], *,
                  controls: Optional[Sequence[Control]] = None, timeout: Optional[float] = None,
                  decode: "_values.DecodeOption" = None) -> Result:
        """Adds an entry: a mapping of names to a value or a list of
        values: bytes or str as they are, and int, bool, datetime or UUID
        encoded by the attribute's syntax (the built-in table, or
        ``decode`` as for :meth:`search`). Returns the :class:`Result`."""
        deadline = self._deadline(timeout)
        attrs = _common.typed_attrs(attrs, decode)
        msgid = self._send(deadline, self._session.add, dn, attrs, controls=_common.request_controls(controls))
        return _common.check(self._final(msgid, deadline))

    def modify(self, dn: Text, changes: Sequence[Tuple[int, Text, Any]], *,
                     controls: Optional[Sequence[Control]] = None, timeout: Optional[float] = None,
                     decode: "_values.DecodeOption" = None) -> Result:
        """Changes an entry: ``(op, name, values)`` tuples, op one of
        ``MOD_ADD``, ``MOD_DELETE``, ``MOD_REPLACE``; values as for
        :meth:`add`. Returns the :class:`Result`."""
        deadline = self._deadline(timeout)
        changes = _common.typed_changes(changes, decode)
        msgid = self._send(deadline, self._session.modify, dn, changes,
                                 controls=_common.request_controls(controls))
        return _common.check(self._final(msgid, deadline))

    def delete(self, dn: Text, *, controls: Optional[Sequence[Control]] = None,
                     timeout: Optional[float] = None) -> Result:
        """Deletes an entry. Returns the :class:`Result`."""
        deadline = self._deadline(timeout)
        msgid = self._send(deadline, self._session.delete, dn, controls=_common.request_controls(controls))
        return _common.check(self._final(msgid, deadline))

    def rename(self, dn: Text, new_rdn: Text, *, delete_old: bool = True, new_superior: Optional[Text] = None,
                     controls: Optional[Sequence[Control]] = None, timeout: Optional[float] = None) -> Result:
        """Renames an entry, and moves it beneath ``new_superior`` when
        given. Returns the :class:`Result`."""
        deadline = self._deadline(timeout)
        msgid = self._send(deadline, self._session.rename, dn, new_rdn, delete_old=bool(delete_old),
                                 new_superior=new_superior, controls=_common.request_controls(controls))
        return _common.check(self._final(msgid, deadline))

    # -- extended operations -----------------------------------------------

    def passwd(self, user: Optional[Text] = None, old: Optional[Text] = None, new: Optional[Text] = None, *,
                     controls: Optional[Sequence[Control]] = None,
                     timeout: Optional[float] = None) -> Union[GeneratedPassword, Result]:
        """Changes a password (RFC 3062): `user`'s, or the bound
        identity's. With ``new`` None the server generates one, which is
        returned (bytes, with ``result`` and ``controls``); otherwise the
        :class:`Result`."""
        deadline = self._deadline(timeout)
        msgid = self._send(deadline, self._session.passwd, user=user, old=old, new=new,
                                 controls=_common.request_controls(controls))
        return _common.passwd_outcome(self._final(msgid, deadline))

    def extended(self, oid: Text, value: Optional[bytes] = None, *,
                       controls: Optional[Sequence[Control]] = None,
                       timeout: Optional[float] = None) -> ExtendedResult:
        """Any extended operation: the response's ``(oid, value)``, with
        ``result`` and ``controls``."""
        deadline = self._deadline(timeout)
        msgid = self._send(deadline, self._session.extended, oid, value,
                                 controls=_common.request_controls(controls))
        return ExtendedResult(_common.check(self._final(msgid, deadline)))

    # -- knowing the directory ---------------------------------------------

    def root_dse(self, *, refresh: bool = False) -> "_schema.RootDSE":
        """The server's root DSE (naming contexts, supported controls,
        extensions, features, SASL mechanisms, versions, vendor), read once
        per connection; ``refresh=True`` reads it again."""
        return cast("_schema.RootDSE", _schema.root_dse(self, refresh=refresh))

    def schema(self, *, refresh: bool = False) -> "_schema.Schema":
        """The server's schema (RFC 4512), read from its subschema entry
        once per connection; ``refresh=True`` reads it again."""
        return cast("_schema.Schema", _schema.schema(self, refresh=refresh))

    # -- following changes -------------------------------------------------

    def watch(self, base: Text, scope: int = _SUBTREE, filter: Text = "(objectClass=*)",
                    attrs: Optional[Sequence[Text]] = None, *,
                    cookie: Optional[bytes] = None) -> Iterator[Change]:
        """Follows the entries of a search as they change (RFC 4533 content
        synchronisation, refreshAndPersist; slapd's syncprov overlay).

        Yields first every entry present ("add"), then one record of kind
        "refreshed" once the content is complete, then every change as it
        happens: "add", "modify" (a rename is a modify of the same uuid
        under its new dn) and "delete". Given the `cookie` of an earlier
        watch, the server sends only what changed since; where it cannot
        tell the changes it names the entries still present (kind
        "present", no attrs) and the rest are gone. Closing the iterator
        ends the search.
        """
        state = _common.WatchState(_common.cookie_value(cookie))
        msgid = self._send(None, self._session.search, base, scope, filter, attrs,
                                 controls=[_common.sync_request(state.latest)])
        records = self._records(msgid, None)
        try:
            for batch in records:
                for record in batch:
                    for change in state.changes(record):
                        yield change
        finally:
            records.close()


def connect(uri: str, *, start_tls: bool = False, tls: Optional[TLS] = None,
            connect_timeout: Optional[float] = None, timeout: Optional[float] = None,
            follow_referrals: bool = False, max_outstanding: int = _common.DEFAULT_MAX_OUTSTANDING,
            sasl_nocanon: bool = False) -> Connection:
    """Connects (LDAPv3) and returns a :class:`Connection`. The asyncio
    one, :func:`orvel.aio.connect`, is awaited for its connection or
    entered as an asynchronous context manager (which closes it at the end
    of the block); its connecting (TLS handshake and StartTLS included)
    runs in a worker thread.

    uri: ``ldap://host[:port]``, ``ldaps://...``, ``ldapi://%2Fpath``, or
    several separated by spaces, tried in order; ``dns:example.com`` looks
    the domain's LDAP servers up (RFC 2782 SRV records, in their order). A refused port, a failed
    TLS handshake or a certificate that does not check out raises
    ``orvel.CONNECT_ERROR``, its ``info`` saying what failed.
    start_tls: run StartTLS right after connecting (raises when it fails;
    ValueError with an ldaps:// URI, which is TLS already).
    tls: the :class:`TLS` settings (a context of the connection's own);
    without a ``ca_file`` or ``ca_dir`` the server is checked against the
    system's trusted CAs. Given without start_tls or an ldaps:// URI, a
    ValueError: the connection would be in the clear.
    connect_timeout: the limit of the whole connect in seconds (TCP, the
    TLS handshake, StartTLS); it also bounds a SASL exchange.
    timeout: the default limit of every operation, in seconds.
    follow_referrals: let libldap chase referrals (anonymously; never in
    asyncio, where libldap would connect and bind blocking on the loop);
    when False a referral raises ``orvel.REFERRAL`` with the URLs.
    max_outstanding: the most requests in flight at once; more wait before
    they are sent (slapd drops a client that queues more than 100, 1,000
    once bound).
    sasl_nocanon: SASL binds name the host as the URI writes it (for
    Kerberos: ``ldap/127.0.0.1``), never its canonical name from the
    resolver.
    """
    args = _common.connect_args(uri, start_tls, tls, connect_timeout, timeout, follow_referrals, max_outstanding,
                                sasl_nocanon)
    check_referrals(args)

    def opener() -> Connection:
        session = run_blocking(_common.open_session, resolve_uri(args))
        try:
            return Connection(session, args)
        except BaseException:
            session.close()
            raise

    return connecting(opener)


def __dir__() -> "list[str]":
    return sorted(__all__)
