"""Nothing of a call survives it: references, memory, file descriptors."""

import ctypes
import socket

import pytest

import _orvel
from support_leaks import c_heap_bytes, check_leaks


# -- the checker itself ------------------------------------------------------


def test_checker_sees_a_kept_reference():
    kept = []
    value = "x" * 50
    with pytest.raises(AssertionError, match="reference counts changed"):
        check_leaks(kept.append, ([value],), rounds=10, warmup=1)


def test_checker_sees_python_memory_growth():
    kept = []
    with pytest.raises(AssertionError, match="Python memory grew"):
        check_leaks(lambda: kept.append(bytearray(200)), rounds=200, warmup=1)


def test_checker_sees_an_open_descriptor():
    kept = []
    try:
        with pytest.raises(AssertionError, match="file descriptors"):
            check_leaks(lambda: kept.append(socket.socket()), rounds=5, warmup=1)
    finally:
        for s in kept:
            s.close()


@pytest.mark.skipif(c_heap_bytes() is None, reason="the C heap cannot be measured here")
def test_checker_sees_c_heap_growth():
    libc = ctypes.CDLL(None)
    libc.malloc.restype = ctypes.c_void_p
    libc.free.argtypes = [ctypes.c_void_p]
    blocks = []
    try:
        with pytest.raises(AssertionError, match="C heap grew"):
            check_leaks(lambda: blocks.append(libc.malloc(512)), rounds=100, warmup=1)
    finally:
        for block in blocks:
            libc.free(block)


def test_checker_wants_the_named_exception():
    with pytest.raises(AssertionError, match="returned"):
        check_leaks(len, ((),), raises=TypeError, rounds=1, warmup=0)
    with pytest.raises(ZeroDivisionError):
        check_leaks(lambda: 1 / 0, raises=KeyError, rounds=1, warmup=0)


# -- opening and closing -----------------------------------------------------


def unused_port():
    """A port that is bound (so nobody else takes it) but never listens."""
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    return s, s.getsockname()[1]


def test_open_unbind(slapd):
    host = "".join(["127.0.0.1"])
    check_leaks(lambda h, p: _orvel.open(h, p).unbind(), (host, slapd.port))


def test_open_unbind_bytes_host(slapd):
    host = bytes(b"127.0.0.1")
    check_leaks(lambda h, p: _orvel.open(h, p).unbind_s(), (host, slapd.port))


def test_dealloc_without_unbind(slapd):
    # the object goes with its last reference; the descriptor must go too
    check_leaks(_orvel.open, (slapd.host, slapd.port), rounds=200)


def test_dealloc_after_unbind(slapd):
    def once(h, p):
        c = _orvel.open(h, p)
        c.unbind()
        assert c.valid == 0
        del c

    check_leaks(once, (slapd.host, slapd.port), rounds=200)


def test_open_nothing_listening():
    sock, port = unused_port()
    with sock:
        check_leaks(_orvel.open, ("127.0.0.1", port), raises=_orvel.LDAPError, rounds=200)


@pytest.mark.parametrize(
    "args, error",
    [
        (("127.0.0.1\0x",), ValueError),
        ((b"127.0.0.1\0",), ValueError),
        ((5,), TypeError),
        (("127.0.0.1", "389"), TypeError),
        (("127.0.0.1", 1 << 40), OverflowError),
        ((["127.0.0.1"],), TypeError),
        ((), TypeError),
        (("127.0.0.1", 1, 2), TypeError),
    ],
)
def test_open_bad_arguments(args, error):
    check_leaks(_orvel.open, args, raises=error)


def test_methods_of_an_unbound_object(slapd):
    c = _orvel.open(slapd.host, slapd.port)
    c.unbind()
    check_leaks(c.unbind, raises=_orvel.LDAPError)
    check_leaks(c.unbind, (1,), raises=TypeError)
    check_leaks(lambda: c.valid, check=lambda v: v == 0)


def test_attribute_lookups(anon):
    check_leaks(lambda: anon.__methods__)
    check_leaks(getattr, (anon, "no_such_field"), raises=AttributeError)
    check_leaks(getattr, (anon, "unbind"))
