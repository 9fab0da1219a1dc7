"""SASL binds for both connection flavours: GSSAPI and GSS-SPNEGO take
their credentials from a credential cache or a client keytab of this
connection's own (never the process's KRB5CCNAME, which every other
connection sees); the other mechanisms go through Cyrus SASL's prompts,
answered from the arguments."""

from __future__ import annotations

import os
from typing import Any, Optional, Union

from . import _session

Text = Union[str, bytes]
KERBEROS_MECHANISMS = ("GSSAPI", "GSS-SPNEGO")


def _cache_name(ccache: Union[Text, "os.PathLike[str]", None]) -> Optional[Text]:
    if ccache is None or isinstance(ccache, bytes):
        return ccache
    text = os.fspath(ccache)
    # a plain path is a FILE: cache
    return text if ":" in text.split("/", 1)[0] else f"FILE:{text}"


def sasl_bind(session: "_session.Session", mechanism: Text, *, user: Optional[Text] = None,
              password: Optional[Text] = None, authzid: Optional[Text] = None, realm: Optional[Text] = None,
              controls: Any = None, ccache: Any = None, keytab: Any = None,
              principal: Optional[Text] = None) -> Optional["_session.Result"]:
    name = mechanism.decode("utf-8", "replace") if isinstance(mechanism, bytes) else mechanism
    if isinstance(name, str) and name.upper() in KERBEROS_MECHANISMS:
        _session.bind_gssapi(session, name.upper(), ccache=_cache_name(ccache),
                             keytab=None if keytab is None else os.fspath(keytab),
                             principal=principal, authzid=authzid, controls=controls)
        return None
    if ccache is not None or keytab is not None or principal is not None:
        raise ValueError(f"ccache, keytab and principal are for GSSAPI and GSS-SPNEGO, not {name!r}")
    return session.bind_sasl(mechanism, user=user, password=password, authzid=authzid, realm=realm, controls=controls)
