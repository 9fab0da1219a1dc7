"""orvel against the plain C floor and limit, bonsai and ldap3, in one run.

    python bench/harness.py [--smoke] [--rounds R] [--out DIR]

Starts one throwaway slapd (mdb) holding one subtree of generated people
per search size, then runs every contender round by round, each run in a
fresh process, so that drift of the machine hits all of them alike and the
memory and CPU time measured are the contender's own. Medians over the
rounds go to the terminal, DIR/results.md, DIR/results.json and
DIR/results.png. The run fails when two contenders deliver different
counts, or the counts differ from the generated data.
"""

from __future__ import annotations

import argparse
import datetime
import json
import os
import platform
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import people  # noqa: E402
from orvel.testing import SlapdServer  # noqa: E402

C_FLOOR = HERE / "c_floor"
CONTENDER = HERE / "contender.py"
FILTER = "(objectClass=inetOrgPerson)"

ALL_SEARCHERS = ["c-floor", "c-limit", "c-build", "orvel-search_s", "orvel-search-all", "orvel-search-stream",
                 "orvel-conn-search", "orvel-conn-search_iter", "orvel-conn-paged_search", "bonsai", "ldap3"]
MODERN = ("orvel-conn-search", "orvel-conn-search_iter", "orvel-conn-paged_search")
LABELS = {
    "c-floor": "c-floor",
    "c-limit": "c-limit (read-ahead, own walk)",
    "c-build": "receive + object-building limit (C extension)",
    "orvel-search_s": "orvel search_s",
    "orvel-search-all": "orvel search + result(msgid, 1)",
    "orvel-search-stream": "orvel search + result(msgid, 0) loop",
    "orvel-conn-search": "orvel.Connection.search",
    "orvel-conn-search_iter": "orvel.Connection.search_iter",
    "orvel-conn-paged_search": "orvel.Connection.paged_search (500)",
    "bonsai": "bonsai",
    "ldap3": "ldap3 (raw values)",
}


def importable(module: str, attribute: str | None = None) -> bool:
    """Whether the benchmark's interpreter has `module` (and its
    `attribute`), asked in a process of its own."""
    code = f"import {module}" + (f"; {module}.{attribute}" if attribute else "")
    return subprocess.run([sys.executable, "-c", code], capture_output=True).returncode == 0


def available_searchers() -> list[str]:
    # The modern API's contenders join once orvel has it; bonsai where it
    # is installed and c-build where it is built (bench/run does both).
    out = []
    for c in ALL_SEARCHERS:
        if c in MODERN and not importable("orvel", "connect"):
            continue
        if c == "bonsai" and not importable("bonsai"):
            continue
        if c == "c-build" and not any(HERE.glob("c_build.*.so")):
            continue
        out.append(c)
    return out


SEARCHERS = ALL_SEARCHERS
COUNT_KEYS = ("entries", "values", "value_bytes", "dn_bytes", "names")


class BenchFailure(RuntimeError):
    pass


def settings(smoke: bool, rounds: int | None) -> dict:
    if smoke:
        return {"sizes": [1000], "rounds": rounds or 2, "adds": 1000, "window": 200,
                "ops": 200, "threads": [1, 2, 4, 8], "per_thread": 3, "thread_size": 1000}
    return {"sizes": [1000, 10000, 100000], "rounds": rounds or 7, "adds": 10000, "window": 200,
            "ops": 2000, "threads": [1, 2, 4, 8], "per_thread": 30, "thread_size": 1000}


def rotate(items: list, k: int) -> list:
    k %= len(items)
    return items[k:] + items[:k]


class Runner:
    def __init__(self, server: SlapdServer, workdir: Path):
        self.server = server
        self.pwfile = workdir / "bindpw"
        fd = os.open(self.pwfile, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(fd, "w") as handle:
            handle.write(server.root_password)
        self.config = workdir / "config.json"
        self.config.write_text(json.dumps({
            "host": server.host, "port": server.port, "bind_dn": server.root_dn,
            "password_file": str(self.pwfile),
        }))
        self.env = dict(os.environ, LDAPNOINIT="1")
        self.counters = False

    def find_counters(self, base: str) -> bool:
        """Whether the machine's performance counters can be read; the
        Python contenders open them only then."""
        run = self.c_floor("search", base, FILTER)
        self.counters = run.get("instructions_user") is not None
        if self.counters:
            self.env["ORVEL_BENCH_COUNTERS"] = "1"
        return self.counters

    def _run(self, argv: list[str]) -> dict:
        proc = subprocess.run(argv, capture_output=True, text=True, env=self.env, timeout=1800)
        if proc.returncode != 0:
            raise BenchFailure(f"{' '.join(argv[:3])} failed ({proc.returncode}): {proc.stderr.strip()}")
        return json.loads(proc.stdout.strip().splitlines()[-1])

    def c_floor(self, mode: str, *args: str) -> dict:
        return self._run([str(C_FLOOR), mode, self.server.url, self.server.root_dn,
                          str(self.pwfile), *map(str, args)])

    def python(self, kind: str, *args) -> dict:
        return self._run([sys.executable, str(CONTENDER), kind, str(self.config), *map(str, args)])

    def search(self, contender: str, n: int) -> dict:
        base = people.subtree(n)
        if contender == "c-floor":
            return self.c_floor("search", base, FILTER)
        if contender == "c-limit":
            return self.c_floor("limit", base, FILTER)
        return self.python(contender, base)


def median(runs: list[dict], key: str) -> float:
    return statistics.median(r[key] for r in runs)


def median_or_none(runs: list[dict], key: str) -> float | None:
    values = [r.get(key) for r in runs]
    return statistics.median(values) if values and None not in values else None


def check_counts(n: int, by_contender: dict[str, list[dict]], expected: dict) -> None:
    reference = None
    for contender, runs in by_contender.items():
        for run in runs:
            counts = {k: run[k] for k in COUNT_KEYS}
            for key, want in expected.items():
                if counts[key] != want:
                    raise BenchFailure(f"N={n}: {contender} delivered {key}={counts[key]}, "
                                       f"the data holds {want}")
            if reference is None:
                reference = (contender, counts)
            elif counts != reference[1]:
                raise BenchFailure(f"N={n}: counts differ: {reference[0]} {reference[1]} "
                                   f"against {contender} {counts}")


def run_all(cfg: dict, log) -> dict:
    global SEARCHERS
    SEARCHERS = available_searchers()
    shared = importable("orvel", "connect")
    sizes = cfg["sizes"]
    rounds = cfg["rounds"]
    add_parents = {(r, how): f"ou=add-{how}-{r},{people.SUFFIX}"
                   for r in range(rounds) for how in ("sync", "pipe")}
    log(f"generating {sum(sizes):,} entries ...")
    # the threads' subtree is there whatever sizes the searches use
    ldif = people.ldif(sorted(set(sizes) | {cfg["thread_size"]}), sorted(add_parents.values()))
    # mdb's default map is far too small. The server is tuned so that the
    # client is what gets measured: no durability (dbnosync, writemap), no
    # operational attributes to stamp on every add (lastmod off), and no
    # logging (slapd's default syslog of every operation costs more than
    # the operation itself and serialises the server's threads).
    maxsize = max(1 << 30, (sum(sizes) + cfg["thread_size"] + 2 * rounds * cfg["adds"]) * 16 * 1024)
    extra = ["dbnosync", "envflags writemap", "lastmod off"]
    global_config = ["loglevel 0"]
    results = {"search": {n: {c: [] for c in SEARCHERS} for n in sizes},
               "updates": {k: [] for k in ("add_s", "add-pipelined", "orvel-modify_s",
                                           "c-modify", "orvel-compare_s", "c-compare")},
               "threads": {t: [] for t in cfg["threads"]},
               "threads_shared": {t: [] for t in cfg["threads"]} if shared else {},
               "searchers": SEARCHERS}
    started = time.monotonic()
    with tempfile.TemporaryDirectory(prefix="orvel-bench-") as workdir, \
            SlapdServer(suffix=people.SUFFIX, root_dn=people.ROOT_DN, ldif=ldif,
                        maxsize=maxsize, extra_config=extra,
                        global_config=global_config, bind_v2=True) as server:  # the classic contenders
        log(f"slapd up on {server.url} after {time.monotonic() - started:.1f} s")
        del ldif
        runner = Runner(server, Path(workdir))
        expected = {n: people.expected_counts(n) for n in sizes}
        for n in sizes:  # warms slapd's and the page cache's view of the data
            runner.search("c-floor", n)
        results["counters"] = runner.find_counters(people.subtree(sizes[0]))
        log("performance counters: " + ("instructions counted" if results["counters"] else
                                        "not available on this machine"))
        for r in range(rounds):
            log(f"round {r + 1}/{rounds}")
            for n in sizes:
                for contender in rotate(SEARCHERS, r):
                    run = runner.search(contender, n)
                    results["search"][n][contender].append(run)
                    log(f"  search N={n:>6} {contender:<20} wall {run['wall']:8.3f} s  "
                        f"cpu {run['cpu']:8.3f} s  rss {run['maxrss_kib'] / 1024:7.1f} MiB")
            for how in rotate(["sync", "pipe"], r):
                parent = add_parents[(r, how)]
                if how == "sync":
                    run = runner.python("orvel-add_s", parent, cfg["adds"])
                    results["updates"]["add_s"].append(run)
                else:
                    run = runner.python("orvel-add-pipelined", parent, cfg["adds"], cfg["window"])
                    if run["wrong_results"]:
                        raise BenchFailure(f"pipelined add: {run['wrong_results']} results not RES_ADD")
                    results["updates"]["add-pipelined"].append(run)
                if run["stored"] != cfg["adds"]:
                    raise BenchFailure(f"add {how}: {run['stored']} of {cfg['adds']} entries stored")
                log(f"  add {how:<5} {cfg['adds']} entries   wall {run['wall']:8.3f} s  cpu {run['cpu']:8.3f} s")
            ops = cfg["ops"]
            for what in rotate(["orvel-modify_s", "c-modify", "orvel-compare_s", "c-compare"], r):
                if what == "orvel-modify_s":
                    run = runner.python(what, ops)
                elif what == "c-modify":
                    run = runner.c_floor("modify", people.TARGET_DN, people.MODIFY_ATTR, ops)
                elif what == "orvel-compare_s":
                    run = runner.python(what, ops)
                else:
                    run = runner.c_floor("compare", people.TARGET_DN, people.COMPARE_ATTR,
                                         people.COMPARE_VALUE, ops)
                if "true" in run and run["true"] != ops:
                    raise BenchFailure(f"{what}: {run['true']} of {ops} compares true")
                results["updates"][what].append(run)
                log(f"  {what:<16} {ops} ops  {run['wall'] / ops * 1e6:8.1f} us/op")
            for t in rotate(cfg["threads"], r):
                run = runner.python("orvel-threads", t, cfg["per_thread"],
                                    people.subtree(cfg["thread_size"]), cfg["thread_size"])
                if run["wrong_results"]:
                    raise BenchFailure(f"threads={t}: {run['wrong_results']} searches came back short")
                results["threads"][t].append(run)
                log(f"  threads {t}  {run['searches'] / run['wall']:8.1f} searches/s")
                if shared:
                    run = runner.python("orvel-threads-shared", t, cfg["per_thread"],
                                        people.subtree(cfg["thread_size"]), cfg["thread_size"])
                    if run["wrong_results"]:
                        raise BenchFailure(f"shared threads={t}: {run['wrong_results']} searches came back short")
                    results["threads_shared"][t].append(run)
                    log(f"  threads {t} sharing one connection  {run['searches'] / run['wall']:8.1f} searches/s")
        for n in sizes:
            check_counts(n, results["search"][n], expected[n])
    results["elapsed"] = time.monotonic() - started
    return results


# -- report -------------------------------------------------------------------

def versions() -> dict:
    def first_line(argv: list[str]) -> str:
        try:
            out = subprocess.run(argv, capture_output=True, text=True, timeout=10)
            return (out.stdout or out.stderr).strip().splitlines()[0]
        except (OSError, IndexError, subprocess.SubprocessError):
            return "?"

    def dpkg(pkg: str) -> str:
        return first_line(["dpkg-query", "-W", "-f=${Version}", pkg])

    try:
        import ldap3
        ldap3_version = ldap3.__version__
    except ImportError:
        ldap3_version = "?"
    try:
        from importlib.metadata import version
        bonsai_version = version("bonsai")
    except Exception:
        bonsai_version = "?"
    cpu = "?"
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    return {"cores": os.cpu_count(), "nproc": first_line(["nproc"]), "cpu": cpu,
            "python": platform.python_version(), "libldap": dpkg("libldap-2.5-0") if dpkg("libldap-2.5-0") != "?" else dpkg("libldap-dev"),
            "slapd": dpkg("slapd"), "ldap3": ldap3_version, "bonsai": bonsai_version}


def summarize(cfg: dict, results: dict) -> dict:
    s = {"search": {}, "updates": {}, "threads": {}}
    for n, by in results["search"].items():
        s["search"][n] = {c: {"wall": median(runs, "wall"), "cpu": median(runs, "cpu"),
                              "rss_mib": median(runs, "maxrss_kib") / 1024,
                              "instructions_user": median_or_none(runs, "instructions_user"),
                              "instructions_kernel": median_or_none(runs, "instructions_kernel"),
                              **{k: runs[0][k] for k in COUNT_KEYS}}
                          for c, runs in by.items() if runs}
        s["search"][n]["c-floor"]["receive_cpu"] = median(by["c-floor"], "receive_cpu")
    u = results["updates"]
    adds = cfg["adds"]
    s["updates"] = {
        "add_s_per_s": adds / median(u["add_s"], "wall"),
        "add_pipe_per_s": adds / median(u["add-pipelined"], "wall"),
        "add_s_cpu": median(u["add_s"], "cpu"),
        "add_pipe_cpu": median(u["add-pipelined"], "cpu"),
    }
    for key in ("orvel-modify_s", "c-modify", "orvel-compare_s", "c-compare"):
        s["updates"][key] = {"us_per_op": median(u[key], "wall") / cfg["ops"] * 1e6,
                             "cpu_us_per_op": median(u[key], "cpu") / cfg["ops"] * 1e6}
    for key in ("threads", "threads_shared"):
        s[key] = {t: {"per_s": statistics.median(r["searches"] / r["wall"] for r in runs),
                      "cpu": median(runs, "cpu")}
                  for t, runs in results.get(key, {}).items() if runs}
    s["counters"] = results.get("counters", False)
    return s


def goals(cfg: dict, s: dict, cores: int) -> list[tuple[str, bool | None, str]]:
    out = []

    def ratio_row(name: str, n: int, a: str, b: str, limit: float, at_most: bool = True, key: str = "cpu"):
        row = s["search"][n]
        if a not in row or b not in row:
            out.append((name, None, f"not measured ({a if a not in row else b} not available)"))
            return
        ratio = row[a][key] / row[b][key]
        ok = ratio <= limit if at_most else ratio >= limit
        out.append((name, ok, f"{ratio:.2f}x ({row[a][key]:.3f} s vs {row[b][key]:.3f} s)"))

    big = [n for n in cfg["sizes"] if n >= 10000]
    for n in big:
        ratio_row(f"search CPU, N={n:,}: orvel search_s <= 1.1x c-floor", n, "orvel-search_s", "c-floor", 1.1)
        ratio_row(f"search CPU, N={n:,}: orvel search_s <= 1.4x c-limit", n, "orvel-search_s", "c-limit", 1.4)
        ratio_row(f"search CPU, N={n:,}: orvel result(msgid, 0) loop <= 1.3x c-floor", n,
                  "orvel-search-stream", "c-floor", 1.3)
        ratio_row(f"search CPU, N={n:,}: orvel.Connection.search <= 1.05x search_s", n,
                  "orvel-conn-search", "orvel-search_s", 1.05)
    for n in cfg["sizes"]:
        ratio_row(f"search CPU, N={n:,}: ldap3 >= 15x orvel search_s", n, "ldap3", "orvel-search_s", 15, False)
        ratio_row(f"search CPU, N={n:,}: bonsai >= 6x orvel search_s", n, "bonsai", "orvel-search_s", 6, False)
    for n in cfg["sizes"]:
        ratio_row(f"search wall, N={n:,}: orvel search_s <= 1.1x c-floor", n, "orvel-search_s", "c-floor",
                  1.1, key="wall")
    if 10000 in s["search"]:
        row = s["search"][10000]
        ratio = row["orvel-search_s"]["rss_mib"] / row["ldap3"]["rss_mib"]
        out.append(("peak RSS, N=10,000: orvel search_s <= 0.4x ldap3", ratio <= 0.4,
                    f"{ratio:.2f}x ({row['orvel-search_s']['rss_mib']:.1f} MiB vs {row['ldap3']['rss_mib']:.1f} MiB)"))
    u = s["updates"]
    ratio = u["add_pipe_per_s"] / u["add_s_per_s"]
    out.append(("pipelined add >= 2x add_s loop throughput", ratio >= 2,
                f"{ratio:.2f}x ({u['add_pipe_per_s']:,.0f}/s vs {u['add_s_per_s']:,.0f}/s)"))
    applies = cores >= 4
    for key, label, limit in (("threads", "each on its own connection", 3.0),
                              ("threads_shared", "sharing one orvel.Connection", 2.5)):
        th = s.get(key, {})
        name = f"4 threads {label} >= {limit}x one thread's throughput ({cores} cores)"
        if 1 in th and 4 in th:
            ratio = th[4]["per_s"] / th[1]["per_s"]
            out.append((name, (ratio >= limit) if applies else None,
                        f"{ratio:.2f}x" + ("" if applies else " (fewer than 4 cores: goal does not apply)")))
        else:
            out.append((name, None, "not measured (orvel.connect not available)"))
    return out


def render(cfg: dict, s: dict, info: dict, goal_rows: list, elapsed: float, smoke: bool) -> str:
    L = []
    L.append("# orvel benchmark results")
    L.append("")
    L.append(f"{'Smoke run' if smoke else 'Full run'} of `bash bench/run{' --smoke' if smoke else ''}`, "
             f"{info['date']}, {cfg['rounds']} rounds, medians; "
             f"whole run {elapsed / 60:.1f} min; load average (1 min) {info['load'][0]} at the "
             f"start, {info['load'][1]} at the end.")
    L.append("")
    L.append(f"Machine: **{info['nproc']} cores** (`nproc`), {info['cpu']}; Python {info['python']}, "
             f"libldap {info['libldap']}, slapd {info['slapd']}, ldap3 {info['ldap3']}, bonsai {info.get('bonsai', '?')}.")
    L.append("")
    L.append("Every number is the median over the rounds of one fresh process per measurement. "
             "Client CPU is user+sys of the contender's own process over the measured part "
             "(slapd excluded). Peak RSS is the process's whole high-water mark (`VmHWM`, what "
             "`ru_maxrss` reports but for the value Linux carries over `exec` from the harness), "
             "interpreter and libraries included: about 17 MiB for Python with orvel and libldap "
             "loaded, 25 MiB with ldap3, 7 MiB for c-floor.")
    L.append("")
    L.append("## Search (subtree, all attributes, `(objectClass=inetOrgPerson)`)")
    L.append("")
    counted = s.get("counters", False)
    head = ("| N | contender | wall s | client CPU s | CPU / c-floor | CPU / c-limit | CPU / c-build | "
            "wall / c-floor | peak RSS MiB |")
    rule = "|---:|---|---:|---:|---:|---:|---:|---:|---:|"
    if counted:
        head += " instructions user M | kernel M |"
        rule += "---:|---:|"
    L.append(head + " entries | values | value bytes |")
    L.append(rule + "---:|---:|---:|")
    for n, row in s["search"].items():
        floor = row["c-floor"]
        limit = row.get("c-limit")
        build = row.get("c-build")
        for c in ALL_SEARCHERS:
            if c not in row:
                continue
            m = row[c]
            line = (f"| {n:,} | {LABELS[c]} | {m['wall']:.3f} | {m['cpu']:.3f} | "
                    f"{m['cpu'] / floor['cpu']:.2f} | "
                    + (f"{m['cpu'] / limit['cpu']:.2f}" if limit else "") + " | "
                    + (f"{m['cpu'] / build['cpu']:.2f}" if build else "") + " | "
                    f"{m['wall'] / floor['wall']:.2f} | {m['rss_mib']:.1f} |")
            if counted:
                line += f" {(m.get('instructions_user') or 0) / 1e6:.1f} | {(m.get('instructions_kernel') or 0) / 1e6:.1f} |"
            L.append(line + f" {m['entries']:,} | {m['values']:,} | {m['value_bytes']:,} |")
    L.append("")
    if not counted:
        L.append("Instruction counts: this machine has no performance counters (`perf stat -e "
                 "instructions` answers \"not supported\"), so the table has CPU seconds only; "
                 "the analysis in the notes below counts user instructions with valgrind's callgrind.")
        L.append("")
    L.append("Of c-floor's CPU, receiving the answer (`ldap_search_ext_s`, the same libldap work "
             "under every contender) takes " + ", ".join(
                 f"{row['c-floor']['receive_cpu']:.3f} s at N={n:,}" for n, row in s["search"].items())
             + "; the rest is its one pass with the copies.")
    L.append("")
    u = s["updates"]
    L.append(f"## Updates ({cfg['adds']:,} adds per run; {cfg['ops']:,} operations per latency run)")
    L.append("")
    L.append("| operation | orvel | C (libldap) | ratio |")
    L.append("|---|---:|---:|---:|")
    L.append(f"| `add_s` loop, entries/s | {u['add_s_per_s']:,.0f} | | |")
    L.append(f"| `add` pipelined ({cfg['window']} outstanding) + `result`, entries/s | "
             f"{u['add_pipe_per_s']:,.0f} | | {u['add_pipe_per_s'] / u['add_s_per_s']:.2f}x `add_s` |")
    for op, o, c in (("modify_s", "orvel-modify_s", "c-modify"), ("compare_s", "orvel-compare_s", "c-compare")):
        L.append(f"| `{op}` latency, us/op (wall) | {u[o]['us_per_op']:.1f} | {u[c]['us_per_op']:.1f} | "
                 f"{u[o]['us_per_op'] / u[c]['us_per_op']:.2f}x |")
        L.append(f"| `{op}` client CPU, us/op | {u[o]['cpu_us_per_op']:.1f} | {u[c]['cpu_us_per_op']:.1f} | "
                 f"{u[o]['cpu_us_per_op'] / u[c]['cpu_us_per_op']:.2f}x |")
    L.append("")
    L.append(f"## Threads (each on its own connection, {cfg['per_thread']} `search_s` of "
             f"{cfg['thread_size']:,} entries per thread; {info['nproc']} cores)")
    L.append("")
    L.append("| threads | searches/s | vs 1 thread | client CPU s |")
    L.append("|---:|---:|---:|---:|")
    one = s["threads"].get(1, {}).get("per_s")
    for t, m in s["threads"].items():
        L.append(f"| {t} | {m['per_s']:.1f} | {m['per_s'] / one:.2f}x | {m['cpu']:.3f} |")
    L.append("")
    shared = s.get("threads_shared") or {}
    L.append("Threads sharing one `orvel.Connection` (the same searches, in flight together):")
    L.append("")
    if shared:
        L.append("| threads | searches/s | vs 1 thread | client CPU s |")
        L.append("|---:|---:|---:|---:|")
        one = shared.get(1, {}).get("per_s")
        for t, m in shared.items():
            L.append(f"| {t} | {m['per_s']:.1f} | {m['per_s'] / one:.2f}x | {m['cpu']:.3f} |")
    else:
        L.append("not measured: this build of orvel has no `orvel.connect` yet.")
    L.append("")
    L.append("## Goals")
    L.append("")
    L.append("| goal | measured | |")
    L.append("|---|---|---|")
    for name, ok, text in goal_rows:
        mark = "met" if ok else ("n/a" if ok is None else "**missed**")
        L.append(f"| {name} | {text} | {mark} |")
    L.append("")
    notes = HERE / "NOTES.md"
    if notes.exists():
        L.append(notes.read_text().rstrip())
        L.append("")
    L.append("![client CPU against N](results.png)")
    L.append("")
    return "\n".join(L)


def plot(s: dict, path: Path) -> None:
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    sizes = sorted(s["search"])
    fig, ax = plt.subplots(figsize=(7, 4.5), dpi=110)
    for c, style in (("c-floor", "o-"), ("c-limit", "o--"), ("c-build", "o:"), ("orvel-search_s", "s-"),
                     ("orvel-search-stream", "s--"), ("orvel-conn-search", "d-"), ("bonsai", "v-"),
                     ("ldap3", "^-")):
        if all(c in s["search"][n] for n in sizes):
            ax.plot(sizes, [s["search"][n][c]["cpu"] for n in sizes], style, label=LABELS[c])
    ax.set_xscale("log")
    ax.set_yscale("log")
    ax.set_xlabel("entries returned (N)")
    ax.set_ylabel("client CPU time, s (median)")
    ax.set_title("Search of N entries: client CPU time")
    ax.grid(True, which="both", alpha=0.3)
    ax.legend()
    fig.tight_layout()
    fig.savefig(path)
    plt.close(fig)


def write_report(cfg: dict, s: dict, info: dict, elapsed: float, out: Path) -> str:
    cores = int(info["nproc"]) if str(info["nproc"]).isdigit() else (os.cpu_count() or 1)
    text = render(cfg, s, info, goals(cfg, s, cores), elapsed, cfg.get("smoke", False))
    (out / "results.md").write_text(text)
    plot(s, out / "results.png")
    return text


def report_again(path: Path, out: Path) -> int:
    saved = json.loads(path.read_text())
    s = saved["summary"]
    # JSON keeps the sizes and thread counts as strings.
    s["search"] = {int(n): row for n, row in s["search"].items()}
    for key in ("threads", "threads_shared"):
        s[key] = {int(t): row for t, row in s.get(key, {}).items()}
    info = saved["machine"]
    info.setdefault("date", datetime.date.fromtimestamp(path.stat().st_mtime).isoformat())
    write_report(saved["settings"], s, info, saved["runs"]["elapsed"], out)
    print(f"written: {out / 'results.md'}, {out / 'results.png'}", file=sys.stderr)
    return 0


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--smoke", action="store_true", help="smallest size only, 2 rounds")
    parser.add_argument("--rounds", type=int, help="rounds (default 7; smoke 2)")
    parser.add_argument("--sizes", type=lambda t: [int(x) for x in t.split(",")],
                        help="search sizes, comma-separated (default 1000,10000,100000; smoke 1000)")
    parser.add_argument("--out", type=Path, help="where results go (default bench/; smoke: a temporary directory)")
    parser.add_argument("--report-from", type=Path, metavar="JSON",
                        help="write results.md and results.png again from a results.json, running nothing")
    args = parser.parse_args()
    if args.report_from:
        return report_again(args.report_from, args.out or args.report_from.parent)
    if not C_FLOOR.exists():
        print(f"{C_FLOOR} is missing: run bash bench/run", file=sys.stderr)
        return 2
    cfg = settings(args.smoke, args.rounds)
    if args.sizes:
        cfg["sizes"] = args.sizes
    out = args.out or (Path(tempfile.mkdtemp(prefix="orvel-bench-smoke-")) if args.smoke else HERE)
    out.mkdir(parents=True, exist_ok=True)

    def log(text: str) -> None:
        print(text, file=sys.stderr, flush=True)

    try:
        load_start = os.getloadavg()[0]
        results = run_all(cfg, log)
    except BenchFailure as exc:
        print(f"benchmark failed: {exc}", file=sys.stderr)
        return 1
    info = versions()
    info["load"] = (f"{load_start:.1f}", f"{os.getloadavg()[0]:.1f}")
    info["date"] = datetime.date.today().isoformat()
    cfg["smoke"] = args.smoke
    s = summarize(cfg, results)
    (out / "results.json").write_text(json.dumps({"settings": cfg, "machine": info, "summary": s,
                                                  "runs": results}, indent=1, default=str))
    text = write_report(cfg, s, info, results["elapsed"], out)
    print(text)
    print(f"\nwritten: {out / 'results.md'}, {out / 'results.png'}, {out / 'results.json'}", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
