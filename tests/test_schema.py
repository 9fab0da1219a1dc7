"""The root DSE and the schema (orvel.schema): descriptions as real servers
write them, hostile ones, and both read from real slapd servers, blocking
and asyncio, cached per connection or per server."""

import asyncio

import pytest

import orvel
import orvel.aio
from orvel import schema as sch
from orvel.testing import SlapdServer

R = "1.3.6.1.4.1.1466.115.121.1."

# -- descriptions ----------------------------------------------------------------

GOOD = [
    # OpenLDAP
    (sch.parse_attribute_type,
     "( 1.3.6.1.4.1.4203.1.3.5 NAME 'supportedFeatures' DESC 'RFC4512: features supported by the server' "
     "EQUALITY objectIdentifierMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.38 USAGE dSAOperation )",
     {"oid": "1.3.6.1.4.1.4203.1.3.5", "names": ("supportedFeatures",), "equality": "objectIdentifierMatch",
      "syntax": R + "38", "usage": "dSAOperation", "operational": True}),
    (sch.parse_attribute_type,
     "( 2.5.4.41 NAME 'name' DESC 'RFC4519: common supertype of name attributes' EQUALITY caseIgnoreMatch "
     "SUBSTR caseIgnoreSubstringsMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.15{32768} )",
     {"syntax": R + "15", "syntax_length": 32768, "substring": "caseIgnoreSubstringsMatch"}),
    (sch.parse_attribute_type,
     "( 2.5.18.1 NAME 'createTimestamp' DESC 'RFC4512: time which object was created' EQUALITY "
     "generalizedTimeMatch ORDERING generalizedTimeOrderingMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.24 "
     "SINGLE-VALUE NO-USER-MODIFICATION USAGE directoryOperation )",
     {"single_value": True, "no_user_modification": True, "ordering": "generalizedTimeOrderingMatch"}),
    (sch.parse_attribute_type,
     "( 1.3.6.1.4.1.4203.666.1.4 NAME ( 'olcX' 'olcY' ) SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 "
     "X-ORDERED 'VALUES' X-NOT-HUMAN-READABLE 'TRUE' )",
     {"names": ("olcX", "olcY"), "extensions": {"X-ORDERED": ("VALUES",), "X-NOT-HUMAN-READABLE": ("TRUE",)}}),
    # Samba and Active Directory: quoted OIDs, no space before a closing parenthesis
    (sch.parse_attribute_type,
     "( 1.2.840.113556.1.4.221 NAME 'sAMAccountName' SYNTAX '1.3.6.1.4.1.1466.115.121.1.15' SINGLE-VALUE )",
     {"syntax": R + "15", "single_value": True}),
    (sch.parse_object_class,
     "( 1.2.840.113556.1.5.9 NAME 'user' SUP organizationalPerson STRUCTURAL MUST (objectClass ) "
     "MAY (accountExpires $ badPasswordTime $ ms-DS-User-Account-Control-Computed ) )",
     {"superiors": ("organizationalPerson",), "must": ("objectClass",),
      "may": ("accountExpires", "badPasswordTime", "ms-DS-User-Account-Control-Computed")}),
    # 389 Directory Server: extensions with lists; terms out of RFC order
    (sch.parse_attribute_type,
     "( 2.5.4.3 NAME ( 'cn' 'commonName' ) SUP name X-ORIGIN ( 'RFC 4519' 'user defined' ) "
     "EQUALITY caseIgnoreMatch )",
     {"superior": "name", "extensions": {"X-ORIGIN": ("RFC 4519", "user defined")}}),
    # names without an OID, quoted superiors, '$' left out, escapes
    (sch.parse_object_class,
     "( javaObject-oid NAME 'javaObject' SUP 'top' ABSTRACT MUST ( javaClassName ) MAY ( a b $ c ) "
     "DESC 'it\\27s a \\5C' )",
     {"oid": "javaObject-oid", "kind": "ABSTRACT", "may": ("a", "b", "c"), "description": "it's a \\"}),
    (sch.parse_object_class, "( 2.5.6.0 NAME 'top' ABSTRACT MUST objectClass )",
     {"kind": "ABSTRACT", "must": ("objectClass",), "superiors": ()}),
    (sch.parse_object_class, "(2.5.6.6 NAME 'person')", {"kind": "STRUCTURAL", "name": "person"}),
    (sch.parse_ldap_syntax,
     "( 1.3.6.1.4.1.1466.115.121.1.8 DESC 'Certificate' X-BINARY-TRANSFER-REQUIRED 'TRUE' "
     "X-NOT-HUMAN-READABLE 'TRUE' )",
     {"description": "Certificate", "name": R + "8"}),
    (sch.parse_matching_rule,
     "( 2.5.13.2 NAME 'caseIgnoreMatch' SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 )", {"syntax": R + "15"}),
    (sch.parse_matching_rule_use,
     "( 2.5.13.0 NAME 'objectIdentifierMatch' APPLIES ( supportedControl $ objectClass ) )",
     {"applies": ("supportedControl", "objectClass")}),
    (sch.parse_dit_content_rule,
     "( 2.5.6.6 NAME 'personRule' AUX ( posixAccount ) MUST uid MAY mail NOT description )",
     {"auxiliaries": ("posixAccount",), "must": ("uid",), "may": ("mail",), "not_": ("description",)}),
    (sch.parse_dit_structure_rule, "( 2 NAME 'r' FORM nf SUP ( 1 3 ) )",
     {"rule_id": 2, "form": "nf", "superiors": (1, 3)}),
    (sch.parse_name_form, "( 1.2.3.4 NAME 'nf' OC person MUST cn MAY ( sn $ uid ) )",
     {"object_class": "person", "must": ("cn",), "may": ("sn", "uid")}),
]


@pytest.mark.parametrize("parse, text, expected", GOOD)
def test_descriptions_as_servers_write_them(parse, text, expected):
    parsed = parse(text)
    for name, value in expected.items():
        assert getattr(parsed, name) == value, name


HOSTILE = [
    (sch.parse_attribute_type, "", "ends where", 0, None),
    (sch.parse_attribute_type, "1.2.3 NAME 'x'", "'\\(' expected", 0, None),
    (sch.parse_attribute_type, "( 1.2.3 NAME 'x' SYNTAX 1.2.3", "ends", 29, None),
    (sch.parse_attribute_type, "( 1.2.3 NAME 'x SYNTAX 1.2 )", "not closed", 13, None),
    (sch.parse_attribute_type, "( 1.2.3 FOO 'x' SYNTAX 1.2.3 )", "unknown term 'FOO'", 8, "FOO"),
    (sch.parse_attribute_type, "( 1.2.3 NAME 'a' NAME 'b' SYNTAX 1.2 )", "given twice", 17, "NAME"),
    (sch.parse_attribute_type, "( 1.2.3 SYNTAX 1.2{x} )", "syntax OID", 15, "SYNTAX"),
    (sch.parse_attribute_type, "( 1.2.3 SYNTAX 1.2 USAGE everything )", "not a usage", 25, "USAGE"),
    (sch.parse_attribute_type, "( 1.2.3 SYNTAX 1.2 ) trailing", "after the closing", 21, None),
    (sch.parse_attribute_type, "( 1.2.3 NAME ( 'a' ( 'b' ) ) SYNTAX 1.2 )", "not a name", 19, "NAME"),
    (sch.parse_attribute_type, "( 1.2.3 NAME '' SYNTAX 1.2 )", "not a name", 13, "NAME"),
    (sch.parse_attribute_type, "( 1.2.3 NAME 'a' )", "neither SYNTAX nor SUP", 0, None),
    (sch.parse_attribute_type, "( 1.2.3 SYNTAX 1.2 X-ORIGIN )", "quoted string expected", 28, "X-ORIGIN"),
    (sch.parse_attribute_type, "( 1.2.3 SYNTAX 1.2 DESC unquoted )", "quoted string expected", 24, "DESC"),
    (sch.parse_attribute_type, "( 1.2.3 SYNTAX 1.2 DESC 'a\x00b' )", "NUL", 26, None),
    (sch.parse_attribute_type, "( 1..2 SYNTAX 1.2 )", "not an OID", 2, None),
    (sch.parse_attribute_type, "( 1.2.3 SUP ( a $ b ) )", "an OID expected", 12, "SUP"),
    (sch.parse_attribute_type, "( 1.2.3 SYNTAX 1.2 'SINGLE-VALUE' )", "a term expected", 19, None),
    (sch.parse_object_class, "( 2.5.6.0 ABSTRACT STRUCTURAL )", "more than one kind", 19, "STRUCTURAL"),
    (sch.parse_object_class, "( 2.5.6.0 MUST ( a $ $ b ) )", "'\\$' out of place", 19, "MUST"),
    (sch.parse_object_class, "( 2.5.6.0 MUST ( $ a ) )", "'\\$' out of place", 17, "MUST"),
    (sch.parse_object_class, "( 2.5.6.0 MUST ( a b", "list is not closed", 20, "MUST"),
    (sch.parse_matching_rule, "( 2.5.13.2 NAME 'm' )", "no SYNTAX", 0, None),
    (sch.parse_matching_rule, "( 2.5.13.2 SYNTAX octetString )", "not an OID", 18, "SYNTAX"),
    (sch.parse_dit_structure_rule, "( x FORM nf )", "not a rule number", 2, None),
    (sch.parse_name_form, "( 1.2.3 OC person )", "OC and MUST", 0, None),
]


@pytest.mark.parametrize("parse, text, message, position, term", HOSTILE)
def test_hostile_descriptions_raise_errors_naming_position_and_term(parse, text, message, position, term):
    with pytest.raises(sch.SchemaError, match=message) as caught:
        parse(text)
    error = caught.value
    assert isinstance(error, ValueError)
    assert (error.position, error.term, error.text) == (position, term, text)


def test_a_description_must_be_text():
    with pytest.raises(TypeError):
        sch.parse_attribute_type(b"( 1.2.3 SYNTAX 1.2 )")


# -- lookups over a schema ----------------------------------------------------------

def small_schema():
    return sch.Schema.from_entry({
        "attributeTypes": [
            b"( 2.5.4.41 NAME 'name' SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 )",
            b"( 2.5.4.3 NAME ( 'cn' 'commonName' ) SUP name )",
            b"( 9.9.1 NAME 'loopA' SUP loopB )",
            b"( 9.9.2 NAME 'loopB' SUP loopA )",
            "( 2.5.4.4 NAME 'sn' SUP name )",
            "( 9.9.3 NAME 'extra' SUP name )",
            "( 9.9.4 NAME 'banned' SUP name )",
        ],
        "objectClasses": [
            "( 2.5.6.0 NAME 'top' ABSTRACT MUST objectClass )",
            "( 2.5.6.6 NAME 'person' SUP top STRUCTURAL MUST ( sn $ cn ) MAY ( banned $ name ) )",
            "( 9.9.9 NAME 'child' SUP person MAY ( cn $ extra ) )",
            "( 9.9.10 NAME 'orphan' SUP nowhere )",
        ],
        "dITContentRules": ["( 2.5.6.6 NAME 'personRule' MAY extra NOT banned )"],
    }, dn="cn=Subschema")


def test_lookups_take_any_name_or_oid_without_case():
    s = small_schema()
    assert s.attribute("CN") is s.attribute("commonname") is s.attribute("2.5.4.3") is s.attribute("cn;binary")
    assert s.syntax_of("commonName") == R + "15"  # from its superior
    assert s.syntax_of("loopA") is None  # a loop of superiors ends
    assert s.object_class("PERSON").kind == "STRUCTURAL" and "person" in s and "nothing" not in s
    with pytest.raises(KeyError, match="nothing"):
        s.attribute("nothing")
    with pytest.raises(KeyError, match="nowhere"):
        s.must_may("orphan")


def test_must_may_resolves_superiors_and_content_rules():
    s = small_schema()
    got = s.must_may(["child"])
    assert set(got.must) == {"objectClass", "sn", "cn"}
    assert set(got.may) == {"name", "extra"}  # cn is a must; the rule precludes banned


# -- read from real servers ---------------------------------------------------------

# Every schema of /etc/ldap/schema: dsee's redefines nis's attribute types,
# so it goes into a server of its own.
MANY_SCHEMAS = {
    "all but dsee": (("core", "cosine", "inetorgperson", "nis", "openldap", "collective", "corba", "duaconf",
                      "dyngroup", "java", "misc", "msuser", "namedobject", "pmi"),
                     ("sAMAccountName", "javaClassName", "xMLPrivilegeInfo", "uidNumber", "olcDatabase")),
    "dsee": (("core", "cosine", "inetorgperson", "dsee"), ("changeNumber", "targetDn", "labeledURI")),
}


@pytest.fixture(scope="module", params=sorted(MANY_SCHEMAS))
def many_schemas(request):
    schemas, names = MANY_SCHEMAS[request.param]
    with SlapdServer(schemas=schemas) as server:
        yield server, names


def read_schema(server):
    with orvel.connect(server.uri) as conn:
        conn.bind(server.root_dn, server.root_password)
        return sch.root_dse(conn), sch.schema(conn)


def test_the_test_dit_servers_root_dse_and_schema(test_dit):
    dse, s = read_schema(test_dit)
    assert dse.naming_contexts == ["dc=example,dc=com"] and dse.subschema_subentry == "cn=Subschema"
    assert dse.supported_ldap_versions == [3]
    assert dse.supports_control(orvel.PAGED_RESULTS_OID) and dse.supports_extension(orvel.WHOAMI_OID)
    paged = dse.supported_controls[dse.supported_controls.index(orvel.PAGED_RESULTS_OID)]
    assert isinstance(paged, sch.OID) and paged.name == "Simple Paged Results"
    assert all(type(m) is str for m in dse.supported_sasl_mechanisms)
    assert dse.get("SUBSCHEMASUBENTRY") == [b"cn=Subschema"] and dse.get("nothing") == []
    assert s.dn == "cn=Subschema"
    assert s.must_may("inetOrgPerson").must == ("sn", "cn", "objectClass")
    assert s.attribute("uidNumber").single_value and s.object_class("posixAccount").kind == "AUXILIARY"
    assert s.matching_rule("caseIgnoreMatch").syntax == R + "15" and s.syntax(R + "15").description


def test_a_slapd_with_many_schemas_parses_without_an_error(many_schemas):
    server, names = many_schemas
    _, s = read_schema(server)
    for name in names:
        assert s.attribute(name).name.lower() == name.lower()
    assert s.matching_rule_uses and s.syntaxes and all(s.syntax_of(name) for name in s.attribute_types)


def test_read_once_per_connection_and_again_on_refresh(test_dit):
    with orvel.connect(test_dit.uri) as conn:
        first = sch.schema(conn)
        assert sch.schema(conn) is first and sch.root_dse(conn) is sch.root_dse(conn)
        again = sch.schema(conn, refresh=True)
        assert again is not first and set(again.attribute_types) == set(first.attribute_types)
        dse = sch.root_dse(conn)
        assert sch.root_dse(conn, refresh=True) is not dse


class Counting:
    """A connection that counts its searches."""

    def __init__(self, conn):
        self.conn, self.searches = conn, 0

    def search(self, *args, **kwargs):
        self.searches += 1
        return self.conn.search(*args, **kwargs)


def test_a_pool_shares_one_schema_per_server_through_its_cache(test_dit):
    cache = {}
    with orvel.connect(test_dit.uri) as a, orvel.connect(test_dit.uri) as b:
        first, second = Counting(a), Counting(b)
        s = sch.schema(first, cache=cache, key=test_dit.uri)
        assert sch.schema(second, cache=cache, key=test_dit.uri) is s
        assert (first.searches, second.searches) == (2, 0) and cache == {test_dit.uri: s}
    with pytest.raises(ValueError, match="key"):
        sch.schema(first, cache=cache)


def test_asyncio_connections_read_them_without_blocking(test_dit):
    async def main():
        async with orvel.aio.connect(test_dit.uri) as conn:
            dse = await sch.root_dse(conn)
            s = await sch.schema(conn)
            assert await sch.schema(conn) is s  # cached, still awaitable
            return dse, s

    dse, s = asyncio.run(main())
    assert dse.naming_contexts == ["dc=example,dc=com"] and s.attribute("cn").name == "cn"


def test_a_schema_decodes_search_results(test_dit):
    from orvel import values

    with orvel.connect(test_dit.uri) as conn:
        s = sch.schema(conn)
        entries = values.decode_entries(list(conn.search("dc=example,dc=com", filter="(uid=bjensen)",
                                                         attrs=["*", "+"])), s)
    (dn, attrs), = entries
    assert type(attrs["createTimestamp"][0]).__name__ == "datetime" and attrs["cn"][0] == "Barbara Jensen"
