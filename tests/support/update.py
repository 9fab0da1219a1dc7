"""Helpers for the bind, update and modification-list tests: entries of a
test's own and the server's own view of them (read with ldapsearch, so that
these tests do not depend on this module's searches)."""

import base64
import os
import subprocess
import tempfile
import time
import uuid

import pytest

import _orvel
from support import PEOPLE



def unique_cn(prefix="t"):
    return f"{prefix}-{uuid.uuid4().hex[:12]}"


def person(cn, **extra):
    """The add form of a minimal person entry, with extra attributes."""
    mods = [("objectClass", ["top", "person", "organizationalPerson", "inetOrgPerson"]), ("cn", cn), ("sn", "Test")]
    mods += [(name, values) for name, values in extra.items()]
    return mods


def read_entry(server, dn):
    """The entry's attributes as the server holds them: {name: [bytes]},
    names lower-cased, values in the server's order; None when it is absent."""
    fd, pwfile = tempfile.mkstemp(prefix="orvel-pw-")
    try:
        with os.fdopen(fd, "w") as handle:
            handle.write(server.root_password)
        result = subprocess.run(
            ["ldapsearch", "-x", "-H", server.url, "-D", server.root_dn, "-y", pwfile,
             "-b", dn, "-s", "base", "-LLL", "-o", "ldif-wrap=no"],
            capture_output=True,
            timeout=30,
        )
    finally:
        os.unlink(pwfile)
    if result.returncode == 32:  # no such object
        return None
    assert result.returncode == 0, result.stderr.decode(errors="replace")
    attrs = {}
    for line in result.stdout.splitlines():
        if not line or line.startswith(b"dn:"):
            continue
        name, _, rest = line.partition(b":")
        if rest.startswith(b":"):
            value = base64.b64decode(rest[1:].strip())
        else:
            value = rest[1:] if rest.startswith(b" ") else rest
        attrs.setdefault(name.decode().lower(), []).append(value)
    return attrs


def eventually(check, attempts=500):
    """Waits for an asynchronous request's effect: slapd may still be
    working on it when the next request on the connection is answered."""
    for _ in range(attempts):
        if check():
            return True
        time.sleep(0.01)
    return False


def exists(conn, dn):
    try:
        conn.compare_s(dn, "objectClass", "top")
    except _orvel.NO_SUCH_OBJECT:
        return False
    return True


class Scratch:
    """Fresh DNs under ou=People for one test; whatever entries the test
    leaves at them (or at DNs it tracks) are deleted afterwards."""

    def __init__(self):
        self.dns = []

    def new(self, prefix="t"):
        cn = unique_cn(prefix)
        return self.track(f"cn={cn},{PEOPLE}"), cn

    def track(self, dn):
        self.dns.append(dn)
        return dn


@pytest.fixture
def scratch(slapd):
    made = Scratch()
    yield made
    # A connection of its own: the test may have unbound its one.
    c = _orvel.open(slapd.host, slapd.port)
    try:
        c.simple_bind_s(slapd.root_dn, slapd.root_password)
        for dn in made.dns:
            try:
                c.delete_s(dn)
            except _orvel.NO_SUCH_OBJECT:
                pass
    finally:
        c.unbind()
