"""What a directory says about itself: its root DSE and its schema.

    dse = orvel.schema.root_dse(conn)          # or await, on an orvel.aio connection
    dse.naming_contexts, dse.supported_controls, dse.vendor_name
    schema = orvel.schema.schema(conn)
    schema.attribute("cn").syntax              # '1.3.6.1.4.1.1466.115.121.1.15'
    schema.must_may(["inetOrgPerson"])         # MustMay(must=(...), may=(...))

Both are read once per connection and kept (``refresh=True`` reads
again); a pool may share one schema per server through ``cache=`` and
``key=``. The functions take a blocking ``orvel.Connection`` (and return
the value) or an ``orvel.aio`` connection (and return an awaitable).

The parser follows RFC 4512's descriptions, and takes what real servers send
besides: quoted OIDs, terms in any order, ``$`` left out between OIDs,
descriptors with underscores, ``X-`` extensions with one value or a list.
Anything else that does not fit (an unknown term, a term given twice, an
unbalanced parenthesis or quote, text after the description) raises
:class:`SchemaError`, which names the position and the term.
"""

from __future__ import annotations

import inspect
import re
import sys
import weakref
from dataclasses import dataclass, field
from typing import (
    TYPE_CHECKING,
    Any,
    Awaitable,
    Callable,
    Dict,
    Generator,
    Iterable,
    List,
    Mapping,
    MutableMapping,
    NamedTuple,
    Optional,
    Sequence,
    Tuple,
    TypeVar,
    Union,
)

if TYPE_CHECKING:
    from .values import DecodeTable

__all__ = [
    "SchemaError",
    "AttributeType",
    "ObjectClass",
    "MatchingRule",
    "MatchingRuleUse",
    "LdapSyntax",
    "DITContentRule",
    "DITStructureRule",
    "NameForm",
    "Schema",
    "MustMay",
    "RootDSE",
    "OID",
    "KNOWN_OIDS",
    "parse_attribute_type",
    "parse_object_class",
    "parse_matching_rule",
    "parse_matching_rule_use",
    "parse_ldap_syntax",
    "parse_dit_content_rule",
    "parse_dit_structure_rule",
    "parse_name_form",
    "root_dse",
    "schema",
]


class SchemaError(ValueError):
    """A schema description that cannot be read: ``position`` is the
    offset in ``text`` where it goes wrong, ``term`` the keyword being read
    (or None)."""

    def __init__(self, message: str, text: str, position: int, term: Optional[str] = None) -> None:
        shown = text if len(text) <= 200 else text[:200] + "..."
        where = f"at {position}" + (f" (in {term})" if term else "")
        super().__init__(f"{message} {where}: {shown!r}")
        self.text, self.position, self.term = text, position, term


# -- tokens ----------------------------------------------------------------------

_SPACE = " \t\r\n"
_SPECIAL = "()$'"
_NUMERICOID = re.compile(r"[0-9]+(?:\.[0-9]+)+")
_DESCR = re.compile(r"[A-Za-z][A-Za-z0-9_-]*")
# Vendors that give an object a name but no OID write "name-oid" in its place.
_OID_TOKEN = re.compile(r"[0-9]+(?:\.[0-9]+)+|[A-Za-z][A-Za-z0-9_.;-]*")
_NOIDLEN = re.compile(r"([0-9]+(?:\.[0-9]+)+)(?:\{([0-9]+)\})?")
_KEYWORD = re.compile(r"[A-Za-z][A-Za-z0-9_-]*")
_HEX_ESCAPE = re.compile(r"\\([0-9A-Fa-f]{2})")


class _Token(NamedTuple):
    kind: str  # "(", ")", "$", "word", "quoted"
    text: str
    position: int


def _unescape(text: str) -> str:
    # qdstring escapes \27 and \5C; any other backslash stays as it is
    if "\\" not in text:
        return text
    return _HEX_ESCAPE.sub(lambda m: chr(int(m.group(1), 16)) if m.group(1).upper() in ("27", "5C") else m.group(0),
                           text)


def _tokens(text: str) -> List[_Token]:
    if "\x00" in text:
        raise SchemaError("a NUL character", text, text.index("\x00"))
    out: List[_Token] = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if c in _SPACE:
            i += 1
        elif c in "()$":
            out.append(_Token(c, c, i))
            i += 1
        elif c == "'":
            end = text.find("'", i + 1)
            if end < 0:
                raise SchemaError("a quoted string is not closed", text, i)
            out.append(_Token("quoted", _unescape(text[i + 1:end]), i))
            i = end + 1
        else:
            start = i
            while i < n and text[i] not in _SPACE and text[i] not in _SPECIAL:
                i += 1
            word = text[start:i]
            out.append(_Token("word", word, start))
    return out


# -- the terms of each description ---------------------------------------------------------


class _Reader:
    def __init__(self, text: str, what: str) -> None:
        if not isinstance(text, str):
            raise TypeError(f"a schema description must be str, not {type(text).__name__}")
        self.text = text
        self.what = what
        self.tokens = _tokens(text)
        self.at = 0
        self.term: Optional[str] = None

    def fail(self, message: str, token: Optional[_Token] = None) -> SchemaError:
        position = token.position if token is not None else (
            self.tokens[self.at].position if self.at < len(self.tokens) else len(self.text))
        return SchemaError(f"{self.what} description: {message}", self.text, position, self.term)

    def peek(self) -> Optional[_Token]:
        return self.tokens[self.at] if self.at < len(self.tokens) else None

    def next(self, wanted: str) -> _Token:
        token = self.peek()
        if token is None:
            raise self.fail(f"the description ends where {wanted} should be")
        self.at += 1
        return token

    def expect(self, kind: str) -> _Token:
        token = self.next(f"{kind!r}")
        if token.kind != kind:
            raise self.fail(f"{kind!r} expected, not {token.text!r}", token)
        return token

    def oid(self, numeric_only: bool = False) -> str:
        token = self.next("an OID")
        if token.kind not in ("word", "quoted"):
            raise self.fail(f"an OID expected, not {token.text!r}", token)
        pattern = _NUMERICOID if numeric_only else _OID_TOKEN
        if not pattern.fullmatch(token.text):
            raise self.fail(f"not an OID: {token.text!r}", token)
        return token.text

    def descr(self) -> str:
        token = self.next("a name")
        if token.kind not in ("word", "quoted") or not _DESCR.fullmatch(token.text):
            raise self.fail(f"not a name: {token.text!r}", token)
        return token.text

    def listed(self, one: Callable[[], Any], separated: bool) -> Tuple[Any, ...]:
        """One item, or ( item [$] item ... )."""
        token = self.peek()
        if token is None or token.kind != "(":
            return (one(),)
        self.at += 1
        items: List[Any] = []
        while True:
            token = self.peek()
            if token is None:
                raise self.fail("a list is not closed")
            if token.kind == ")":
                self.at += 1
                return tuple(items)
            if token.kind == "$":
                if not separated or not items:
                    raise self.fail("'$' out of place", token)
                self.at += 1
                following = self.peek()
                if following is not None and following.kind in ("$", ")"):
                    raise self.fail("'$' out of place", token)
                continue
            items.append(one())

    def qdstring(self) -> str:
        token = self.next("a quoted string")
        if token.kind != "quoted":
            raise self.fail(f"a quoted string expected, not {token.text!r}", token)
        return token.text

    def rule_id(self) -> int:
        token = self.next("a rule number")
        if token.kind not in ("word", "quoted") or not token.text.isdigit() or not token.text.isascii():
            raise self.fail(f"not a rule number: {token.text!r}", token)
        return int(token.text)


_USAGES = {u.lower(): u for u in ("userApplications", "directoryOperation", "distributedOperation",
                                  "dSAOperation")}
_KINDS = ("ABSTRACT", "STRUCTURAL", "AUXILIARY")


def _value(reader: _Reader, kind: str) -> Any:
    if kind == "flag":
        return True
    if kind == "qdescrs":
        return reader.listed(reader.descr, separated=False)
    if kind == "qdstring":
        return reader.qdstring()
    if kind == "oid":
        return reader.oid()
    if kind == "oids":
        return reader.listed(reader.oid, separated=True)
    if kind == "numericoid":
        return reader.oid(numeric_only=True)
    if kind == "noidlen":
        token = reader.next("a syntax OID")
        match = _NOIDLEN.fullmatch(token.text) if token.kind in ("word", "quoted") else None
        if match is None:
            raise reader.fail(f"not a syntax OID with an optional {{length}}: {token.text!r}", token)
        return (match.group(1), int(match.group(2)) if match.group(2) is not None else None)
    if kind == "usage":
        token = reader.next("a usage")
        usage = _USAGES.get(token.text.lower()) if token.kind in ("word", "quoted") else None
        if usage is None:
            raise reader.fail(f"not a usage: {token.text!r}", token)
        return usage
    if kind == "ruleids":
        return reader.listed(reader.rule_id, separated=False)
    raise AssertionError(kind)


def _parse(text: str, what: str, terms: Mapping[str, str], rule_id: bool = False, kinds: bool = False
           ) -> Tuple[Any, Dict[str, Any], Dict[str, Tuple[str, ...]]]:
    """The description's identifier, its terms and its extensions."""
    reader = _Reader(text, what)
    reader.expect("(")
    ident: Any = reader.rule_id() if rule_id else reader.oid()
    found: Dict[str, Any] = {}
    extensions: Dict[str, Tuple[str, ...]] = {}
    while True:
        reader.term = None
        token = reader.next("')'")
        if token.kind == ")":
            break
        if token.kind != "word" or not _KEYWORD.fullmatch(token.text):
            raise reader.fail(f"a term expected, not {token.text!r}", token)
        keyword = token.text.upper()
        reader.term = keyword
        if keyword.startswith("X-"):
            if token.text in extensions:
                raise reader.fail(f"{token.text} given twice", token)
            extensions[token.text] = reader.listed(reader.qdstring, separated=False)
            continue
        kind = terms.get(keyword)
        if kind is None:
            raise reader.fail(f"unknown term {token.text!r}", token)
        slot = "KIND" if kinds and keyword in _KINDS else keyword
        if slot in found:
            raise reader.fail(f"{token.text} given twice" if slot == keyword else "more than one kind", token)
        found[slot] = keyword if slot == "KIND" else _value(reader, kind)
    reader.term = None
    if reader.peek() is not None:
        raise reader.fail("text after the closing parenthesis")
    return ident, found, extensions


def _names(found: Mapping[str, Any]) -> Tuple[str, ...]:
    return tuple(found.get("NAME", ()))


# -- what the descriptions say ----------------------------------------------------------


@dataclass(frozen=True)
class _Named:
    oid: str
    names: Tuple[str, ...] = ()
    description: Optional[str] = None
    obsolete: bool = False
    extensions: Dict[str, Tuple[str, ...]] = field(default_factory=dict, compare=False)

    @property
    def name(self) -> str:
        """The first name, or the OID when it has none."""
        return self.names[0] if self.names else self.oid


@dataclass(frozen=True)
class AttributeType(_Named):
    """An attribute type (RFC 4512 4.1.2). ``syntax`` and the matching
    rules are the description's own: :meth:`Schema.syntax_of` follows
    ``superior`` for those it inherits."""

    superior: Optional[str] = None
    equality: Optional[str] = None
    ordering: Optional[str] = None
    substring: Optional[str] = None
    syntax: Optional[str] = None
    syntax_length: Optional[int] = None
    single_value: bool = False
    collective: bool = False
    no_user_modification: bool = False
    usage: str = "userApplications"

    @property
    def operational(self) -> bool:
        return self.usage != "userApplications"


@dataclass(frozen=True)
class ObjectClass(_Named):
    """An object class (RFC 4512 4.1.1); kind is "STRUCTURAL" (the
    default), "AUXILIARY" or "ABSTRACT"."""

    superiors: Tuple[str, ...] = ()
    kind: str = "STRUCTURAL"
    must: Tuple[str, ...] = ()
    may: Tuple[str, ...] = ()


@dataclass(frozen=True)
class MatchingRule(_Named):
    syntax: str = ""


@dataclass(frozen=True)
class MatchingRuleUse(_Named):
    applies: Tuple[str, ...] = ()


@dataclass(frozen=True)
class LdapSyntax(_Named):
    pass


@dataclass(frozen=True)
class DITContentRule(_Named):
    """The auxiliary classes and extra attributes allowed (or precluded:
    ``not_``) with the structural class of the same OID."""

    auxiliaries: Tuple[str, ...] = ()
    must: Tuple[str, ...] = ()
    may: Tuple[str, ...] = ()
    not_: Tuple[str, ...] = ()


@dataclass(frozen=True)
class DITStructureRule:
    rule_id: int
    names: Tuple[str, ...] = ()
    description: Optional[str] = None
    obsolete: bool = False
    form: str = ""
    superiors: Tuple[int, ...] = ()
    extensions: Dict[str, Tuple[str, ...]] = field(default_factory=dict, compare=False)


@dataclass(frozen=True)
class NameForm(_Named):
    object_class: str = ""
    must: Tuple[str, ...] = ()
    may: Tuple[str, ...] = ()


_COMMON = {"NAME": "qdescrs", "DESC": "qdstring", "OBSOLETE": "flag"}


def parse_attribute_type(text: str) -> AttributeType:
    """One AttributeTypeDescription."""
    oid, t, ext = _parse(text, "attribute type", {
        **_COMMON, "SUP": "oid", "EQUALITY": "oid", "ORDERING": "oid", "SUBSTR": "oid", "SYNTAX": "noidlen",
        "SINGLE-VALUE": "flag", "COLLECTIVE": "flag", "NO-USER-MODIFICATION": "flag", "USAGE": "usage"})
    if "SYNTAX" not in t and "SUP" not in t:
        raise SchemaError("attribute type description: neither SYNTAX nor SUP", text, 0)
    syntax, length = t.get("SYNTAX", (None, None))
    return AttributeType(oid, _names(t), t.get("DESC"), "OBSOLETE" in t, ext, superior=t.get("SUP"),
                         equality=t.get("EQUALITY"), ordering=t.get("ORDERING"), substring=t.get("SUBSTR"),
                         syntax=syntax, syntax_length=length, single_value="SINGLE-VALUE" in t,
                         collective="COLLECTIVE" in t, no_user_modification="NO-USER-MODIFICATION" in t,
                         usage=t.get("USAGE", "userApplications"))


def parse_object_class(text: str) -> ObjectClass:
    """One ObjectClassDescription."""
    oid, t, ext = _parse(text, "object class", {
        **_COMMON, "SUP": "oids", "ABSTRACT": "flag", "STRUCTURAL": "flag", "AUXILIARY": "flag",
        "MUST": "oids", "MAY": "oids"}, kinds=True)
    return ObjectClass(oid, _names(t), t.get("DESC"), "OBSOLETE" in t, ext, superiors=t.get("SUP", ()),
                       kind=t.get("KIND", "STRUCTURAL"), must=t.get("MUST", ()), may=t.get("MAY", ()))


def parse_matching_rule(text: str) -> MatchingRule:
    """One MatchingRuleDescription."""
    oid, t, ext = _parse(text, "matching rule", {**_COMMON, "SYNTAX": "numericoid"})
    if "SYNTAX" not in t:
        raise SchemaError("matching rule description: no SYNTAX", text, 0)
    return MatchingRule(oid, _names(t), t.get("DESC"), "OBSOLETE" in t, ext, syntax=t["SYNTAX"])


def parse_matching_rule_use(text: str) -> MatchingRuleUse:
    """One MatchingRuleUseDescription."""
    oid, t, ext = _parse(text, "matching rule use", {**_COMMON, "APPLIES": "oids"})
    if "APPLIES" not in t:
        raise SchemaError("matching rule use description: no APPLIES", text, 0)
    return MatchingRuleUse(oid, _names(t), t.get("DESC"), "OBSOLETE" in t, ext, applies=t["APPLIES"])


def parse_ldap_syntax(text: str) -> LdapSyntax:
    """One SyntaxDescription."""
    oid, t, ext = _parse(text, "syntax", {"DESC": "qdstring"})
    return LdapSyntax(oid, (), t.get("DESC"), False, ext)


def parse_dit_content_rule(text: str) -> DITContentRule:
    """One DITContentRuleDescription."""
    oid, t, ext = _parse(text, "DIT content rule", {
        **_COMMON, "AUX": "oids", "MUST": "oids", "MAY": "oids", "NOT": "oids"})
    return DITContentRule(oid, _names(t), t.get("DESC"), "OBSOLETE" in t, ext, auxiliaries=t.get("AUX", ()),
                          must=t.get("MUST", ()), may=t.get("MAY", ()), not_=t.get("NOT", ()))


def parse_dit_structure_rule(text: str) -> DITStructureRule:
    """One DITStructureRuleDescription."""
    rule, t, ext = _parse(text, "DIT structure rule", {**_COMMON, "FORM": "oid", "SUP": "ruleids"}, rule_id=True)
    if "FORM" not in t:
        raise SchemaError("DIT structure rule description: no FORM", text, 0)
    return DITStructureRule(rule, _names(t), t.get("DESC"), "OBSOLETE" in t, t["FORM"], t.get("SUP", ()), ext)


def parse_name_form(text: str) -> NameForm:
    """One NameFormDescription."""
    oid, t, ext = _parse(text, "name form", {**_COMMON, "OC": "oid", "MUST": "oids", "MAY": "oids"})
    if "OC" not in t or "MUST" not in t:
        raise SchemaError("name form description: OC and MUST are required", text, 0)
    return NameForm(oid, _names(t), t.get("DESC"), "OBSOLETE" in t, ext, object_class=t["OC"], must=t["MUST"],
                    may=t.get("MAY", ()))


# The subschema subentry's attributes, each with its parser.
_SUBSCHEMA: Dict[str, Callable[[str], Any]] = {
    "attributeTypes": parse_attribute_type,
    "objectClasses": parse_object_class,
    "ldapSyntaxes": parse_ldap_syntax,
    "matchingRules": parse_matching_rule,
    "matchingRuleUse": parse_matching_rule_use,
    "dITContentRules": parse_dit_content_rule,
    "dITStructureRules": parse_dit_structure_rule,
    "nameForms": parse_name_form,
}


# -- the schema ------------------------------------------------------------------------

_T = TypeVar("_T", bound=_Named)


class MustMay(NamedTuple):
    """The attributes an entry of some object classes must and may hold
    (names as the schema spells them first; ``may`` leaves out those of
    ``must``)."""

    must: Tuple[str, ...]
    may: Tuple[str, ...]


def _index(items: Iterable[_T]) -> Tuple[Dict[str, _T], Dict[str, _T]]:
    by_oid: Dict[str, _T] = {}
    by_key: Dict[str, _T] = {}
    for item in items:
        by_oid.setdefault(item.oid, item)
        for key in (item.oid, *item.names):
            # the first definition of a name wins, as with the server
            by_key.setdefault(key.lower(), item)
    return by_oid, by_key


class Schema:
    """A directory's schema, made from the values of its subschema
    subentry (:meth:`from_entry`) or from parsed descriptions.

    Lookups take any name or the OID, without regard to case."""

    def __init__(self, attribute_types: Iterable[AttributeType] = (), object_classes: Iterable[ObjectClass] = (),
                 syntaxes: Iterable[LdapSyntax] = (), matching_rules: Iterable[MatchingRule] = (),
                 matching_rule_uses: Iterable[MatchingRuleUse] = (),
                 content_rules: Iterable[DITContentRule] = (),
                 structure_rules: Iterable[DITStructureRule] = (), name_forms: Iterable[NameForm] = (),
                 dn: Optional[str] = None) -> None:
        self.dn = dn
        self.attribute_types, self._attrs = _index(attribute_types)
        self.object_classes, self._classes = _index(object_classes)
        self.syntaxes, self._syntaxes = _index(syntaxes)
        self.matching_rules, self._rules = _index(matching_rules)
        self.matching_rule_uses, self._rule_uses = _index(matching_rule_uses)
        self.content_rules, self._content = _index(content_rules)
        self.structure_rules: Dict[int, DITStructureRule] = {r.rule_id: r for r in structure_rules}
        self.name_forms, self._forms = _index(name_forms)
        self._table: Optional["DecodeTable"] = None

    @classmethod
    def from_entry(cls, attrs: Mapping[str, Sequence[Union[bytes, str]]], dn: Optional[str] = None) -> "Schema":
        """Parses a subschema subentry's values (bytes or str, UTF-8);
        raises SchemaError at the first one that cannot be read."""
        wanted = {name.lower(): name for name in _SUBSCHEMA}
        parsed: Dict[str, List[Any]] = {name: [] for name in _SUBSCHEMA}
        for name, values in attrs.items():
            key = wanted.get(str(name).lower())
            if key is None:
                continue
            parser = _SUBSCHEMA[key]
            for raw in values:
                if isinstance(raw, bytes):
                    try:
                        value = raw.decode("utf-8")
                    except UnicodeDecodeError as exc:
                        raise SchemaError(f"{key}: not UTF-8", raw.decode("utf-8", "replace"),
                                          exc.start) from None
                else:
                    value = raw
                parsed[key].append(parser(value))
        return cls(parsed["attributeTypes"], parsed["objectClasses"], parsed["ldapSyntaxes"],
                   parsed["matchingRules"], parsed["matchingRuleUse"], parsed["dITContentRules"],
                   parsed["dITStructureRules"], parsed["nameForms"], dn=dn)

    # -- lookups --------------------------------------------------------------------

    @staticmethod
    def _find(index: Mapping[str, _T], what: str, name: str) -> _T:
        if not isinstance(name, str):
            raise TypeError(f"a name or OID must be str, not {type(name).__name__}")
        found = index.get(name.lower())
        if found is None:
            raise KeyError(f"no {what} {name!r} in the schema")
        return found

    def attribute(self, name: str) -> AttributeType:
        """The attribute type of a name or OID (``;options`` ignored);
        KeyError when there is none."""
        if isinstance(name, str) and ";" in name and name.lower() not in self._attrs:
            name = name.split(";", 1)[0]
        return self._find(self._attrs, "attribute type", name)

    def object_class(self, name: str) -> ObjectClass:
        return self._find(self._classes, "object class", name)

    def matching_rule(self, name: str) -> MatchingRule:
        return self._find(self._rules, "matching rule", name)

    def syntax(self, oid: str) -> LdapSyntax:
        return self._find(self._syntaxes, "syntax", oid)

    def content_rule(self, name: str) -> DITContentRule:
        """The DIT content rule of a structural class (by its name or OID)."""
        found = self._content.get(name.lower()) if isinstance(name, str) else None
        if found is None and isinstance(name, str) and name.lower() in self._classes:
            found = self._content.get(self._classes[name.lower()].oid.lower())
        if found is None:
            raise KeyError(f"no DIT content rule {name!r} in the schema")
        return found

    def __contains__(self, name: object) -> bool:
        return isinstance(name, str) and (name.lower() in self._attrs or name.lower() in self._classes)

    def _inherited(self, name: str, get: Callable[[AttributeType], Optional[str]]) -> Optional[str]:
        seen = set()
        at: Optional[AttributeType] = self.attribute(name)
        while at is not None and at.oid not in seen:
            seen.add(at.oid)
            value = get(at)
            if value is not None:
                return value
            at = self._attrs.get(at.superior.lower()) if at.superior else None
        return None

    def syntax_of(self, name: str) -> Optional[str]:
        """The syntax OID of an attribute type, its own or its superior's."""
        return self._inherited(name, lambda at: at.syntax)

    def equality_of(self, name: str) -> Optional[str]:
        """The equality matching rule, its own or its superior's."""
        return self._inherited(name, lambda at: at.equality)

    def superclasses(self, name: str) -> List[ObjectClass]:
        """The class and all its superclasses, nearest first."""
        out: List[ObjectClass] = []
        seen = set()
        pending = [self.object_class(name)]
        while pending:
            oc = pending.pop(0)
            if oc.oid in seen:
                continue
            seen.add(oc.oid)
            out.append(oc)
            for sup in oc.superiors:
                found = self._classes.get(sup.lower())
                if found is None:
                    raise KeyError(f"object class {oc.name!r} names the superior {sup!r}, which is not in the schema")
                pending.append(found)
        return out

    def must_may(self, classes: Union[str, Iterable[str]]) -> MustMay:
        """The attributes required and allowed by these object classes, their
        superclasses included, and by the DIT content rule of each
        structural class among them. KeyError names a class not known."""
        if isinstance(classes, str):
            classes = [classes]
        must: Dict[str, str] = {}
        may: Dict[str, str] = {}
        precluded: set[str] = set()

        def add(into: Dict[str, str], names: Iterable[str]) -> None:
            for name in names:
                at = self._attrs.get(name.lower())
                key = at.oid if at is not None else name.lower()
                into.setdefault(key, at.name if at is not None else name)

        for cls in classes:
            for oc in self.superclasses(cls):
                add(must, oc.must)
                add(may, oc.may)
                if oc.kind == "STRUCTURAL":
                    rule = self._content.get(oc.oid.lower())
                    if rule is not None:
                        add(must, rule.must)
                        add(may, rule.may)
                        precluded.update(a.lower() for a in rule.not_)
        keys = {k: v for k, v in may.items() if k not in must and v.lower() not in precluded and k not in precluded}
        return MustMay(tuple(must.values()), tuple(keys.values()))

    def value_table(self) -> "DecodeTable":
        """The decoders of this schema's attribute types by their syntaxes
        (for ``decode=``), the well-known attributes of
        ``orvel.values.BUILTIN`` for names it does not define."""
        if self._table is None:
            from . import values

            syntaxes: Dict[str, str] = {}
            for key, at in self._attrs.items():
                oid = self.syntax_of(key)
                if oid is not None and values.syntax(oid) is not None:
                    syntaxes[key] = oid
            self._table = values.DecodeTable(base=values.BUILTIN, _lazy=lambda: syntaxes)
        return self._table

    def __repr__(self) -> str:
        return (f"<orvel.schema.Schema {len(self.attribute_types)} attribute types, "
                f"{len(self.object_classes)} object classes>")


# -- the root DSE ------------------------------------------------------------------------

#: Names of well-known OIDs of controls, extended operations and features.
KNOWN_OIDS: Dict[str, str] = {
    "1.2.840.113556.1.4.319": "Simple Paged Results",
    "1.2.840.113556.1.4.473": "Server Side Sort Request",
    "1.2.840.113556.1.4.474": "Server Side Sort Response",
    "1.2.840.113556.1.4.417": "Show Deleted",
    "1.2.840.113556.1.4.528": "Notification",
    "1.2.840.113556.1.4.529": "Extended DN",
    "1.2.840.113556.1.4.801": "Security Descriptor Flags",
    "1.2.840.113556.1.4.805": "Tree Delete",
    "1.2.840.113556.1.4.841": "DirSync",
    "1.2.840.113556.1.4.1339": "Domain Scope",
    "1.2.840.113556.1.4.1340": "Search Options",
    "1.2.840.113556.1.4.1413": "Permissive Modify",
    "1.2.840.113556.1.4.1504": "Attribute Scoped Query",
    "1.2.840.113556.1.4.2064": "Show Recycled",
    "1.2.840.113556.1.4.800": "Active Directory",
    "1.2.840.113556.1.4.1670": "Active Directory V51",
    "1.2.840.113556.1.4.1791": "Active Directory LDAP Integration",
    "1.2.840.113556.1.4.1935": "Active Directory V60",
    "1.2.840.113556.1.4.2080": "Active Directory V61 R2",
    "1.2.840.113556.1.4.1781": "Fast Concurrent Bind",
    "2.16.840.1.113730.3.4.2": "ManageDsaIT",
    "2.16.840.1.113730.3.4.3": "Persistent Search",
    "2.16.840.1.113730.3.4.7": "Entry Change Notification",
    "2.16.840.1.113730.3.4.9": "Virtual List View Request",
    "2.16.840.1.113730.3.4.10": "Virtual List View Response",
    "2.16.840.1.113730.3.4.18": "Proxied Authorization v2",
    "2.16.840.1.113730.3.4.15": "Authorization Identity Response",
    "2.16.840.1.113730.3.4.16": "Authorization Identity Request",
    "1.3.6.1.1.12": "Assertion",
    "1.3.6.1.1.13.1": "Pre-Read",
    "1.3.6.1.1.13.2": "Post-Read",
    "1.3.6.1.1.21.1": "Start Transaction",
    "1.3.6.1.1.21.2": "Transaction Control",
    "1.3.6.1.1.21.3": "End Transaction",
    "1.3.6.1.1.22": "Don't Use Copy",
    "1.3.6.1.1.8": "Cancel",
    "1.3.6.1.1.14": "Modify-Increment",
    "1.3.6.1.4.1.1466.20037": "StartTLS",
    "1.3.6.1.4.1.1466.20036": "Dynamic Refresh",
    "1.3.6.1.4.1.4203.1.9.1.1": "Content Synchronization",
    "1.3.6.1.4.1.4203.1.10.1": "Subentries",
    "1.3.6.1.4.1.4203.1.11.1": "Password Modify",
    "1.3.6.1.4.1.4203.1.11.3": "Who Am I",
    "1.3.6.1.4.1.4203.1.5.1": "All Operational Attributes",
    "1.3.6.1.4.1.4203.1.5.2": "Attributes by Object Class",
    "1.3.6.1.4.1.4203.1.5.3": "True/False Filters",
    "1.3.6.1.4.1.4203.1.5.4": "Language Tag Options",
    "1.3.6.1.4.1.4203.1.5.5": "Language Range Options",
    "1.3.6.1.4.1.4203.666.5.12": "Relax Rules",
    "1.3.6.1.4.1.4203.666.5.2": "No-Op",
    "1.3.6.1.4.1.42.2.27.8.5.1": "Password Policy",
    "1.3.6.1.4.1.42.2.27.9.5.8": "Account Usability",
    "1.3.6.1.1.7.1": "LCUP Sync Request",
    "1.2.826.0.1.3344810.2.3": "Matched Values",
    "1.3.6.1.4.1.21008.108.63.1": "Session Tracking",
}


class OID(str):
    """An OID as the server sent it, with ``name``, its well-known name
    (None when not known)."""

    __slots__ = ()

    @property
    def name(self) -> Optional[str]:
        return KNOWN_OIDS.get(str(self))

    def __repr__(self) -> str:
        name = self.name
        return f"OID({str.__repr__(self)}{', ' + repr(name) if name else ''})"


def _get(attrs: Mapping[str, Sequence[bytes]], name: str) -> Sequence[bytes]:
    for key, values in attrs.items():
        if isinstance(key, str) and key.lower() == name.lower():
            return values
    return ()


@dataclass(frozen=True)
class RootDSE:
    """The root DSE (RFC 4512 5.1): what the server serves and supports.
    ``raw`` holds the entry as sent (names to lists of bytes), including
    the attributes of other directories (Active Directory's
    ``defaultNamingContext``, ...): :meth:`get` reads one."""

    naming_contexts: List[str]
    supported_controls: List[OID]
    supported_extensions: List[OID]
    supported_features: List[OID]
    supported_sasl_mechanisms: List[str]
    supported_ldap_versions: List[int]
    vendor_name: Optional[str]
    vendor_version: Optional[str]
    subschema_subentry: Optional[str]
    alt_servers: List[str]
    raw: Dict[str, List[bytes]] = field(repr=False)

    @classmethod
    def from_entry(cls, attrs: Mapping[str, Sequence[bytes]]) -> "RootDSE":
        """Reads the attributes of a root DSE entry; a value its syntax does
        not allow raises ``orvel.values.DecodingError``."""
        from . import values

        def typed(name: str) -> List[Any]:
            return [values.decode_value(name, bytes(v)) for v in _get(attrs, name)]

        def first(name: str) -> Optional[Any]:
            found = typed(name)
            return found[0] if found else None

        return cls(
            naming_contexts=typed("namingContexts"),
            supported_controls=[OID(v) for v in typed("supportedControl")],
            supported_extensions=[OID(v) for v in typed("supportedExtension")],
            supported_features=[OID(v) for v in typed("supportedFeatures")],
            supported_sasl_mechanisms=typed("supportedSASLMechanisms"),
            supported_ldap_versions=typed("supportedLDAPVersion"),
            vendor_name=first("vendorName"),
            vendor_version=first("vendorVersion"),
            subschema_subentry=first("subschemaSubentry"),
            alt_servers=typed("altServer"),
            raw={str(k): [bytes(v) for v in vs] for k, vs in attrs.items()},
        )

    def get(self, name: str) -> List[bytes]:
        """The values of any attribute of the entry (without regard to
        case; [] when absent)."""
        return list(_get(self.raw, name))

    def supports_control(self, oid: str) -> bool:
        return oid in self.supported_controls

    def supports_extension(self, oid: str) -> bool:
        return oid in self.supported_extensions

    def supports_feature(self, oid: str) -> bool:
        return oid in self.supported_features


# -- reading them over a connection ------------------------------------------------------

_R = TypeVar("_R")
# A reading plan: yields the arguments of each search, is sent its result.
_Plan = Generator[Tuple[str, int, str, List[str]], Any, _R]

_SCOPE_BASE = 0
_ROOT_DSE_ATTRS = ["*", "+"]
_SUBSCHEMA_ATTRS = list(_SUBSCHEMA)


class _Known:
    __slots__ = ("root_dse", "schema")

    def __init__(self) -> None:
        self.root_dse: Optional[RootDSE] = None
        self.schema: Optional[Schema] = None


# What each connection has read, kept as long as the connection lives.
_known: "weakref.WeakKeyDictionary[Any, _Known]" = weakref.WeakKeyDictionary()


def _known_for(conn: Any) -> _Known:
    found = _known.get(conn)
    if found is None:
        found = _known[conn] = _Known()
    return found


def _is_async(conn: Any) -> bool:
    if inspect.iscoroutinefunction(getattr(conn, "search", None)):
        return True
    aio = sys.modules.get("orvel.aio")  # loaded whenever such a connection exists
    return aio is not None and isinstance(conn, aio.Connection)


def _drive(conn: Any, plan: _Plan[_R]) -> Union[_R, Awaitable[_R]]:
    """Runs a plan on a blocking connection (its value) or an asyncio
    one (an awaitable)."""
    if _is_async(conn):
        return _drive_async(conn, plan)
    try:
        request = next(plan)
        while True:
            request = plan.send(conn.search(*request))
    except StopIteration as stop:
        return stop.value  # type: ignore[no-any-return]


async def _drive_async(conn: Any, plan: _Plan[_R]) -> _R:
    try:
        request = next(plan)
        while True:
            request = plan.send(await conn.search(*request))
    except StopIteration as stop:
        return stop.value  # type: ignore[no-any-return]


def _single(result: Sequence[Tuple[str, Mapping[str, Sequence[bytes]]]], what: str) -> Mapping[str, Sequence[bytes]]:
    entries = [item for item in result if isinstance(item, tuple) and len(item) == 2]
    if not entries:
        raise LookupError(f"the server returned no {what}")
    return entries[0][1]


def _root_dse_plan(conn: Any, refresh: bool) -> _Plan[RootDSE]:
    known = _known_for(conn)
    if known.root_dse is None or refresh:
        result = yield ("", _SCOPE_BASE, "(objectClass=*)", _ROOT_DSE_ATTRS)
        known.root_dse = RootDSE.from_entry(_single(result, "root DSE"))
    return known.root_dse


def root_dse(conn: Any, *, refresh: bool = False) -> Any:
    """The server's root DSE, read once per connection (``refresh=True``
    reads it again). On an ``orvel.aio`` connection, an awaitable."""
    return _drive(conn, _root_dse_plan(conn, refresh))


def _schema_plan(conn: Any, refresh: bool, cache: Optional[MutableMapping[Any, Schema]], key: Any
                 ) -> _Plan[Schema]:
    if cache is None:
        known = _known_for(conn)
        if known.schema is not None and not refresh:
            return known.schema
    else:
        cached = None if refresh else cache.get(key)
        if cached is not None:
            return cached
    dse = yield from _root_dse_plan(conn, False)
    dn = dse.subschema_subentry or "cn=Subschema"
    result = yield (dn, _SCOPE_BASE, "(objectClass=subschema)", _SUBSCHEMA_ATTRS)
    found = Schema.from_entry(_single(result, f"subschema subentry {dn!r}"), dn=dn)
    if cache is None:
        _known_for(conn).schema = found
    else:
        cache[key] = found
    return found


def schema(conn: Any, *, refresh: bool = False, cache: Optional[MutableMapping[Any, Schema]] = None,
           key: Any = None) -> Any:
    """The server's schema, from the subschema subentry its root DSE names,
    read once per connection (``refresh=True`` reads it again). With
    ``cache`` (a mapping a pool keeps), the schema is kept there under
    ``key`` (the server's URI) instead, shared by every connection to that
    server. On an ``orvel.aio`` connection, an awaitable."""
    if cache is not None and key is None:
        raise ValueError("a shared schema cache needs a key (the server's URI)")
    return _drive(conn, _schema_plan(conn, refresh, cache, key))
