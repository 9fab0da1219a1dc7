"""Threads: many connections at once, one connection shared, and the GIL
released while a call waits."""

import threading
import uuid

import pytest

import _orvel
from support.threads import run_threads
from support import ALICE, BOB, PEOPLE


OWN_THREADS = 32
OWN_ROUNDS = 15
SHARED_THREADS = 8
SHARED_ROUNDS = 40


def bound(slapd):
    c = _orvel.open(slapd.host, slapd.port)
    c.simple_bind_s(slapd.root_dn, slapd.root_password)
    return c


def check_alice(entries):
    assert len(entries) == 1
    dn, attrs = entries[0]
    assert dn == ALICE
    assert attrs["sn"] == [b"Smith"]
    assert sorted(attrs["cn"]) == [b"Alice", b"Alice Smith"]


def test_own_connections(slapd):
    """32 threads, each on its own connection, mixed operations."""
    tag = uuid.uuid4().hex[:8]

    def body(i):
        c = bound(slapd)
        dn = f"cn=thread-{tag}-{i},{PEOPLE}"
        c.add_s(dn, [("objectClass", ["top", "person"]), ("cn", f"thread-{tag}-{i}"), ("sn", "r0")])
        for r in range(OWN_ROUNDS):
            check_alice(c.search_s(ALICE, _orvel.SCOPE_BASE, "(objectClass=*)"))
            with pytest.raises(_orvel.NO_SUCH_OBJECT):
                c.search_s(f"cn=missing-{i},{PEOPLE}", _orvel.SCOPE_BASE, "(objectClass=*)")
            [(got_dn, attrs)] = c.search_s(dn, _orvel.SCOPE_BASE, "(objectClass=*)", ["sn"])
            assert got_dn == dn and attrs == {"sn": [f"r{r}".encode()]}
            c.modify_s(dn, [(_orvel.MOD_REPLACE, "sn", f"r{r + 1}")])
            assert c.compare_s(ALICE, "sn", "Smith") == 1
            assert c.compare_s(ALICE, "sn", f"Smith{i}") == 0
            msgid = c.search(PEOPLE, _orvel.SCOPE_ONELEVEL, "(cn=Bob Jones)", ["sn"])
            kind, entries = c.result(msgid, 1, 10.0)
            assert kind == "RES_SEARCH_RESULT"
            assert entries == [(BOB, {"sn": [b"Jones"]})]
        c.delete_s(dn)
        c.unbind()

    run_threads(OWN_THREADS, body)


def test_shared_connection(slapd, conn):
    """8 threads on one connection: calls wait for each other, every result
    and every error belongs to its own call."""

    def body(i):
        for r in range(SHARED_ROUNDS):
            check_alice(conn.search_s(ALICE, _orvel.SCOPE_BASE, "(objectClass=*)"))
            with pytest.raises(_orvel.NO_SUCH_OBJECT) as info:
                conn.search_s(f"cn=missing-{i}-{r},{PEOPLE}", _orvel.SCOPE_BASE, "(objectClass=*)")
            assert info.value.args[0]["matched"] == PEOPLE
            assert conn.compare_s(BOB, "sn", "Jones") == 1
            with pytest.raises(_orvel.UNDEFINED_TYPE):
                conn.compare_s(BOB, f"noSuchAttr{i}", "x")
            msgid = conn.search(ALICE, _orvel.SCOPE_BASE, "(objectClass=*)", ["mail"])
            assert conn.result(msgid, 1, 10.0) == ("RES_SEARCH_RESULT", [(ALICE, {"mail": [b"alice@example.com"]})])
            # attribute reads and the printable form meanwhile
            assert conn.valid == 1
            repr(conn)

    run_threads(SHARED_THREADS, body)
    assert conn.valid == 1


def test_open_and_drop_in_threads(slapd):
    """Opening, unbinding and dropping connections from many threads."""

    def body(i):
        for r in range(10):
            c = _orvel.open(slapd.host, slapd.port)
            if (i + r) % 2:
                c.unbind()
            del c

    run_threads(OWN_THREADS, body)


def test_unbind_while_others_wait(slapd, anon):
    """One thread unbinds a shared connection while others keep calling it:
    each call either runs or raises "LDAP connection invalid"."""
    c = bound(slapd)
    unbound = threading.Event()

    def body(i):
        if i == 0:
            for _ in range(5):
                c.search_s(ALICE, _orvel.SCOPE_BASE, "(objectClass=*)")
            c.unbind()
            unbound.set()
            return
        while True:
            try:
                check_alice(c.search_s(ALICE, _orvel.SCOPE_BASE, "(objectClass=*)"))
            except _orvel.LDAPError as exc:
                assert exc.args == ("LDAP connection invalid",)
                assert unbound.wait(10)
                return

    run_threads(SHARED_THREADS, body)
    assert c.valid == 0
