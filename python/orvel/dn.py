"""Distinguished names (RFC 4514): escaping values, splitting a DN into its
RDNs and writing RDNs back, on libldap's own parser and writer.

    >>> orvel.dn.parse("cn=Smith\\\\, John+uid=js,dc=example,dc=com")
    [[('cn', 'Smith, John'), ('uid', 'js')], [('dc', 'example')], [('dc', 'com')]]
    >>> orvel.dn.format([[("cn", "a,b")], [("dc", "example")]])
    'cn=a\\\\2Cb,dc=example'

Values are ``str`` with escapes undone; bytes that are not UTF-8 come back
as lone surrogates (``surrogateescape``), so writing the value again gives
the same bytes. A value that the DN writes in ``#`` hex form (the BER
encoding of the value) comes back as :class:`BER`, a ``bytes`` holding that
encoding, and :func:`format` writes a :class:`BER` in ``#`` form again; any
other ``bytes`` or ``str`` is written as a string value, escaped as needed.
"""

from __future__ import annotations

from typing import List, Sequence, Tuple, Union

from orvel import _session

__all__ = ["BER", "RDN", "escape", "format", "parse"]


class BER(bytes):
    """The BER encoding of an attribute value that a DN carries in its
    ``#`` hex form (``cn=#04024869``)."""

    __slots__ = ()

    def __repr__(self) -> str:
        return f"BER({bytes(self)!r})"


RDN = List[Tuple[str, Union[str, BER]]]

# RFC 4514's escapes: these anywhere, "#" and space at the start, space at
# the end; NUL as a hex pair.
_ESCAPES = {ord(c): "\\" + c for c in '"+,;<>\\'}
_ESCAPES[0] = "\\00"


def escape(value: Union[str, bytes]) -> str:
    """`value` made safe to put into a DN as an attribute value: the
    characters ``" + , ; < > \\`` escaped with a backslash, a leading ``#``
    or space and a trailing space too, NUL as ``\\00``. ``bytes`` that are
    not UTF-8 have their bytes above 0x7F written as hex pairs, so the value
    stays byte for byte what it was."""
    if isinstance(value, (bytes, bytearray, memoryview)):
        raw = bytes(value)
        try:
            units = list(raw.decode("utf-8"))
        except UnicodeDecodeError:
            units = [chr(b) if b < 0x80 else f"\\{b:02X}" for b in raw]
    elif isinstance(value, str):
        # lone surrogates stand for the bytes that surrogateescape kept
        units = [f"\\{ord(c) - 0xDC00:02X}" if 0xDC80 <= ord(c) <= 0xDCFF else c for c in value]
    else:
        raise TypeError(f"value must be str or bytes, not {type(value).__name__}")
    out = [u.translate(_ESCAPES) if len(u) == 1 else u for u in units]
    if units and units[0] in ("#", " "):
        out[0] = "\\" + units[0]
    if units and units[-1] == " ":
        out[-1] = "\\ "
    return "".join(out)


def parse(dn: Union[str, bytes]) -> List[RDN]:
    """The RDNs of `dn`, first (leftmost) first, each a list of ``(type,
    value)`` tuples (more than one for a multi-valued RDN). ``""`` gives
    ``[]``. Raises ``ValueError`` for text that is not an LDAPv3 DN."""
    if not isinstance(dn, (str, bytes)):
        raise TypeError(f"dn must be str or bytes, not {type(dn).__name__}")
    result: List[RDN] = _session.parse_dn(dn, BER)
    return result


def format(rdns: Sequence[Sequence[Tuple[str, Union[str, bytes]]]], *, pretty: bool = False) -> str:
    """The LDAPv3 string of `rdns` (as :func:`parse` returns them), written
    by libldap as its own normalisation writes DNs: values escaped with hex
    pairs (non-ASCII characters too, unless `pretty` is true), :class:`BER`
    values in ``#`` hex form. String values must be UTF-8 (``ValueError``
    otherwise: libldap cannot write other bytes)."""
    result: str = _session.format_dn(rdns, BER, pretty)
    return result


def __dir__() -> "list[str]":
    # the public names only, not what the module imports for itself
    return sorted(__all__)
