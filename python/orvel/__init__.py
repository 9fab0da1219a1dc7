"""LDAP client access for Python, over OpenLDAP's libldap.

Everything the extension module ``_orvel`` offers is available here under
the same name: ``orvel.open``, ``orvel.SCOPE_SUBTREE``, ``orvel.LDAPError``,
``orvel.NO_SUCH_OBJECT`` and so on.

The LDAPv3 API: ``orvel.connect(uri, ...)`` returns an ``orvel.Connection``
(TLS, SASL, controls, extended operations); the result codes that ``_orvel``
has no class for have theirs here (``orvel.REFERRAL``,
``orvel.CONNECT_ERROR``, ...), subclasses of ``orvel.LDAPError``.
"""

import _orvel

from . import _session
from .connection import (
    PAGED_RESULTS_OID,
    PASSWD_OID,
    SORT_REQUEST_OID,
    SORT_RESPONSE_OID,
    TLS,
    WHOAMI_OID,
    Connection,
    Control,
    SearchResult,
    connect,
    sort_control,
)

_SKIP = {"__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__", "__cached__", "__builtins__"}

globals().update({name: value for name, value in vars(_orvel).items() if name not in _SKIP})

_ERRORS = [name for name, value in vars(_session).items()
           if isinstance(value, type) and issubclass(value, _orvel.LDAPError)]
globals().update({name: getattr(_session, name) for name in _ERRORS})

__all__ = sorted(
    [name for name in vars(_orvel) if name not in _SKIP and not name.startswith("__")]
    + _ERRORS
    + [
        "Connection",
        "Control",
        "SearchResult",
        "TLS",
        "connect",
        "sort_control",
        "PAGED_RESULTS_OID",
        "PASSWD_OID",
        "SORT_REQUEST_OID",
        "SORT_RESPONSE_OID",
        "WHOAMI_OID",
    ]
)

del _SKIP, _ERRORS


def __getattr__(name: str):
    # orvel.aio is imported on first use, so that a program without asyncio
    # does not pay for importing it.
    if name == "aio":
        import importlib

        return importlib.import_module(".aio", __name__)
    raise AttributeError(f"module 'orvel' has no attribute {name!r}")
