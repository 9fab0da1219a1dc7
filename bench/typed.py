"""What a typed search costs: orvel.Connection.search of the generated people
with and without decoding the values by syntax (orvel.values), client CPU
time (getrusage, this process only), medians of 7 rounds, one throwaway
slapd.

    .venv/bin/python bench/typed.py [--entries 10000] [--rounds 7]

Cases: all user attributes (every value a str once decoded: Directory
String, IA5, Telephone Number, OID), by the built-in table and by the
server's schema; and the same with the operational attributes ("+":
Generalized Time, UUID through a Python callable, DNs, Boolean, CSN).
"""

from __future__ import annotations

import argparse
import os
import sys
from pathlib import Path

os.environ.setdefault("LDAPNOINIT", "1")
sys.path.insert(0, str(Path(__file__).resolve().parent))

import orvel  # noqa: E402
from orvel import schema as schema_mod  # noqa: E402
from orvel import values  # noqa: E402
from orvel.testing import SlapdServer  # noqa: E402
import people  # noqa: E402
from session import timed  # noqa: E402


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--entries", type=int, default=10000)
    parser.add_argument("--rounds", type=int, default=7)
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
        lines = [f"# Typed search: {n:,} entries, client CPU, median of {args.rounds}", "",
                 "| attributes | untyped | typed, built-in table | ratio | typed, server's schema | ratio |",
                 "|---|---|---|---|---|---|"]
        for label, attrs in (("user (17 values per entry)", None), ("user and operational (+9)", ["*", "+"])):
            got = conn.search(base, orvel.SCOPE_SUBTREE, flt, attrs)
            assert len(got) == n
            values.decode_entries(list(got), table)  # every value decodes

            plain = timed(lambda: conn.search(base, orvel.SCOPE_SUBTREE, flt, attrs), args.rounds)
            builtin = timed(lambda: values.decode_entries(conn.search(base, orvel.SCOPE_SUBTREE, flt, attrs)),
                            args.rounds)
            by_schema = timed(lambda: values.decode_entries(conn.search(base, orvel.SCOPE_SUBTREE, flt, attrs),
                                                            table), args.rounds)
            lines.append(f"| {label} | {plain * 1000:.0f} ms | {builtin * 1000:.0f} ms | {builtin / plain:.2f}x "
                         f"| {by_schema * 1000:.0f} ms | {by_schema / plain:.2f}x |")
        conn.close()
    print("\n".join(lines))


if __name__ == "__main__":
    main()
