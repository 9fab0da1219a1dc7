"""Figures for the LDAPv3 session type (orvel._session) and orvel.connect.

    .venv/bin/python bench/session.py [--entries 100000]

- search: client CPU time of one subtree search of all people (all
  attributes) through orvel.Connection.search, against _orvel's search_s
  on the same server (LDAPv2 bind), medians of 5;
- slices: result(msgid, 0, max_entries=200) in a loop over the same search,
  waiting on the descriptor between calls (what orvel.aio does): the
  longest and the median time of one call that returned entries;
- threads: compares per second on one shared Connection from 1 and from 8
  threads, with the slowest answer seen.
"""

from __future__ import annotations

import argparse
import os
import resource
import select
import statistics
import sys
import threading
import time
from pathlib import Path

os.environ.setdefault("LDAPNOINIT", "1")
sys.path.insert(0, str(Path(__file__).resolve().parent))

import _orvel  # noqa: E402
import orvel  # noqa: E402
from orvel.testing import SlapdServer  # noqa: E402
import people  # noqa: E402

BASE = "dc=bench,dc=example"


def cpu() -> float:
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime


def timed(fn, rounds=5):
    values = []
    for _ in range(rounds):
        start = cpu()
        fn()
        values.append(cpu() - start)
    return statistics.median(values)


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--entries", type=int, default=100000)
    n = parser.parse_args().entries
    ldif = people.ldif([n], [])
    base = people.subtree(n)
    with SlapdServer(suffix=BASE, ldif=ldif, maxsize=4 << 30, extra_config=["dbnosync"], bind_v2=True) as server:
        conn = orvel.connect(server.uri)
        conn.bind(server.root_dn, server.root_password)
        old = _orvel.open(server.host, server.port)
        old.simple_bind_s(server.root_dn, server.root_password)

        got = conn.search(base, orvel.SCOPE_SUBTREE, "(objectClass=inetOrgPerson)")
        assert len(got) == n, len(got)
        new_cpu = timed(lambda: conn.search(base, orvel.SCOPE_SUBTREE, "(objectClass=inetOrgPerson)"))
        old_cpu = timed(lambda: old.search_s(base, orvel.SCOPE_SUBTREE, "(objectClass=inetOrgPerson)"))
        print(f"search of {n} entries, client CPU: Connection.search {new_cpu * 1000:.0f} ms, "
              f"_orvel search_s {old_cpu * 1000:.0f} ms")

        s = conn._session
        msgid = s.search(base, orvel.SCOPE_SUBTREE, "(objectClass=inetOrgPerson)")
        durations, total = [], 0
        while True:
            if not s.data_ready():
                select.select([s.fileno()], [], [], 10)
            start = time.perf_counter()
            answer = s.result(msgid, 0, max_entries=200)
            took = time.perf_counter() - start
            if answer is None:
                continue
            if answer[0]:
                durations.append(took)
            total += len(answer[0])
            if answer[2] is not None:
                break
        assert total == n
        print(f"slices of at most 200 entries: {len(durations)} calls, median {statistics.median(durations) * 1000:.2f} ms,"
              f" longest {max(durations) * 1000:.2f} ms")

        dns = [dn for dn, _ in got[:2000]]
        for threads in (1, 8):
            worst = [0.0]
            count = 400 * threads

            def work(t):
                for k in range(400):
                    dn = dns[(t * 997 + k) % len(dns)]
                    start = time.perf_counter()
                    assert conn.compare(dn, "objectClass", "inetOrgPerson") is True
                    worst[0] = max(worst[0], time.perf_counter() - start)

            ths = [threading.Thread(target=work, args=(t,)) for t in range(threads)]
            start = time.perf_counter()
            for th in ths:
                th.start()
            for th in ths:
                th.join()
            wall = time.perf_counter() - start
            print(f"{threads} thread(s) on one connection: {count / wall:,.0f} compares/s, "
                  f"slowest {worst[0] * 1000:.1f} ms")
        old.unbind()
        conn.close()


if __name__ == "__main__":
    main()
