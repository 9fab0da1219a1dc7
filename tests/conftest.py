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


DATA_DIR = os.path.join(os.path.dirname(__file__), "data")
TEST_DIT = os.path.join(DATA_DIR, "openldap-test.ldif")
TEST_DIT_SCHEMAS = ("core", "cosine", "inetorgperson", "openldap", "nis")


@pytest.fixture(scope="session")
def test_dit():
    """A slapd holding OpenLDAP's own test DIT (read only: tests that change
    data use a server of their own)."""
    with SlapdServer(suffix=SUFFIX, ldif=TEST_DIT, schemas=TEST_DIT_SCHEMAS) as server:
        yield server


@pytest.fixture
def ldap_tool(tmp_path):
    """Runs one of OpenLDAP's command-line tools against a server as its
    manager; the password goes through a 0600 file (-y), never argv."""
    import subprocess

    def run(server, tool, *args, input=None, bind=True):
        command = [tool, "-x", "-H", server.url]
        if bind:
            pwfile = tmp_path / f"{tool}.pw"
            fd = os.open(pwfile, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
            with os.fdopen(fd, "w") as handle:
                handle.write(server.root_password)
            command += ["-D", server.root_dn, "-y", str(pwfile)]
        env = dict(os.environ, LDAPNOINIT="1")
        env.pop("LD_PRELOAD", None)
        return subprocess.run(
            command + list(args),
            input=input.encode("utf-8") if isinstance(input, str) else input,
            capture_output=True,
            env=env,
            timeout=60,
        )

    return run
