import os

import pytest

os.environ.setdefault("LDAPNOINIT", "1")

import _orvel  # noqa: E402
from orvel.testing import SlapdServer, entry_ldif  # noqa: E402

SUFFIX = "dc=example,dc=com"


def base_ldif():
    """The data every session server starts with."""
    return "".join(
        [
            entry_ldif(SUFFIX, {"objectClass": ["top", "dcObject", "organization"], "dc": "example", "o": "Example"}),
            entry_ldif(f"ou=People,{SUFFIX}", {"objectClass": ["top", "organizationalUnit"], "ou": "People"}),
            entry_ldif(
                f"cn=Alice Smith,ou=People,{SUFFIX}",
                {
                    "objectClass": ["top", "person", "organizationalPerson", "inetOrgPerson"],
                    "cn": ["Alice Smith", "Alice"],
                    "sn": "Smith",
                    "mail": "alice@example.com",
                    "userPassword": "alice-pw",
                },
            ),
            entry_ldif(
                f"cn=Bob Jones,ou=People,{SUFFIX}",
                {
                    "objectClass": ["top", "person"],
                    "cn": "Bob Jones",
                    "sn": "Jones",
                    "description": b"a\x00b",
                },
            ),
        ]
    )


@pytest.fixture(scope="session")
def slapd():
    """One real slapd for the whole session; tests that change data make
    entries of their own beneath `scratch`."""
    with SlapdServer(suffix=SUFFIX, ldif=base_ldif()) as server:
        yield server


@pytest.fixture
def conn(slapd):
    """A connection bound as the manager."""
    c = _orvel.open(slapd.host, slapd.port)
    if hasattr(c, "simple_bind_s"):
        c.simple_bind_s(slapd.root_dn, slapd.root_password)
    yield c
    if c.valid:
        c.unbind()


@pytest.fixture
def anon(slapd):
    """A connection that has not bound."""
    c = _orvel.open(slapd.host, slapd.port)
    yield c
    if c.valid:
        c.unbind()
