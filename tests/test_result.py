"""result: message types, entries one at a time or all at once, polling and
time-outs, and how timeouts reach libldap."""

import math
import os
import re
import shutil
import subprocess
import sys
import textwrap
import time
import uuid

import pytest

import _orvel
from support.responder import Raw, entry, octets, tlv
from support import ALICE, BOB, PEOPLE, SUFFIX

HERE = os.path.dirname(os.path.abspath(__file__))
# The two people of the session data and nothing that other tests add; the
# server's order of entries is not relied on.
TWO_PEOPLE = "(|(cn=Alice Smith)(cn=Bob Jones))"


def test_docstring(anon):
    assert anon.result.__doc__.startswith(
        "result([msgid=RES_ANY [,all=1 [,timeout=-1]]]) -> (result_type, result_data)\n\n"
    )


def test_no_arguments_waits_for_the_whole_response(conn):
    conn.search(SUFFIX, _orvel.SCOPE_SUBTREE, TWO_PEOPLE, ["sn"])
    kind, data = conn.result()
    assert kind == "RES_SEARCH_RESULT"
    assert sorted(data) == [(ALICE, {"sn": [b"Smith"]}), (BOB, {"sn": [b"Jones"]})]


def test_entries_one_at_a_time(conn):
    msgid = conn.search(SUFFIX, _orvel.SCOPE_SUBTREE, "(|(dc=example)(ou=People)" + TWO_PEOPLE + ")", ["1.1"])
    answers = [conn.result(msgid, 0) for _ in range(5)]
    assert [kind for kind, _ in answers] == ["RES_SEARCH_ENTRY"] * 4 + ["RES_SEARCH_RESULT"]
    assert sorted(data for _, data in answers[:4]) == sorted([(dn, {})] for dn in (SUFFIX, PEOPLE, ALICE, BOB))
    assert answers[4][1] == []


def test_whole_response_already_queued(conn):
    """A response read off the wire while another one was awaited still
    comes back as one RES_SEARCH_RESULT."""
    later = conn.search(SUFFIX, _orvel.SCOPE_SUBTREE, TWO_PEOPLE, ["cn"])
    first = conn.search(SUFFIX, _orvel.SCOPE_BASE, "(objectClass=*)", ["1.1"])
    assert conn.result(first) == ("RES_SEARCH_RESULT", [(SUFFIX, {})])
    kind, data = conn.result(later)
    assert kind == "RES_SEARCH_RESULT"
    assert sorted(data) == [(ALICE, {"cn": [b"Alice Smith", b"Alice"]}), (BOB, {"cn": [b"Bob Jones"]})]
    later = conn.search(SUFFIX, _orvel.SCOPE_SUBTREE, TWO_PEOPLE, ["sn"])
    first = conn.search(SUFFIX, _orvel.SCOPE_BASE, "(objectClass=*)", ["1.1"])
    conn.result(first)
    answers = [conn.result(later, 0) for _ in range(3)]
    assert [kind for kind, _ in answers] == ["RES_SEARCH_ENTRY", "RES_SEARCH_ENTRY", "RES_SEARCH_RESULT"]
    assert sorted(data for _, data in answers[:2]) == [[(ALICE, {"sn": [b"Smith"]})], [(BOB, {"sn": [b"Jones"]})]]


def test_whole_response_queued_behind_another(responder):
    """The scripted server answers in order: waiting for the second search
    reads the whole first response off the wire, which then comes from
    libldap's queue as one RES_SEARCH_RESULT all the same."""
    found = [entry(f"cn={i}", [("cn", [str(i)])]) for i in range(3)]
    server = responder(found)
    c = _orvel.open(server.host, server.port)
    expected = [(f"cn={i}", {"cn": [str(i).encode()]}) for i in range(3)]
    first, second = c.search("", 2, "(cn=*)"), c.search("", 2, "(cn=*)")
    assert c.result(second) == ("RES_SEARCH_RESULT", expected)
    assert c.result(first) == ("RES_SEARCH_RESULT", expected)
    first, second = c.search("", 2, "(cn=*)"), c.search("", 2, "(cn=*)")
    c.result(second)
    assert [c.result(first, 0) for _ in range(4)] == [("RES_SEARCH_ENTRY", [e]) for e in expected] + [
        ("RES_SEARCH_RESULT", [])
    ]


def test_polling(conn):
    msgid = conn.search(SUFFIX, _orvel.SCOPE_SUBTREE, TWO_PEOPLE, ["sn"])
    deadline = time.monotonic() + 10  # a safety net, not a measurement
    answer = conn.result(msgid, 1, 0)
    while answer == (None, None) and time.monotonic() < deadline:
        time.sleep(0.005)
        answer = conn.result(msgid, 1, 0)
    assert answer[0] == "RES_SEARCH_RESULT"
    assert sorted(answer[1]) == [(ALICE, {"sn": [b"Smith"]}), (BOB, {"sn": [b"Jones"]})]
    # nothing outstanding any more
    assert conn.result(msgid, 1, 0) == (None, None)


@pytest.mark.parametrize("timeout", [0, 0.0, 0.05])
def test_time_out_gives_none_none(responder, timeout):
    server = responder(mode="silent")
    c = _orvel.open(server.host, server.port)
    msgid = c.search("", 0, "(objectClass=*)")
    assert c.result(msgid, 1, timeout) == (None, None)
    assert c.result(_orvel.RES_ANY, 0, timeout) == (None, None)
    assert c.valid == 1


@pytest.mark.parametrize("timeout", [-1, -0.5, -1e300, math.nan, math.inf, 1e300])
def test_no_limit(responder, timeout):
    # The answer comes late enough that a wait mistaken for a poll would
    # return (None, None).
    server = responder([entry("cn=a", [("cn", ["a"])])], delay=0.3)
    c = _orvel.open(server.host, server.port)
    msgid = c.search("", 0, "(objectClass=*)")
    assert c.result(msgid, 1, timeout) == ("RES_SEARCH_RESULT", [("cn=a", {"cn": [b"a"]})])


def test_stalled_search(responder):
    found = [entry(f"cn={i}", [("cn", [str(i)])]) for i in range(5)]
    server = responder(found, mode="stall", after=2)
    c = _orvel.open(server.host, server.port)
    msgid = c.search("", 2, "(objectClass=*)")
    assert c.result(msgid, 0, 5) == ("RES_SEARCH_ENTRY", [("cn=0", {"cn": [b"0"]})])
    assert c.result(msgid, 0, 5) == ("RES_SEARCH_ENTRY", [("cn=1", {"cn": [b"1"]})])
    assert c.result(msgid, 0, 0.1) == (None, None)
    with pytest.raises(_orvel.TIMEOUT):
        c.search_st("", 2, "(objectClass=*)", None, 0, 0.1)


def test_connection_lost_raises(responder):
    found = [entry(f"cn={i}", [("cn", [str(i) * 50])]) for i in range(300)]
    server = responder(found, mode="close", after=100)
    c = _orvel.open(server.host, server.port)
    msgid = c.search("", 2, "(objectClass=*)")
    for i in range(100):
        assert c.result(msgid, 0) == ("RES_SEARCH_ENTRY", [(f"cn={i}", {"cn": [str(i).encode() * 50]})])
    with pytest.raises(_orvel.SERVER_DOWN):
        c.result(msgid, 0)


def test_connection_lost_mid_search_s(responder):
    found = [entry(f"cn={i}", [("cn", [str(i) * 50])]) for i in range(300)]
    server = responder(found, mode="close", after=150)
    c = _orvel.open(server.host, server.port)
    with pytest.raises(_orvel.SERVER_DOWN):
        c.search_s("", 2, "(objectClass=*)")


def test_unknown_message_type_is_its_number(responder):
    assert 0x73 not in _orvel._reverse
    reference = Raw(tlv(0x73, octets("ldap://127.0.0.1/o=elsewhere")))
    server = responder([entry("cn=a", []), reference])
    c = _orvel.open(server.host, server.port)
    msgid = c.search("", 2, "(objectClass=*)")
    assert c.result(msgid, 0) == ("RES_SEARCH_ENTRY", [("cn=a", {})])
    assert c.result(msgid, 0) == (0x73, [])
    assert c.result(msgid, 0) == ("RES_SEARCH_RESULT", [])


def test_undecodable_entry_raises(responder):
    broken = Raw(tlv(0x64, octets("cn=broken")))  # a DN and no attribute list
    server = responder([entry("cn=a", [("cn", ["a"])]), broken])
    c = _orvel.open(server.host, server.port)
    msgid = c.search("", 2, "(objectClass=*)")
    assert c.result(msgid, 0) == ("RES_SEARCH_ENTRY", [("cn=a", {"cn": [b"a"]})])
    with pytest.raises(_orvel.DECODING_ERROR):
        c.result(msgid, 0)
    assert c.result(msgid, 0) == ("RES_SEARCH_RESULT", [])
    with pytest.raises(_orvel.DECODING_ERROR):
        c.result(c.search("", 2, "(objectClass=*)"))


@pytest.mark.parametrize("args", [("1",), (1, "1"), (1, 1, "x"), (1, 1, 1, 1), (2**40,)])
def test_argument_errors(anon, args):
    with pytest.raises((TypeError, OverflowError)):
        anon.result(*args)


# -- the asynchronous update operations -------------------------------------------


@pytest.fixture
def person(conn, request):
    """The DN of an entry of this test's own, added and removed again."""
    dn = f"cn=result-{request.node.name.replace('[', '-').strip(']')},{PEOPLE}"
    conn.add_s(dn, [("objectClass", ["top", "person"]), ("cn", dn[3 : dn.index(",")]), ("sn", "Before")])
    yield dn
    try:
        conn.delete_s(dn)
    except _orvel.NO_SUCH_OBJECT:
        pass


def outcome(c):
    """What the connection says of the last response result() took."""
    return c.errno, c.error, c.matched


# result() returns the same pair whatever the server answered and never
# raises for it; the answer shows in errno, error and matched.


def test_async_add_and_delete(conn):
    dn = f"cn=result-added-{uuid.uuid4().hex},{PEOPLE}"
    attrs = [("objectClass", ["top", "person"]), ("cn", dn[3 : dn.index(",")]), ("sn", "Added")]
    assert conn.result(conn.add(dn, attrs)) == ("RES_ADD", [])
    assert outcome(conn) == (0, None, None)
    assert conn.result(conn.add(dn, attrs)) == ("RES_ADD", [])  # refused: it exists
    assert outcome(conn) == (68, None, None)
    assert conn.search_s(dn, _orvel.SCOPE_BASE, "(objectClass=*)", ["sn"]) == [(dn, {"sn": [b"Added"]})]
    assert conn.result(conn.delete(dn)) == ("RES_DELETE", [])
    assert outcome(conn) == (0, None, None)
    assert conn.result(conn.delete(dn)) == ("RES_DELETE", [])  # refused: it is gone
    assert outcome(conn) == (32, None, PEOPLE)


def test_async_modify(conn, person):
    ok = conn.modify(person, [(_orvel.MOD_REPLACE, "sn", "After")])
    assert conn.result(ok) == ("RES_MODIFY", [])
    assert outcome(conn) == (0, None, None)
    refused = conn.modify(person, [(_orvel.MOD_ADD, "noSuchAttribute", "x")])
    assert conn.result(refused) == ("RES_MODIFY", [])
    assert outcome(conn) == (17, "noSuchAttribute: attribute type undefined", None)
    missing = conn.modify(f"cn=nobody,{PEOPLE}", [(_orvel.MOD_REPLACE, "sn", "x")])
    assert conn.result(missing) == ("RES_MODIFY", [])
    assert outcome(conn) == (32, None, PEOPLE)
    assert conn.search_s(person, _orvel.SCOPE_BASE, "(objectClass=*)", ["sn"]) == [(person, {"sn": [b"After"]})]


@pytest.mark.parametrize("value, code", [("Before", 6), ("Other", 5)])
def test_async_compare_is_answered_by_errno(conn, person, value, code):
    assert conn.result(conn.compare(person, "sn", value)) == ("RES_COMPARE", [])
    assert outcome(conn) == (code, None, None)


def test_async_modrdn(conn, person):
    new_rdn = "cn=" + person[3 : person.index(",")] + "-renamed"
    assert conn.result(conn.modrdn(person, new_rdn)) == ("RES_MODRDN", [])
    assert outcome(conn) == (0, None, None)
    assert conn.result(conn.modrdn(person, new_rdn)) == ("RES_MODRDN", [])  # it is gone
    assert outcome(conn) == (32, None, PEOPLE)
    renamed = f"{new_rdn},{PEOPLE}"
    assert [dn for dn, _ in conn.search_s(renamed, _orvel.SCOPE_BASE, "(objectClass=*)")] == [renamed]
    conn.delete_s(renamed)


def test_async_binds(slapd):
    c = _orvel.open(slapd.host, slapd.port)
    # each bind awaited before the next one is sent
    assert c.result(c.simple_bind(slapd.root_dn, slapd.root_password)) == ("RES_BIND", [])
    assert outcome(c) == (0, None, None)
    assert c.result(c.simple_bind(slapd.root_dn, "wrong password")) == ("RES_BIND", [])
    assert outcome(c) == (49, None, None)
    assert c.result(c.bind(slapd.root_dn, slapd.root_password, _orvel.AUTH_SIMPLE)) == ("RES_BIND", [])
    assert outcome(c) == (0, None, None)
    c.unbind()


def test_search_results_show_their_outcome_and_entries_leave_it(conn):
    missing = conn.search(f"cn=nobody,{PEOPLE}", _orvel.SCOPE_BASE, "(objectClass=*)")
    assert conn.result(missing) == ("RES_SEARCH_RESULT", [])
    assert outcome(conn) == (32, None, PEOPLE)
    one_by_one = conn.search(PEOPLE, _orvel.SCOPE_ONELEVEL, "(cn=Bob Jones)", ["sn"])
    sent = outcome(conn)
    assert conn.result(one_by_one, 0)[0] == "RES_SEARCH_ENTRY"
    assert outcome(conn) == sent  # an entry carries no result
    assert conn.result(one_by_one, 0) == ("RES_SEARCH_RESULT", [])
    assert outcome(conn) == (0, None, None)


def test_results_of_several_requests_by_id(conn, person):
    search = conn.search(person, _orvel.SCOPE_BASE, "(objectClass=*)", ["sn"])
    compare = conn.compare(person, "sn", "Before")
    modify = conn.modify(person, [(_orvel.MOD_REPLACE, "description", "changed")])
    assert conn.result(modify) == ("RES_MODIFY", [])
    assert conn.result(compare) == ("RES_COMPARE", [])
    assert conn.result(search) == ("RES_SEARCH_RESULT", [(person, {"sn": [b"Before"]})])


# -- how timeouts reach libldap -----------------------------------------------------

# libldap hands a timeval to poll() in milliseconds, so the conversion shows in
# poll's argument: 3.9999999 s must be 3 s and 999999 us (3999 ms), never a
# rounded-up 4 s. No limit at all is poll's -1.
TIMEOUT_CASES = [
    (2.25, 2250),
    (3.9999999, 3999),
    (0.0009999, 0),
    (1.5e-6, 0),
    (7, 7000),
    (-1, -1),
    (-0.5, -1),
    (math.nan, -1),
]

CLIENT = textwrap.dedent(
    """
    import math, os, sys
    import _orvel
    port, cases = int(sys.argv[1]), [float(x) for x in sys.argv[2:]]
    c = _orvel.open("127.0.0.1", port)
    for t in cases:
        msgid = c.search("", 0, "(objectClass=*)")
        os.write(2, b"CASE\\n")
        if c.result(msgid, 1, t) == (None, None):  # a poll too short for the answer
            c.result(msgid)
    os.write(2, b"CASE\\n")
    assert c.search_st("", 0, "(objectClass=*)", None, 0, 3) == []
    """
)


def strace_available():
    if shutil.which("strace") is None:
        return False
    probe = subprocess.run(["strace", "-o", os.devnull, "true"], capture_output=True)
    return probe.returncode == 0


@pytest.mark.skipif(not strace_available(), reason="strace is not available here")
def test_timeouts_reach_poll_exactly(responder):
    server = responder(delay=0.02)
    args = [repr(t) for t, _ in TIMEOUT_CASES]
    traced = subprocess.run(
        ["strace", "-qq", "-e", "trace=poll,write", "-e", "signal=none", sys.executable, "-c", CLIENT, str(server.port), *args],
        capture_output=True,
        text=True,
        timeout=60,
        cwd=HERE,
    )
    assert traced.returncode == 0, traced.stderr[-2000:]
    waits = []
    for chunk in traced.stderr.split('write(2, "CASE\\n"')[1:]:
        polls = [re.match(r"poll\(\[.*?\], \d+, (-?\d+)\)", line) for line in chunk.splitlines()]
        waits.append(int([m for m in polls if m][0].group(1)))
    assert waits == [ms for _, ms in TIMEOUT_CASES] + [3000]
