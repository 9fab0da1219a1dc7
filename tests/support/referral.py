"""Two slapd servers: the first holds a referral entry naming the second,
whose entries only its own manager can see."""

import pytest

from orvel.testing import SlapdServer, entry_ldif
from support import SUFFIX

SECOND = "dc=second,dc=org"
REFERRAL = f"ou=Elsewhere,{SUFFIX}"


@pytest.fixture(scope="module")
def referred():
    """A second server whose entries only its manager sees, and a first one
    holding a referral to it."""
    second_ldif = "".join(
        [
            entry_ldif(SECOND, {"objectClass": ["top", "dcObject", "organization"], "dc": "second", "o": "Second"}),
            entry_ldif(f"cn=Carol,{SECOND}", {"objectClass": ["top", "person"], "cn": "Carol", "sn": "C"}),
        ]
    )
    with SlapdServer(suffix=SECOND, ldif=second_ldif, extra_config=["access to * by * none"], bind_v2=True) as second:
        first_ldif = "".join(
            [
                entry_ldif(SUFFIX, {"objectClass": ["top", "dcObject", "organization"], "dc": "example", "o": "E"}),
                entry_ldif(
                    REFERRAL,
                    {"objectClass": ["referral", "extensibleObject"], "ou": "Elsewhere",
                     "ref": f"ldap://127.0.0.1:{second.port}/{SECOND}"},
                ),
            ]
        )
        with SlapdServer(suffix=SUFFIX, ldif=first_ldif, bind_v2=True) as first:
            yield first, second
