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
    TYPE_CHECKING,
    Any,
    Callable,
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

if TYPE_CHECKING:
    from .connection import Connection

__all__ = [
    "Change",
    "LDIFError",
    "Record",
    "WritableRecord",
    "apply",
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


class _FileURLRefused(LDIFError):
    """A ':<' value while file URLs are not allowed (the command line names
    its own option in the message)."""


def _text(raw: bytes) -> str:
    return raw.decode("utf-8", "replace")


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


def _fold(line: str, out: List[str], width: int = _WRAP) -> None:
    if width <= 1 or len(line) <= width:
        out.append(line)
        return
    out.append(line[:width])
    for start in range(width, len(line), width - 1):
        out.append(" " + line[start : start + width - 1])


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


def _line(name: str, raw: bytes, out: List[str], width: int = _WRAP) -> None:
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
    if len(line) <= width:
        out.append(line)
    else:
        _fold(line, out, width)


def _dn_line(dn: object, out: List[str], width: int) -> None:
    if not isinstance(dn, (str, bytes)):
        raise TypeError(f"dn must be str, not {type(dn).__name__}")
    _line("dn", _as_bytes(dn, "dn"), out, width)


def _attr_lines(attrs: Mapping[str, Values], out: List[str], width: int) -> None:
    if not isinstance(attrs, Mapping):
        raise TypeError(f"attributes must be a mapping, not {type(attrs).__name__}")
    for name, values in attrs.items():
        _check_name(name)
        for raw in _value_list(values, name):
            _line(name, raw, out, width)


def _record_lines(record: Any, out: List[str], width: int = _WRAP) -> None:
    if isinstance(record, Change):
        _change_lines(record, out, width)
        return
    try:
        dn, attrs = record
    except (TypeError, ValueError):
        raise TypeError(f"a record is a (dn, attrs) tuple or a Change, not {_shown(record)}") from None
    _dn_line(dn, out, width)
    _attr_lines(attrs, out, width)


def _change_lines(change: Change, out: List[str], width: int) -> None:
    dn, kind, data = change
    _dn_line(dn, out, width)
    kind = kind.lower() if isinstance(kind, str) else kind
    if kind == "add":
        out.append("changetype: add")
        _attr_lines(data, out, width)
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
            if not isinstance(op, int) or op not in _OPS:
                raise ValueError(f"unknown modification operation {_shown(op)} for {_shown(name)}")
            out.append(f"{_OPS[op]}: {_check_name(name)}")
            for raw in _value_list(values, name):
                _line(name, raw, out, width)
            out.append("-")
    elif kind in ("modrdn", "moddn"):
        out.append(f"changetype: {kind}")
        if not isinstance(data, Mapping) or "newrdn" not in data:
            raise TypeError("a modrdn change needs a mapping with 'newrdn'")
        _line("newrdn", _as_bytes(data["newrdn"], "newrdn"), out, width)
        out.append(f"deleteoldrdn: {1 if data.get('deleteoldrdn', True) else 0}")
        superior = data.get("newsuperior")
        if superior is not None:
            _line("newsuperior", _as_bytes(superior, "newsuperior"), out, width)
    else:
        raise ValueError(f"unknown changetype {_shown(kind)} for {dn!r}")


def _header(version: bool, comment: Optional[str], width: int) -> List[str]:
    out: List[str] = []
    if comment is not None and not isinstance(comment, str):
        raise TypeError(f"comment must be str or None, not {type(comment).__name__}")
    if comment is not None:
        for text in comment.splitlines() or [""]:
            _fold("# " + text if text else "#", out, width)
    if version:
        out.append("version: 1")
    return out


def _width(wrap: Optional[int]) -> int:
    if wrap is None:
        return 0
    if isinstance(wrap, bool) or not isinstance(wrap, int):
        raise TypeError(f"wrap must be an int or None, not {type(wrap).__name__}")
    if wrap < 0:
        raise ValueError(f"wrap must be at least 0, not {wrap}")
    return wrap


def _writer(fp: Union[IO[str], IO[bytes]]) -> Callable[[str], object]:
    """The write function of `fp` for text: as it is for a text file, UTF-8
    for a binary one."""
    target: Any = fp
    if not callable(getattr(fp, "write", None)):
        raise TypeError(f"fp must be a file open for writing, not {type(fp).__name__}")
    if isinstance(fp, io.TextIOBase):
        return target.write  # type: ignore[no-any-return]
    binary = isinstance(fp, (io.RawIOBase, io.BufferedIOBase)) or "b" in str(getattr(fp, "mode", ""))
    if not binary:
        try:
            target.write("")  # neither kind of io class: a binary file refuses str
        except TypeError:
            binary = True
    if not binary:
        return target.write  # type: ignore[no-any-return]
    return lambda text: target.write(text.encode("utf-8", "surrogateescape"))


def dump(
    records: Iterable[WritableRecord],
    fp: Union[IO[str], IO[bytes]],
    *,
    version: bool = True,
    comment: Optional[str] = None,
    wrap: Optional[int] = _WRAP,
) -> None:
    """Writes `records` to `fp` as LDIF; `fp` may be a text file or a
    binary one (which gets UTF-8).

    `records` holds ``(dn, attrs)`` tuples (a search result will do; values
    may be bytes or str, one or a list) and :class:`Change` tuples. A
    ``version: 1`` line comes first unless `version` is false; `comment`,
    when given, is written above it as comment lines. Lines are folded at
    `wrap` columns (76; None or 0: never). Records are written one at a
    time, so a generator of entries streams.
    """
    width = _width(wrap)
    write = _writer(fp)
    try:
        records = iter(records)
    except TypeError:
        raise TypeError(f"records must be an iterable of records, not {type(records).__name__}") from None
    head = _header(version, comment, width)
    if head:
        write("\n".join(head) + "\n\n")
    for record in records:
        lines: List[str] = []
        _record_lines(record, lines, width)
        lines.append("\n")
        write("\n".join(lines))


def dumps(
    records: Iterable[WritableRecord],
    *,
    version: bool = True,
    comment: Optional[str] = None,
    wrap: Optional[int] = _WRAP,
) -> str:
    """The LDIF text of `records`, as :func:`dump` writes it."""
    buffer = io.StringIO()
    dump(records, buffer, version=version, comment=comment, wrap=wrap)
    return buffer.getvalue()


def apply(
    conn: "Connection",
    records: Iterable[Record],
    *,
    before: Optional[Callable[[int, Record], object]] = None,
) -> int:
    """Applies `records` to the directory in order, as ``ldapmodify -a``
    does: content records are added, change records add, delete, modify
    or rename (modrdn) their entry. `before(number, record)`, when given,
    is called ahead of each (numbers from 1). The first failure raises the
    connection's exception and stops; returns the number of records
    applied."""
    done = 0
    for number, record in enumerate(records, 1):
        if before is not None:
            before(number, record)
        if not isinstance(record, Change):
            conn.add(record[0], record[1])
        elif record.changetype == "add":
            conn.add(record.dn, record.data)
        elif record.changetype == "delete":
            conn.delete(record.dn)
        elif record.changetype == "modify":
            conn.modify(record.dn, record.data)
        elif record.changetype in ("modrdn", "moddn"):
            data = record.data
            conn.rename(record.dn, data["newrdn"], delete_old=data.get("deleteoldrdn", True),
                        new_superior=data.get("newsuperior"))
        else:
            raise ValueError(f"unknown changetype {record.changetype!r} for {record.dn!r}")
        done += 1
    return done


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
            raise LDIFError(f"not an LDIF line: {_text(line[:40])!r}", lineno)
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
            raise _FileURLRefused("a ':<' URL value is refused (pass allow_file_urls=True to read local files)", lineno)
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


def __dir__() -> "list[str]":
    # the public names only, not what the module imports for itself
    return sorted(__all__)
