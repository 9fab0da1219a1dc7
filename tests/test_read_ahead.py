"""The read buffer under every connection that open() makes: many messages
per read(), and bytes waiting in the buffer are seen by polls that the
socket alone would answer with nothing."""

import os
import re
import shutil
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import pytest

import _orvel
from support.responder import entry

HERE = Path(__file__).resolve().parent
ENTRIES = [entry(f"cn=e{i},o=x", [("cn", [f"e{i}"]), ("description", ["d" * 40])]) for i in range(400)]


def test_buffered_messages_reach_a_zero_timeout_poll(responder):
    server = responder(ENTRIES)
    c = _orvel.open(server.host, server.port)
    msgid = c.search("o=x", 2, "(objectClass=*)")
    deadline = time.monotonic() + 10  # a safety net, not a measurement
    answer = c.result(msgid, 0, 0)
    while answer == (None, None) and time.monotonic() < deadline:
        time.sleep(0.005)
        answer = c.result(msgid, 0, 0)
    time.sleep(0.2)  # the rest of the answer has arrived, most of it read ahead
    got = list(answer[1])
    while True:
        kind, data = c.result(msgid, 0, 0)
        assert kind is not None, "a buffered message was missed by the poll"
        if kind == "RES_SEARCH_RESULT":
            break
        got += data
    assert [dn for dn, _ in got] == [f"cn=e{i},o=x" for i in range(len(ENTRIES))]


CLIENT = textwrap.dedent(
    """
    import os, sys
    import _orvel
    c = _orvel.open("127.0.0.1", int(sys.argv[1]))
    os.write(2, b"SEARCH\\n")
    n = len(c.search_s("o=x", 2, "(objectClass=*)"))
    os.write(2, b"DONE %d\\n" % n)
    """
)


@pytest.mark.skipif(shutil.which("strace") is None, reason="strace is not available here")
def test_many_messages_per_read(responder):
    server = responder(ENTRIES)
    traced = subprocess.run(
        ["strace", "-qq", "-e", "trace=read,recvfrom,write", "-e", "signal=none", sys.executable, "-c", CLIENT,
         str(server.port)],
        capture_output=True, text=True, timeout=60, cwd=HERE,
    )
    if traced.returncode != 0 and "ptrace" in traced.stderr:
        pytest.skip("strace cannot trace here")
    assert traced.returncode == 0, traced.stderr[-2000:]
    search = traced.stderr.split('write(2, "SEARCH\\n"')[1].split('write(2, "DONE')[0]
    reads = [line for line in search.splitlines() if re.match(r"(read|recvfrom)\(", line)]
    assert f"DONE {len(ENTRIES)}" in traced.stderr
    # without the buffer libldap reads every message with two calls
    assert 0 < len(reads) < len(ENTRIES) / 4, reads[:20]
