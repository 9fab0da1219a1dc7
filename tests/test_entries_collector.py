"""The cyclic garbage collector around the conversion of entries: it is held
off while a result is built, and is left as it was found, on success and on
failure."""

import gc
import sys
import threading

import pytest

import _orvel
from support.responder import Raw, entry, octets, tlv

ENTRIES = [entry(f"cn=e{i},o=x", [("cn", [f"e{i}"]), ("sn", ["a", "b"])]) for i in range(50)]
BROKEN = ENTRIES[:3] + [Raw(tlv(0x64, octets("cn=broken,o=x")))]


def each_call(conn):
    """search_s, result(all=1) and result(all=0): every road to the conversion."""
    yield lambda: conn.search_s("o=x", 2, "(objectClass=*)")
    yield lambda: conn.result(conn.search("o=x", 2, "(objectClass=*)"), 1)

    def stream():
        msgid = conn.search("o=x", 2, "(objectClass=*)")
        while conn.result(msgid, 0)[0] != "RES_SEARCH_RESULT":
            pass

    yield stream


@pytest.fixture
def collector_state():
    was = gc.isenabled()
    yield
    (gc.enable if was else gc.disable)()


@pytest.mark.parametrize("enabled", [True, False])
@pytest.mark.parametrize("entries", [ENTRIES, BROKEN], ids=["converted", "failing"])
def test_collector_left_as_found(responder, collector_state, enabled, entries):
    server = responder(entries)
    conn = _orvel.open(server.host, server.port)
    (gc.enable if enabled else gc.disable)()
    for call in each_call(conn):
        try:
            call()
        except _orvel.DECODING_ERROR:
            assert entries is BROKEN
        assert gc.isenabled() is enabled


@pytest.mark.skipif(sys.version_info < (3, 10), reason="the collector can be held off from 3.10 on")
def test_no_collection_while_building(responder, collector_state):
    # Enough containers for several collections of the youngest generation.
    server = responder(ENTRIES * 40)
    conn = _orvel.open(server.host, server.port)
    gc.enable()
    main = threading.get_ident()
    seen = []

    def note(phase, info):
        # The responder's own thread may collect while this one waits.
        if phase == "start" and threading.get_ident() == main:
            seen.append(info["generation"])

    gc.callbacks.append(note)
    try:
        result = conn.search_s("o=x", 2, "(objectClass=*)")
    finally:
        gc.callbacks.remove(note)
    assert seen == []
    assert len(result) == 2000
    assert result[1999] == ("cn=e49,o=x", {"cn": [b"e49"], "sn": [b"a", b"b"]})
