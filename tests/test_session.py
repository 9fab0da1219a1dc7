"""orvel._session.Session, the low-level type that orvel.Connection and
orvel.aio share: message ids, polling, bounded batches, detailed messages,
the descriptor, threads and closing."""

import os
import select
import signal
import threading
import time

import pytest

import orvel
from orvel import _session
from orvel.testing import SlapdServer, entry_ldif
from support import SUFFIX, stop_server

COUNT = 3000
RES_SEARCH_ENTRY, RES_SEARCH_REFERENCE, RES_SEARCH_RESULT, RES_COMPARE = 0x64, 0x73, 0x65, 0x6F


@pytest.fixture(scope="module")
def server():
    records = [
        entry_ldif(SUFFIX, {"objectClass": ["top", "dcObject", "organization"], "dc": "example", "o": "Example"}),
        entry_ldif(f"ou=Ref,{SUFFIX}", {"objectClass": ["top", "referral", "extensibleObject"], "ou": "Ref",
                                        "ref": "ldap://127.0.0.1:1/ou=Ref,dc=example,dc=com"}),
    ]
    records += [
        entry_ldif(f"cn=e{i},{SUFFIX}", {"objectClass": ["top", "person"], "cn": f"e{i}", "sn": f"s{i}"})
        for i in range(COUNT)
    ]
    with SlapdServer(suffix=SUFFIX, ldif="".join(records), bind_v2=False) as s:
        yield s


@pytest.fixture
def session(server):
    s = _session.Session(server.uri)
    s.connect()
    final = s.result(s.simple_bind(server.root_dn, server.root_password), 10)[2]
    assert final[:2] == (0x61, 0)
    yield s
    s.close()


def wait_readable(s, timeout=10):
    if not s.data_ready():
        ready, _, _ = select.select([s.fileno()], [], [], timeout)
        assert ready


def test_operations_return_message_ids_at_once(session):
    ids = [session.search(f"cn=e{i},{SUFFIX}", 0, attrs=["sn"]) for i in range(5)]
    assert len(set(ids)) == 5 and all(isinstance(i, int) and i > 0 for i in ids)
    # answered in any order the caller asks for them
    for i, msgid in reversed(list(enumerate(ids))):
        items, refs, final = session.result(msgid, 10, all=True)
        assert items == [(f"cn=e{i},{SUFFIX}", {"sn": [f"s{i}".encode()]})]
        assert refs == [] and final == (RES_SEARCH_RESULT, 0, None, None, None, [], None, None)


def test_zero_timeout_polls(session):
    msgid = session.compare(SUFFIX, "dc", "example")
    got = session.result(msgid, 0)
    while got is None:  # never blocks; the answer turns up once it has arrived
        wait_readable(session)
        got = session.result(msgid, 0)
    assert got[2][:2] == (RES_COMPARE, 6)
    # an id with nothing pending answers None at once, as does a short wait
    assert session.result(msgid + 1000, 0) is None
    started = time.monotonic()
    assert session.result(msgid + 1000, 0.2) is None
    assert 0.15 < time.monotonic() - started < 5


@pytest.mark.parametrize("max_entries", [1, 7, 500])
def test_bounded_batches_cover_everything_in_order(session, max_entries):
    msgid = session.search(SUFFIX, 1, "(cn=e*)", ["cn"])
    seen, batches, final = [], 0, None
    while final is None:
        got = session.result(msgid, 10, max_entries=max_entries)
        assert got is not None
        items, _, final = got
        assert len(items) <= max_entries
        seen += [dn for dn, _ in items]
        batches += 1
    assert final[1] == 0
    assert len(seen) == COUNT and len(set(seen)) == COUNT
    assert batches >= COUNT // max_entries


def test_all_waits_for_the_final_result(session):
    items, refs, final = session.result(session.search(SUFFIX, 1, "(cn=e1*)", ["1.1"]), 10, all=True)
    assert final[1] == 0 and len(items) == len([i for i in range(COUNT) if str(i).startswith("1")])


def test_detailed_messages_in_arrival_order(session):
    msgid = session.search(SUFFIX, 1, "(|(cn=e1)(ou=Ref))", ["cn"])
    items, refs, final = session.result(msgid, 10, all=True, detailed=True)
    assert refs == [] and final[1] == 0
    kinds = sorted(item[1] for item in items)
    assert kinds == [RES_SEARCH_ENTRY, RES_SEARCH_REFERENCE]
    entry = next(i for i in items if i[1] == RES_SEARCH_ENTRY)
    assert entry == (msgid, RES_SEARCH_ENTRY, f"cn=e1,{SUFFIX}", {"cn": [b"e1"]}, None)
    ref = next(i for i in items if i[1] == RES_SEARCH_REFERENCE)
    assert ref[0] == msgid and ref[2][0].startswith("ldap://127.0.0.1:1/ou=Ref,") and ref[3:] == (None, None)


def test_both_readers_give_the_same_records(server, session):
    # Session.result(detailed=True) and drain() hand out one record shape
    search = lambda s: s.search(SUFFIX, 1, "(|(cn=e1)(ou=Ref))", ["cn"])
    msgid = search(session)
    items, _, final = session.result(msgid, 10, all=True, detailed=True)
    other = _session.Session(server.uri)
    try:
        other.connect()
        _session.loop_mode(other, 4096)
        drained_id = search(other)
        records = []
        while not records or records[-1][1] != RES_SEARCH_RESULT:
            wait_readable(other)
            records += _session.drain(other, 100) or []
    finally:
        other.close()
    assert records[-1] == (drained_id, RES_SEARCH_RESULT, final, None, None)
    assert sorted(r[1:] for r in records[:-1]) == sorted(i[1:] for i in items)


def test_references_without_detail(session):
    items, refs, final = session.result(session.search(SUFFIX, 1, "(ou=Ref)"), 10, all=True)
    assert items == [] and len(refs) == 1 and refs[0].startswith("ldap://127.0.0.1:1/")


def test_result_codes_are_returned_and_error_makes_the_exception(session):
    final = session.result(session.delete(f"cn=none,{SUFFIX}"), 10)[2]
    assert final[:3] == (0x6B, 32, SUFFIX)
    assert type(final) is _session.Result and type(final).__name__ == "Result"
    assert (final.msgtype, final.code, final.matched, final.referrals, final.controls) == (0x6B, 32, SUFFIX, None, [])
    error = _session.error(final)
    assert isinstance(error, orvel.NO_SUCH_OBJECT) and error.args[0]["matched"] == SUFFIX
    assert (error.code, error.matched, error.info, error.referrals, error.controls) == (32, SUFFIX, None, None, [])
    final = session.result(session.search(f"cn=x,ou=Ref,{SUFFIX}", 0), 10, all=True)[2]
    assert final[1] == 10 and final[4][0].startswith("ldap://127.0.0.1:1/")
    error = _session.error(final)
    assert isinstance(error, orvel.REFERRAL) and error.referrals == final.referrals == error.args[0]["referrals"]
    # a failed result's response controls go with its exception
    control = orvel.Control("1.2.840.113556.1.4.474", b"0\x03\n\x01\x35", False)
    failed = _session.Result((RES_SEARCH_RESULT, 53, None, "no", None, [control], None, None))
    assert _session.error(failed).controls == [control]


def test_client_side_failures_carry_libldap_codes():
    refused = _session.Session("ldap://127.0.0.1:1")
    with pytest.raises(orvel.CONNECT_ERROR) as info:
        refused.connect()
    assert info.value.code == -1 and info.value.controls == [] and info.value.matched is None
    assert isinstance(info.value.info, str)


def test_result_codes_name_every_class():
    codes = _session.result_codes()
    assert (codes["NO_SUCH_OBJECT"], codes["SERVER_DOWN"], codes["CONNECT_ERROR"], codes["TIMEOUT"]) == (32, -1, -11, -5)
    assert set(codes) == set(orvel.ERRORS) - {"LDAPError", "error"}
    for name, code in codes.items():
        if name != "NO_MEMORY":  # raised as MemoryError
            assert type(_session.error((0, code, None, None, None))) is orvel.ERRORS[name]


def test_extended_result_carries_oid_and_value(session):
    final = session.result(session.extended(orvel.WHOAMI_OID), 10)[2]
    assert final[0] == 0x78 and final[1] == 0 and final[7].lower() == b"dn:cn=manager,dc=example,dc=com"


def test_abandon_drops_the_rest(session):
    msgid = session.search(SUFFIX, 1, "(cn=e*)", ["cn"])
    first = session.result(msgid, 10, max_entries=1)
    assert first and len(first[0]) == 1
    session.abandon(msgid)
    # the connection carries on and later answers are for later requests
    items, _, final = session.result(session.search(SUFFIX, 0, attrs=["dc"]), 10, all=True)
    assert items == [(SUFFIX, {"dc": [b"example"]})] and final[1] == 0


def test_controls_round_trip(session):
    paged = ("1.2.840.113556.1.4.319", _session.paged_control_value(10, b""), True)
    items, _, final = session.result(session.search(SUFFIX, 1, "(cn=e*)", ["1.1"], controls=[paged]), 10,
                                     all=True)
    assert len(items) == 10
    (control,) = final.controls
    assert type(control) is orvel.Control and control.oid == paged[0] and control.critical is False
    oid, value, critical = control
    estimate, cookie = _session.parse_paged_control_value(value)
    assert cookie


@pytest.mark.parametrize("value", [b"", b"\x30\x00", b"\x30\x03\x02\x01\x05"])
def test_value_parsers_refuse_foreign_bytes(value):
    with pytest.raises(orvel.DECODING_ERROR):
        _session.parse_paged_control_value(value)


def test_passwd_value_parser():
    assert _session.parse_passwd_value(None) is None
    assert _session.parse_passwd_value(b"") is None
    assert _session.parse_passwd_value(b"\x30\x00") is None
    assert _session.parse_passwd_value(b"\x30\x05\x80\x03abc") == b"abc"
    with pytest.raises(orvel.DECODING_ERROR):
        _session.parse_passwd_value(b"\x30\x05\x81\x03abc")


def test_sort_value_encoding():
    assert _session.sort_control_value([("cn", None, False)]) == b"\x30\x06\x30\x04\x04\x02cn"
    assert _session.sort_control_value([("sn", "caseIgnoreOrderingMatch", True)]) == (
        b"\x30\x22\x30\x20\x04\x02sn\x80\x17caseIgnoreOrderingMatch\x81\x01\xff"
    )


def test_threads_wait_for_their_own_ids(session):
    errors = []
    barrier = threading.Barrier(8)

    def work(t):
        try:
            barrier.wait(10)
            for k in range(50):
                i = (t * 131 + k * 17) % COUNT
                msgid = session.search(f"cn=e{i},{SUFFIX}", 0, attrs=["sn"])
                items, _, final = session.result(msgid, 10, all=True)
                if items != [(f"cn=e{i},{SUFFIX}", {"sn": [f"s{i}".encode()]})] or final[1] != 0:
                    errors.append((t, i))
                cmp = session.result(session.compare(f"cn=e{i},{SUFFIX}", "sn", f"s{i}"), 10)[2]
                if cmp[:2] != (RES_COMPARE, 6):
                    errors.append((t, i, cmp))
        except Exception as exc:  # noqa: BLE001
            errors.append((t, repr(exc)))

    threads = [threading.Thread(target=work, args=(t,)) for t in range(8)]
    for th in threads:
        th.start()
    for th in threads:
        th.join(60)
    assert not any(th.is_alive() for th in threads) and errors == []


def test_one_long_wait_does_not_hold_up_the_others(session):
    # A wait on an id that never answers, with no limit, runs beside quick
    # operations of other threads.
    stuck = threading.Thread(target=lambda: session.result(999999, 2))
    stuck.start()
    time.sleep(0.05)
    started = time.monotonic()
    for i in range(20):
        final = session.result(session.compare(f"cn=e{i},{SUFFIX}", "sn", f"s{i}"), 10)[2]
        assert final[1] == 6
    assert time.monotonic() - started < 1.5
    stuck.join()


def test_close_wakes_waiters_and_later_calls_fail(server):
    s = _session.Session(server.uri)
    s.connect()
    caught = []

    def wait():
        try:
            s.result(999999, None)
        except orvel.LDAPError as exc:
            caught.append(exc.args)

    threads = [threading.Thread(target=wait) for _ in range(3)]
    for th in threads:
        th.start()
    time.sleep(0.2)
    s.close()
    for th in threads:
        th.join(10)
    assert not any(th.is_alive() for th in threads)
    assert caught == [("connection closed",)] * 3
    assert s.closed and "closed" in repr(s)
    for call in (s.fileno, s.data_ready, lambda: s.search(SUFFIX), lambda: s.result(1, 0), s.connect,
                 lambda: s.abandon(1)):
        with pytest.raises(orvel.LDAPError, match="connection closed"):
            call()
    s.close()


def test_close_during_a_blocked_send_or_bind(server):
    # A stopped server never answers the StartTLS request: close() still
    # ends the call at once.
    s = _session.Session(server.uri, tls=True, verify="never")
    s.connect()
    stop_server(server)
    caught = []
    try:
        th = threading.Thread(target=lambda: caught.append(pytest.raises(orvel.LDAPError, s.start_tls)))
        th.start()
        time.sleep(0.2)
        s.close()
        th.join(10)
        assert not th.is_alive()
    finally:
        os.kill(server.pid, signal.SIGCONT)
    assert caught[0].value.args == ("connection closed",)


def test_gil_is_released_while_waiting(session):
    ticks = []
    stop = threading.Event()

    def count():
        while not stop.is_set():
            ticks.append(1)
            time.sleep(0.001)

    th = threading.Thread(target=count)
    th.start()
    try:
        assert session.result(999999, 0.3) is None
    finally:
        stop.set()
        th.join()
    assert len(ticks) > 20


@pytest.mark.parametrize(
    "call, error, text",
    [
        (lambda s: s.result(0), ValueError, "msgid"),
        (lambda s: s.result(1, "x"), TypeError, "timeout"),
        (lambda s: s.result(1, -1), ValueError, "timeout"),
        (lambda s: s.result(1, 0, max_entries=-1), ValueError, "max_entries"),
        (lambda s: s.abandon(0), ValueError, "msgid"),
        # an id not sent yet would silently swallow the answer of the
        # request that gets it later
        (lambda s: s.abandon(1000), ValueError, "never sent"),
        (lambda s: s.search(SUFFIX, 2, "(cn=*)", None, size_limit=-1), ValueError, "size_limit"),
        (lambda s: s.search(SUFFIX, controls=[(5, b"")]), TypeError, "oid"),
        (lambda s: s.search(SUFFIX, controls=[("1.2", 5)]), TypeError, "value"),
        (lambda s: s.search(SUFFIX, controls="1.2.3"), TypeError, "controls"),
        (lambda s: s.search(SUFFIX, controls=[("1.2\0", b"")]), ValueError, "null"),
        (lambda s: s.extended(""), ValueError, "oid"),
    ],
)
def test_bad_arguments(session, call, error, text):
    with pytest.raises(error, match=text):
        call(session)


@pytest.mark.parametrize(
    "kwargs, error, text",
    [
        (dict(uri=5), TypeError, "uri"),
        (dict(uri="ftp://127.0.0.1"), ValueError, "uri"),
        (dict(uri="ldap://127.0.0.1:1", verify="maybe"), ValueError, "verify"),
        (dict(uri="ldap://127.0.0.1:1", min_version="1.0"), ValueError, "min_version"),
        (dict(uri="ldap://127.0.0.1:1", connect_timeout=-2), ValueError, "connect_timeout"),
        (dict(uri="ldap://127.0.0.1:1", ca_file=b"a\0b"), ValueError, "null"),
    ],
)
def test_bad_construction(kwargs, error, text):
    with pytest.raises(error, match=text):
        _session.Session(**kwargs)


def test_connect_timeout_bounds_an_unanswered_connect(server):
    # slapd stopped: the TCP connect succeeds (the kernel accepts) but the
    # TLS handshake gets no answer; the network timeout ends it.
    stop_server(server)
    try:
        s = _session.Session(server.uri, connect_timeout=0.3, tls=True, verify="never")
        s.connect()
        started = time.monotonic()
        with pytest.raises(orvel.LDAPError):
            s.start_tls()
        assert time.monotonic() - started < 10
        s.close()
    finally:
        os.kill(server.pid, signal.SIGCONT)


CHANGE_FORM = r"\(op, name, values\) tuple, op one of MOD_ADD, MOD_DELETE, MOD_REPLACE"


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda s: s.add(f"cn=n,{SUFFIX}", {"objectClass": "person", "sn": None}), ValueError, "'sn' has no value"),
        (lambda s: s.add(f"cn=n,{SUFFIX}", {"sn": [], "cn": "n"}), ValueError, "attrs: 'sn' has no value"),
        (lambda s: s.modify(SUFFIX, [("mail", "x")]), TypeError, "change 0 must be an " + CHANGE_FORM),
        (lambda s: s.modify(SUFFIX, (orvel.MOD_ADD, "mail", [b"x"])), TypeError, "change 0 must be an " + CHANGE_FORM),
        (lambda s: s.modify(SUFFIX, [(orvel.MOD_ADD, "o", "x"), (7, "o", "x")]), TypeError, "change 1 must be an "),
        (lambda s: s.modify(SUFFIX, {"mail": "x"}), TypeError, "changes must be a list of changes, each an "),
        (lambda s: s.modify(SUFFIX, [(orvel.MOD_ADD, "o", 5)]), TypeError, "the values of 'o' must be bytes"),
        (lambda s: s.bind_sasl("PLAIN"), ValueError, "PLAIN needs a user"),
        (lambda s: s.bind_sasl("scram-sha-256", password="pw"), ValueError, "needs a user"),
        (lambda s: s.extended("whoami"), ValueError, "oid must be a numeric OID"),
        (lambda s: s.extended("1..2"), ValueError, "oid must be a numeric OID"),
    ],
)
def test_argument_errors_say_what_is_wrong_before_anything_is_sent(session, call, error, message):
    with pytest.raises(error, match=message):
        call(session)
    # nothing went out: the next request is the one after the bind
    assert session.extended(orvel.WHOAMI_OID) == 2
