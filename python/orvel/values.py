"""Typed attribute values: LDAP's string encodings (RFC 4517) to Python
objects and back.

    from orvel import values

    values.decode_entries(entries)                 # well-known attributes, in place
    values.decode_entries(entries, conn.schema())  # by the server's own schema
    conn.add(dn, values.encode_attrs({"uidNumber": 1000, "shadowExpire": 19000}))

What each syntax gives:

========================================  ==================================
Directory String, DN, Telephone Number,   ``str`` (UTF-8)
Name and Optional UID, Postal Address
IA5 String, Printable String, Numeric     ``str`` (their character sets
String, Country String                    checked)
Integer                                   ``int``
Boolean                                   ``bool`` (``TRUE`` / ``FALSE``)
Generalized Time, UTC Time                ``datetime`` with its ``tzinfo``
                                          (the offset the server sent)
OID                                       ``str`` (numeric OID or name)
Bit String                                ``str`` of the bits (``"0101"``)
UUID                                      ``uuid.UUID``
Octet String, JPEG, certificates, and     ``bytes``, unchanged
every syntax not known here
========================================  ==================================

A value that its syntax does not allow raises :class:`DecodingError`,
which is both an ``orvel.DECODING_ERROR`` (so ``except orvel.LDAPError``
sees it) and a ``ValueError``, naming the attribute, the entry and the value;
with ``errors="keep"`` such a value stays ``bytes`` instead. A decoded value
is never a guess: fractions of a second past microseconds are cut, and a
leap second (``...235960Z``), which ``datetime`` cannot hold, is refused.

The decoding runs in C++ (``_session.decode_entries``); a syntax without a
native decoder (those registered with :func:`register_syntax`,
such as Active Directory's SID and GUID) is a Python callable that it calls
per value.
"""

from __future__ import annotations

import datetime as _datetime
import re
import threading
import uuid as _uuid
from typing import (
    TYPE_CHECKING,
    Any,
    Callable,
    Dict,
    Iterable,
    List,
    Mapping,
    Optional,
    Sequence,
    Tuple,
    Union,
)

import _orvel

from . import _session

if TYPE_CHECKING:
    from .schema import Schema

__all__ = [
    "Syntax",
    "DecodeTable",
    "DecodingError",
    "BUILTIN",
    "SYNTAXES",
    "register_syntax",
    "register_attribute",
    "syntax",
    "table_for",
    "decode_entries",
    "decode_attrs",
    "decoder_for",
    "decode_value",
    "encode_value",
    "encode_attrs",
    "encode_changes",
]

_KINDS: Dict[str, int] = _session.value_kinds()
_BYTES = _KINDS["bytes"]

#: Decoder of a value: a :class:`Syntax`, a syntax OID, or a callable
#: taking the bytes.
DecoderLike = Union["Syntax", str, Callable[[bytes], Any]]
#: What ``decode=`` accepts: True (the built-in table), a schema, a
#: :class:`DecodeTable`, or a mapping of attribute names to decoders.
DecodeOption = Union[bool, None, "Schema", "DecodeTable", Mapping[str, DecoderLike]]


class DecodingError(_orvel.DECODING_ERROR, ValueError):
    """A value from the server that its syntax does not allow.

    ``attribute``, ``dn`` and ``value`` (the bytes) say which; ``reason``
    what is wrong. Like every ``LDAPError`` its argument is a dictionary
    (``desc``, ``info``, and the four above), from which it can be made
    again."""

    reason: str
    attribute: str
    dn: Optional[str]
    value: bytes

    def __init__(self, reason: Union[str, Dict[str, Any]], attribute: str = "", dn: Optional[str] = None,
                 value: bytes = b"") -> None:
        if isinstance(reason, dict):
            fields = reason
        else:
            shown = value[:80] + (b"..." if len(value) > 80 else b"")
            where = f"attribute {attribute!r}" + (f" of {dn!r}" if dn is not None else "")
            fields = {"desc": "Decoding error", "info": f"{where}: {reason}: {shown!r}", "reason": reason,
                      "attribute": attribute, "dn": dn, "value": value}
        super().__init__(fields)
        self.reason, self.attribute = fields.get("reason", ""), fields.get("attribute", "")
        self.dn, self.value = fields.get("dn"), fields.get("value", b"")
        self.code = -4
        self.matched: Optional[str] = None
        self.info: str = fields.get("info", "")
        self.referrals: Optional[List[str]] = None
        self.controls: List[Any] = []

    def __str__(self) -> str:
        return self.info


# -- encoders ------------------------------------------------------------------


def _aware_utc(value: _datetime.datetime) -> _datetime.datetime:
    if value.tzinfo is None or value.utcoffset() is None:
        raise ValueError(f"a naive datetime has no time zone: give it one ({value!r})")
    try:
        return value.astimezone(_datetime.timezone.utc)
    except OverflowError:
        raise ValueError(f"{value!r} is past the years datetime holds in UTC") from None


def _generalized_time(value: _datetime.datetime) -> bytes:
    utc = _aware_utc(value)
    text = f"{utc.year:04d}{utc.month:02d}{utc.day:02d}{utc.hour:02d}{utc.minute:02d}{utc.second:02d}"
    if utc.microsecond:
        text += f".{utc.microsecond:06d}".rstrip("0")
    return (text + "Z").encode("ascii")


def _utc_time(value: _datetime.datetime) -> bytes:
    utc = _aware_utc(value)
    if not 1950 <= utc.year <= 2049:
        raise ValueError(f"UTC Time holds the years 1950 to 2049 only, not {utc.year}")
    if utc.microsecond:
        raise ValueError("UTC Time holds whole seconds only")
    return utc.strftime("%y%m%d%H%M%SZ").encode("ascii")


def _text(value: Any, attribute: str) -> bytes:
    if isinstance(value, str):
        return value.encode("utf-8", "surrogateescape")  # as the session sends a str
    raise TypeError(f"a value of {attribute!r} must be str or bytes, not {type(value).__name__}")


def _encode_by_kind(kind: int, value: Any, attribute: str) -> bytes:
    if kind == _KINDS["boolean"]:
        if isinstance(value, bool):
            return b"TRUE" if value else b"FALSE"
        return _text(value, attribute)
    if isinstance(value, bool):
        raise TypeError(f"{attribute!r} is not a Boolean attribute: a bool cannot stand for its value")
    if kind == _KINDS["integer"]:
        if isinstance(value, int):
            return str(int(value)).encode("ascii")
        return _text(value, attribute)
    if isinstance(value, _datetime.datetime):
        if kind == _KINDS["utc_time"]:
            return _utc_time(value)
        if kind in (_KINDS["generalized_time"], _KINDS["utf8"], _KINDS["dn"]):
            return _generalized_time(value)
    if kind == _KINDS["bit_string"] and isinstance(value, str):
        if not re.fullmatch(r"[01]*", value):
            raise ValueError(f"a Bit String of {attribute!r} holds 0 and 1 only, not {value!r}")
        return f"'{value}'B".encode("ascii")
    # a number stands for a Numeric String; for text syntaxes it is more
    # likely a mistake than a value
    if isinstance(value, int) and kind == _KINDS["numeric"]:
        return str(int(value)).encode("ascii")
    if isinstance(value, _uuid.UUID):
        return str(value).encode("ascii")
    return _text(value, attribute)


def _generic_encode(value: Any, attribute: str) -> bytes:
    """A value of an attribute whose syntax is not known, by its type."""
    if isinstance(value, bool):
        return b"TRUE" if value else b"FALSE"
    if isinstance(value, int):
        return str(int(value)).encode("ascii")
    if isinstance(value, _datetime.datetime):
        return _generalized_time(value)
    if isinstance(value, _uuid.UUID):
        return str(value).encode("ascii")
    if isinstance(value, str):
        return value.encode("utf-8", "surrogateescape")
    raise TypeError(f"a value of {attribute!r} must be bytes, str, int, bool, datetime or UUID, "
                    f"not {type(value).__name__}")


# -- syntaxes -------------------------------------------------------------------


class Syntax:
    """How the values of one syntax decode and encode.

    kind: the name of a native decoder (``"integer"``, ``"utf8"``...; see
    ``_session.value_kinds()``), or None with ``decode`` a callable taking
    bytes (it raises ValueError for a malformed value). ``encode`` turns a
    Python value into bytes; by default the native kind's encoder, or by
    type (str, int, bool, datetime, UUID) for a callable."""

    __slots__ = ("oid", "name", "kind", "_decode", "_encode")

    def __init__(self, oid: str, name: str, kind: Optional[str] = None, *,
                 decode: Optional[Callable[[bytes], Any]] = None,
                 encode: Optional[Callable[[Any], bytes]] = None) -> None:
        if (kind is None) == (decode is None):
            raise ValueError("a syntax has either a native kind or a decode callable")
        if kind is not None and kind not in _KINDS:
            raise ValueError(f"no native decoder {kind!r}: one of {', '.join(sorted(_KINDS))}")
        self.oid = oid
        self.name = name
        self.kind = kind
        self._decode = decode
        self._encode = encode

    @property
    def native(self) -> Union[int, Callable[[bytes], Any]]:
        """What the C++ decoder is given: a kind number or the callable."""
        if self.kind is not None:
            return _KINDS[self.kind]
        assert self._decode is not None
        return self._decode

    def decode(self, value: bytes) -> Any:
        """One value; ValueError when its syntax does not allow it."""
        if self.kind is not None:
            return _session.decode_value(_KINDS[self.kind], value)
        assert self._decode is not None
        return self._decode(value)

    def encode(self, value: Any, attribute: str = "the attribute") -> bytes:
        """One value as the server takes it (bytes pass unchanged)."""
        if isinstance(value, (bytes, bytearray, memoryview)):
            return bytes(value)
        if self._encode is not None:
            return self._encode(value)
        if self.kind is not None:
            return _encode_by_kind(_KINDS[self.kind], value, attribute)
        return _generic_encode(value, attribute)

    def __repr__(self) -> str:
        return f"<orvel.values.Syntax {self.oid} {self.name!r}>"


_RFC4517 = "1.3.6.1.4.1.1466.115.121.1."

#: Every syntax known, by OID. :func:`register_syntax` adds more.
SYNTAXES: Dict[str, Syntax] = {}

for _number, _name, _kind in [
    (3, "Attribute Type Description", "utf8"),
    (4, "Audio", "bytes"),
    (5, "Binary", "bytes"),
    (6, "Bit String", "bit_string"),
    (7, "Boolean", "boolean"),
    (8, "Certificate", "bytes"),
    (9, "Certificate List", "bytes"),
    (10, "Certificate Pair", "bytes"),
    (11, "Country String", "printable"),
    (12, "DN", "dn"),
    (14, "Delivery Method", "utf8"),
    (15, "Directory String", "utf8"),
    (16, "DIT Content Rule Description", "utf8"),
    (17, "DIT Structure Rule Description", "utf8"),
    (21, "Enhanced Guide", "utf8"),
    (22, "Facsimile Telephone Number", "utf8"),
    (23, "Fax", "bytes"),
    (24, "Generalized Time", "generalized_time"),
    (25, "Guide", "utf8"),
    (26, "IA5 String", "ia5"),
    (27, "Integer", "integer"),
    (28, "JPEG", "bytes"),
    (30, "Matching Rule Description", "utf8"),
    (31, "Matching Rule Use Description", "utf8"),
    (34, "Name and Optional UID", "dn"),
    (35, "Name Form Description", "utf8"),
    (36, "Numeric String", "numeric"),
    (37, "Object Class Description", "utf8"),
    (38, "OID", "oid"),
    (39, "Other Mailbox", "utf8"),
    (40, "Octet String", "bytes"),
    (41, "Postal Address", "utf8"),
    (44, "Printable String", "printable"),
    (49, "Supported Algorithm", "bytes"),
    (50, "Telephone Number", "utf8"),
    (51, "Teletex Terminal Identifier", "utf8"),
    (52, "Telex Number", "utf8"),
    (53, "UTC Time", "utc_time"),
    (54, "LDAP Syntax Description", "utf8"),
    (58, "Substring Assertion", "utf8"),
]:
    SYNTAXES[f"{_RFC4517}{_number}"] = Syntax(f"{_RFC4517}{_number}", _name, _kind)
for _oid, _name, _kind in [
    ("1.3.6.1.1.1.0.0", "NIS Netgroup Triple", "ia5"),
    ("1.3.6.1.1.1.0.1", "Boot Parameter", "ia5"),
    ("1.3.6.1.4.1.4203.666.11.2.1", "CSN", "ia5"),
    ("1.3.6.1.4.1.4203.666.2.7", "OpenLDAP authz", "utf8"),
    ("1.2.36.79672281.1.5.0", "RDN", "utf8"),
]:
    SYNTAXES[_oid] = Syntax(_oid, _name, _kind)
SYNTAXES["1.3.6.1.1.16.1"] = Syntax("1.3.6.1.1.16.1", "UUID", "uuid")

_lock = threading.Lock()
# bumped by every registration, so that tables built before see it
_generation = [0]


def register_syntax(syntax_or_oid: Union[Syntax, str], name: Optional[str] = None, *,
                    decode: Optional[Callable[[bytes], Any]] = None,
                    encode: Optional[Callable[[Any], bytes]] = None) -> Syntax:
    """Adds (or replaces) a syntax: a :class:`Syntax`, or its OID, name and
    ``decode`` callable (bytes -> value, ValueError when malformed) with
    an optional ``encode`` (value -> bytes). For syntaxes of other
    directories, such as Active Directory's."""
    if isinstance(syntax_or_oid, Syntax):
        new = syntax_or_oid
    else:
        if decode is None:
            raise TypeError("register_syntax needs a Syntax, or an OID and a decode callable")
        new = Syntax(syntax_or_oid, name or syntax_or_oid, decode=decode, encode=encode)
    with _lock:
        SYNTAXES[new.oid] = new
        _generation[0] += 1
    return new


def syntax(oid: str) -> Optional[Syntax]:
    """The syntax of an OID (a length such as ``{64}`` is ignored), or
    None when it is not known here."""
    return SYNTAXES.get(oid.split("{", 1)[0].strip().strip("'"))


# -- the attributes that need no schema read --------------------------------------

_DN, _DIR, _IA5, _INT, _BOOL, _GTIME, _OID, _OCTET, _TEL, _NUID, _PRINT, _COUNTRY, _NUM, _UUIDS, _BITS = (
    _RFC4517 + "12", _RFC4517 + "15", _RFC4517 + "26", _RFC4517 + "27", _RFC4517 + "7", _RFC4517 + "24",
    _RFC4517 + "38", _RFC4517 + "40", _RFC4517 + "50", _RFC4517 + "34", _RFC4517 + "44", _RFC4517 + "11",
    _RFC4517 + "36", "1.3.6.1.1.16.1", _RFC4517 + "6",
)

# Attribute types of RFC 4512, 4519, 4524, 2798, 2307 and OpenLDAP's
# operational attributes, by the syntax of their standard definitions.
WELL_KNOWN: Dict[str, str] = {
    # RFC 4512 operational attributes and the root DSE
    "objectClass": _OID, "structuralObjectClass": _OID, "aliasedObjectName": _DN, "createTimestamp": _GTIME,
    "modifyTimestamp": _GTIME, "creatorsName": _DN, "modifiersName": _DN, "subschemaSubentry": _DN,
    "entryDN": _DN, "hasSubordinates": _BOOL, "numSubordinates": _INT, "entryUUID": _UUIDS,
    "entryCSN": "1.3.6.1.4.1.4203.666.11.2.1", "contextCSN": "1.3.6.1.4.1.4203.666.11.2.1",
    "namingContexts": _DN, "altServer": _IA5, "supportedControl": _OID, "supportedExtension": _OID,
    "supportedFeatures": _OID, "supportedLDAPVersion": _INT, "supportedSASLMechanisms": _DIR,
    "vendorName": _DIR, "vendorVersion": _DIR, "configContext": _DN, "monitorContext": _DN,
    "governingStructureRule": _INT, "collectiveAttributeSubentries": _DN, "pwdChangedTime": _GTIME,
    "pwdAccountLockedTime": _GTIME, "pwdFailureTime": _GTIME, "pwdGraceUseTime": _GTIME, "pwdReset": _BOOL,
    "pwdPolicySubentry": _DN, "memberOf": _DN,
    # RFC 4519
    "businessCategory": _DIR, "c": _COUNTRY, "cn": _DIR, "dc": _IA5, "description": _DIR,
    "destinationIndicator": _PRINT, "distinguishedName": _DN, "dnQualifier": _PRINT,
    "enhancedSearchGuide": _RFC4517 + "21", "facsimileTelephoneNumber": _RFC4517 + "22",
    "generationQualifier": _DIR, "givenName": _DIR, "houseIdentifier": _DIR, "initials": _DIR,
    "internationalISDNNumber": _NUM, "l": _DIR, "member": _DN, "name": _DIR, "o": _DIR, "ou": _DIR,
    "owner": _DN, "physicalDeliveryOfficeName": _DIR, "postalAddress": _RFC4517 + "41", "postalCode": _DIR,
    "postOfficeBox": _DIR, "preferredDeliveryMethod": _RFC4517 + "14",
    "registeredAddress": _RFC4517 + "41", "roleOccupant": _DN, "searchGuide": _RFC4517 + "25",
    "seeAlso": _DN, "serialNumber": _PRINT, "sn": _DIR, "st": _DIR, "street": _DIR,
    "telephoneNumber": _TEL, "teletexTerminalIdentifier": _RFC4517 + "51", "telexNumber": _RFC4517 + "52",
    "title": _DIR, "uid": _DIR, "uniqueMember": _NUID, "userPassword": _OCTET, "x121Address": _NUM,
    "x500UniqueIdentifier": _BITS, "knowledgeInformation": _DIR, "protocolInformation": _DIR,
    "presentationAddress": _DIR, "supportedApplicationContext": _OID,
    # RFC 4524 (COSINE)
    "associatedDomain": _IA5, "associatedName": _DN, "buildingName": _DIR, "co": _DIR,
    "documentAuthor": _DN, "documentIdentifier": _DIR, "documentLocation": _DIR, "documentPublisher": _DIR,
    "documentTitle": _DIR, "documentVersion": _DIR, "drink": _DIR, "homePhone": _TEL,
    "homePostalAddress": _RFC4517 + "41", "host": _DIR, "info": _DIR, "mail": _IA5, "manager": _DN,
    "mobile": _TEL, "organizationalStatus": _DIR, "pager": _TEL, "personalTitle": _DIR, "roomNumber": _DIR,
    "secretary": _DN, "uniqueIdentifier": _DIR, "userClass": _DIR, "jpegPhoto": _RFC4517 + "28",
    "audio": _RFC4517 + "4", "photo": _RFC4517 + "23",
    # RFC 2798 (inetOrgPerson)
    "carLicense": _DIR, "departmentNumber": _DIR, "displayName": _DIR, "employeeNumber": _DIR,
    "employeeType": _DIR, "preferredLanguage": _DIR, "userSMIMECertificate": _RFC4517 + "5",
    "userPKCS12": _RFC4517 + "5", "labeledURI": _DIR, "userCertificate": _RFC4517 + "8",
    "cACertificate": _RFC4517 + "8", "certificateRevocationList": _RFC4517 + "9",
    "authorityRevocationList": _RFC4517 + "9", "crossCertificatePair": _RFC4517 + "10",
    # RFC 2307 (NIS)
    "uidNumber": _INT, "gidNumber": _INT, "gecos": _IA5, "homeDirectory": _IA5, "loginShell": _IA5,
    "shadowLastChange": _INT, "shadowMin": _INT, "shadowMax": _INT, "shadowWarning": _INT,
    "shadowInactive": _INT, "shadowExpire": _INT, "shadowFlag": _INT, "memberUid": _IA5,
    "memberNisNetgroup": _IA5, "nisNetgroupTriple": "1.3.6.1.1.1.0.0", "ipServicePort": _INT,
    "ipServiceProtocol": _DIR, "ipProtocolNumber": _INT, "oncRpcNumber": _INT, "ipHostNumber": _IA5,
    "ipNetworkNumber": _IA5, "ipNetmaskNumber": _IA5, "macAddress": _IA5, "bootParameter": "1.3.6.1.1.1.0.1",
    "bootFile": _IA5, "nisMapName": _DIR, "nisMapEntry": _IA5,
}

# Decoders of single attributes that win over any schema (registered by
# register_attribute: Active Directory's objectSid is an Octet String in
# its schema, but a SID to its readers).
_ATTRIBUTE_OVERRIDES: Dict[str, Syntax] = {}


def register_attribute(name: str, syntax_or_oid: Union[Syntax, str]) -> None:
    """Decodes attribute `name` by this syntax, whatever a schema says
    (also for ``typed=True``)."""
    found = syntax_or_oid if isinstance(syntax_or_oid, Syntax) else syntax(syntax_or_oid)
    if found is None:
        raise KeyError(f"no syntax {syntax_or_oid!r} is known: register it first")
    with _lock:
        _ATTRIBUTE_OVERRIDES[name.lower()] = found
        _generation[0] += 1


def _resolve(given: DecoderLike) -> Syntax:
    if isinstance(given, Syntax):
        return given
    if isinstance(given, str):
        found = syntax(given)
        if found is None:
            raise KeyError(f"no syntax {given!r} is known")
        return found
    if callable(given):
        return Syntax("", getattr(given, "__name__", "decoder"), decode=given)
    raise TypeError(f"a decoder must be a Syntax, a syntax OID or a callable, not {type(given).__name__}")


class DecodeTable:
    """The syntax of each attribute name (matched without regard to case,
    options such as ``;binary`` ignored), for decoding and encoding.

    ``syntaxes`` maps names (or OIDs) to a :class:`Syntax`, a syntax OID
    or a callable; unknown names stay bytes. With ``base`` (another table)
    the names it knows are known here too. The registered attribute
    decoders (:func:`register_attribute`) win over the base and a schema;
    the names given here win over everything."""

    def __init__(self, syntaxes: Optional[Mapping[str, DecoderLike]] = None, *,
                 base: Optional["DecodeTable"] = None, _lazy: Optional[Callable[[], Mapping[str, str]]] = None
                 ) -> None:
        self._own: Dict[str, Syntax] = {name.lower(): _resolve(given) for name, given in (syntaxes or {}).items()}
        self._base = base
        self._lazy = _lazy
        self._built: Optional[Tuple[int, Dict[str, Syntax], Dict[str, Any]]] = None

    def _tables(self) -> Tuple[Dict[str, Syntax], Dict[str, Any]]:
        built = self._built
        if built is not None and built[0] == _generation[0]:
            return built[1], built[2]
        merged: Dict[str, Syntax] = {}
        if self._base is not None:
            merged.update(self._base._tables()[0])
        if self._lazy is not None:
            for name, oid in self._lazy().items():
                found = syntax(oid)
                if found is not None:
                    merged[name.lower()] = found
        merged.update(_ATTRIBUTE_OVERRIDES)
        merged.update(self._own)
        native = {name: s.native for name, s in merged.items() if s.kind != "bytes"}
        self._built = (_generation[0], merged, native)
        return merged, native

    def syntax_of(self, attribute: str) -> Optional[Syntax]:
        """The syntax of an attribute name (or None: its values stay bytes)."""
        merged = self._tables()[0]
        key = attribute.lower()
        found = merged.get(key)
        if found is None and ";" in key:
            found = merged.get(key.split(";", 1)[0])
        return found

    def decode(self, attribute: str, value: bytes) -> Any:
        """One value of an attribute (ValueError when malformed)."""
        found = self.syntax_of(attribute)
        return value if found is None else found.decode(value)

    @property
    def native(self) -> Dict[str, Any]:
        """The table that ``_session.decode_entries`` takes."""
        return self._tables()[1]

    def extended(self, syntaxes: Mapping[str, DecoderLike]) -> "DecodeTable":
        """A table of these names on top of this one."""
        return DecodeTable(syntaxes, base=self)

    def __contains__(self, attribute: object) -> bool:
        return isinstance(attribute, str) and self.syntax_of(attribute) is not None

    def __len__(self) -> int:
        return len(self._tables()[0])


#: The syntaxes of well-known attributes (``WELL_KNOWN``), with the
#: registered attribute decoders: what ``typed=True`` uses.
BUILTIN = DecodeTable(_lazy=lambda: WELL_KNOWN)


def table_for(decode: DecodeOption) -> DecodeTable:
    """The table for a ``decode=`` argument: True or None for
    :data:`BUILTIN`, a schema (its attribute types' syntaxes), a
    :class:`DecodeTable`, or a mapping of attribute names to decoders
    (only those decoded)."""
    if decode is None or decode is True:
        return BUILTIN
    if isinstance(decode, DecodeTable):
        return decode
    table = getattr(decode, "value_table", None)
    if callable(table):
        found = table()
        if isinstance(found, DecodeTable):
            return found
    if isinstance(decode, Mapping):
        return DecodeTable(decode)
    raise TypeError(f"decode must be True, a Schema, a DecodeTable or a mapping, not {type(decode).__name__}")


_ERRORS = ("strict", "keep")


def decode_entries(entries: List[Any], decode: DecodeOption = True, *, errors: str = "strict") -> List[Any]:
    """Decodes, in place, the values of a list of search results:
    ``(dn, attrs)`` tuples or ``(msgid, 0x64, dn, attrs, controls)`` records
    (other records are passed over). Returns the same list.

    errors: "strict" raises :class:`DecodingError` for a malformed value;
    "keep" leaves it bytes. Values that are no longer bytes are passed
    over, so a second call changes nothing."""
    if errors not in _ERRORS:
        raise ValueError(f"errors must be 'strict' or 'keep', not {errors!r}")
    _session.decode_entries(entries, table_for(decode).native, DecodingError, errors == "keep")
    return entries


def decode_attrs(attrs: Dict[str, List[Any]], decode: DecodeOption = True, *, errors: str = "strict",
                 dn: Optional[str] = None) -> Dict[str, List[Any]]:
    """:func:`decode_entries` for the attributes of one entry (in place)."""
    decode_entries([(dn, attrs)], decode, errors=errors)
    return attrs


def decoder_for(typed: bool = False, decode: DecodeOption = None, errors: str = "strict"
                ) -> Optional[Callable[[List[Any]], List[Any]]]:
    """What a search's ``typed=``, ``decode=`` and ``errors=`` keywords ask
    for: None when its values stay bytes, else a function that decodes a
    list of entries or records in place (:func:`decode_entries`). Checks
    the keywords, so that a search can call it before it sends anything."""
    if errors not in _ERRORS:
        raise ValueError(f"errors must be 'strict' or 'keep', not {errors!r}")
    if decode is None and not typed:
        return None
    native = table_for(True if decode is None else decode)
    keep = errors == "keep"

    def decoding(entries: List[Any]) -> List[Any]:
        _session.decode_entries(entries, native.native, DecodingError, keep)
        return entries

    return decoding


def decode_value(attribute: str, value: bytes, decode: DecodeOption = True) -> Any:
    """One value of an attribute, by the table (bytes when not known).
    Raises :class:`DecodingError` when malformed."""
    try:
        return table_for(decode).decode(attribute, value)
    except DecodingError:
        raise
    except ValueError as exc:
        raise DecodingError(str(exc), attribute, None, bytes(value)) from exc


# -- encoding for add and modify -----------------------------------------------------


def encode_value(attribute: str, value: Any, decode: DecodeOption = True) -> bytes:
    """One Python value of an attribute as the bytes to send: by the
    attribute's syntax when the table knows it, else by the value's type
    (str, int, bool, datetime, UUID); bytes pass unchanged. TypeError or
    ValueError (naming the attribute) when it cannot be."""
    if isinstance(value, (bytes, bytearray, memoryview)):
        return bytes(value)
    found = table_for(decode).syntax_of(attribute)
    if found is None:
        return _generic_encode(value, attribute)
    return found.encode(value, attribute)


def _values(value: Any) -> Sequence[Any]:
    if isinstance(value, (str, bytes, bytearray, memoryview)) or not isinstance(value, Iterable):
        return [value]
    return list(value)


def encode_attrs(attrs: Mapping[Any, Any], decode: DecodeOption = True) -> Dict[Any, List[bytes]]:
    """The attributes of an add with every value encoded
    (:func:`encode_value`); a single value may stand for a list of one."""
    table = table_for(decode)
    out: Dict[Any, List[bytes]] = {}
    for name, value in attrs.items():
        text = name.decode("utf-8", "surrogateescape") if isinstance(name, bytes) else str(name)
        out[name] = [encode_value(text, v, table) for v in _values(value)]
    return out


def encode_changes(changes: Iterable[Tuple[int, Any, Any]], decode: DecodeOption = True
                   ) -> List[Tuple[int, Any, Optional[List[bytes]]]]:
    """The ``(op, name, values)`` changes of a modify with every value
    encoded; None (the whole attribute, for a delete) stays None."""
    table = table_for(decode)
    out: List[Tuple[int, Any, Optional[List[bytes]]]] = []
    for change in changes:
        op, name, value = change
        text = name.decode("utf-8", "surrogateescape") if isinstance(name, bytes) else str(name)
        out.append((op, name, None if value is None else [encode_value(text, v, table) for v in _values(value)]))
    return out
