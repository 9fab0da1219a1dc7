"""Modification lists: what turns one version of an entry into another.

    old = conn.search(dn, orvel.SCOPE_BASE)[0][1]
    new = dict(old, mail=[b"bob@example.org"])
    conn.modify(dn, orvel.modlist.diff(old, new))
"""

from __future__ import annotations

from typing import Dict, List, Mapping, Optional, Sequence, Tuple, Union

import _orvel

__all__ = ["diff"]

Value = Union[bytes, str]
Values = Union[Value, Sequence[Value], None]
Modification = Tuple[int, str, Optional[List[bytes]]]


def _values(values: Values, name: str) -> List[bytes]:
    if values is None:
        return []
    if isinstance(values, (str, bytes)):
        values = [values]
    out: List[bytes] = []
    for value in values:
        if isinstance(value, str):
            out.append(value.encode("utf-8", "surrogateescape"))
        elif isinstance(value, (bytes, bytearray, memoryview)):
            out.append(bytes(value))
        else:
            raise TypeError(f"value of {name!r} must be bytes or str, not {type(value).__name__}")
    # a server refuses a value given twice in one change
    return list(dict.fromkeys(out)) if len(out) > 1 else out


def _by_name(attrs: Mapping[str, Values], which: str) -> Dict[str, Tuple[str, List[bytes]]]:
    if not isinstance(attrs, Mapping):
        raise TypeError(f"{which} must be a mapping of attribute names, not {type(attrs).__name__}")
    out: Dict[str, Tuple[str, List[bytes]]] = {}
    for name, values in attrs.items():
        if not isinstance(name, str):
            raise TypeError(f"attribute name in {which} must be str, not {type(name).__name__}")
        key = name.lower()
        if key in out:
            raise ValueError(f"{which} names {out[key][0]!r} and {name!r}: one attribute twice")
        out[key] = (name, _values(values, name))
    return out


def diff(old_attrs: Mapping[str, Values], new_attrs: Mapping[str, Values]) -> List[Modification]:
    """The ``(op, name, values)`` list for ``Connection.modify`` that turns an
    entry with `old_attrs` into one with `new_attrs`.

    Attribute names compare without regard to case (the new spelling is
    used); values compare byte for byte (a str is taken as its UTF-8). An
    attribute only in `new_attrs` is added; one only in `old_attrs` (or
    given with no values in `new_attrs`) is deleted as a whole. When some
    values stay, the ones that go are deleted and the new ones added, so a
    large group is changed by its difference; when none stays, the
    attribute is replaced, which also works for attributes that have no
    equality rule. Values keep the order of `new_attrs`; a value given more
    than once (byte for byte) is sent once.
    """
    old = _by_name(old_attrs, "old_attrs")
    new = _by_name(new_attrs, "new_attrs")
    changes: List[Modification] = []
    for key, (name, values) in new.items():
        before = old.get(key, (name, []))[1]
        if not values:
            if before:
                changes.append((_orvel.MOD_DELETE, name, None))
            continue
        if not before:
            changes.append((_orvel.MOD_ADD, name, values))
            continue
        kept = set(before) & set(values)
        if not kept:
            changes.append((_orvel.MOD_REPLACE, name, values))
            continue
        wanted = set(values)
        gone = [v for v in before if v not in wanted]
        present = set(before)
        added = [v for v in values if v not in present]
        if gone:
            changes.append((_orvel.MOD_DELETE, name, gone))
        if added:
            changes.append((_orvel.MOD_ADD, name, added))
    for key, (name, values) in old.items():
        if key not in new and values:
            changes.append((_orvel.MOD_DELETE, name, None))
    return changes
