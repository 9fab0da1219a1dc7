"""The client's own work: searches against a loopback replay server.

    python bench/replay_bench.py [--smoke] [--rounds R] [--out DIR]
    python bench/replay_bench.py --run KIND CONFIG [ARGS...]   (one measurement)

slapd spends about 127 ms of its own CPU on a 10,000-entry search, so
against it a client's wall time is mostly the server's. Here one slapd
holds the generated people (bench/people.py), bench/replay.py captures its
answers once and replays them from memory, and every contender, in a fresh
process each, searches the replay server. Measured: client CPU (user+sys
of the contender's process), wall, peak RSS, memory a held result takes,
the time a search holds the GIL, threads and asyncio; lazy entries
(`lazy=True`, orvel.Entry) beside the eager ones. Medians over the rounds
go to DIR/replay-results.md and .json.
"""

from __future__ import annotations

import argparse
import asyncio
import contextlib
import datetime
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import people  # noqa: E402
from contender import count_entries, load_config, mark, measured, timed_threads  # noqa: E402

FILTER = "(objectClass=inetOrgPerson)"
ONE = "mail"  # the attribute the lazy readers read
SMALL = 100
CONCURRENT = 64
THREAD_SIZE = 1000
POOL_SIZE = 4  # connections of the pool that threads share
C_FLOOR = HERE / "c_floor"
# A base the replay server answers with no entries: a run against it counts
# everything but the search's own work.
EMPTY = f"ou=empty,{people.SUFFIX}"
# Counted with callgrind (user-mode instructions, the run against EMPTY
# subtracted).
COUNTED = [("c-limit", "c-limit"), ("c-build", "contender:c-build"), ("search_s", "contender:orvel-search_s"),
           ("conn-search", "contender:orvel-conn-search"), ("conn-search_iter", "contender:orvel-conn-search_iter"),
           ("aio-search", "aio-search"), ("aio-search_iter", "aio-search_iter"), ("lazy-one", "lazy-one"),
           ("eager-one", "eager-one")]


def warm_up(seconds: float = 0.2) -> None:
    until = time.perf_counter() + seconds
    while time.perf_counter() < until:
        pass


def modern(config: dict):
    import orvel

    conn = orvel.connect(f"ldap://{config['host']}:{config['port']}")
    conn.bind(config["bind_dn"], config["password"])
    return conn


def read_one(entries) -> dict:
    values = value_bytes = 0
    for e in entries:
        for v in e[ONE]:
            values += 1
            value_bytes += len(v)
    return {"entries": len(entries), "one_values": values, "one_bytes": value_bytes}


# -- contenders -------------------------------------------------------------------

def k_lazy_one(config: dict, base: str) -> dict:
    """Connection.search(lazy=True), then one attribute read per entry."""
    conn = modern(config)
    start = mark()
    entries = conn.search(base, filter=FILTER, lazy=True)
    counts = read_one(entries)
    end = mark()
    conn.close()
    return measured(start, end, **counts)


def k_eager_one(config: dict, base: str) -> dict:
    """The same read of one attribute, from an eager Connection.search."""
    conn = modern(config)
    start = mark()
    entries = conn.search(base, filter=FILTER)
    counts = read_one([attrs for _, attrs in entries])
    end = mark()
    conn.close()
    return measured(start, end, **counts)


def k_aio(config: dict, base: str, how: str) -> dict:
    import orvel.aio

    async def main():
        async with orvel.aio.connect(f"ldap://{config['host']}:{config['port']}") as conn:
            await conn.bind(config["bind_dn"], config["password"])
            start = mark()
            if how == "search":
                entries = await conn.search(base, filter=FILTER)
            else:
                entries = [e async for e in conn.search_iter(base, filter=FILTER)]
            end = mark()
            return measured(start, end, **count_entries(entries))

    return asyncio.run(main())


def rss_kib() -> int:
    with open("/proc/self/status", encoding="ascii") as handle:
        for line in handle:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def k_held(config: dict, base: str, lazy: str) -> dict:
    """Memory a held result takes: the process's RSS with it held, less
    before the search (libldap's copy of the answer is freed by then)."""
    import ctypes
    import gc

    conn = modern(config)
    trim = ctypes.CDLL(None).malloc_trim
    gc.collect()
    trim(0)
    before = rss_kib()
    start = mark()
    entries = conn.search(base, filter=FILTER, lazy=lazy == "1")
    end = mark()
    gc.collect()
    trim(0)
    held = rss_kib() - before
    result = measured(start, end, entries=len(entries), held_kib=held)
    del entries
    conn.close()
    return result


def k_gil(config: dict, base: str, how: str, repeats: str) -> dict:
    """The time one search holds the GIL: a second thread spins on the
    clock and adds up the gaps in which it could not run."""
    import orvel

    if how == "search_s":
        classic = orvel.open(config["host"], config["port"])
        classic.simple_bind_s(config["bind_dn"], config["password"])
        search = lambda: classic.search_s(base, orvel.SCOPE_SUBTREE, FILTER)  # noqa: E731
    else:
        conn = modern(config)
        if how == "lazy":
            search = lambda: read_one(conn.search(base, filter=FILTER, lazy=True))  # noqa: E731
        else:
            search = lambda: conn.search(base, filter=FILTER)  # noqa: E731
    search()
    sys.setswitchinterval(0.0005)
    held = [0.0]
    stop = threading.Event()

    def spin():
        last = time.perf_counter()
        while not stop.is_set():
            now = time.perf_counter()
            if now - last > 50e-6:
                held[0] += now - last
            last = now

    spinner = threading.Thread(target=spin)
    spinner.start()
    time.sleep(0.05)
    held[0] = 0.0
    start = mark()
    for _ in range(int(repeats)):
        search()
    end = mark()
    stop.set()
    spinner.join()
    return measured(start, end, gil_ms_per_search=held[0] / int(repeats) * 1e3, searches=int(repeats))


def k_threads(config: dict, how: str, threads: str, per_thread: str) -> dict:
    """Threads each on a connection of its own: eager search_s (the
    classic figure), eager Connection.search ("conn-eager"), or
    Connection.search(lazy=True) reading one attribute; "pool-lazy": the
    lazy searches of all the threads through one orvel.Pool of 4
    connections."""
    import orvel

    base = people.subtree(THREAD_SIZE)
    n = int(threads)
    if how == "pool-lazy":
        pool = orvel.Pool([f"ldap://{config['host']}:{config['port']}"], size=POOL_SIZE,
                          bind=(config["bind_dn"], config["password"]))

        def search(k):
            entries = pool.search(base, filter=FILTER, lazy=True)
            read_one(entries)
            return entries
    elif how == "conn-eager":
        conns = [modern(config) for _ in range(n)]
        search = lambda k: conns[k].search(base, filter=FILTER)  # noqa: E731
    elif how == "eager":
        conns = []
        for _ in range(n):
            c = orvel.open(config["host"], config["port"])
            c.simple_bind_s(config["bind_dn"], config["password"])
            conns.append(c)
        search = lambda k: conns[k].search_s(base, orvel.SCOPE_SUBTREE, FILTER)  # noqa: E731
    else:
        conns = [modern(config) for _ in range(n)]

        def search(k):
            entries = conns[k].search(base, filter=FILTER, lazy=True)
            read_one(entries)
            return entries
    for k in range(n):
        search(k)
    return timed_threads(n, int(per_thread), THREAD_SIZE, search)


def k_aio_64(config: dict, lazy: str, repeats: str) -> dict:
    import orvel.aio

    base = people.subtree(SMALL)
    lazy_b = lazy == "1"

    async def main():
        async with orvel.aio.connect(f"ldap://{config['host']}:{config['port']}") as conn:
            await conn.bind(config["bind_dn"], config["password"])
            await conn.search(base, filter=FILTER, lazy=lazy_b)
            warm_up()
            start = mark()
            total = 0
            for _ in range(int(repeats)):
                results = await asyncio.gather(*(conn.search(base, filter=FILTER, lazy=lazy_b)
                                                 for _ in range(CONCURRENT)))
                total += sum(len(r) for r in results)
            end = mark()
            return measured(start, end, entries=total, searches=CONCURRENT * int(repeats))

    return asyncio.run(main())


def k_sync_64(config: dict, lazy: str, repeats: str) -> dict:
    base = people.subtree(SMALL)
    conn = modern(config)
    conn.search(base, filter=FILTER)
    warm_up()
    start = mark()
    total = 0
    for _ in range(int(repeats)):
        for _ in range(CONCURRENT):
            total += len(conn.search(base, filter=FILTER, lazy=lazy == "1"))
    end = mark()
    conn.close()
    return measured(start, end, entries=total, searches=CONCURRENT * int(repeats))


def k_hold(config: dict, base: str, how: str, lazy: str) -> dict:
    """The longest the loop is held while `base` streams (search_iter) or
    is gathered (search): a 1 ms ticker's largest lateness."""
    import orvel.aio
    from aio_bench import ticker

    lazy_b = lazy == "1"

    async def main():
        async with orvel.aio.connect(f"ldap://{config['host']}:{config['port']}") as conn:
            await conn.bind(config["bind_dn"], config["password"])
            stop = asyncio.Event()
            lateness: list[float] = []
            tick = asyncio.ensure_future(ticker(stop, lateness))
            await asyncio.sleep(0.05)
            warm_up()
            await asyncio.sleep(0.005)
            lateness.clear()
            start = mark()
            result = None
            if how == "iter":
                count = 0
                async for _ in conn.search_iter(base, filter=FILTER, lazy=lazy_b):
                    count += 1
            else:
                result = await conn.search(base, filter=FILTER, lazy=lazy_b)
                count = len(result)
            end = mark()
            stop.set()
            await tick
        # a gathered result is freed after the measurement: what is timed is
        # the gathering, not the freeing of 100,000 entries
        del result
        lateness.sort()
        return measured(start, end, entries=count, max_late_ms=lateness[-1] * 1e3,
                        p99_late_ms=lateness[int(len(lateness) * 0.99)] * 1e3)

    return asyncio.run(main())


KINDS = {
    "lazy-one": k_lazy_one,
    "eager-one": k_eager_one,
    "aio-search": lambda c, b: k_aio(c, b, "search"),
    "aio-search_iter": lambda c, b: k_aio(c, b, "iter"),
    "held": k_held,
    "gil": k_gil,
    "threads": k_threads,
    "aio-64": k_aio_64,
    "sync-64": k_sync_64,
    "hold": k_hold,
}


# -- the run ------------------------------------------------------------------------

class Runner:
    def __init__(self, config_path: Path, env: dict, replay_url: str, bind_dn: str, pwfile: Path):
        self.config_path = config_path
        self.env = env
        self.replay_url = replay_url
        self.bind_dn = bind_dn
        self.pwfile = pwfile

    def _run(self, argv: list[str], callgrind: bool) -> dict:
        if callgrind:
            argv = ["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null"] + argv
        env = dict(self.env, ORVEL_BENCH_NO_COUNTS="1") if callgrind else self.env
        proc = subprocess.run(argv, capture_output=True, text=True, env=env, timeout=1800)
        if proc.returncode != 0:
            raise SystemExit(f"{' '.join(argv[:4])} failed ({proc.returncode}): {proc.stderr.strip()[-2000:]}")
        result = json.loads(proc.stdout.strip().splitlines()[-1])
        if callgrind:
            found = re.search(r"Collected : (\d+)", proc.stderr)
            result["instructions_callgrind"] = int(found.group(1)) if found else None
        return result

    def run(self, kind: str, *args, callgrind: bool = False) -> dict:
        if kind == "c-limit":
            return self._run([str(C_FLOOR), "limit", self.replay_url, self.bind_dn, str(self.pwfile),
                              str(args[0]), FILTER], callgrind)
        if kind.startswith("contender:"):
            return self._run([sys.executable, str(HERE / "contender.py"), kind.split(":", 1)[1],
                              str(self.config_path), *map(str, args)], callgrind)
        return self._run([sys.executable, str(Path(__file__).resolve()), "--run", kind, str(self.config_path),
                          *map(str, args)], callgrind)


def plan(cfg: dict) -> list[tuple[str, str, tuple]]:
    """(row key, kind, arguments) of every measurement of one round."""
    rows = []
    for n in cfg["sizes"]:
        base = people.subtree(n)
        for key, kind in (("c-limit", "c-limit"), ("c-build", "contender:c-build"),
                          ("search_s", "contender:orvel-search_s"), ("conn-search", "contender:orvel-conn-search"),
                          ("conn-search_iter", "contender:orvel-conn-search_iter"),
                          ("aio-search", "aio-search"), ("aio-search_iter", "aio-search_iter"),
                          ("lazy-one", "lazy-one"), ("eager-one", "eager-one"),
                          ("bonsai", "contender:bonsai"), ("ldap3", "contender:ldap3")):
            if key == "bonsai" and not cfg["bonsai"]:
                continue
            rows.append((f"search {n} {key}", kind, (base,)))
    big = people.subtree(cfg["large"])
    rows += [("held eager", "held", (big, "0")), ("held lazy", "held", (big, "1"))]
    ten = people.subtree(cfg["sizes"][0])
    for how in ("search_s", "search", "lazy"):
        rows.append((f"gil {how}", "gil", (ten, how, cfg["gil_repeats"])))
    for target in ("slapd", "replay"):
        for how in ("eager", "conn-eager", "lazy"):
            for t in (1, 4, 8):
                rows.append((f"threads {how} {t} {target}", "threads", (how, t, cfg["per_thread"])))
        for lazy in ("0", "1"):
            rows.append((f"aio-64 {lazy} {target}", "aio-64", (lazy, cfg["repeats"])))
            rows.append((f"sync-64 {lazy} {target}", "sync-64", (lazy, cfg["repeats"])))
    rows.append(("threads pool-lazy 8 slapd", "threads", ("pool-lazy", 8, cfg["per_thread"])))
    for lazy in ("0", "1"):
        rows.append((f"hold iter {lazy}", "hold", (big, "iter", lazy)))
        rows.append((f"hold search {lazy}", "hold", (big, "search", lazy)))
    return rows


@contextlib.contextmanager
def servers(sizes: list[int], log):
    """slapd with the people of every size and the replay server of its
    answers; yields a Runner for each (slapd's, the replay server's)."""
    from orvel.testing import SlapdServer

    started = time.monotonic()
    log(f"generating {sum(sizes):,} entries ...")
    ldif = people.ldif(sizes, [])
    maxsize = max(1 << 30, sum(sizes) * 16 * 1024)
    with tempfile.TemporaryDirectory(prefix="orvel-replay-") as workdir, \
            SlapdServer(suffix=people.SUFFIX, root_dn=people.ROOT_DN, ldif=ldif, maxsize=maxsize,
                        extra_config=["dbnosync", "envflags writemap", "lastmod off"],
                        global_config=["loglevel 0"], bind_v2=True) as server:
        del ldif
        pwfile = Path(workdir) / "bindpw"
        fd = os.open(pwfile, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(fd, "w") as handle:
            handle.write(server.root_password)
        replay = subprocess.Popen([sys.executable, str(HERE / "replay.py"), server.url, server.root_dn, str(pwfile),
                                   *(people.subtree(n) for n in sizes)], stdout=subprocess.PIPE, text=True)
        try:
            port = int(replay.stdout.readline())
            log(f"replay server on 127.0.0.1:{port} after {time.monotonic() - started:.1f} s")
            runners = []
            for name, host, p in (("slapd", server.host, server.port), ("replay", "127.0.0.1", port)):
                config = Path(workdir) / f"{name}.json"
                config.write_text(json.dumps({"host": host, "port": p, "bind_dn": server.root_dn,
                                              "password_file": str(pwfile)}))
                runners.append(Runner(config, dict(os.environ, LDAPNOINIT="1"), f"ldap://{host}:{p}",
                                      server.root_dn, pwfile))
            yield runners[0], runners[1]
        finally:
            replay.kill()
            replay.wait()


def run_all(cfg: dict, log) -> dict:
    sizes = sorted(set(cfg["sizes"]) | {cfg["large"], THREAD_SIZE, SMALL})
    results: dict = {}
    started = time.monotonic()
    with servers(sizes, log) as (slapd, replay):
        if cfg["callgrind"]:
            base = people.subtree(cfg["sizes"][0])
            for key, kind in COUNTED:
                if cfg.get("counts") and key not in cfg["counts"]:
                    continue
                counts = [replay.run(kind, b, callgrind=True)["instructions_callgrind"] for b in (base, EMPTY)]
                results[f"counted {key}"] = {"search": counts[0], "empty": counts[1], "diff": counts[0] - counts[1]}
                log(f"  counted {key:<24} {(counts[0] - counts[1]) / 1e6:8.1f} M user instructions")
        rows = [row for row in plan(cfg) if not cfg.get("only") or row[0].startswith(tuple(cfg["only"]))]
        for r in range(cfg["rounds"]):
            log(f"round {r + 1}/{cfg['rounds']}")
            k = r % len(rows)
            for key, kind, args in rows[k:] + rows[:k]:
                run = (slapd if key.endswith(" slapd") else replay).run(kind, *args)
                results.setdefault(key, []).append(run)
                log(f"  {key:<32} wall {run['wall']:8.3f} s  cpu {run['cpu']:8.3f} s  "
                    f"rss {run['maxrss_kib'] / 1024:7.1f} MiB")
    results["elapsed"] = time.monotonic() - started
    return results


def med(runs: list[dict], key: str) -> float:
    return statistics.median(r[key] for r in runs)


def render(cfg: dict, results: dict, info: dict) -> str:
    L = ["# orvel against a replay server: the client's own work", ""]
    L.append(f"`python bench/replay_bench.py`, {info['date']}, {cfg['rounds']} rounds, medians, one fresh "
             f"process per measurement; whole run {results['elapsed'] / 60:.1f} min; {info['nproc']} cores, "
             f"load average {info['load'][0]} at the start, {info['load'][1]} at the end. The server is "
             "bench/replay.py: slapd's captured answer sent from memory, so wall time is the client's.")
    L.append("")
    L.append("![CPU of each path against search_s; threads against one thread](replay-results.png)")
    L.append("")
    counted = {k[len("counted "):]: v for k, v in results.items() if k.startswith("counted ")}
    if counted:
        L.append(f"## User instructions per search, N={cfg['sizes'][0]:,} (callgrind; a run against a base "
                 "with no entries subtracted)")
        L.append("")
        build = counted.get("c-build")
        L.append("| contender | M instructions | / search_s | / c-limit |" + (" / build limit |" if build else ""))
        L.append("|---|---:|---:|---:|" + ("---:|" if build else ""))
        for key, v in counted.items():
            L.append(f"| {key} | {v['diff'] / 1e6:.1f} | {v['diff'] / counted['search_s']['diff']:.2f} | "
                     f"{v['diff'] / counted['c-limit']['diff']:.2f} |"
                     + (f" {v['diff'] / build['diff']:.2f} |" if build else ""))
        L.append("")
    L.append("## Search (subtree, all attributes; CPU = user+sys of the client process)")
    L.append("")
    # results saved before the build limit was measured have no column for it
    built = all(f"search {n} c-build" in results for n in cfg["sizes"])
    L.append("| N | contender | wall s | CPU s | CPU / search_s | CPU / c-limit |"
             + (" CPU / build limit |" if built else "") + " peak RSS MiB | entries |")
    L.append("|---:|---|---:|---:|---:|---:|" + ("---:|" if built else "") + "---:|---:|")
    labels = {"c-limit": "c-limit (read-ahead, own walk, copies)",
              "c-build": "receive + object-building limit (C extension)", "search_s": "orvel search_s",
              "conn-search": "orvel.Connection.search", "conn-search_iter": "orvel.Connection.search_iter",
              "aio-search": "orvel.aio search", "aio-search_iter": "orvel.aio search_iter",
              "lazy-one": f"Connection.search(lazy=True), `{ONE}` read per entry",
              "eager-one": f"Connection.search, `{ONE}` read per entry",
              "bonsai": "bonsai", "ldap3": "ldap3 (raw values)"}
    for n in cfg["sizes"]:
        ref = med(results[f"search {n} search_s"], "cpu")
        lim = med(results[f"search {n} c-limit"], "cpu")
        bld = med(results[f"search {n} c-build"], "cpu") if built else None
        for key, label in labels.items():
            runs = results.get(f"search {n} {key}")
            if not runs:
                continue
            c = med(runs, "cpu")
            L.append(f"| {n:,} | {label} | {med(runs, 'wall'):.3f} | {c:.3f} | {c / ref:.2f} | {c / lim:.2f} | "
                     + (f"{c / bld:.2f} | " if built else "")
                     + f"{med(runs, 'maxrss_kib') / 1024:.1f} | {runs[0]['entries']:,} |")
    L.append("")
    e, z = results["held eager"], results["held lazy"]
    L.append(f"## Memory held by a {cfg['large']:,}-entry result (RSS with it held, less before the search)")
    L.append("")
    L.append("| result | held MiB | peak RSS MiB | CPU s |")
    L.append("|---|---:|---:|---:|")
    for label, runs in (("eager (tuples, Attributes)", e), ("lazy (orvel.Entry)", z)):
        L.append(f"| {label} | {med(runs, 'held_kib') / 1024:.1f} | {med(runs, 'maxrss_kib') / 1024:.1f} | "
                 f"{med(runs, 'cpu'):.3f} |")
    L.append("")
    L.append(f"lazy / eager held: {med(z, 'held_kib') / med(e, 'held_kib'):.2f}x")
    L.append("")
    L.append(f"## GIL held per search (N={cfg['sizes'][0]:,}; a spinning thread adds up the gaps it could not run)")
    L.append("")
    L.append("| search | GIL held ms/search | CPU ms/search |")
    L.append("|---|---:|---:|")
    for how, label in (("search_s", "search_s"), ("search", "Connection.search"),
                       ("lazy", f"Connection.search(lazy=True) + `{ONE}` read")):
        runs = results[f"gil {how}"]
        L.append(f"| {label} | {med(runs, 'gil_ms_per_search'):.2f} | "
                 f"{med(runs, 'cpu') / runs[0]['searches'] * 1e3:.2f} |")
    L.append("")
    L.append(f"## Threads, each on its own connection ({cfg['per_thread']} searches of {THREAD_SIZE:,} entries each)")
    L.append("")
    L.append("| server | searches | threads | searches/s | vs 1 thread | client CPU s |")
    L.append("|---|---|---:|---:|---:|---:|")
    for target in ("slapd", "replay"):
        for how, label in (("eager", "search_s (eager)"), ("conn-eager", "Connection.search (eager)"),
                           ("lazy", f"Connection.search(lazy=True) + `{ONE}` read")):
            one = statistics.median(r["searches"] / r["wall"] for r in results[f"threads {how} 1 {target}"])
            for t in (1, 4, 8):
                runs = results[f"threads {how} {t} {target}"]
                per_s = statistics.median(r["searches"] / r["wall"] for r in runs)
                L.append(f"| {target} | {label} | {t} | {per_s:.1f} | {per_s / one:.2f}x | {med(runs, 'cpu'):.3f} |")
    if "threads pool-lazy 8 slapd" in results:
        one = statistics.median(r["searches"] / r["wall"] for r in results["threads lazy 1 slapd"])
        runs = results["threads pool-lazy 8 slapd"]
        per_s = statistics.median(r["searches"] / r["wall"] for r in runs)
        L.append(f"| slapd | the lazy searches through one orvel.Pool of {POOL_SIZE} | 8 | {per_s:.1f} | "
                 f"{per_s / one:.2f}x (vs 1 thread on its own connection) | {med(runs, 'cpu'):.3f} |")
    L.append("")
    L.append(f"## asyncio ({CONCURRENT} searches of {SMALL} entries, {cfg['repeats']} times; loop holds over "
             f"{cfg['large']:,} entries)")
    L.append("")
    L.append("| measurement | eager | lazy |")
    L.append("|---|---:|---:|")
    for target in ("slapd", "replay"):
        a = {z: med(results[f"aio-64 {z} {target}"], "wall") for z in ("0", "1")}
        s = {z: med(results[f"sync-64 {z} {target}"], "wall") for z in ("0", "1")}
        L.append(f"| {target}: orvel.aio 64 concurrent, wall s | {a['0']:.3f} | {a['1']:.3f} |")
        L.append(f"| {target}: orvel.Connection 64 one after another, wall s | {s['0']:.3f} | {s['1']:.3f} |")
        L.append(f"| {target}: sequential wall / concurrent wall | {s['0'] / a['0']:.2f}x | {s['1'] / a['1']:.2f}x |")
    for how, label in (("iter", "search_iter streaming"), ("search", "search gathering")):
        h = {z: med(results[f"hold {how} {z}"], "max_late_ms") for z in ("0", "1")}
        p = {z: med(results[f"hold {how} {z}"], "p99_late_ms") for z in ("0", "1")}
        L.append(f"| longest loop hold, {label}, ms (p99) | {h['0']:.2f} ({p['0']:.2f}) | {h['1']:.2f} ({p['1']:.2f}) |")
    L.append("")
    L.append("## Goals")
    L.append("")
    L.append("| goal | measured | |")
    L.append("|---|---:|---|")
    for name, ok, text in goals(cfg, results):
        L.append(f"| {name} | {text} | {'reported' if ok is None else 'met' if ok else '**missed**'} |")
    L.append("")
    return "\n".join(L)


PLOTTED = [("c-limit", "c-limit"), ("c-build", "c-build"), ("search_s", "search_s"),
           ("conn-search", "Connection.search"), ("conn-search_iter", "search_iter"), ("aio-search", "aio search"),
           ("aio-search_iter", "aio search_iter"), ("lazy-one", "lazy, one attribute read"),
           ("eager-one", "eager, one attribute read")]


def plot(cfg: dict, results: dict, path: Path) -> None:
    """Client CPU of every orvel path and of the limits against search_s
    (replay server), and the thread rows against one thread."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, (left, right) = plt.subplots(1, 2, figsize=(12, 4.8), dpi=110)
    keys = [(k, label) for k, label in PLOTTED if all(f"search {n} {k}" in results for n in cfg["sizes"])]
    width = 0.8 / len(cfg["sizes"])
    for i, n in enumerate(cfg["sizes"]):
        base = med(results[f"search {n} search_s"], "cpu")
        ratios = [med(results[f"search {n} {k}"], "cpu") / base for k, _ in keys]
        left.bar([x + i * width for x in range(len(keys))], ratios, width, label=f"N={n:,}")
    left.axhline(1.0, color="black", linewidth=0.8)
    left.set_xticks([x + width * (len(cfg["sizes"]) - 1) / 2 for x in range(len(keys))])
    left.set_xticklabels([label for _, label in keys], rotation=35, ha="right", fontsize=8)
    left.set_ylabel("client CPU / search_s (median)")
    left.set_title("Replay server: CPU of each path against search_s")
    left.legend()
    left.grid(True, axis="y", alpha=0.3)
    for target, style in (("slapd", "-"), ("replay", "--")):
        for how, label in (("eager", "search_s"), ("conn-eager", "Connection.search"), ("lazy", "lazy + one read")):
            rows = [results.get(f"threads {how} {t} {target}") for t in (1, 4, 8)]
            if not all(rows):
                continue
            speeds = [statistics.median(r["searches"] / r["wall"] for r in runs) for runs in rows]
            right.plot([1, 4, 8], [v / speeds[0] for v in speeds], "o" + style, label=f"{label}, {target}")
    right.plot([1, 4, 8], [1, 4, 8], ":", color="grey", label="linear")
    right.set_xlabel("threads, each on its own connection")
    right.set_ylabel("searches/s against one thread")
    right.set_title(f"Threads: searches of {THREAD_SIZE:,} entries")
    right.grid(True, alpha=0.3)
    right.legend(fontsize=7)
    fig.tight_layout()
    fig.savefig(path)
    plt.close(fig)


def goals(cfg: dict, results: dict) -> list[tuple[str, bool | None, str]]:
    out = []

    def cpu(n, key):
        return med(results[f"search {n} {key}"], "cpu")

    def row(name, value, limit, at_most=True, unit="x"):
        # a limit of None: the figure is reported, not a goal
        ok = None if limit is None else value <= limit if at_most else value >= limit
        out.append((name, ok, f"{value:.2f}{unit}"))

    ten = cfg["sizes"][0]
    row(f"N={ten:,}: lazy search reading `{ONE}` <= 0.25x search_s CPU", cpu(ten, "lazy-one") / cpu(ten, "search_s"), 0.25)
    counted = {k[len("counted "):]: v["diff"] for k, v in results.items() if k.startswith("counted ")}
    if counted:
        row(f"N={ten:,}: the same in user instructions", counted["lazy-one"] / counted["search_s"], 0.25)
    held = med(results["held lazy"], "held_kib") / med(results["held eager"], "held_kib")
    row(f"memory held by a {cfg['large']:,}-entry result: lazy <= 0.3x eager", held, 0.3)
    if cfg["large"] in cfg["sizes"]:
        row(f"peak RSS of an eager {cfg['large']:,}-entry search_s <= 290 MiB",
            med(results[f"search {cfg['large']} search_s"], "maxrss_kib") / 1024, 290, unit=" MiB")
    for n in cfg["sizes"]:
        for key, name in (("conn-search_iter", "Connection.search_iter"), ("aio-search", "aio search"),
                          ("aio-search_iter", "aio search_iter")):
            row(f"N={n:,}: {name} <= 1.15x search_s CPU", cpu(n, key) / cpu(n, "search_s"), 1.15)
        row(f"N={n:,}: Connection.search <= 1.03x search_s CPU", cpu(n, "conn-search") / cpu(n, "search_s"), 1.03)
    for target in ("slapd", "replay"):
        for how, limits in (("lazy", {4: 3.3, 8: 5.0}), ("eager", {4: 2.9, 8: 3.6}), ("conn-eager", {4: 2.9, 8: 3.6})):
            one = statistics.median(r["searches"] / r["wall"] for r in results[f"threads {how} 1 {target}"])
            for t, limit in limits.items():
                per_s = statistics.median(r["searches"] / r["wall"] for r in results[f"threads {how} {t} {target}"])
                row(f"{target}: {t} threads on own connections, {how}, >= {limit}x one", per_s / one, limit, False)
    if "threads pool-lazy 8 slapd" in results:
        one = statistics.median(r["searches"] / r["wall"] for r in results["threads lazy 1 slapd"])
        per_s = statistics.median(r["searches"] / r["wall"] for r in results["threads pool-lazy 8 slapd"])
        row(f"slapd: 8 threads through a pool of {POOL_SIZE} connections, lazy, >= 3.3x one thread", per_s / one, 3.3,
            False)
    for target in ("slapd", "replay"):
        speed = med(results[f"sync-64 1 {target}"], "wall") / med(results[f"aio-64 1 {target}"], "wall")
        row(f"{target}: aio 64 concurrent on one connection vs sequential, lazy, >= 1.8x", speed, 1.8, False)
    row(f"aio loop held while {cfg['large']:,} entries stream, lazy, <= 5 ms",
        med(results["hold iter 1"], "max_late_ms"), 5, unit=" ms")
    row(f"aio loop held while {cfg['large']:,} entries stream, eager, <= 10 ms",
        med(results["hold iter 0"], "max_late_ms"), 10, unit=" ms")
    row(f"aio gather of {cfg['large']:,} lazy entries, longest loop hold <= 20 ms",
        med(results["hold search 1"], "max_late_ms"), 20, unit=" ms")
    built = [n for n in cfg["sizes"] if f"search {n} c-build" in results]
    if built:
        sizes = " and ".join(f"N={n:,}" for n in built)
        ratios = [cpu(n, "search_s") / cpu(n, "c-build") for n in built]
        out.append((f"{sizes}: orvel search_s CPU <= 1.05x the receive + object-building limit",
                    max(ratios) <= 1.05, " / ".join(f"{r:.2f}x" for r in ratios)))
    if "c-build" in counted:
        row(f"N={ten:,}: orvel search_s user instructions against the receive + object-building limit",
            counted["search_s"] / counted["c-build"], None)
    for n in cfg["sizes"]:
        if f"search {n} bonsai" in results:
            row(f"N={n:,}: bonsai / orvel search_s CPU >= 10x", cpu(n, "bonsai") / cpu(n, "search_s"), 10, False)
        row(f"N={n:,}: ldap3 / orvel search_s CPU >= 30x", cpu(n, "ldap3") / cpu(n, "search_s"), 30, False)
    return out


def run_one(kind: str, config_path: str, args: list[str]) -> dict:
    config = load_config(config_path)
    return KINDS[kind](config, *args)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--smoke", action="store_true")
    parser.add_argument("--rounds", type=int)
    parser.add_argument("--out", type=Path)
    parser.add_argument("--no-callgrind", action="store_true", help="skip the instruction counts")
    parser.add_argument("--only", type=lambda t: t.split(","), help="run only the rows whose key starts so "
                        "(comma-separated, e.g. 'threads'); prints the runs, writes no report")
    parser.add_argument("--counts", type=lambda t: t.split(","), nargs="?", const=[], metavar="KEYS",
                        help="only the instruction counts (of the given keys, comma-separated; all by default); "
                        "prints them, writes no report")
    parser.add_argument("--report-from", type=Path, metavar="JSON", help="render a replay-results.json again")
    parser.add_argument("--run", nargs=argparse.REMAINDER)
    args = parser.parse_args()
    if args.run:
        print(json.dumps(run_one(args.run[0], args.run[1], args.run[2:])))
        return 0
    if args.report_from:
        saved = json.loads(args.report_from.read_text())
        text = render(saved["settings"], saved["runs"], saved["machine"])
        out = args.out or args.report_from.parent
        out.joinpath("replay-results.md").write_text(text)
        plot(saved["settings"], saved["runs"], out / "replay-results.png")
        print(text)
        return 0
    try:
        import bonsai  # noqa: F401
        have_bonsai = True
    except ImportError:
        have_bonsai = False
    if args.smoke:
        cfg = {"sizes": [10000], "large": 10000, "rounds": args.rounds or 1, "per_thread": 5, "repeats": 3,
               "gil_repeats": 3}
    else:
        cfg = {"sizes": [10000, 100000], "large": 100000, "rounds": args.rounds or 5, "per_thread": 30,
               "repeats": 20, "gil_repeats": 10}
    cfg["bonsai"] = have_bonsai
    cfg["only"] = args.only
    cfg["callgrind"] = not args.no_callgrind and not args.only and shutil.which("valgrind") is not None
    if args.counts is not None:
        cfg.update(sizes=[10000], large=10000, callgrind=True, rounds=0, counts=args.counts)
    out = args.out or (Path(tempfile.mkdtemp(prefix="orvel-replay-")) if args.smoke else HERE)
    load = os.getloadavg()[0]
    results = run_all(cfg, lambda t: print(t, file=sys.stderr, flush=True))
    if args.only or args.counts is not None:
        for key, runs in results.items():
            if isinstance(runs, dict):
                print(key, f"{runs['diff'] / 1e6:.1f} M")
            elif key != "elapsed":
                print(key, json.dumps({k: statistics.median(r[k] for r in runs) for k in runs[0]
                                       if isinstance(runs[0][k], (int, float))}))
        return 0
    info = {"date": datetime.date.today().isoformat(), "nproc": os.cpu_count(),
            "load": (f"{load:.1f}", f"{os.getloadavg()[0]:.1f}")}
    (out / "replay-results.json").write_text(json.dumps({"settings": cfg, "machine": info, "runs": results},
                                                        indent=1))
    text = render(cfg, results, info)
    (out / "replay-results.md").write_text(text)
    plot(cfg, results, out / "replay-results.png")
    print(text)
    print(f"written: {out / 'replay-results.md'}", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
