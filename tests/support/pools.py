"""One face for both pool flavours, so that a pool test is written once and
runs over ``orvel.Pool`` and ``orvel.aio.Pool``.

``Side("aio")`` runs an event loop in a thread of its own for the whole
test, so the pool's checker task goes on between calls, just as the
blocking pool's checker thread does; the test's own thread calls through a
proxy (each coroutine run on that loop, async iterators stepped, async
context managers used as plain ones) and may kill and stop servers
meanwhile. ``Side.load`` runs many workers at once: threads for the
blocking pool, tasks for the asyncio one.
"""

from __future__ import annotations

import asyncio
import inspect
import os
import random
import threading

import orvel
import orvel.aio

SERVER_COUNT = 3


def open_sockets():
    """The sockets this process holds."""
    count = 0
    for fd in os.listdir("/proc/self/fd"):
        try:
            count += os.readlink(f"/proc/self/fd/{fd}").startswith("socket:")
        except OSError:
            pass
    return count


def pool_call(pool, name):
    """A pool's method as one call: an iterator's entries read into a list."""
    method = getattr(pool, name)

    def call(*args):
        answer = method(*args)
        return list(answer) if name in ("search_iter", "paged_search") else answer

    call.__name__ = name
    return call


async def _awaited(value):
    return await value


class _Stepped:
    def __init__(self, side, agen):
        self._side = side
        self._agen = agen

    def __iter__(self):
        return self

    def __next__(self):
        try:
            return self._side.run(self._agen.__anext__())
        except StopAsyncIteration:
            raise StopIteration from None

    def close(self):
        self._side.run(self._agen.aclose())


class _Lent:
    def __init__(self, side, manager):
        self._side = side
        self._manager = manager

    def __enter__(self):
        return Proxy(self._side, self._side.run(self._manager.__aenter__()))

    def __exit__(self, *exc):
        return self._side.run(self._manager.__aexit__(*exc))


class Proxy:
    """A pool or connection of the aio side, its methods called blocking."""

    def __init__(self, side, target):
        self._side = side
        self.target = target

    def __getattr__(self, name):
        value = getattr(self.target, name)
        if not callable(value):
            return value

        def call(*args, **kwargs):
            out = value(*args, **kwargs)
            if inspect.isawaitable(out):
                return self._side.run(out)
            if hasattr(out, "__anext__"):
                return _Stepped(self._side, out)
            if hasattr(out, "__aenter__"):
                return _Lent(self._side, out)
            return out

        return call

    def __repr__(self):
        return repr(self.target)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class Side:
    def __init__(self, name):
        self.name = name
        self.errors = orvel
        self._pools = []
        self.loop = None
        if name == "aio":
            self.loop = asyncio.new_event_loop()
            self._thread = threading.Thread(target=self.loop.run_forever, daemon=True)
            self._thread.start()

    def run(self, value):
        """A value of either flavour (an awaitable run on the side's loop)."""
        if inspect.isawaitable(value):
            return asyncio.run_coroutine_threadsafe(_awaited(value), self.loop).result()
        return value

    def pool(self, servers, **kwargs):
        """A pool of this side; closed at the end of the test."""
        if self.loop is None:
            pool = orvel.Pool(servers, **kwargs)
        else:
            pool = Proxy(self, self.run(_made(lambda: orvel.aio.Pool(servers, **kwargs))))
        self._pools.append(pool)
        return pool

    def load(self, pool, workers, work):
        """Starts `workers` calling operations picked at random from `work`
        (``(method, args, kwargs, check)``, check given the answer, a
        search_iter's or paged_search's as a list) until stopped; returns a
        function that stops them and gives back (calls, failures). An
        iterator that fails once it has handed out entries is not tried
        again (by design): its error goes to `interrupted` instead."""
        target = pool.target if isinstance(pool, Proxy) else pool
        stop = threading.Event()
        calls, failures = [0], []
        self.interrupted = []

        def record(check, answer, method):
            try:
                check(answer)
            except AssertionError as exc:
                failures.append(f"{method}: wrong answer: {exc}")
            calls[0] += 1

        if self.loop is None:
            def worker():
                rng = random.Random()
                while not stop.is_set():
                    method, args, kwargs, check = rng.choice(work)
                    got = []
                    try:
                        answer = getattr(target, method)(*args, **kwargs)
                        if method in ("search_iter", "paged_search"):
                            for entry in answer:
                                got.append(entry)
                            answer = got
                    except Exception as exc:  # noqa: BLE001 - counted by the test
                        (self.interrupted if got else failures).append(f"{method}: {exc!r}")
                        continue
                    record(check, answer, method)

            threads = [threading.Thread(target=worker, daemon=True) for _ in range(workers)]
            for t in threads:
                t.start()

            def finish():
                stop.set()
                for t in threads:
                    t.join(60)
                return calls[0], failures

            return finish

        async def task():
            rng = random.Random()
            while not stop.is_set():
                method, args, kwargs, check = rng.choice(work)
                got = []
                try:
                    answer = getattr(target, method)(*args, **kwargs)
                    if method in ("search_iter", "paged_search"):
                        async for entry in answer:
                            got.append(entry)
                        answer = got
                    else:
                        answer = await answer
                except Exception as exc:  # noqa: BLE001 - counted by the test
                    (self.interrupted if got else failures).append(f"{method}: {exc!r}")
                    continue
                record(check, answer, method)

        async def everyone():
            await asyncio.gather(*(task() for _ in range(workers)))

        running = asyncio.run_coroutine_threadsafe(everyone(), self.loop)

        def finish():
            stop.set()
            running.result(60)
            return calls[0], failures

        return finish

    def close(self):
        for pool in self._pools:
            pool.close()
        if self.loop is not None:
            self.loop.call_soon_threadsafe(self.loop.stop)
            self._thread.join(10)
            self.loop.close()


async def _made(factory):
    return factory()
