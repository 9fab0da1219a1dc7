"""orvel.aio: how long the loop is held, and many searches on one connection.

    python bench/aio_bench.py [--smoke] [--rounds R] [--out DIR]
    python bench/aio_bench.py --run KIND CONFIG      (one measurement; used by the harness)

Starts one throwaway slapd holding two subtrees of generated people (the
large one, 100,000 entries, and one of 100), then runs every measurement
round by round, each in a fresh process, the order rotated:

- hold-iter / hold-search: a 1 ms ticker task measures its own lateness
  while `search_iter` (entries consumed as they come) or `search` (one list
  at the end) streams the large subtree; the longest lateness is the
  longest time anything held the loop. hold-iter-frozen is hold-iter in a
  process that called gc.freeze() after start-up, as long-running services
  do: the interpreter's full collections then leave the start-up objects
  alone, and what remains is orvel's own share.
- aio-64: 64 concurrent `search` of the 100 entries on one orvel.aio
  connection (asyncio.gather), repeated.
- sync-64: the same 64 searches one after another with orvel.Connection.
- bonsai-64: the 64 concurrent searches on one bonsai asyncio connection
  (bonsai from PyPI, built against the same libldap; a peer only).

Medians over the rounds go to the terminal, DIR/aio-results.md and
DIR/aio-results.json. The run fails when a contender delivers a wrong count.
"""

from __future__ import annotations

import argparse
import asyncio
import datetime
import json
import os
import resource
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import people  # noqa: E402

FILTER = "(objectClass=inetOrgPerson)"
SMALL = 100
CONCURRENT = 64
KINDS = ["hold-iter", "hold-iter-frozen", "hold-search", "aio-64", "sync-64", "bonsai-64"]
LABELS = {
    "hold-iter": "orvel.aio search_iter",
    "hold-iter-frozen": "orvel.aio search_iter, gc.freeze() after start-up",
    "hold-search": "orvel.aio search",
    "aio-64": "orvel.aio, 64 concurrent on one connection",
    "sync-64": "orvel.Connection, 64 one after another",
    "bonsai-64": "bonsai asyncio, 64 on one connection",
}


def settings(smoke: bool, rounds: int | None) -> dict:
    if smoke:
        return {"large": 10000, "rounds": rounds or 2, "repeats": 5, "smoke": True}
    return {"large": 100000, "rounds": rounds or 7, "repeats": 20, "smoke": False}


def cpu() -> float:
    ru = resource.getrusage(resource.RUSAGE_SELF)
    return ru.ru_utime + ru.ru_stime


def warm_up(seconds: float = 0.2) -> None:
    # The core of a process that has only waited so far runs slowly for
    # its first tens of milliseconds of work; every measurement starts
    # after the same short spin.
    until = time.perf_counter() + seconds
    while time.perf_counter() < until:
        pass


# -- one measurement, in a process of its own ----------------------------------


async def ticker(stop: asyncio.Event, lateness: list[float]) -> None:
    while not stop.is_set():
        before = time.perf_counter()
        await asyncio.sleep(0.001)
        lateness.append(time.perf_counter() - before - 0.001)


async def hold(config: dict, how: str, frozen: bool = False) -> dict:
    import gc

    import orvel.aio

    if frozen:
        # What a long-running service does after start-up: the objects it
        # holds for good leave the collector's full passes.
        gc.collect()
        gc.freeze()
    base = people.subtree(config["large"])
    async with orvel.aio.connect(config["url"]) as conn:
        await conn.bind(config["bind_dn"], config["password"])
        stop = asyncio.Event()
        lateness: list[float] = []
        tick = asyncio.ensure_future(ticker(stop, lateness))
        await asyncio.sleep(0.05)  # the ticker's own steady state
        warm_up()
        await asyncio.sleep(0.005)
        lateness.clear()
        start, start_cpu = time.perf_counter(), cpu()
        if how == "iter":
            count = 0
            async for _ in conn.search_iter(base, filter=FILTER):
                count += 1
        else:
            count = len(await conn.search(base, filter=FILTER))
        wall, used = time.perf_counter() - start, cpu() - start_cpu
        stop.set()
        await tick
    lateness.sort()
    return {"wall": wall, "cpu": used, "entries": count, "ticks": len(lateness),
            "max_late_ms": lateness[-1] * 1e3,
            "p99_late_ms": lateness[int(len(lateness) * 0.99)] * 1e3,
            "median_late_ms": lateness[len(lateness) // 2] * 1e3}


async def aio_64(config: dict) -> dict:
    import orvel.aio

    base = people.subtree(SMALL)
    async with orvel.aio.connect(config["url"]) as conn:
        await conn.bind(config["bind_dn"], config["password"])
        await conn.search(base, filter=FILTER)  # warm
        warm_up()
        start, start_cpu = time.perf_counter(), cpu()
        total = 0
        for _ in range(config["repeats"]):
            results = await asyncio.gather(*(conn.search(base, filter=FILTER) for _ in range(CONCURRENT)))
            total += sum(len(r) for r in results)
        wall, used = time.perf_counter() - start, cpu() - start_cpu
    return {"wall": wall, "cpu": used, "entries": total, "searches": CONCURRENT * config["repeats"]}


def sync_64(config: dict) -> dict:
    import orvel

    base = people.subtree(SMALL)
    with orvel.connect(config["url"]) as conn:
        conn.bind(config["bind_dn"], config["password"])
        conn.search(base, filter=FILTER)
        warm_up()
        start, start_cpu = time.perf_counter(), cpu()
        total = 0
        for _ in range(config["repeats"]):
            for _ in range(CONCURRENT):
                total += len(conn.search(base, filter=FILTER))
        wall, used = time.perf_counter() - start, cpu() - start_cpu
    return {"wall": wall, "cpu": used, "entries": total, "searches": CONCURRENT * config["repeats"]}


async def bonsai_connection(config: dict):
    import bonsai

    client = bonsai.LDAPClient(config["url"])
    client.set_credentials("SIMPLE", user=config["bind_dn"], password=config["password"])
    return await asyncio.wait_for(client.connect(is_async=True), 10)


async def bonsai_64(config: dict) -> dict:
    import bonsai

    base = people.subtree(SMALL)
    scope = bonsai.LDAPSearchScope.SUBTREE
    # Two searches in flight at once on one bonsai connection never
    # complete here (tried with a time limit, on a connection of its own);
    # on one connection its searches can only run one after another.
    probe = await bonsai_connection(config)
    try:
        await asyncio.wait_for(asyncio.gather(*(probe.search(base, scope, FILTER) for _ in range(2))), 5)
        concurrent = True
    except asyncio.TimeoutError:
        concurrent = False
    finally:
        probe.close()
    conn = await bonsai_connection(config)
    try:
        await conn.search(base, scope, FILTER)
        warm_up()
        start, start_cpu = time.perf_counter(), cpu()
        total = 0
        for _ in range(config["repeats"]):
            if concurrent:
                results = await asyncio.gather(*(conn.search(base, scope, FILTER) for _ in range(CONCURRENT)))
            else:
                results = [await conn.search(base, scope, FILTER) for _ in range(CONCURRENT)]
            total += sum(len(r) for r in results)
        wall, used = time.perf_counter() - start, cpu() - start_cpu
    finally:
        conn.close()
    return {"wall": wall, "cpu": used, "entries": total, "searches": CONCURRENT * config["repeats"],
            "concurrent": concurrent}


def run_one(kind: str, config_path: str) -> dict:
    config = json.loads(Path(config_path).read_text())
    config["password"] = Path(config["password_file"]).read_text().strip()
    if kind == "hold-iter":
        return asyncio.run(hold(config, "iter"))
    if kind == "hold-iter-frozen":
        return asyncio.run(hold(config, "iter", frozen=True))
    if kind == "hold-search":
        return asyncio.run(hold(config, "search"))
    if kind == "aio-64":
        return asyncio.run(aio_64(config))
    if kind == "sync-64":
        return sync_64(config)
    if kind == "bonsai-64":
        return asyncio.run(bonsai_64(config))
    raise SystemExit(f"unknown kind {kind!r}")


# -- the harness ------------------------------------------------------------------


def have_bonsai() -> bool:
    try:
        import bonsai  # noqa: F401
    except ImportError:
        return False
    return True


def run_all(cfg: dict, log) -> dict:
    from orvel.testing import SlapdServer

    large = cfg["large"]
    sizes = [SMALL, large]
    ldif = people.ldif(sizes, [])
    kinds = [k for k in KINDS if k != "bonsai-64" or have_bonsai()]
    if "bonsai-64" not in kinds:
        log("bonsai is not installed: its row is left out (pip install bonsai)")
    results = {k: [] for k in kinds}
    started = time.monotonic()
    with tempfile.TemporaryDirectory(prefix="orvel-aio-bench-") as workdir, \
            SlapdServer(suffix=people.SUFFIX, root_dn=people.ROOT_DN, ldif=ldif,
                        maxsize=max(1 << 30, sum(sizes) * 16 * 1024),
                        extra_config=["dbnosync", "envflags writemap", "lastmod off"],
                        global_config=["loglevel 0"]) as server:
        del ldif
        log(f"slapd up on {server.url} after {time.monotonic() - started:.1f} s")
        pwfile = Path(workdir) / "bindpw"
        fd = os.open(pwfile, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(fd, "w") as handle:
            handle.write(server.root_password)
        config = Path(workdir) / "config.json"
        config.write_text(json.dumps({"url": server.url, "bind_dn": server.root_dn,
                                      "password_file": str(pwfile), "large": large,
                                      "repeats": cfg["repeats"]}))
        env = dict(os.environ, LDAPNOINIT="1")

        def one(kind: str) -> dict:
            proc = subprocess.run([sys.executable, __file__, "--run", kind, str(config)],
                                  capture_output=True, text=True, env=env, timeout=1800)
            if proc.returncode != 0:
                raise SystemExit(f"{kind} failed ({proc.returncode}): {proc.stderr.strip()}")
            return json.loads(proc.stdout.strip().splitlines()[-1])

        one("sync-64")  # warms slapd and the page cache
        one("hold-search")
        for r in range(cfg["rounds"]):
            log(f"round {r + 1}/{cfg['rounds']}")
            for kind in kinds[r % len(kinds):] + kinds[:r % len(kinds)]:
                run = one(kind)
                want = large if kind.startswith("hold") else SMALL * CONCURRENT * cfg["repeats"]
                if run["entries"] != want:
                    raise SystemExit(f"{kind}: {run['entries']} entries, expected {want}")
                results[kind].append(run)
                extra = (f"  longest hold {run['max_late_ms']:6.2f} ms" if kind.startswith("hold")
                         else f"  {run['searches'] / run['wall']:8.0f} searches/s")
                log(f"  {kind:<12} wall {run['wall']:7.3f} s  cpu {run['cpu']:7.3f} s{extra}")
    results["elapsed"] = time.monotonic() - started
    return results


def summarize(results: dict) -> dict:
    s = {}
    for kind, runs in results.items():
        if kind == "elapsed":
            continue
        row = {"wall": statistics.median(r["wall"] for r in runs),
               "cpu": statistics.median(r["cpu"] for r in runs)}
        if kind.startswith("hold"):
            row.update(max_late_ms=statistics.median(r["max_late_ms"] for r in runs),
                       worst_late_ms=max(r["max_late_ms"] for r in runs),
                       p99_late_ms=statistics.median(r["p99_late_ms"] for r in runs),
                       ticks=statistics.median(r["ticks"] for r in runs))
        else:
            row["per_s"] = statistics.median(r["searches"] / r["wall"] for r in runs)
        if kind == "bonsai-64":
            row["concurrent"] = all(r["concurrent"] for r in runs)
        s[kind] = row
    return s


def goals(s: dict) -> list[tuple[str, bool | None, str]]:
    out = []
    for kind in ("hold-iter", "hold-iter-frozen", "hold-search"):
        m = s[kind]
        out.append((f"longest loop hold, {LABELS[kind]} of the large subtree <= 10 ms",
                    m["worst_late_ms"] <= 10,
                    f"{m['max_late_ms']:.2f} ms median of the rounds, {m['worst_late_ms']:.2f} ms worst"))
    ratio = s["aio-64"]["per_s"] / s["sync-64"]["per_s"]
    out.append(("64 concurrent searches >= 1.5x orvel.Connection one after another", ratio >= 1.5,
                f"{ratio:.2f}x ({s['aio-64']['per_s']:,.0f}/s vs {s['sync-64']['per_s']:,.0f}/s)"))
    if "bonsai-64" in s:
        ratio = s["aio-64"]["per_s"] / s["bonsai-64"]["per_s"]
        out.append(("64 concurrent searches >= 3x bonsai asyncio", ratio >= 3,
                    f"{ratio:.2f}x ({s['aio-64']['per_s']:,.0f}/s vs {s['bonsai-64']['per_s']:,.0f}/s)"))
    else:
        out.append(("64 concurrent searches >= 3x bonsai asyncio", None, "bonsai not installed"))
    return out


def render(cfg: dict, s: dict, info: dict, elapsed: float) -> str:
    L = ["# orvel.aio benchmark results", ""]
    L.append(f"{'Smoke run' if cfg['smoke'] else 'Full run'} of `bash bench/run --aio"
             f"{' --smoke' if cfg['smoke'] else ''}`, {info['date']}, {cfg['rounds']} rounds, medians; "
             f"whole run {elapsed / 60:.1f} min. Machine: {info['nproc']} cores, {info['cpu']}; "
             f"Python {info['python']}, bonsai {info['bonsai']}.")
    L.append("")
    L.append(f"## Loop held while {cfg['large']:,} entries stream (1 ms ticker's lateness)")
    L.append("")
    L.append("| how | wall s | client CPU s | longest hold ms (median) | worst ms | p99 ms | ticks |")
    L.append("|---|---:|---:|---:|---:|---:|---:|")
    for kind in ("hold-iter", "hold-iter-frozen", "hold-search"):
        m = s[kind]
        L.append(f"| {LABELS[kind]} | {m['wall']:.3f} | {m['cpu']:.3f} | {m['max_late_ms']:.2f} | "
                 f"{m['worst_late_ms']:.2f} | {m['p99_late_ms']:.2f} | {m['ticks']:.0f} |")
    L.append("")
    L.append(f"## {CONCURRENT} searches of {SMALL} entries on one connection, {cfg['repeats']} times")
    L.append("")
    L.append("| contender | searches/s | wall s | client CPU s |")
    L.append("|---|---:|---:|---:|")
    for kind in ("aio-64", "sync-64", "bonsai-64"):
        if kind in s:
            m = s[kind]
            L.append(f"| {LABELS[kind]} | {m['per_s']:,.0f} | {m['wall']:.3f} | {m['cpu']:.3f} |")
    L.append("")
    if "bonsai-64" in s:
        L.append("bonsai: " + ("the 64 searches ran concurrently on its one connection." if s["bonsai-64"]["concurrent"]
                 else "two searches in flight at once on one bonsai asyncio connection never completed "
                      "(a 5 s limit ran out every round), so its 64 searches ran one after another "
                      "on its one connection, awaited in turn."))
        L.append("")
    L.append("## Goals")
    L.append("")
    L.append("| goal | measured | |")
    L.append("|---|---|---|")
    for name, ok, text in goals(s):
        L.append(f"| {name} | {text} | {'met' if ok else ('n/a' if ok is None else '**missed**')} |")
    L.append("")
    notes = HERE / "AIO_NOTES.md"
    if notes.exists():
        L.append(notes.read_text().rstrip())
        L.append("")
    return "\n".join(L)


def machine() -> dict:
    cpu_name = "?"
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                cpu_name = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    try:
        import bonsai
        bonsai_version = bonsai.__version__
    except ImportError:
        bonsai_version = "not installed"
    import platform
    return {"nproc": os.cpu_count(), "cpu": cpu_name, "python": platform.python_version(),
            "bonsai": bonsai_version, "date": datetime.date.today().isoformat()}


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--smoke", action="store_true", help="10,000 entries, 2 rounds")
    parser.add_argument("--rounds", type=int, help="rounds (default 7; smoke 2)")
    parser.add_argument("--out", type=Path, help="where results go (default bench/; smoke: a temporary directory)")
    parser.add_argument("--run", nargs=2, metavar=("KIND", "CONFIG"), help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.run:
        print(json.dumps(run_one(*args.run)))
        return 0
    cfg = settings(args.smoke, args.rounds)
    out = args.out or (Path(tempfile.mkdtemp(prefix="orvel-aio-smoke-")) if args.smoke else HERE)

    def log(text: str) -> None:
        print(text, file=sys.stderr, flush=True)

    results = run_all(cfg, log)
    s = summarize(results)
    info = machine()
    text = render(cfg, s, info, results["elapsed"])
    (out / "aio-results.md").write_text(text)
    (out / "aio-results.json").write_text(json.dumps(
        {"settings": cfg, "machine": info, "summary": s, "runs": results}, indent=1))
    print(text)
    print(f"written: {out / 'aio-results.md'}", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
