"""Search filters (RFC 4515): escaping values into filter text.

    f"(&(objectClass=person)(cn={orvel.filter.escape(name)}))"
"""

from __future__ import annotations

from typing import Union

__all__ = ["escape"]

# The characters that carry meaning inside a filter value, and NUL.
_SPECIAL = {ord("*"): "\\2a", ord("("): "\\28", ord(")"): "\\29", ord("\\"): "\\5c", 0: "\\00"}


def escape(value: Union[str, bytes]) -> str:
    """`value` made safe to put inside a filter as an assertion value.

    ``*``, ``(``, ``)``, ``\\`` and NUL become ``\\2a``, ``\\28``, ``\\29``,
    ``\\5c`` and ``\\00``, so that the value is matched literally (no
    wildcard, no filter of its own). A ``str`` keeps its other characters;
    of ``bytes``, every byte outside printable ASCII is written as a hex
    pair too, so that any octet string, UTF-8 or not, is matched exactly.
    """
    if isinstance(value, str):
        return value.translate(_SPECIAL)
    if isinstance(value, (bytes, bytearray, memoryview)):
        return "".join(
            _SPECIAL.get(b) or (chr(b) if 0x20 <= b < 0x7F else f"\\{b:02x}") for b in bytes(value)
        )
    raise TypeError(f"value must be str or bytes, not {type(value).__name__}")


def __dir__() -> "list[str]":
    # the public names only, not what the module imports for itself
    return sorted(__all__)
