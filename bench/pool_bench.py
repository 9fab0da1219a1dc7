"""orvel.Pool and orvel.aio.Pool: searches per second through a pool.

    bash bench/run --pool [--smoke] [--rounds R] [--out DIR]
    python bench/pool_bench.py --run KIND CONFIG      (one measurement; used by the harness)

Starts three throwaway slapd servers, each holding the same subtree of
generated people (10 entries), then runs every measurement round by
round, each in a fresh process, the order rotated:

- threads-shared: 8 threads share one orvel.Connection, every search of
  theirs in flight on it together.
- threads-pool-N: the same 8 threads through an orvel.Pool of N
  connections (1, 2, 4, 8) to one server; threads-pool-N-x3: N connections
  spread over the three servers ("round_robin").
- tasks-*: the same with 256 asyncio tasks, on one orvel.aio connection or
  through an orvel.aio.Pool.

Every search is a subtree search of the 10 entries (all attributes);
every run's entry count is checked. Medians over the rounds go to the
terminal, DIR/pool-results.md and DIR/pool-results.json.
"""

from __future__ import annotations

import argparse
import asyncio
import json
import os
import secrets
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
from aio_bench import cpu, machine, warm_up  # noqa: E402

FILTER = "(objectClass=inetOrgPerson)"
SMALL = 10
THREADS = 8
TASKS = 256
SIZES = (1, 2, 4, 8)
SPREAD = (3, 8)
SERVERS = 3


def kinds() -> list[str]:
    out = []
    for how in ("threads", "tasks"):
        out.append(f"{how}-shared")
        out += [f"{how}-pool-{n}" for n in SIZES]
        out += [f"{how}-pool-{n}-x3" for n in SPREAD]
    return out


def label(kind: str) -> str:
    how, _, rest = kind.partition("-")
    who = f"{THREADS} threads" if how == "threads" else f"{TASKS} asyncio tasks"
    if rest == "shared":
        return f"{who}, one shared connection"
    parts = rest.split("-")
    where = f"spread over {SERVERS} servers" if parts[-1] == "x3" else "to one server"
    return f"{who}, pool of {parts[1]} {where}"


def settings(smoke: bool, rounds: int | None) -> dict:
    if smoke:
        return {"rounds": rounds or 2, "searches": 800, "smoke": True}
    return {"rounds": rounds or 5, "searches": 6000, "smoke": False}


# -- one measurement, in a process of its own ----------------------------------


def pool_args(kind: str, config: dict) -> tuple[list[str], dict]:
    parts = kind.split("-")
    size = int(parts[2])
    spread = parts[-1] == "x3"
    uris = config["urls"] if spread else config["urls"][:1]
    return uris, {"size": size, "strategy": "round_robin" if spread else "first",
                  "bind": (config["bind_dn"], config["password"])}


def threads_run(kind: str, config: dict) -> dict:
    import orvel

    base = people.subtree(SMALL)
    each = config["searches"] // THREADS
    if kind.endswith("shared"):
        target = orvel.connect(config["urls"][0])
        target.bind(config["bind_dn"], config["password"])
    else:
        uris, kwargs = pool_args(kind, config)
        target = orvel.Pool(uris, **kwargs)
    counts = [0] * THREADS
    start_line = threading.Barrier(THREADS + 1)

    def worker(index: int) -> None:
        target.search(base, filter=FILTER)  # warm: the pool's connections opened
        start_line.wait()
        total = 0
        for _ in range(each):
            total += len(target.search(base, filter=FILTER))
        counts[index] = total

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(THREADS)]
    for t in threads:
        t.start()
    warm_up()
    start_line.wait()
    start, start_cpu = time.perf_counter(), cpu()
    for t in threads:
        t.join()
    wall, used = time.perf_counter() - start, cpu() - start_cpu
    target.close()
    return {"wall": wall, "cpu": used, "entries": sum(counts), "searches": each * THREADS}


async def tasks_run(kind: str, config: dict) -> dict:
    import orvel.aio

    base = people.subtree(SMALL)
    each = config["searches"] // TASKS
    if kind.endswith("shared"):
        target = await orvel.aio.connect(config["urls"][0])
        await target.bind(config["bind_dn"], config["password"])
    else:
        uris, kwargs = pool_args(kind, config)
        target = orvel.aio.Pool(uris, **kwargs)

    async def worker() -> int:
        total = 0
        for _ in range(each):
            total += len(await target.search(base, filter=FILTER))
        return total

    # warm: every connection the pool will hold opened
    await asyncio.gather(*(target.search(base, filter=FILTER) for _ in range(TASKS)))
    warm_up()
    start, start_cpu = time.perf_counter(), cpu()
    counts = await asyncio.gather(*(worker() for _ in range(TASKS)))
    wall, used = time.perf_counter() - start, cpu() - start_cpu
    await target.close()
    return {"wall": wall, "cpu": used, "entries": sum(counts), "searches": each * TASKS}


def run_one(kind: str, config_path: str) -> dict:
    config = json.loads(Path(config_path).read_text())
    config["password"] = Path(config["password_file"]).read_text().strip()
    if kind.startswith("threads"):
        return threads_run(kind, config)
    return asyncio.run(tasks_run(kind, config))


# -- the harness ------------------------------------------------------------------


def run_all(cfg: dict, log) -> dict:
    from orvel.testing import SlapdServer

    ldif = people.ldif([SMALL], [])
    all_kinds = kinds()
    results: dict = {k: [] for k in all_kinds}
    started = time.monotonic()
    # one password for all three, so that one bind fits every server
    password = secrets.token_urlsafe(16)
    servers = [SlapdServer(suffix=people.SUFFIX, root_dn=people.ROOT_DN, root_password=password, ldif=ldif,
                           extra_config=["dbnosync", "lastmod off"], global_config=["loglevel 0"])
               for _ in range(SERVERS)]
    with tempfile.TemporaryDirectory(prefix="orvel-pool-bench-") as workdir:
        try:
            for server in servers:
                server.start()
            log(f"{SERVERS} slapd up after {time.monotonic() - started:.1f} s")
            pwfile = Path(workdir) / "bindpw"
            fd = os.open(pwfile, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
            with os.fdopen(fd, "w") as handle:
                handle.write(password)
            config = Path(workdir) / "config.json"
            config.write_text(json.dumps({"urls": [s.uri for s in servers], "bind_dn": people.ROOT_DN,
                                          "password_file": str(pwfile), "searches": cfg["searches"]}))
            env = dict(os.environ, LDAPNOINIT="1")

            def one(kind: str) -> dict:
                proc = subprocess.run([sys.executable, __file__, "--run", kind, str(config)],
                                      capture_output=True, text=True, env=env, timeout=1800)
                if proc.returncode != 0:
                    raise SystemExit(f"{kind} failed ({proc.returncode}): {proc.stderr.strip()}")
                return json.loads(proc.stdout.strip().splitlines()[-1])

            one("threads-shared")  # warms slapd and the page cache
            for r in range(cfg["rounds"]):
                log(f"round {r + 1}/{cfg['rounds']}")
                for kind in all_kinds[r % len(all_kinds):] + all_kinds[:r % len(all_kinds)]:
                    run = one(kind)
                    if run["entries"] != SMALL * run["searches"]:
                        raise SystemExit(f"{kind}: {run['entries']} entries, expected {SMALL * run['searches']}")
                    results[kind].append(run)
                    log(f"  {kind:<22} wall {run['wall']:7.3f} s  cpu {run['cpu']:7.3f} s"
                        f"  {run['searches'] / run['wall']:8.0f} searches/s")
        finally:
            for server in servers:
                server.stop()
    results["elapsed"] = time.monotonic() - started
    return results


def summarize(results: dict) -> dict:
    s = {}
    for kind, runs in results.items():
        if kind == "elapsed":
            continue
        s[kind] = {"wall": statistics.median(r["wall"] for r in runs),
                   "cpu": statistics.median(r["cpu"] for r in runs),
                   "per_s": statistics.median(r["searches"] / r["wall"] for r in runs)}
    return s


def render(cfg: dict, s: dict, info: dict, elapsed: float) -> str:
    L = ["# orvel pool benchmark results", ""]
    L.append(f"{'Smoke run' if cfg['smoke'] else 'Full run'} of `bash bench/run --pool"
             f"{' --smoke' if cfg['smoke'] else ''}`, {info['date']}, {cfg['rounds']} rounds, medians; "
             f"whole run {elapsed / 60:.1f} min. Machine: {info['nproc']} cores, {info['cpu']}; "
             f"Python {info['python']}. {SERVERS} slapd on the same machine; each run "
             f"{cfg['searches']:,} subtree searches of {SMALL} entries.")
    L.append("")
    for how, who in (("threads", f"{THREADS} threads"), ("tasks", f"{TASKS} asyncio tasks")):
        L.append(f"## {who}")
        L.append("")
        L.append("| through | searches/s | vs one shared connection | wall s | client CPU s |")
        L.append("|---|---:|---:|---:|---:|")
        base = s[f"{how}-shared"]["per_s"]
        for kind in kinds():
            if kind.startswith(how):
                m = s[kind]
                L.append(f"| {label(kind)} | {m['per_s']:,.0f} | {m['per_s'] / base:.2f}x | {m['wall']:.3f} | "
                         f"{m['cpu']:.3f} |")
        L.append("")
    notes = HERE / "POOL_NOTES.md"
    if notes.exists():
        L.append(notes.read_text().rstrip())
        L.append("")
    return "\n".join(L)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--smoke", action="store_true", help="fewer searches, 2 rounds")
    parser.add_argument("--rounds", type=int, help="rounds (default 5; smoke 2)")
    parser.add_argument("--out", type=Path, help="where results go (default bench/; smoke: a temporary directory)")
    parser.add_argument("--run", nargs=2, metavar=("KIND", "CONFIG"), help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.run:
        print(json.dumps(run_one(*args.run)))
        return 0
    cfg = settings(args.smoke, args.rounds)
    out = args.out or (Path(tempfile.mkdtemp(prefix="orvel-pool-smoke-")) if args.smoke else HERE)

    def log(text: str) -> None:
        print(text, file=sys.stderr, flush=True)

    results = run_all(cfg, log)
    s = summarize(results)
    info = machine()
    text = render(cfg, s, info, results["elapsed"])
    (out / "pool-results.md").write_text(text)
    (out / "pool-results.json").write_text(json.dumps(
        {"settings": cfg, "machine": info, "summary": s, "runs": results}, indent=1))
    print(text)
    print(f"written: {out / 'pool-results.md'}", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
