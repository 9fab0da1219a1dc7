"""One measured run of one Python contender, in a process of its own.

    python bench/contender.py KIND CONFIG [ARGS...]

CONFIG is the JSON file the harness wrote (host, port, bind DN, password
file). The result is one JSON object on stdout: wall and CPU seconds of the
measured part (this process only, all its threads), peak RSS in KiB, and
counts the harness checks. Only the library a kind needs is imported, so
the process's memory is that contender's own (the generated data, and its
hashlib, are imported only by the kinds that add or modify).
"""

from __future__ import annotations

import json
import os
import resource
import sys
import time

FILTER = "(objectClass=inetOrgPerson)"


class Counters:
    """Instructions retired by this process (all its threads), user and
    kernel apart, through perf_event_open. Only opened when the harness has
    found that the machine has the counters (ORVEL_BENCH_COUNTERS=1), so
    that elsewhere no ctypes is loaded into the measured process."""

    def __init__(self) -> None:
        self.fds: list[int] = []
        if os.environ.get("ORVEL_BENCH_COUNTERS") != "1":
            return
        import ctypes
        import struct

        libc = ctypes.CDLL(None, use_errno=True)
        # struct perf_event_attr (version 5, 112 bytes): type, size, config,
        # sample_period, sample_type, read_format, then the flag bits;
        # bit 5 exclude_kernel, 4 exclude_user, 6 exclude_hv, 1 inherit.
        for flags in ((1 << 5) | (1 << 6) | (1 << 1), (1 << 4) | (1 << 6) | (1 << 1)):
            attr = struct.pack("=IIQQQQQ", 0, 112, 1, 0, 0, 0, flags) + bytes(112 - 48)
            buf = ctypes.create_string_buffer(attr, 112)
            fd = libc.syscall(298, buf, 0, -1, -1, 0)  # SYS_perf_event_open on x86-64
            if fd < 0:
                self.fds = []
                return
            self.fds.append(fd)

    def read(self) -> tuple[int, int] | None:
        if not self.fds:
            return None
        return tuple(int.from_bytes(os.read(fd, 8), "little") for fd in self.fds)


COUNTERS = Counters()


def mark() -> tuple[float, float, tuple[int, int] | None]:
    # A container is made first, so that a garbage collection which the
    # measured call left due runs inside the measured part.
    [[]]
    ru = resource.getrusage(resource.RUSAGE_SELF)
    return time.perf_counter(), ru.ru_utime + ru.ru_stime, COUNTERS.read()


def peak_rss_kib() -> int:
    # The high-water mark of this process's own memory; ru_maxrss would be
    # the same but for Linux carrying it over exec from the harness.
    try:
        with open("/proc/self/status", encoding="ascii") as handle:
            for line in handle:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss


def measured(start: tuple, end: tuple, **extra) -> dict:
    counts = {"instructions_user": None, "instructions_kernel": None}
    if start[2] is not None and end[2] is not None:
        counts = {"instructions_user": end[2][0] - start[2][0], "instructions_kernel": end[2][1] - start[2][1]}
    return {"wall": end[0] - start[0], "cpu": end[1] - start[1], "maxrss_kib": peak_rss_kib(), **counts, **extra}


def load_config(path: str) -> dict:
    with open(path, encoding="utf-8") as handle:
        config = json.load(handle)
    with open(config["password_file"], encoding="utf-8") as handle:
        config["password"] = handle.read().strip()
    return config


# -- orvel ------------------------------------------------------------------

def orvel_connection(config: dict):
    import orvel

    conn = orvel.open(config["host"], config["port"])
    conn.simple_bind_s(config["bind_dn"], config["password"])
    return orvel, conn


def count_entries(entries) -> dict:
    values = value_bytes = dn_bytes = names = 0
    if os.environ.get("ORVEL_BENCH_NO_COUNTS") == "1":
        # instruction counts of the search alone (bench/replay_bench.py)
        return {"entries": len(entries), "values": 0, "value_bytes": 0, "dn_bytes": 0, "names": 0}
    for dn, attrs in entries:
        dn_bytes += len(dn.encode("utf-8", "surrogateescape"))
        names += len(attrs)
        for vals in attrs.values():
            values += len(vals)
            for v in vals:
                value_bytes += len(v)
    return {"entries": len(entries), "values": values, "value_bytes": value_bytes,
            "dn_bytes": dn_bytes, "names": names}


def orvel_search_s(config: dict, base: str) -> dict:
    orvel, conn = orvel_connection(config)
    start = mark()
    entries = conn.search_s(base, orvel.SCOPE_SUBTREE, FILTER)
    end = mark()
    result = measured(start, end, **count_entries(entries))
    conn.unbind()
    return result


def orvel_search_all(config: dict, base: str) -> dict:
    orvel, conn = orvel_connection(config)
    start = mark()
    msgid = conn.search(base, orvel.SCOPE_SUBTREE, FILTER)
    kind, entries = conn.result(msgid, 1)
    end = mark()
    if kind != "RES_SEARCH_RESULT":
        raise SystemExit(f"unexpected result type {kind!r}")
    result = measured(start, end, **count_entries(entries))
    conn.unbind()
    return result


def orvel_search_stream(config: dict, base: str) -> dict:
    orvel, conn = orvel_connection(config)
    start = mark()
    msgid = conn.search(base, orvel.SCOPE_SUBTREE, FILTER)
    # The entries are kept, as the other contenders keep theirs; what the
    # loop saves is holding the whole answer in libldap at once.
    entries = []
    while True:
        kind, chunk = conn.result(msgid, 0)
        if kind == "RES_SEARCH_ENTRY":
            entries += chunk
        elif kind == "RES_SEARCH_RESULT":
            break
        else:
            raise SystemExit(f"unexpected result type {kind!r}")
    end = mark()
    result = measured(start, end, **count_entries(entries))
    conn.unbind()
    return result


def add_items(parent: str, count: int) -> list:
    import people

    items = []
    for i in range(count):
        dn, attrs = people.person(i, parent)
        items.append((dn, [(name, [v.encode() for v in vals]) for name, vals in attrs.items()]))
    return items


def children(orvel, conn, parent: str) -> int:
    return len(conn.search_s(parent, orvel.SCOPE_ONELEVEL, "(objectClass=*)", None, 1))


def orvel_add_s(config: dict, parent: str, count: str) -> dict:
    orvel, conn = orvel_connection(config)
    items = add_items(parent, int(count))
    start = mark()
    for dn, modlist in items:
        conn.add_s(dn, modlist)
    end = mark()
    result = measured(start, end, ops=len(items), stored=children(orvel, conn, parent))
    conn.unbind()
    return result


def orvel_add_pipelined(config: dict, parent: str, count: str, window: str) -> dict:
    orvel, conn = orvel_connection(config)
    items = add_items(parent, int(count))
    window = int(window)
    wrong = 0
    start = mark()
    outstanding = 0
    for dn, modlist in items:
        conn.add(dn, modlist)
        outstanding += 1
        if outstanding >= window:
            kind, _ = conn.result(orvel.RES_ANY, 1)
            wrong += kind != "RES_ADD"
            outstanding -= 1
    while outstanding:
        kind, _ = conn.result(orvel.RES_ANY, 1)
        wrong += kind != "RES_ADD"
        outstanding -= 1
    end = mark()
    # result() does not raise for a refused add: count what the server kept.
    result = measured(start, end, ops=len(items), wrong_results=wrong,
                      stored=children(orvel, conn, parent))
    conn.unbind()
    return result


def orvel_modify_s(config: dict, count: str) -> dict:
    import people

    orvel, conn = orvel_connection(config)
    modlists = [[(orvel.MOD_REPLACE, people.MODIFY_ATTR, b"value %d" % i)] for i in range(int(count))]
    start = mark()
    for modlist in modlists:
        conn.modify_s(people.TARGET_DN, modlist)
    end = mark()
    result = measured(start, end, ops=len(modlists))
    conn.unbind()
    return result


def orvel_compare_s(config: dict, count: str) -> dict:
    import people

    orvel, conn = orvel_connection(config)
    count = int(count)
    trues = 0
    start = mark()
    for _ in range(count):
        trues += conn.compare_s(people.TARGET_DN, people.COMPARE_ATTR, people.COMPARE_VALUE)
    end = mark()
    result = measured(start, end, ops=count, true=trues)
    conn.unbind()
    return result


def timed_threads(threads: int, per_thread: int, expected: int, search) -> dict:
    """Runs `search(k)` per_thread times in each of `threads` threads, all
    started together, and times them from the start to the last one's end."""
    import threading

    barrier = threading.Barrier(threads + 1)
    wrong = [0] * threads
    errors = []

    def work(k: int) -> None:
        barrier.wait()
        try:
            for _ in range(per_thread):
                if len(search(k)) != expected:
                    wrong[k] += 1
        except Exception as exc:  # reported, not swallowed
            errors.append(repr(exc))

    workers = [threading.Thread(target=work, args=(k,)) for k in range(threads)]
    for worker in workers:
        worker.start()
    barrier.wait()
    start = mark()
    for worker in workers:
        worker.join()
    end = mark()
    if errors:
        raise SystemExit("thread failed: " + errors[0])
    return measured(start, end, searches=threads * per_thread, wrong_results=sum(wrong))


def orvel_threads(config: dict, threads: str, per_thread: str, base: str, expected: str) -> dict:
    import orvel

    conns = []
    for _ in range(int(threads)):
        conn = orvel.open(config["host"], config["port"])
        conn.simple_bind_s(config["bind_dn"], config["password"])
        conns.append(conn)
    result = timed_threads(int(threads), int(per_thread), int(expected),
                           lambda k: conns[k].search_s(base, orvel.SCOPE_SUBTREE, FILTER))
    for conn in conns:
        conn.unbind()
    return result


# -- the modern API (orvel.connect) ---------------------------------------------

def modern_connection(config: dict):
    import orvel

    conn = orvel.connect(f"ldap://{config['host']}:{config['port']}")
    conn.bind(config["bind_dn"], config["password"])
    return orvel, conn


def modern_timed(config: dict, search) -> dict:
    """Times `search(orvel, conn)` on a bound modern connection."""
    orvel, conn = modern_connection(config)
    start = mark()
    entries = search(orvel, conn)
    end = mark()
    result = measured(start, end, **count_entries(entries))
    conn.close()
    return result


def modern_search(config: dict, base: str) -> dict:
    return modern_timed(config, lambda orvel, conn: conn.search(base, orvel.SCOPE_SUBTREE, FILTER))


def modern_search_iter(config: dict, base: str) -> dict:
    return modern_timed(config, lambda orvel, conn: list(conn.search_iter(base, orvel.SCOPE_SUBTREE, FILTER)))


def modern_paged_search(config: dict, base: str) -> dict:
    return modern_timed(
        config, lambda orvel, conn: list(conn.paged_search(base, orvel.SCOPE_SUBTREE, FILTER, page_size=500))
    )


def modern_threads_shared(config: dict, threads: str, per_thread: str, base: str, expected: str) -> dict:
    """Threads sharing one modern connection, their searches in flight
    together."""
    orvel, conn = modern_connection(config)
    result = timed_threads(int(threads), int(per_thread), int(expected),
                           lambda k: conn.search(base, orvel.SCOPE_SUBTREE, FILTER))
    conn.close()
    return result


# -- the receive + object-building limit (bench/c_build.c) ----------------------

def c_build_search(config: dict, base: str) -> dict:
    try:
        import c_build
    except ImportError as exc:
        raise SystemExit(f"{exc}: bench/c_build is built by bash bench/run")
    conn = c_build.connect(f"ldap://{config['host']}:{config['port']}", config["bind_dn"], config["password_file"])
    start = mark()
    entries = conn.search(base, FILTER)
    end = mark()
    result = measured(start, end, **count_entries(entries))
    conn.close()
    return result


# -- bonsai (a peer built on libldap) ---------------------------------------------

def bonsai_search(config: dict, base: str) -> dict:
    import bonsai

    client = bonsai.LDAPClient(f"ldap://{config['host']}:{config['port']}")
    client.set_credentials("SIMPLE", user=config["bind_dn"], password=config["password"])
    # Values as bytes, as the other contenders hand them over (bonsai would
    # otherwise decode text and turn digits into int): the people data's
    # attribute names.
    client.set_raw_attributes(["objectClass", "cn", "sn", "givenName", "uid", "mail", "telephoneNumber",
                               "title", "l", "employeeNumber", "description", "postalCode"])
    conn = client.connect()
    start = mark()
    response = conn.search(base, bonsai.LDAPSearchScope.SUBTREE, FILTER)
    end = mark()
    values = value_bytes = dn_bytes = names = 0
    for item in response:
        dn_bytes += len(str(item.dn).encode("utf-8"))
        for name, vals in item.items():
            if name == "dn":
                continue
            names += 1
            values += len(vals)
            for v in vals:
                value_bytes += len(v)
    result = measured(start, end, entries=len(response), values=values, value_bytes=value_bytes,
                      dn_bytes=dn_bytes, names=names)
    conn.close()
    return result


# -- ldap3 --------------------------------------------------------------------

def ldap3_search(config: dict, base: str) -> dict:
    import ldap3

    server = ldap3.Server(config["host"], port=config["port"], get_info=ldap3.NONE)
    conn = ldap3.Connection(server, user=config["bind_dn"], password=config["password"],
                            client_strategy=ldap3.SYNC, auto_bind=True, raise_exceptions=True,
                            read_only=True)
    start = mark()
    conn.search(base, FILTER, search_scope=ldap3.SUBTREE, attributes=ldap3.ALL_ATTRIBUTES)
    response = conn.response
    end = mark()
    values = value_bytes = dn_bytes = names = entries = 0
    for item in response:
        if item.get("type") != "searchResEntry":
            continue
        entries += 1
        dn_bytes += len(item["dn"].encode("utf-8"))
        raw = item["raw_attributes"]
        names += len(raw)
        for vals in raw.values():
            values += len(vals)
            for v in vals:
                value_bytes += len(v)
    result = measured(start, end, entries=entries, values=values, value_bytes=value_bytes,
                      dn_bytes=dn_bytes, names=names)
    conn.unbind()
    return result


KINDS = {
    "orvel-search_s": orvel_search_s,
    "orvel-search-all": orvel_search_all,
    "orvel-search-stream": orvel_search_stream,
    "ldap3": ldap3_search,
    "bonsai": bonsai_search,
    "c-build": c_build_search,
    "orvel-conn-search": modern_search,
    "orvel-conn-search_iter": modern_search_iter,
    "orvel-conn-paged_search": modern_paged_search,
    "orvel-threads-shared": modern_threads_shared,
    "orvel-add_s": orvel_add_s,
    "orvel-add-pipelined": orvel_add_pipelined,
    "orvel-modify_s": orvel_modify_s,
    "orvel-compare_s": orvel_compare_s,
    "orvel-threads": orvel_threads,
}


def main() -> None:
    if len(sys.argv) < 3 or sys.argv[1] not in KINDS:
        raise SystemExit(f"usage: contender.py {{{','.join(KINDS)}}} CONFIG [ARGS...]")
    config = load_config(sys.argv[2])
    print(json.dumps(KINDS[sys.argv[1]](config, *sys.argv[3:])))


if __name__ == "__main__":
    main()
