"""Shared test support: the data every session server starts with, and the
helpers and fixtures of the suite (registered through conftest's
pytest_plugins).

libldap reads ldap.conf, ~/.ldaprc and LDAP* variables when it first
starts; LDAPNOINIT switches that off for this process and every tool and
server the tests start, so they all see the library's own defaults.
"""

import os
import signal
import time

os.environ["LDAPNOINIT"] = "1"

import _orvel  # noqa: E402
from orvel.testing import entry_ldif  # noqa: E402

SUFFIX = "dc=example,dc=com"
PEOPLE = f"ou=People,{SUFFIX}"
ALICE = f"cn=Alice Smith,{PEOPLE}"
BOB = f"cn=Bob Jones,{PEOPLE}"

# OpenLDAP's own test DIT (19 entries under SUFFIX) and the schemas it needs.
TEST_DIT = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "data", "openldap-test.ldif")
TEST_DIT_SCHEMAS = ("core", "cosine", "inetorgperson", "openldap", "nis")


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


def password_file(directory, password):
    """A file of its own (mode 0600) in `directory` holding `password`, for
    a tool's -y option."""
    path = os.path.join(directory, f"pw-{os.urandom(4).hex()}")
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    with os.fdopen(fd, "w") as handle:
        handle.write(password)
    return path


def all_stopped(pid):
    """True once every thread of the process has stopped."""
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/stat") as stat:
                state = stat.read().rsplit(")", 1)[1].split()[0]
        except FileNotFoundError:
            continue
        if state not in ("T", "t"):
            return False
    return True


def stop_server(server):
    """SIGSTOP, and wait until no thread of slapd can still read a request
    (the signal reaches a process's threads one after another)."""
    os.kill(server.pid, signal.SIGSTOP)
    assert wait_for(lambda: all_stopped(server.pid)), "slapd did not stop"


def request_waiting_at(port):
    """True once a request to the server on `port` lies unread in the
    server's receive queue (the server is stopped, the client waits)."""
    wanted = f"0100007F:{port:04X}"
    with open("/proc/net/tcp") as table:
        for line in table.readlines()[1:]:
            cols = line.split()
            if cols[1] == wanted and cols[3] == "01":
                rx_queue = int(cols[4].split(":")[1], 16)
                if rx_queue > 0:
                    return True
    return False


def wait_for(predicate, limit=5.0):
    deadline = time.monotonic() + limit
    while not predicate():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.005)
    return True
