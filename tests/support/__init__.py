"""Shared test support: the data every session server starts with, and the
helpers and fixtures of the suite (registered through conftest's
pytest_plugins).

libldap reads ldap.conf, ~/.ldaprc and LDAP* variables when it first
starts; LDAPNOINIT switches that off for this process and every tool and
server the tests start, so they all see the library's own defaults.
"""

import os

os.environ["LDAPNOINIT"] = "1"

import _orvel  # noqa: E402
from orvel.testing import entry_ldif  # noqa: E402

SUFFIX = "dc=example,dc=com"
PEOPLE = f"ou=People,{SUFFIX}"
ALICE = f"cn=Alice Smith,{PEOPLE}"
BOB = f"cn=Bob Jones,{PEOPLE}"


def base_ldif():
    """The data every session server starts with."""
    return "".join(
        [
            entry_ldif(SUFFIX, {"objectClass": ["top", "dcObject", "organization"], "dc": "example", "o": "Example"}),
            entry_ldif(PEOPLE, {"objectClass": ["top", "organizationalUnit"], "ou": "People"}),
            entry_ldif(
                ALICE,
                {
                    "objectClass": ["top", "person", "organizationalPerson", "inetOrgPerson"],
                    "cn": ["Alice Smith", "Alice"],
                    "sn": "Smith",
                    "mail": "alice@example.com",
                    "userPassword": "alice-pw",
                },
            ),
            entry_ldif(
                BOB,
                {
                    "objectClass": ["top", "person"],
                    "cn": "Bob Jones",
                    "sn": "Jones",
                    "description": b"a\x00b",
                },
            ),
        ]
    )


def connection(server, bound=False):
    """A connection to `server` for one fixture: bound as the manager when
    `bound`, unbound again afterwards unless the test did that itself."""
    c = _orvel.open(server.host, server.port)
    if bound:
        c.simple_bind_s(server.root_dn, server.root_password)
    yield c
    if c.valid:
        c.unbind()
