"""Hypothesis strategies for hostile arguments, and the checks around a call.

`hostile()` draws anything a caller could pass: None, ints of every size,
floats with NaN and the infinities, str with NUL and lone surrogates, bytes,
bytearray, memoryview, str/bytes/tuple/list subclasses, nested containers,
and objects whose __len__/__getitem__/__index__/__float__ raise or lie,
including sequences that change while they are read.

Some of them change the list or dict that holds them while a conversion
reads it: from their __class__, __iter__, __len__, __getitem__, __hash__,
__eq__, __fspath__ or __index__.

`call_and_check(fn, args)` runs one call and fails unless it returned or
raised an exception of the interpreter or of the LDAPError family, and
unless every argument looks afterwards as it did before.
"""

from __future__ import annotations

import math
import os
import sys

from hypothesis import HealthCheck, settings
from hypothesis import strategies as st

import _orvel

# -- how many examples -------------------------------------------------------

# The normal suite runs a quick sample; scripts/fuzz sets ORVEL_FUZZ_EXAMPLES
# for a long run.
EXAMPLES = int(os.environ.get("ORVEL_FUZZ_EXAMPLES", "40"))

settings.register_profile(
    "orvel-fuzz",
    max_examples=EXAMPLES,
    deadline=None,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.filter_too_much, HealthCheck.data_too_large],
    database=None,
)
fuzz_settings = settings.get_profile("orvel-fuzz")


# -- objects that misbehave --------------------------------------------------


class StrSub(str):
    pass


class BytesSub(bytes):
    pass


class ListSub(list):
    pass


class TupleSub(tuple):
    pass


class IntSub(int):
    pass


class Boom(Exception):
    """Raised by the misbehaving objects below."""


class RaisingLen:
    def __len__(self):
        raise Boom("__len__")

    def __getitem__(self, i):
        return "cn"

    def __repr__(self):
        return "RaisingLen()"


class RaisingItem:
    def __init__(self, n=3):
        self.n = n

    def __len__(self):
        return self.n

    def __getitem__(self, i):
        raise Boom("__getitem__")

    def __repr__(self):
        return f"RaisingItem({self.n})"


class LyingLen:
    """Claims `claimed` items, holds `items`."""

    def __init__(self, items, claimed):
        self.items = list(items)
        self.claimed = claimed

    def __len__(self):
        return self.claimed

    def __getitem__(self, i):
        return self.items[i]

    def __repr__(self):
        return f"LyingLen({self.items!r}, {self.claimed})"


class FreshItems:
    """Hands out a new object on every read, so nothing keeps it alive."""

    def __init__(self, values):
        self.values = list(values)

    def __len__(self):
        return len(self.values)

    def __getitem__(self, i):
        v = self.values[i]
        if isinstance(v, str):
            return "".join([v[:1], v[1:]])  # a new object each time
        if isinstance(v, bytes):
            return bytes(bytearray(v))
        if isinstance(v, tuple):
            return tuple(list(v))
        return v

    def __repr__(self):
        return f"FreshItems({self.values!r})"


class Shrinking(list):
    """A list that empties itself while it is being read."""

    mutates = True

    def __getitem__(self, i):
        value = list.__getitem__(self, i)
        self.clear()
        return value


class Growing(list):
    """A list that grows while it is being read."""

    mutates = True

    def __getitem__(self, i):
        value = list.__getitem__(self, i)
        if len(self) < 64:
            self.append(value)
        return value


class RaisingIndex:
    def __index__(self):
        raise Boom("__index__")

    def __repr__(self):
        return "RaisingIndex()"


class BigIndex:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value

    def __repr__(self):
        return f"BigIndex({self.value})"


class WrongIndex:
    def __index__(self):
        return "not an int"

    def __repr__(self):
        return "WrongIndex()"


class RaisingFloat:
    def __float__(self):
        raise Boom("__float__")

    def __repr__(self):
        return "RaisingFloat()"


class NanFloat:
    def __float__(self):
        return math.nan

    def __repr__(self):
        return "NanFloat()"


class RaisingStr:
    """Fails when anything but repr() tries to show it, hash or compare it."""

    def __str__(self):
        raise Boom("__str__")

    def __format__(self, format_spec):
        raise Boom("__format__")

    def __repr__(self):  # hypothesis shows its examples
        return "RaisingStr()"

    def __hash__(self):
        raise Boom("__hash__")

    def __eq__(self, other):
        raise Boom("__eq__")


class RaisingBuffer:
    def __buffer__(self, flags):
        raise Boom("__buffer__")


class Callable:
    def __call__(self, *args):
        return ("", "", 0x80)


# -- objects that change the container they are in ----------------------------
#
# Each one clears, grows or refills the nearest list or dict that holds it
# (its `owner`, set by bind_owners just before the call) when a conversion
# reads its class, iterates it, takes its length or an item, hashes or
# compares it, asks for its path or its index: a converter that reads the
# caller's container more than once, or keeps a borrowed item across such
# a call, reads freed or changed memory.

HOWS = ("clear", "grow", "refill")


def disturb(obj):
    owner = obj.__dict__.get("owner")
    if owner is None:
        return
    how = obj.__dict__.get("how", "clear")
    if isinstance(owner, list):
        if how == "clear":
            list.clear(owner)
        elif how == "grow":
            if list.__len__(owner) < 2000:
                list.extend(owner, list(list.__iter__(owner)) * 8)
        else:
            list.clear(owner)
            list.extend(owner, [object(), ("cn", object()), b"x" * 100])
    elif isinstance(owner, dict):
        if how == "clear":
            dict.clear(owner)
        elif how == "grow":
            for i in range(50):
                dict.__setitem__(owner, f"x{i}-{dict.__len__(owner)}", [b"v"])
        else:
            dict.clear(owner)
            dict.__setitem__(owner, 5, object())


class _Disturbing:
    mutates_owner = True

    def __repr__(self):
        return f"{type(self).__name__}({self.__dict__.get('how')})"


class ClassChangingStr(str):
    """A str whose __class__ (read by isinstance checks) changes its owner."""

    mutates_owner = True

    @property
    def __class__(self):
        disturb(self)
        return str


class ClassChangingBytes(bytes):
    mutates_owner = True

    @property
    def __class__(self):
        disturb(self)
        return bytes


class HashChangingStr(str):
    mutates_owner = True

    def __hash__(self):
        disturb(self)
        return str.__hash__(self)

    __eq__ = str.__eq__


class EqChangingStr(str):
    mutates_owner = True

    def __eq__(self, other):
        disturb(self)
        return str.__eq__(self, other)

    __hash__ = str.__hash__


class PathChanging(_Disturbing):
    def __fspath__(self):
        disturb(self)
        return "/nonexistent/orvel-fuzz"


class IndexChanging(_Disturbing):
    def __init__(self, value=0):
        self.value = value

    def __index__(self):
        disturb(self)
        return self.value

    __int__ = __index__


class IterChanging(_Disturbing):
    """Iterable (not a sequence): its __iter__ changes its owner."""

    def __init__(self, items):
        self.items = list(items)

    def __iter__(self):
        disturb(self)
        return iter(list(self.items))


class LenChanging(list):
    mutates_owner = True

    def __len__(self):
        disturb(self)
        return list.__len__(self)

    __repr__ = _Disturbing.__repr__


class ItemChanging(list):
    mutates_owner = True

    def __getitem__(self, i):
        disturb(self)
        return list.__getitem__(self, i)

    __repr__ = _Disturbing.__repr__


_OWNERS = set()  # ids of the containers that a call may see changing


def bind_owners(obj, owner=None, depth=0):
    """Gives every disturbing object in `obj` the nearest list or dict
    around it as its owner."""
    if depth > 12:
        return
    t = type(obj)
    if getattr(t, "mutates_owner", False):
        if owner is not None and obj.__dict__.get("owner") is None:
            obj.__dict__["owner"] = owner
            _OWNERS.add(id(owner))
        if not isinstance(obj, list):
            return
    if isinstance(obj, list):
        for item in list(list.__iter__(obj)):
            bind_owners(item, obj, depth + 1)
    elif isinstance(obj, tuple):
        for item in tuple.__iter__(obj):
            bind_owners(item, owner, depth + 1)
    elif isinstance(obj, dict):
        for key, value in list(dict.items(obj)):
            bind_owners(key, obj, depth + 1)
            bind_owners(value, obj, depth + 1)


def disturbing(make, *args):
    """`make(*args)`, told how to change the container it ends up in."""
    return st.builds(lambda how, *a: _with_how(make(*a), how), st.sampled_from(HOWS), *args)


def _with_how(obj, how):
    obj.__dict__["how"] = how
    return obj


# -- objects that unbind the connection under test ----------------------------
#
# Python code runs in the middle of a method or an attribute write whenever a
# value is converted; these end the connection there. The test sets
# `Target.conn` to the connection it calls.


class Target:
    conn = None


def unbind_target():
    c = Target.conn
    if c is not None and c.valid:
        try:
            c.unbind()
        except _orvel.LDAPError:  # busy: called from inside its own call
            pass


class UnbindingNumber:
    """An int- and float-like value whose conversion unbinds."""

    def __init__(self, value=1):
        self.value = value

    def __index__(self):
        unbind_target()
        return self.value

    __int__ = __index__

    def __float__(self):
        unbind_target()
        return float(self.value)

    def __repr__(self):
        return f"UnbindingNumber({self.value})"


class UnbindingStr(str):
    """A str subclass whose __str__ unbinds (never called by the conversions)."""

    def __str__(self):
        unbind_target()
        return str.__str__(self)


class UnbindingLen(list):
    mutates = True

    def __len__(self):
        unbind_target()
        return list.__len__(self)


class UnbindingItem(list):
    mutates = True

    def __getitem__(self, i):
        unbind_target()
        return list.__getitem__(self, i)


def unbinding_rebind(conn):
    unbind_target()
    return ("", "", 0x80)


# -- strategies --------------------------------------------------------------

BIG_INTS = [
    0, 1, -1, 2, 127, 128, 255, 256, 0x80,
    2**31 - 1, 2**31, -(2**31), -(2**31) - 1,
    2**32, 2**63 - 1, 2**63, -(2**63), 2**64, 2**1000, -(2**1000),
    sys.maxsize, -sys.maxsize - 1,
]
ODD_FLOATS = [0.0, -0.0, 1e-300, -1.0, -0.5, 0.5, 1e10, 1e300, -1e300,
              math.inf, -math.inf, math.nan, 2.0**63, 2.0**31]

ints = st.one_of(st.sampled_from(BIG_INTS), st.integers(), st.integers(-3, 300))
floats = st.one_of(st.sampled_from(ODD_FLOATS), st.floats(allow_nan=True, allow_infinity=True))

# every code point, lone surrogates and NUL included
any_char = st.characters(codec=None, exclude_categories=())
texts = st.one_of(
    st.text(any_char, max_size=40),
    st.sampled_from(["", "\0", "a\0b", "\ud800", "x\udcff", "\U0010ffff", "é", "=", ",", "(", "*"]),
)
raw_bytes = st.binary(max_size=40)

LEN_LIES = [0, 1, 5, 1000, 2**31, 2**40, sys.maxsize // 8, sys.maxsize // 8 + 1, sys.maxsize]

scalars = st.one_of(
    st.none(),
    st.booleans(),
    ints,
    floats,
    st.complex_numbers(allow_nan=True, allow_infinity=True),
    texts,
    raw_bytes,
    raw_bytes.map(bytearray),
    raw_bytes.map(memoryview),
    texts.map(StrSub),
    raw_bytes.map(BytesSub),
    ints.map(IntSub),
    # made afresh for every draw: a shared iterator or set would be used up
    # or changed by one example and differ when hypothesis replays it, and
    # hypothesis must never have to hash or compare the objects themselves
    st.sampled_from([
        lambda: Ellipsis, lambda: NotImplemented, object, lambda: object, lambda: type,
        lambda: len, lambda: print, RaisingIndex, WrongIndex, RaisingFloat, NanFloat,
        RaisingStr, RaisingLen, RaisingBuffer, Callable, lambda: (lambda *a: None),
        lambda: range(3), lambda: range(10**18), lambda: iter([1, 2]),
        lambda: frozenset({"a"}), lambda: {"a"},
        UnbindingNumber, lambda: UnbindingNumber(0), lambda: UnbindingNumber(2**40),
        lambda: UnbindingStr("cn"), lambda: unbinding_rebind,
    ]).map(lambda make: make()),
    st.sampled_from([2**31, 2**63, -1, 2**1000]).map(BigIndex),
    st.integers(0, 5).map(RaisingItem),
    st.sampled_from(LEN_LIES).map(RaisingItem),
    disturbing(ClassChangingStr, texts),
    disturbing(ClassChangingBytes, raw_bytes),
    disturbing(HashChangingStr, texts),
    disturbing(EqChangingStr, texts),
    disturbing(PathChanging),
    disturbing(IndexChanging, st.integers(-1, 3)),
)


def _containers(children):
    items = st.lists(children, max_size=5)
    return st.one_of(
        items,
        items.map(tuple),
        items.map(ListSub),
        items.map(TupleSub),
        st.dictionaries(st.one_of(texts, ints), children, max_size=3),
        items.map(Shrinking),
        items.map(Growing),
        items.map(FreshItems),
        items.map(UnbindingLen),
        items.map(UnbindingItem),
        st.tuples(items, st.sampled_from(LEN_LIES)).map(lambda p: LyingLen(*p)),
        disturbing(IterChanging, items),
        disturbing(LenChanging, items),
        disturbing(ItemChanging, items),
    )


hostile = st.recursive(scalars, _containers, max_leaves=12)


# -- the check around one call -----------------------------------------------


def _allowed(exc: BaseException) -> bool:
    # a misbehaving argument's own exception, passed through
    if isinstance(exc, Boom):
        return True
    if isinstance(exc, _orvel.LDAPError):
        return True
    # the package's own refinements of the two (orvel.ldif.LDIFError)
    if type(exc).__module__.startswith("orvel.") and isinstance(exc, (TypeError, ValueError)):
        return True
    # SystemError means the extension misused the C API
    if isinstance(exc, SystemError):
        return False
    return type(exc).__module__ == "builtins" and isinstance(exc, Exception)


def fingerprint(obj, depth=0):
    """What an argument looks like, read without calling its methods."""
    t = type(obj)
    if depth > 8 or getattr(t, "mutates", False) or getattr(t, "mutates_owner", False) or id(obj) in _OWNERS:
        return (t, id(obj))
    if obj is None or t in (int, bool, float, complex, str, bytes):
        return (t, "nan") if t is float and math.isnan(obj) else (t, obj)
    for base in (str, bytes, int):
        if isinstance(obj, base):
            return (t, base(obj))
    if isinstance(obj, bytearray):
        return (t, bytes(obj))
    if isinstance(obj, memoryview):
        try:
            return (t, id(obj), obj.tobytes())
        except ValueError:  # released
            return (t, id(obj))
    if isinstance(obj, list):
        return (t, tuple(fingerprint(x, depth + 1) for x in list.__iter__(obj)))
    if isinstance(obj, tuple):
        return (t, tuple(fingerprint(x, depth + 1) for x in tuple.__iter__(obj)))
    if t is dict:
        return (t, tuple((id(k), fingerprint(v, depth + 1)) for k, v in dict.items(obj)))
    if isinstance(obj, LyingLen):
        return (t, obj.claimed, fingerprint(obj.items, depth + 1))
    if isinstance(obj, FreshItems):
        return (t, fingerprint(obj.values, depth + 1))
    return (t, id(obj))


def safe_repr(obj, limit=300):
    try:
        text = repr(obj)
    except Exception:  # noqa: BLE001 - some arguments refuse to be shown
        text = f"<{type(obj).__name__} object>"
    return text[:limit]


def call_and_check(fn, args):
    """One call: a return value or an allowed exception, arguments unchanged
    (but for the containers that hold disturbing objects)."""
    _OWNERS.clear()
    bind_owners(list(args))
    before = [fingerprint(a) for a in args]
    try:
        fn(*args)
    except BaseException as exc:  # noqa: BLE001 - sorted out right here
        if not _allowed(exc):
            raise AssertionError(
                f"{fn.__name__}{safe_repr(args)} raised {type(exc).__module__}.{type(exc).__name__}"
            ) from exc
    after = [fingerprint(a) for a in args]
    assert before == after, f"{fn.__name__}{safe_repr(args)} changed its arguments"


# -- what a pool is made with ---------------------------------------------------


def _binders():
    def binds(conn):
        conn.bind()

    def raises(conn):
        raise Boom("no bind")

    def closes(conn):
        conn.close()

    return st.sampled_from([binds, raises, closes, lambda conn: None, len, type])


# orvel.Pool's keyword arguments, each a fitting value or anything at all
POOL_OPTIONS = {
    "bind": st.one_of(st.none(), st.tuples(st.sampled_from(["", "cn=x", "\udcff"]), st.sampled_from(["", "pw"])),
                      _binders(), hostile),
    "start_tls": st.one_of(st.booleans(), hostile),
    "size": st.one_of(st.integers(-1, 9), hostile),
    "strategy": st.one_of(st.sampled_from(["first", "round_robin", "random", "least_busy", "", "fastest"]), hostile),
    "timeout": st.one_of(st.none(), st.floats(0, 3), hostile),
    "connect_timeout": st.one_of(st.none(), st.floats(0, 2), hostile),
    "retries": st.one_of(st.integers(-1, 3), hostile),
    "down_for": st.one_of(st.tuples(st.floats(-1, 2), st.floats(-1, 5)), hostile),
    "max_lifetime": st.one_of(st.none(), st.floats(0, 10), hostile),
    "idle_timeout": st.one_of(st.none(), st.floats(0, 10), hostile),
    "max_outstanding": st.one_of(st.integers(0, 100), hostile),
}
pool_options = st.fixed_dictionaries({}, optional=POOL_OPTIONS)
