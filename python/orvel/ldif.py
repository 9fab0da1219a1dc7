"""LDIF (RFC 2849): reading and writing entries and change records.

Content records are ``(dn, attrs)`` tuples shaped like search results: the
DN a ``str``, ``attrs`` a mapping of attribute names to lists of ``bytes``.
Change records are :class:`Change` tuples::

    Change(dn, "add", {"cn": [b"Bob"], ...})
    Change(dn, "delete", None)
    Change(dn, "modify", [(MOD_REPLACE, "mail", [b"bob@example.com"]), ...])
    Change(dn, "modrdn", {"newrdn": "cn=Robert", "deleteoldrdn": True,
                          "newsuperior": None})

Values that are not safe LDIF text (non-ASCII, control characters, a
leading space, colon or ``<``, a trailing space) are written in base64, as
are passwords (like OpenLDAP's tools do); lines are folded at 76 columns.
Everything read back is byte for byte what was written.

``:<`` file URLs make a value the contents of a local file. They are refused
unless the caller passes ``allow_file_urls=True``: LDIF from elsewhere must
not be able to read this machine's files into a directory.
"""

from __future__ import annotations

import base64
import binascii
import io
import re
import reprlib
import urllib.parse
from typing import (
    IO,
    Any,
    Dict,
    Iterable,
    Iterator,
    List,
    Mapping,
    NamedTuple,
    Optional,
    Sequence,
    Tuple,
    Union,
)

import _orvel

__all__ = [
    "Change",
    "LDIFError",
    "Record",
    "WritableRecord",
    "dump",
    "dumps",
    "load",
    "loads",
    "MOD_ADD",
    "MOD_DELETE",
    "MOD_REPLACE",
    "MOD_INCREMENT",
]

MOD_ADD: int = _orvel.MOD_ADD
MOD_DELETE: int = _orvel.MOD_DELETE
MOD_REPLACE: int = _orvel.MOD_REPLACE
#: RFC 4525's increment, written ``increment: name`` in LDIF.
MOD_INCREMENT: int = 3

Value = Union[bytes, str]
Values = Union[Value, Sequence[Value]]
Attrs = Dict[str, List[bytes]]
Modification = Tuple[int, str, Optional[List[bytes]]]


class Change(NamedTuple):
    """A change record: ``changetype`` is "add", "delete", "modify" or
    "modrdn" (which also stands for "moddn"); see the module's help for the
    shape of ``data`` for each."""

    dn: str
    changetype: str
    data: Any


Record = Union[Tuple[str, Attrs], Change]
# What dump takes: values may also be str, one value or a list.
WritableRecord = Union[Tuple[str, Mapping[str, Any]], Change]


class LDIFError(ValueError):
    """LDIF text that cannot be read; ``lineno`` is the line (from 1) where
    the fault was found."""

    def __init__(self, message: str, lineno: int = 0) -> None:
        self.lineno = lineno
        super().__init__(f"line {lineno}: {message}" if lineno else message)


# -- writing -----------------------------------------------------------------

# Plain text only for printable ASCII (RFC 2849's SAFE-STRING without its
# control characters, which must not reach a terminal raw): the first byte
# not a space, colon or "<". A trailing space goes base64 too, so that no
# editor or tool can strip it.
_SAFE = re.compile(rb"[\x21-\x39\x3b\x3d-\x7e][\x20-\x7e]*")
_OPS = {MOD_ADD: "add", MOD_DELETE: "delete", MOD_REPLACE: "replace", MOD_INCREMENT: "increment"}
# Attribute types whose values OpenLDAP's tools always write in base64.
_ALWAYS_BASE64 = frozenset({"userpassword", "2.5.4.35"})
_WRAP = 76


def _as_bytes(value: object, what: str) -> bytes:
    if type(value) is bytes:
        return value
    if isinstance(value, str):
        return value.encode("utf-8", "surrogateescape")
    if isinstance(value, (bytes, bytearray, memoryview)):
        return bytes(value)
    raise TypeError(f"{what} must be bytes or str, not {type(value).__name__}")


def _value_list(values: Optional[Values], name: str) -> List[bytes]:
    if type(values) is list and all(type(v) is bytes for v in values):
        return values  # as search results hold them
    if values is None:
        return []
    if isinstance(values, (bytes, str, bytearray, memoryview)):
        return [_as_bytes(values, f"value of {name!r}")]
    return [_as_bytes(v, f"value of {name!r}") for v in values]


def _shown(obj: object) -> str:
    """A short text of `obj` for a message, whatever it holds (a deeply
    nested list would make repr() fail with RecursionError)."""
    try:
        text = reprlib.repr(obj)
    except Exception:  # noqa: BLE001 - its own repr fails: say what it is
        return f"a {type(obj).__name__}"
    return text if len(text) <= 60 else text[:57] + "..."


def _fold(line: str, out: List[str]) -> None:
    if len(line) <= _WRAP:
        out.append(line)
        return
    out.append(line[:_WRAP])
    for start in range(_WRAP, len(line), _WRAP - 1):
        out.append(" " + line[start : start + _WRAP - 1])


_NAME = re.compile(r"[A-Za-z0-9][A-Za-z0-9;.\-]*")
# Attribute names seen, each with whether its values always go base64; a
# directory has few names, and the bound keeps odd input from growing it.
_NAMES: Dict[str, bool] = {}


def _check_name(name: object) -> str:
    if type(name) is str and name in _NAMES:
        return name
    if not isinstance(name, str):
        raise TypeError(f"attribute name must be str, not {type(name).__name__}")
    if not _NAME.fullmatch(name):
        raise ValueError(f"not an attribute description: {name!r}")
    if len(_NAMES) < 4096:
        _NAMES[name] = name.lower().split(";")[0] in _ALWAYS_BASE64
    return name


def _line(name: str, raw: bytes, out: List[str]) -> None:
    if not raw:
        out.append(name + ":")
        return
    always = _NAMES.get(name)
    if always is None:
        always = name.lower().split(";")[0] in _ALWAYS_BASE64
    if not always and raw[-1] != 0x20 and _SAFE.fullmatch(raw):
        line = f"{name}: {raw.decode('ascii')}"
    else:
        line = f"{name}:: {base64.b64encode(raw).decode('ascii')}"
    if len(line) <= _WRAP:
        out.append(line)
    else:
        _fold(line, out)


def _dn_line(dn: object, out: List[str]) -> None:
    if not isinstance(dn, (str, bytes)):
        raise TypeError(f"dn must be str, not {type(dn).__name__}")
    _line("dn", _as_bytes(dn, "dn"), out)


def _attr_lines(attrs: Mapping[str, Values], out: List[str]) -> None:
    if not isinstance(attrs, Mapping):
        raise TypeError(f"attributes must be a mapping, not {type(attrs).__name__}")
    for name, values in attrs.items():
        _check_name(name)
        for raw in _value_list(values, name):
            _line(name, raw, out)


def _record_lines(record: Any, out: List[str]) -> None:
    if isinstance(record, Change):
        _change_lines(record, out)
        return
    try:
        dn, attrs = record
    except (TypeError, ValueError):
        raise TypeError(f"a record is a (dn, attrs) tuple or a Change, not {_shown(record)}") from None
    _dn_line(dn, out)
    _attr_lines(attrs, out)


def _change_lines(change: Change, out: List[str]) -> None:
    dn, kind, data = change
    _dn_line(dn, out)
    kind = kind.lower() if isinstance(kind, str) else kind
    if kind == "add":
        out.append("changetype: add")
        _attr_lines(data, out)
    elif kind == "delete":
        out.append("changetype: delete")
    elif kind == "modify":
        out.append("changetype: modify")
        if isinstance(data, (str, bytes, Mapping)) or not isinstance(data, Iterable):
            raise TypeError(f"a modify change needs a list of (op, name, values) tuples, not {type(data).__name__}")
        for item in data:
            try:
                op, name, values = item
            except (TypeError, ValueError):
                raise TypeError(f"a modification is an (op, name, values) tuple, not {_shown(item)}") from None
            if op not in _OPS:
                raise ValueError(f"unknown modification operation {op!r} for {name!r}")
            out.append(f"{_OPS[op]}: {_check_name(name)}")
            for raw in _value_list(values, name):
                _line(name, raw, out)
            out.append("-")
    elif kind in ("modrdn", "moddn"):
        out.append(f"changetype: {kind}")
        if not isinstance(data, Mapping) or "newrdn" not in data:
            raise TypeError("a modrdn change needs a mapping with 'newrdn'")
        _line("newrdn", _as_bytes(data["newrdn"], "newrdn"), out)
        out.append(f"deleteoldrdn: {1 if data.get('deleteoldrdn', True) else 0}")
        superior = data.get("newsuperior")
        if superior is not None:
            _line("newsuperior", _as_bytes(superior, "newsuperior"), out)
    else:
        raise ValueError(f"unknown changetype {kind!r} for {dn!r}")


def _header(version: bool, comment: Optional[str]) -> List[str]:
    out: List[str] = []
    if comment is not None and not isinstance(comment, str):
        raise TypeError(f"comment must be str or None, not {type(comment).__name__}")
    if comment is not None:
        for text in comment.splitlines() or [""]:
            _fold("# " + text if text else "#", out)
    if version:
        out.append("version: 1")
    return out


def dump(
    records: Iterable[WritableRecord],
    fp: IO[str],
    *,
    version: bool = True,
    comment: Optional[str] = None,
) -> None:
    """Writes `records` to the text file `fp` as LDIF.

    `records` holds ``(dn, attrs)`` tuples (a search result will do; values
    may be bytes or str, one or a list) and :class:`Change` tuples. A
    ``version: 1`` line comes first unless `version` is false; `comment`,
    when given, is written above it as comment lines. Records are written
    one at a time, so a generator of entries streams.
    """
    write = getattr(fp, "write", None)
    if not callable(write):
        raise TypeError(f"fp must be a text file open for writing, not {type(fp).__name__}")
    try:
        records = iter(records)
    except TypeError:
        raise TypeError(f"records must be an iterable of records, not {type(records).__name__}") from None
    head = _header(version, comment)
    if head:
        write("\n".join(head) + "\n\n")
    for record in records:
        lines: List[str] = []
        _record_lines(record, lines)
        lines.append("\n")
        write("\n".join(lines))


def dumps(
    records: Iterable[WritableRecord],
    *,
    version: bool = True,
    comment: Optional[str] = None,
) -> str:
    """The LDIF text of `records`, as :func:`dump` writes it."""
    buffer = io.StringIO()
    dump(records, buffer, version=version, comment=comment)
    return buffer.getvalue()


# -- reading -----------------------------------------------------------------

_ATTR_LINE = re.compile(rb"([A-Za-z0-9][A-Za-z0-9;.\-]*):(:|<)?[ ]*(.*)", re.S)
_MOD_OPS = {b"add": MOD_ADD, b"delete": MOD_DELETE, b"replace": MOD_REPLACE, b"increment": MOD_INCREMENT}


class _Reader:
    """Turns LDIF lines into records, one blank-line separated block at a time."""

    def __init__(self, allow_file_urls: bool) -> None:
        self.allow_file_urls = allow_file_urls
        self.version_seen = False

    def blocks(self, lines: Iterable[bytes]) -> Iterator[List[Tuple[int, bytes]]]:
        block: List[Tuple[int, bytes]] = []
        comment = False  # the previous logical line was a comment
        lineno = 0
        for lineno, line in enumerate(lines, 1):
            if line.endswith(b"\n"):
                line = line[:-1]
            if line.endswith(b"\r"):
                line = line[:-1]
            if line.startswith(b" "):
                if comment:
                    continue
                if not block:
                    raise LDIFError("continuation line with nothing to continue", lineno)
                first, text = block[-1]
                block[-1] = (first, text + line[1:])
                continue
            if line.startswith(b"#"):
                comment = True
                continue
            comment = False
            if not line:
                if block:
                    yield block
                    block = []
                continue
            block.append((lineno, line))
        if block:
            yield block

    def value(self, lineno: int, line: bytes) -> Tuple[str, bytes]:
        match = _ATTR_LINE.fullmatch(line)
        if match is None:
            raise LDIFError(f"not an LDIF line: {line[:40]!r}", lineno)
        name, kind, text = match.groups()
        if kind == b":":
            try:
                raw = base64.b64decode(text.rstrip(b" "), validate=True)
            except (binascii.Error, ValueError):
                raise LDIFError(f"bad base64 value for {name.decode()!r}", lineno) from None
        elif kind == b"<":
            raw = self.url(lineno, text.rstrip(b" "))
        else:
            raw = text
        return name.decode("ascii"), raw

    def url(self, lineno: int, text: bytes) -> bytes:
        if not self.allow_file_urls:
            raise LDIFError("a ':<' URL value is refused (pass allow_file_urls=True to read local files)", lineno)
        url = urllib.parse.urlsplit(text.decode("utf-8", "surrogateescape"))
        if url.scheme.lower() != "file" or url.netloc not in ("",):
            raise LDIFError(f"only file:/// URLs can be read, not {text.decode(errors='replace')!r}", lineno)
        path = urllib.parse.unquote(url.path)
        try:
            with open(path, "rb") as handle:
                return handle.read()
        except OSError as exc:
            raise LDIFError(f"cannot read {path!r}: {exc.strerror}", lineno) from None

    def record(self, block: List[Tuple[int, bytes]]) -> Optional[Record]:
        lineno, first = block[0]
        name, raw = self.value(lineno, first)
        if name.lower() == "version" and not self.version_seen:
            self.version_seen = True
            if raw.strip() != b"1":
                raise LDIFError(f"unsupported LDIF version {raw.decode(errors='replace')!r}", lineno)
            block = block[1:]
            if not block:
                return None
            lineno, first = block[0]
            name, raw = self.value(lineno, first)
        self.version_seen = True
        if name.lower() != "dn":
            raise LDIFError(f"a record starts with 'dn:', not {name!r}", lineno)
        dn = raw.decode("utf-8", "surrogateescape")
        items = [(n, "-", b"") if line == b"-" else (n, *self.value(n, line)) for n, line in block[1:]]
        if items and items[0][1].lower() == "control":
            raise LDIFError("control lines are not supported", items[0][0])
        if items and items[0][1].lower() == "changetype":
            lineno, _, kind = items[0]
            return self.change(dn, kind.strip().lower(), items[1:], lineno)
        return dn, self.attrs(items)

    @staticmethod
    def attrs(items: Sequence[Tuple[int, str, bytes]]) -> Attrs:
        attrs: Attrs = {}
        spelling: Dict[str, str] = {}
        for _, name, raw in items:
            key = spelling.setdefault(name.lower(), name)
            attrs.setdefault(key, []).append(raw)
        return attrs

    def change(self, dn: str, kind: bytes, items: List[Tuple[int, str, bytes]], lineno: int) -> Change:
        if kind == b"add":
            return Change(dn, "add", self.attrs(items))
        if kind == b"delete":
            if items:
                raise LDIFError("a delete record has no lines after changetype", items[0][0])
            return Change(dn, "delete", None)
        if kind == b"modify":
            return Change(dn, "modify", self.modifications(items))
        if kind in (b"modrdn", b"moddn"):
            return Change(dn, "modrdn", self.modrdn(items, lineno))
        raise LDIFError(f"unknown changetype {kind.decode(errors='replace')!r}", lineno)

    @staticmethod
    def modifications(items: List[Tuple[int, str, bytes]]) -> List[Modification]:
        mods: List[Modification] = []
        i = 0
        while i < len(items):
            lineno, opname, target = items[i]
            op = _MOD_OPS.get(opname.lower().encode())
            if op is None:
                raise LDIFError(f"expected add:, delete:, replace: or increment:, not {opname!r}", lineno)
            attr = target.strip().decode("utf-8", "surrogateescape")
            values: List[bytes] = []
            i += 1
            while True:
                if i >= len(items):
                    # the last "-" may be missing at the end of a record
                    break
                n, name, raw = items[i]
                i += 1
                if name == "-":
                    break
                if name.lower() != attr.lower():
                    raise LDIFError(f"value of {name!r} inside the {opname}: {attr} block", n)
                values.append(raw)
            mods.append((op, attr, values if values or op != MOD_DELETE else None))
        return mods

    @staticmethod
    def modrdn(items: List[Tuple[int, str, bytes]], lineno: int) -> Dict[str, Any]:
        fields: Dict[str, bytes] = {}
        for n, name, raw in items:
            key = name.lower()
            if key not in ("newrdn", "deleteoldrdn", "newsuperior") or key in fields:
                raise LDIFError(f"unexpected {name!r} in a modrdn record", n)
            fields[key] = raw
        if "newrdn" not in fields or "deleteoldrdn" not in fields:
            raise LDIFError("a modrdn record needs newrdn and deleteoldrdn", lineno)
        flag = fields["deleteoldrdn"].strip()
        if flag not in (b"0", b"1"):
            raise LDIFError(f"deleteoldrdn is 0 or 1, not {flag.decode(errors='replace')!r}", lineno)
        superior = fields.get("newsuperior")
        return {
            "newrdn": fields["newrdn"].decode("utf-8", "surrogateescape"),
            "deleteoldrdn": flag == b"1",
            "newsuperior": None if superior is None else superior.decode("utf-8", "surrogateescape"),
        }


def _lines_of(fp: Iterable[Any]) -> Iterator[bytes]:
    for line in fp:
        if isinstance(line, str):
            yield line.encode("utf-8", "surrogateescape")
        elif isinstance(line, (bytes, bytearray)):
            yield bytes(line)
        else:
            raise TypeError(f"fp must give lines of str or bytes, not {type(line).__name__}")


def _records(lines: Iterable[bytes], allow_file_urls: bool) -> Iterator[Record]:
    reader = _Reader(allow_file_urls)
    for block in reader.blocks(lines):
        record = reader.record(block)
        if record is not None:
            yield record


def load(fp: Union[IO[str], IO[bytes]], *, allow_file_urls: bool = False) -> Iterator[Record]:
    """Yields the records of the LDIF file `fp` (text or binary), one at a
    time: ``(dn, attrs)`` for content records, :class:`Change` for change
    records. Raises :class:`LDIFError` (a ``ValueError``) with the line
    number at the first fault. ``:<`` URLs are read only when
    `allow_file_urls` is true, and then only ``file:///`` ones."""
    if isinstance(fp, (str, bytes, bytearray)):
        raise TypeError(f"fp must be a file or an iterable of lines, not {type(fp).__name__} (loads reads text)")
    try:
        lines = iter(fp)
    except TypeError:
        raise TypeError(f"fp must be a file or an iterable of lines, not {type(fp).__name__}") from None
    return _records(_lines_of(lines), allow_file_urls)


def loads(text: Union[str, bytes], *, allow_file_urls: bool = False) -> Iterator[Record]:
    """Yields the records of LDIF `text` (str or bytes), like :func:`load`."""
    if isinstance(text, str):
        text = text.encode("utf-8", "surrogateescape")
    elif not isinstance(text, (bytes, bytearray)):
        raise TypeError(f"text must be str or bytes, not {type(text).__name__}")
    return _records(io.BytesIO(text), allow_file_urls)
