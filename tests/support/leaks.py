"""Leak checks: run an operation many times and watch what it leaves behind.

    check_leaks(conn.search_s, (base, scope, filt), raises=None)

runs the call a few times to warm up, then `rounds` times more (and half as
many again with tracemalloc on), and fails when, across those rounds,

- the reference count of any argument object (or any object inside an
  argument list, tuple or dict) changed,
- tracemalloc's traced memory (Python objects) grew by more than
  `python_bound` bytes (not counting what in-process test servers, such as
  the scripted responder, allocate in their own threads),
- the C heap (glibc's mallinfo2, which also sees libldap's allocations)
  grew by more than `heap_bound` bytes,
- the process has more open file descriptors than before.

A leak of one small object or one libldap message per call grows memory by
rounds x its size, far past the bounds; the bounds only absorb the
interpreter's own caches. Under AddressSanitizer mallinfo2 reports nothing,
so that check is skipped there (LeakSanitizer covers it).
"""

from __future__ import annotations

import ctypes
import gc
import json
import os
import sys
import time
import tracemalloc
from dataclasses import dataclass
from typing import Any, Callable, Optional

__all__ = ["check_leaks", "LeakReport", "open_fds", "c_heap_bytes"]


class _MallInfo2(ctypes.Structure):
    _fields_ = [
        (name, ctypes.c_size_t)
        for name in (
            "arena", "ordblks", "smblks", "hblks", "hblkhd",
            "usmblks", "fsmblks", "uordblks", "fordblks", "keepcost",
        )
    ]


def _mallinfo2():
    try:
        fn = ctypes.CDLL(None).mallinfo2
    except (OSError, AttributeError):
        return None
    fn.restype = _MallInfo2
    fn.argtypes = []
    return fn


_MALLINFO2 = _mallinfo2()


def c_heap_bytes() -> Optional[int]:
    """Bytes in use on the C heap, or None where that cannot be seen."""
    if _MALLINFO2 is None:
        return None
    info = _MALLINFO2()
    used = info.uordblks + info.hblkhd
    return used or None  # sanitizer runtimes answer all zeros


def open_fds() -> int:
    return len(os.listdir("/proc/self/fd"))


# Objects whose reference counts other code changes all the time.
_SHARED = (type(None), bool, int, float, type(Ellipsis), type(NotImplemented))


def _tracked(args) -> list:
    """The argument objects, and what lists/tuples/dicts inside them hold."""
    seen: dict[int, Any] = {}
    stack = [args]
    while stack:
        obj = stack.pop()
        if id(obj) in seen or isinstance(obj, _SHARED) or isinstance(obj, type):
            continue
        seen[id(obj)] = obj
        if isinstance(obj, (list, tuple)):
            stack.extend(obj)
        elif isinstance(obj, dict):
            stack.extend(obj.keys())
            stack.extend(obj.values())
    seen.pop(id(args), None)  # the tuple built here
    return list(seen.values())


# Allocations made with any of these files on the stack are not the code
# under test's: test servers running in threads of this process.
_NOT_OURS = ("*support/responder.py",)
_FRAMES = 32


def _python_bytes() -> int:
    snapshot = tracemalloc.take_snapshot().filter_traces(
        [tracemalloc.Filter(False, pattern, all_frames=True) for pattern in _NOT_OURS]
        + [tracemalloc.Filter(False, tracemalloc.__file__)]
    )
    return sum(stat.size for stat in snapshot.statistics("filename"))


def _settled_fd_growth(before: int) -> int:
    """Descriptors gained; threads of in-process servers and finalisers may
    close theirs a moment later, a leaked one stays."""
    growth = open_fds() - before
    if growth > 0:
        gc.collect()
    for _ in range(25):
        if growth <= 0:
            break
        time.sleep(0.02)
        growth = open_fds() - before
    return growth


def _refcounts(objects: list) -> list:
    return [sys.getrefcount(obj) for obj in objects]


@dataclass
class LeakReport:
    rounds: int
    python_growth: int
    heap_growth: Optional[int]
    fd_growth: int
    outcome: str


def check_leaks(
    call: Callable,
    args: tuple = (),
    *,
    raises: Any = None,
    rounds: int = 300,
    warmup: int = 20,
    python_bound: int = 8 * 1024,
    heap_bound: Optional[int] = 8 * 1024,
    check: Optional[Callable[[Any], None]] = None,
) -> LeakReport:
    """Runs call(*args) warmup + rounds times; see the module docstring.

    raises: the exception class (or tuple) every call must raise, or None
    when every call must return; `check` is applied to each return value.
    heap_bound None skips the C heap check, for calls that make an
    in-process test server start threads (their stacks and thread states
    are C heap too); the sanitizer run still sees leaks there.
    """
    tracked = _tracked(args)

    def once():
        if raises is None:
            value = call(*args)
            if check is not None:
                check(value)
            return
        try:
            value = call(*args)
        except raises:
            return
        raise AssertionError(f"{call!r}{args!r} returned {value!r}, expected {raises!r}")

    # First the C heap, references and descriptors, with tracemalloc off
    # (its own tables are C heap that grows as it sees new call paths) ...
    for _ in range(warmup):
        once()
    gc.collect()
    refs = _refcounts(tracked)
    fds = open_fds()
    heap = c_heap_bytes()
    for _ in range(rounds):
        once()
    gc.collect()
    heap_after = c_heap_bytes()
    fd_growth = _settled_fd_growth(fds)
    after = _refcounts(tracked)
    changed = [(obj, a, b) for obj, a, b in zip(tracked, refs, after) if a != b]
    heap_growth = heap_after - heap if heap is not None and heap_after is not None else None

    # ... then the Python objects, over half as many rounds.
    python_rounds = max(rounds // 2, 1)
    started = not tracemalloc.is_tracing()
    if started:
        tracemalloc.start(_FRAMES)
    try:
        for _ in range(min(warmup, 3)):
            once()
        gc.collect()
        traced = _python_bytes()
        for _ in range(python_rounds):
            once()
        gc.collect()
        traced_growth = _python_bytes() - traced
    finally:
        if started:
            tracemalloc.stop()

    assert not changed, "reference counts changed (object, before, after): " + ", ".join(
        f"({obj!r:.60}, {a}, {b})" for obj, a, b in changed
    )
    assert fd_growth <= 0, f"{fd_growth} file descriptors more after {rounds} calls"
    assert traced_growth <= python_bound, f"Python memory grew by {traced_growth} bytes in {python_rounds} calls"
    if heap_growth is not None and heap_bound is not None:
        assert heap_growth <= heap_bound, f"C heap grew by {heap_growth} bytes in {rounds} calls"
    report = LeakReport(rounds, traced_growth, heap_growth, fd_growth, "raises" if raises else "returns")
    _record(call, report)
    return report


def _record(call, report: LeakReport) -> None:
    """With ORVEL_LEAK_REPORT set, one JSON line per check goes to that file
    (for the figures of the documentation)."""
    path = os.environ.get("ORVEL_LEAK_REPORT")
    if not path:
        return
    entry = dict(vars(report), test=os.environ.get("PYTEST_CURRENT_TEST", "").split(" ")[0],
                 call=getattr(call, "__qualname__", repr(call)))
    with open(path, "a") as out:
        out.write(json.dumps(entry) + "\n")
