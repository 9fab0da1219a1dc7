"""What a typed search costs: orvel.Connection.search of the generated people
with and without decoding the values by syntax (orvel.values), client CPU
time (getrusage, this process only) and, where the machine has the
counters, instructions retired by this process (user and kernel, through
perf_event_open: they repeat far more exactly than CPU time on a busy
machine), medians of 15 rounds (each round runs every case, in turn), one throwaway
slapd.

    .venv/bin/python bench/typed.py [--entries 10000] [--rounds 15]

Cases: all user attributes (every value a str once decoded: Directory
String, IA5, Telephone Number, OID), by the built-in table and by the
server's schema; and the same with the operational attributes ("+":
Generalized Time, UUID through a Python callable, DNs, Boolean, CSN).
"""

from __future__ import annotations

import argparse
import os
import statistics
import sys
from pathlib import Path

os.environ.setdefault("LDAPNOINIT", "1")
os.environ.setdefault("ORVEL_BENCH_COUNTERS", "1")
sys.path.insert(0, str(Path(__file__).resolve().parent))

import orvel  # noqa: E402
from orvel import schema as schema_mod  # noqa: E402
from orvel import values  # noqa: E402
from orvel.testing import SlapdServer  # noqa: E402
import people  # noqa: E402
from contender import COUNTERS, mark  # noqa: E402


def measure(fns, rounds):
    """Median CPU seconds and instructions (0 without counters) of each of
    fns, run in turn within every round (the order rotated), so that a
    busy machine weighs on all alike."""
    cpu = [[] for _ in fns]
    instructions = [[] for _ in fns]
    for r in range(rounds):
        for k in range(len(fns)):
            i = (k + r) % len(fns)
            start = mark()
            fns[i]()
            end = mark()
            cpu[i].append(end[1] - start[1])
            instructions[i].append(sum(end[2]) - sum(start[2]) if COUNTERS.fds else 0)
    return [(statistics.median(c), statistics.median(n)) for c, n in zip(cpu, instructions)]


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--entries", type=int, default=10000)
    parser.add_argument("--rounds", type=int, default=15)
    args = parser.parse_args()
    n = args.entries
    base = people.subtree(n)
    with SlapdServer(suffix=people.SUFFIX, ldif=people.ldif([n], []), maxsize=4 << 30,
                     extra_config=["dbnosync"]) as server:
        conn = orvel.connect(server.uri)
        conn.bind(server.root_dn, server.root_password)
        schema = schema_mod.schema(conn)
        table = schema.value_table()
        flt = "(objectClass=inetOrgPerson)"
        lines = [f"# Typed search: {n:,} entries, client cost, median of {args.rounds}", "",
                 "| attributes | measure | untyped | typed, built-in table | ratio | typed, server's schema | ratio |",
                 "|---|---|---|---|---|---|---|"]
        for label, attrs in (("user (17 values per entry)", None), ("user and operational (+9)", ["*", "+"])):
            got = conn.search(base, orvel.SCOPE_SUBTREE, flt, attrs)
            assert len(got) == n
            values.decode_entries(list(got), table)  # every value decodes

            def plain():
                conn.search(base, orvel.SCOPE_SUBTREE, flt, attrs)

            def builtin():
                values.decode_entries(conn.search(base, orvel.SCOPE_SUBTREE, flt, attrs))

            def by_schema():
                values.decode_entries(conn.search(base, orvel.SCOPE_SUBTREE, flt, attrs), table)

            costs = measure([plain, builtin, by_schema], args.rounds)
            lines.append(f"| {label} | CPU | {costs[0][0] * 1000:.0f} ms | {costs[1][0] * 1000:.0f} ms "
                         f"| {costs[1][0] / costs[0][0]:.2f}x | {costs[2][0] * 1000:.0f} ms "
                         f"| {costs[2][0] / costs[0][0]:.2f}x |")
            if costs[0][1]:
                lines.append(f"| | instructions | {costs[0][1] / 1e6:.0f} M | {costs[1][1] / 1e6:.0f} M "
                             f"| {costs[1][1] / costs[0][1]:.2f}x | {costs[2][1] / 1e6:.0f} M "
                             f"| {costs[2][1] / costs[0][1]:.2f}x |")
        conn.close()
    print("\n".join(lines))


if __name__ == "__main__":
    main()
