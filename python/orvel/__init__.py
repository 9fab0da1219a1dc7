"""LDAP client access for Python, over OpenLDAP's libldap.

The LDAPv3 API::

    import orvel

    with orvel.connect("ldaps://ldap.example.org", tls=orvel.TLS(ca_file="ca.pem")) as conn:
        conn.bind("cn=reader,dc=example,dc=org", password)
        for dn, attrs in conn.paged_search("dc=example,dc=org", filter="(objectClass=person)"):
            ...

``orvel.connect`` returns an :class:`orvel.Connection` (TLS, SASL, controls,
paged searches, extended operations); :mod:`orvel.aio` is the same for
asyncio. Helpers: :mod:`orvel.ldif` (reading
and writing LDIF), :mod:`orvel.dn` (DNs split and written on libldap's own
parser), :mod:`orvel.filter` (escaping filter values), :mod:`orvel.modlist`
(the changes between two versions of an entry), :mod:`orvel.testing` (a
throwaway slapd for tests) and the ``orvel`` command line.

The classic interface of the extension module ``_orvel`` is here under the
same names: ``orvel.open``, ``orvel.SCOPE_SUBTREE``, ``orvel.MOD_REPLACE``,
``orvel.LDAP`` (its connection type) and so on.

Errors: every failure raises :class:`orvel.LDAPError` or the subclass named
after its result code, with a dictionary of ``desc``, ``matched`` and
``info`` (and ``referrals``) as its argument: ``NO_SUCH_OBJECT``,
``INVALID_CREDENTIALS``, ``ALREADY_EXISTS``, ``SERVER_DOWN`` (and its
``CONNECT_ERROR``), ``TIMEOUT``, ``REFERRAL`` and the rest of RFC 4511's
codes. They are left out of ``dir(orvel)`` (and so out of ``help(orvel)``,
which would print each one's inherited methods) but are all in
``orvel.__all__`` and in :data:`orvel.ERRORS`.
"""

from __future__ import annotations

# typing costs about 2 MiB and the modern API's modules about as much again:
# a program of the classic interface alone loads neither.
TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any, Dict, List, Type

from _orvel import (
    _reverse as _reverse,
    _forward as _forward,
    PORT as PORT,
    VERSION1 as VERSION1,
    VERSION2 as VERSION2,
    VERSION as VERSION,
    MAX_ATTR_LEN as MAX_ATTR_LEN,
    TAG_MESSAGE as TAG_MESSAGE,
    TAG_MSGID as TAG_MSGID,
    REQ_BIND as REQ_BIND,
    REQ_UNBIND as REQ_UNBIND,
    REQ_SEARCH as REQ_SEARCH,
    REQ_MODIFY as REQ_MODIFY,
    REQ_ADD as REQ_ADD,
    REQ_DELETE as REQ_DELETE,
    REQ_MODRDN as REQ_MODRDN,
    REQ_COMPARE as REQ_COMPARE,
    REQ_ABANDON as REQ_ABANDON,
    REQ_UNBIND_30 as REQ_UNBIND_30,
    REQ_DELETE_30 as REQ_DELETE_30,
    REQ_ABANDON_30 as REQ_ABANDON_30,
    RES_BIND as RES_BIND,
    RES_SEARCH_ENTRY as RES_SEARCH_ENTRY,
    RES_SEARCH_RESULT as RES_SEARCH_RESULT,
    RES_MODIFY as RES_MODIFY,
    RES_ADD as RES_ADD,
    RES_DELETE as RES_DELETE,
    RES_MODRDN as RES_MODRDN,
    RES_COMPARE as RES_COMPARE,
    RES_ANY as RES_ANY,
    AUTH_NONE as AUTH_NONE,
    AUTH_SIMPLE as AUTH_SIMPLE,
    AUTH_KRBV4 as AUTH_KRBV4,
    AUTH_KRBV41 as AUTH_KRBV41,
    AUTH_KRBV42 as AUTH_KRBV42,
    AUTH_SIMPLE_30 as AUTH_SIMPLE_30,
    AUTH_KRBV41_30 as AUTH_KRBV41_30,
    AUTH_KRBV42_30 as AUTH_KRBV42_30,
    FILTER_AND as FILTER_AND,
    FILTER_OR as FILTER_OR,
    FILTER_NOT as FILTER_NOT,
    FILTER_EQUALITY as FILTER_EQUALITY,
    FILTER_SUBSTRINGS as FILTER_SUBSTRINGS,
    FILTER_GE as FILTER_GE,
    FILTER_LE as FILTER_LE,
    FILTER_PRESENT as FILTER_PRESENT,
    FILTER_APPROX as FILTER_APPROX,
    FILTER_PRESENT_30 as FILTER_PRESENT_30,
    SUBSTRING_INITIAL as SUBSTRING_INITIAL,
    SUBSTRING_ANY as SUBSTRING_ANY,
    SUBSTRING_FINAL as SUBSTRING_FINAL,
    SUBSTRING_INITIAL_30 as SUBSTRING_INITIAL_30,
    SUBSTRING_ANY_30 as SUBSTRING_ANY_30,
    SUBSTRING_FINAL_30 as SUBSTRING_FINAL_30,
    SCOPE_BASE as SCOPE_BASE,
    SCOPE_ONELEVEL as SCOPE_ONELEVEL,
    SCOPE_SUBTREE as SCOPE_SUBTREE,
    MOD_ADD as MOD_ADD,
    MOD_DELETE as MOD_DELETE,
    MOD_REPLACE as MOD_REPLACE,
    MOD_BVALUES as MOD_BVALUES,
    DEFAULT_REFHOPLIMIT as DEFAULT_REFHOPLIMIT,
    CACHE_BUCKETS as CACHE_BUCKETS,
    CACHE_OPT_CACHENOERRS as CACHE_OPT_CACHENOERRS,
    CACHE_OPT_CACHEALLERRS as CACHE_OPT_CACHEALLERRS,
    FILT_MAXSIZ as FILT_MAXSIZ,
    DEREF_NEVER as DEREF_NEVER,
    DEREF_SEARCHING as DEREF_SEARCHING,
    DEREF_FINDING as DEREF_FINDING,
    DEREF_ALWAYS as DEREF_ALWAYS,
    NO_LIMIT as NO_LIMIT,
    OPT_REFERRALS as OPT_REFERRALS,
    OPT_RESTART as OPT_RESTART,
    URL_ERR_NOTLDAP as URL_ERR_NOTLDAP,
    URL_ERR_NODN as URL_ERR_NODN,
    URL_ERR_BADSCOPE as URL_ERR_BADSCOPE,
    URL_ERR_MEM as URL_ERR_MEM,
    LDAPError as LDAPError,
    error as error,
    SUCCESS as SUCCESS,
    OPERATIONS_ERROR as OPERATIONS_ERROR,
    PROTOCOL_ERROR as PROTOCOL_ERROR,
    TIMELIMIT_EXCEEDED as TIMELIMIT_EXCEEDED,
    SIZELIMIT_EXCEEDED as SIZELIMIT_EXCEEDED,
    COMPARE_FALSE as COMPARE_FALSE,
    COMPARE_TRUE as COMPARE_TRUE,
    STRONG_AUTH_NOT_SUPPORTED as STRONG_AUTH_NOT_SUPPORTED,
    STRONG_AUTH_REQUIRED as STRONG_AUTH_REQUIRED,
    PARTIAL_RESULTS as PARTIAL_RESULTS,
    NO_SUCH_ATTRIBUTE as NO_SUCH_ATTRIBUTE,
    UNDEFINED_TYPE as UNDEFINED_TYPE,
    INAPPROPRIATE_MATCHING as INAPPROPRIATE_MATCHING,
    CONSTRAINT_VIOLATION as CONSTRAINT_VIOLATION,
    TYPE_OR_VALUE_EXISTS as TYPE_OR_VALUE_EXISTS,
    INVALID_SYNTAX as INVALID_SYNTAX,
    NO_SUCH_OBJECT as NO_SUCH_OBJECT,
    ALIAS_PROBLEM as ALIAS_PROBLEM,
    INVALID_DN_SYNTAX as INVALID_DN_SYNTAX,
    IS_LEAF as IS_LEAF,
    ALIAS_DEREF_PROBLEM as ALIAS_DEREF_PROBLEM,
    INAPPROPRIATE_AUTH as INAPPROPRIATE_AUTH,
    INVALID_CREDENTIALS as INVALID_CREDENTIALS,
    INSUFFICIENT_ACCESS as INSUFFICIENT_ACCESS,
    BUSY as BUSY,
    UNAVAILABLE as UNAVAILABLE,
    UNWILLING_TO_PERFORM as UNWILLING_TO_PERFORM,
    LOOP_DETECT as LOOP_DETECT,
    NAMING_VIOLATION as NAMING_VIOLATION,
    OBJECT_CLASS_VIOLATION as OBJECT_CLASS_VIOLATION,
    NOT_ALLOWED_ON_NONLEAF as NOT_ALLOWED_ON_NONLEAF,
    NOT_ALLOWED_ON_RDN as NOT_ALLOWED_ON_RDN,
    ALREADY_EXISTS as ALREADY_EXISTS,
    NO_OBJECT_CLASS_MODS as NO_OBJECT_CLASS_MODS,
    RESULTS_TOO_LARGE as RESULTS_TOO_LARGE,
    OTHER as OTHER,
    SERVER_DOWN as SERVER_DOWN,
    LOCAL_ERROR as LOCAL_ERROR,
    ENCODING_ERROR as ENCODING_ERROR,
    DECODING_ERROR as DECODING_ERROR,
    TIMEOUT as TIMEOUT,
    AUTH_UNKNOWN as AUTH_UNKNOWN,
    FILTER_ERROR as FILTER_ERROR,
    USER_CANCELLED as USER_CANCELLED,
    PARAM_ERROR as PARAM_ERROR,
    NO_MEMORY as NO_MEMORY,
    open as open,
    dn2ufn as dn2ufn,
    explode_dn as explode_dn,
    is_ldap_url as is_ldap_url,
    __author__ as __author__,
    __version__ as __version__,
)

from . import _session as _session
from ._session import (
    REFERRAL as REFERRAL,
    ADMINLIMIT_EXCEEDED as ADMINLIMIT_EXCEEDED,
    UNAVAILABLE_CRITICAL_EXTENSION as UNAVAILABLE_CRITICAL_EXTENSION,
    CONFIDENTIALITY_REQUIRED as CONFIDENTIALITY_REQUIRED,
    SASL_BIND_IN_PROGRESS as SASL_BIND_IN_PROGRESS,
    AFFECTS_MULTIPLE_DSAS as AFFECTS_MULTIPLE_DSAS,
    VLV_ERROR as VLV_ERROR,
    CANCELLED as CANCELLED,
    NO_SUCH_OPERATION as NO_SUCH_OPERATION,
    TOO_LATE as TOO_LATE,
    CANNOT_CANCEL as CANNOT_CANCEL,
    ASSERTION_FAILED as ASSERTION_FAILED,
    PROXIED_AUTHORIZATION_DENIED as PROXIED_AUTHORIZATION_DENIED,
    SYNC_REFRESH_REQUIRED as SYNC_REFRESH_REQUIRED,
    CONNECT_ERROR as CONNECT_ERROR,
    NOT_SUPPORTED as NOT_SUPPORTED,
    CONTROL_NOT_FOUND as CONTROL_NOT_FOUND,
    NO_RESULTS_RETURNED as NO_RESULTS_RETURNED,
    MORE_RESULTS_TO_RETURN as MORE_RESULTS_TO_RETURN,
    CLIENT_LOOP as CLIENT_LOOP,
    REFERRAL_LIMIT_EXCEEDED as REFERRAL_LIMIT_EXCEEDED,
)

if TYPE_CHECKING:
    from _orvel import LDAP as LDAP

    from ._session import Attributes as Attributes, Entry as Entry
    from .connection import (
        Connection as Connection,
        Control as Control,
        ExtendedResult as ExtendedResult,
        GeneratedPassword as GeneratedPassword,
        Result as Result,
        SearchResult as SearchResult,
        TLS as TLS,
        connect as connect,
        sort_control as sort_control,
        PAGED_RESULTS_OID as PAGED_RESULTS_OID,
        PASSWD_OID as PASSWD_OID,
        SORT_REQUEST_OID as SORT_REQUEST_OID,
        SORT_RESPONSE_OID as SORT_RESPONSE_OID,
        WHOAMI_OID as WHOAMI_OID,
    )

    from ._pool import Pool as Pool
    from ._pool_common import SASL as SASL

    from . import dn as dn
    from . import filter as filter
    from . import ldif as ldif
    from . import modlist as modlist
    from . import aio as aio
    from . import discovery as discovery
    from . import schema as schema
    from . import values as values
    from .discovery import discover as discover

# Names that load their module on first use.
_LAZY = {
    "Attributes": "._session",
    "Entry": "._session",
    **{name: ".connection" for name in (
        "Connection", "Control", "ExtendedResult", "GeneratedPassword", "Result", "SearchResult", "TLS", "connect", "sort_control", "PAGED_RESULTS_OID",
        "PASSWD_OID", "SORT_REQUEST_OID", "SORT_RESPONSE_OID", "WHOAMI_OID")},
    "Pool": "._pool",
    "SASL": "._pool_common",
    **{name: "." + name for name in ("aio", "dn", "filter", "ldif", "modlist")},
    **{name: "." + name for name in ("discovery", "schema", "values")},
    "discover": ".discovery",
}

__all__ = [
    "Attributes", "Entry", "Connection", "Control", "ExtendedResult", "GeneratedPassword", "Result", "SearchResult", "TLS", "connect", "sort_control", "PAGED_RESULTS_OID",
    "PASSWD_OID", "SORT_REQUEST_OID", "SORT_RESPONSE_OID", "WHOAMI_OID", "Pool", "SASL",
    "LDAP", "aio", "dn", "filter", "ldif", "modlist",
    "discover", "discovery", "schema", "values",
    "PORT", "VERSION1", "VERSION2", "VERSION", "MAX_ATTR_LEN", "TAG_MESSAGE", "TAG_MSGID", "REQ_BIND",
    "REQ_UNBIND", "REQ_SEARCH", "REQ_MODIFY", "REQ_ADD", "REQ_DELETE", "REQ_MODRDN", "REQ_COMPARE",
    "REQ_ABANDON", "REQ_UNBIND_30", "REQ_DELETE_30", "REQ_ABANDON_30", "RES_BIND", "RES_SEARCH_ENTRY",
    "RES_SEARCH_RESULT", "RES_MODIFY", "RES_ADD", "RES_DELETE", "RES_MODRDN", "RES_COMPARE", "RES_ANY",
    "AUTH_NONE", "AUTH_SIMPLE", "AUTH_KRBV4", "AUTH_KRBV41", "AUTH_KRBV42", "AUTH_SIMPLE_30",
    "AUTH_KRBV41_30", "AUTH_KRBV42_30", "FILTER_AND", "FILTER_OR", "FILTER_NOT", "FILTER_EQUALITY",
    "FILTER_SUBSTRINGS", "FILTER_GE", "FILTER_LE", "FILTER_PRESENT", "FILTER_APPROX", "FILTER_PRESENT_30",
    "SUBSTRING_INITIAL", "SUBSTRING_ANY", "SUBSTRING_FINAL", "SUBSTRING_INITIAL_30", "SUBSTRING_ANY_30",
    "SUBSTRING_FINAL_30", "SCOPE_BASE", "SCOPE_ONELEVEL", "SCOPE_SUBTREE", "MOD_ADD", "MOD_DELETE",
    "MOD_REPLACE", "MOD_BVALUES", "DEFAULT_REFHOPLIMIT", "CACHE_BUCKETS", "CACHE_OPT_CACHENOERRS",
    "CACHE_OPT_CACHEALLERRS", "FILT_MAXSIZ", "DEREF_NEVER", "DEREF_SEARCHING", "DEREF_FINDING",
    "DEREF_ALWAYS", "NO_LIMIT", "OPT_REFERRALS", "OPT_RESTART", "URL_ERR_NOTLDAP", "URL_ERR_NODN",
    "URL_ERR_BADSCOPE", "URL_ERR_MEM",
    "open", "dn2ufn", "explode_dn", "is_ldap_url",
    "LDAPError", "error", "SUCCESS", "OPERATIONS_ERROR", "PROTOCOL_ERROR", "TIMELIMIT_EXCEEDED",
    "SIZELIMIT_EXCEEDED", "COMPARE_FALSE", "COMPARE_TRUE", "STRONG_AUTH_NOT_SUPPORTED",
    "STRONG_AUTH_REQUIRED", "PARTIAL_RESULTS", "NO_SUCH_ATTRIBUTE", "UNDEFINED_TYPE",
    "INAPPROPRIATE_MATCHING", "CONSTRAINT_VIOLATION", "TYPE_OR_VALUE_EXISTS", "INVALID_SYNTAX",
    "NO_SUCH_OBJECT", "ALIAS_PROBLEM", "INVALID_DN_SYNTAX", "IS_LEAF", "ALIAS_DEREF_PROBLEM",
    "INAPPROPRIATE_AUTH", "INVALID_CREDENTIALS", "INSUFFICIENT_ACCESS", "BUSY", "UNAVAILABLE",
    "UNWILLING_TO_PERFORM", "LOOP_DETECT", "NAMING_VIOLATION", "OBJECT_CLASS_VIOLATION",
    "NOT_ALLOWED_ON_NONLEAF", "NOT_ALLOWED_ON_RDN", "ALREADY_EXISTS", "NO_OBJECT_CLASS_MODS",
    "RESULTS_TOO_LARGE", "OTHER", "SERVER_DOWN", "LOCAL_ERROR", "ENCODING_ERROR", "DECODING_ERROR", "TIMEOUT",
    "AUTH_UNKNOWN", "FILTER_ERROR", "USER_CANCELLED", "PARAM_ERROR", "NO_MEMORY",
    "REFERRAL", "ADMINLIMIT_EXCEEDED", "UNAVAILABLE_CRITICAL_EXTENSION", "CONFIDENTIALITY_REQUIRED",
    "SASL_BIND_IN_PROGRESS", "AFFECTS_MULTIPLE_DSAS", "VLV_ERROR", "CANCELLED", "NO_SUCH_OPERATION",
    "TOO_LATE", "CANNOT_CANCEL", "ASSERTION_FAILED", "PROXIED_AUTHORIZATION_DENIED", "SYNC_REFRESH_REQUIRED",
    "CONNECT_ERROR", "NOT_SUPPORTED", "CONTROL_NOT_FOUND", "NO_RESULTS_RETURNED", "MORE_RESULTS_TO_RETURN",
    "CLIENT_LOOP", "REFERRAL_LIMIT_EXCEEDED",
]

#: Every exception class of the package by name: ``LDAPError`` and one
#: class per result code.
ERRORS: Dict[str, Type[LDAPError]] = {
    name: value for name, value in globals().items() if isinstance(value, type) and issubclass(value, LDAPError)
}
__all__.append("ERRORS")

_HIDDEN = frozenset(name for name in ERRORS if name != "LDAPError")


def __dir__() -> List[str]:
    # the result-code classes stay reachable but out of the listing (and so
    # out of help(), which would print each one's inherited methods)
    return sorted({*(name for name in __all__ if name not in _HIDDEN), *_LAZY})


def __getattr__(name: str) -> Any:
    if name == "LDAP":
        return _ldap_type()
    module_name = _LAZY.get(name)
    if module_name is None:
        raise AttributeError(f"module 'orvel' has no attribute {name!r}")
    import importlib

    module = importlib.import_module(module_name, __name__)
    value = module if module_name == "." + name else getattr(module, name)
    globals()[name] = value
    return value


_LDAP: List[type] = []


def _ldap_type() -> type:
    """The connection type of ``_orvel``. Its dictionary does not name it,
    and only ``open`` makes one: a connection to a listening socket of this
    process (on loopback, never answered) yields it, once."""
    if _LDAP:
        return _LDAP[0]
    import socket as _socket

    with _socket.socket(_socket.AF_INET, _socket.SOCK_STREAM) as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        conn = open("127.0.0.1", listener.getsockname()[1])
        try:
            _LDAP.append(type(conn))
        finally:
            conn.unbind()
    return _LDAP[0]
