"""Running test bodies in threads with a watchdog.

run_threads(n, body) starts n daemon threads that call body(i) together
(after a barrier) and joins them. A thread that raises fails the test with
its exception; threads still running when `limit` seconds have passed fail
the test as a deadlock, with every thread's stack dumped to stderr, instead
of hanging the suite.
"""

from __future__ import annotations

import faulthandler
import sys
import threading
import time

import pytest

__all__ = ["run_threads", "WATCHDOG"]

# Far above what the bodies need (a few seconds at most); only a hang
# reaches it.
WATCHDOG = 60.0


def run_threads(n: int, body, limit: float = WATCHDOG) -> None:
    errors: list = []
    barrier = threading.Barrier(n)

    def run(i):
        try:
            barrier.wait(timeout=limit)
            body(i)
        except BaseException as exc:  # noqa: BLE001 - reported below
            errors.append((i, exc))

    threads = [threading.Thread(target=run, args=(i,), name=f"worker-{i}", daemon=True) for i in range(n)]
    for t in threads:
        t.start()
    deadline = time.monotonic() + limit
    for t in threads:
        t.join(max(0.0, deadline - time.monotonic()))
    stuck = [t.name for t in threads if t.is_alive()]
    if stuck:
        faulthandler.dump_traceback(file=sys.stderr, all_threads=True)
        pytest.fail(f"{len(stuck)} threads still running after {limit} s (deadlock?): {stuck[:8]}")
    if errors:
        i, exc = errors[0]
        raise AssertionError(f"thread {i} failed ({len(errors)} threads failed): {exc!r}") from exc
