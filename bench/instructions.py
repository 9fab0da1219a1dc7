"""Instructions a 10,000-entry search costs the client, counted by callgrind
(repeatable on a busy machine, where CPU seconds are not), for `search_s`,
`orvel.Connection.search` and `orvel.aio` search, in this checkout's
`.venv` and in other virtual environments given on the command line (an
older build, say):

    .venv/bin/python bench/instructions.py /path/to/other/.venv

Each figure is a run with the search minus a run that only connects and
binds. aio's figures include the event loop's turns, whose number depends
on the time budget of each read slice, so compare them only with each
other.
"""

from __future__ import annotations

import os
import re
import subprocess
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
os.environ["LDAPNOINIT"] = "1"

import people  # noqa: E402

from orvel.testing import SlapdServer  # noqa: E402

N = 10000
KINDS = ("search_s", "Connection.search", "aio search")

CLIENT = '''
import asyncio, os, sys
os.environ["LDAPNOINIT"] = "1"
kind, uri, base, password, n = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5])
root = "cn=Manager,dc=bench,dc=example"
import _orvel, orvel, orvel.aio
flt = "(objectClass=inetOrgPerson)"
if kind == "search_s":
    host, port = uri.split("//")[1].split(":")
    c = _orvel.open(host, int(port))
    c.simple_bind_s(root, password)
    r = c.search_s(base, 2, flt) if n else None
elif kind == "Connection.search":
    c = orvel.connect(uri)
    c.bind(root, password)
    r = c.search(base, 2, flt) if n else None
else:
    async def main():
        async with orvel.aio.connect(uri) as c:
            await c.bind(root, password)
            return await c.search(base, 2, flt) if n else None
    r = asyncio.run(main())
assert not n or len(r) == n
'''


def instructions(python: str, kind: str, server: SlapdServer, n: int) -> int:
    run = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null", python, "-c", CLIENT,
                          kind, server.uri, people.subtree(N), server.root_password, str(n)],
                         capture_output=True, text=True, cwd="/tmp")
    found = re.search(r"Collected : (\d+)", run.stderr)
    if run.returncode != 0 or not found:
        raise SystemExit(run.stderr[-2000:])
    return int(found.group(1))


def main() -> None:
    venvs = [str(HERE.parent / ".venv")] + sys.argv[1:]
    with SlapdServer(suffix=people.SUFFIX, ldif=people.ldif([N], []), bind_v2=True) as server:
        rows = {}
        for venv in venvs:
            python = os.path.join(venv, "bin", "python")
            for kind in KINDS:
                rows[venv, kind] = instructions(python, kind, server, N) - instructions(python, kind, server, 0)
    print(f"| client, {N:,} entries | " + " | ".join(venvs) + " |")
    print("|---|" + "---:|" * len(venvs))
    for kind in KINDS:
        base = rows[venvs[-1], kind]
        cells = [f"{rows[v, kind] / 1e6:,.1f} M ({rows[v, kind] / base:.3f})" for v in venvs]
        print(f"| {kind} | " + " | ".join(cells) + " |")


if __name__ == "__main__":
    main()
