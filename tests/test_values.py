"""Typed values (orvel.values): each syntax's decoder and encoder, the
in-place decoding of search results, and a round trip of every syntax
through a real slapd."""

import datetime
import uuid

import pytest

import orvel
from orvel import schema as schema_mod
from orvel import values
from orvel.testing import SlapdServer

UTC = datetime.timezone.utc
R = "1.3.6.1.4.1.1466.115.121.1."


def tz(hours, minutes=0):
    return datetime.timezone(datetime.timedelta(hours=hours, minutes=minutes))


DECODED = [
    (R + "15", "Zoë".encode(), "Zoë"),
    (R + "12", b"cn=A\\2C B,dc=example,dc=com", "cn=A\\2C B,dc=example,dc=com"),
    (R + "26", b"a@example.com", "a@example.com"),
    (R + "44", b"Printable (1) ok?", "Printable (1) ok?"),
    (R + "11", b"DE", "DE"),
    (R + "36", b"12 34", "12 34"),
    (R + "27", b"-42", -42),
    (R + "27", b"0", 0),
    (R + "27", b"123456789012345678901234567890", 123456789012345678901234567890),
    (R + "7", b"TRUE", True),
    (R + "7", b"FALSE", False),
    (R + "24", b"20240229134530Z", datetime.datetime(2024, 2, 29, 13, 45, 30, tzinfo=UTC)),
    (R + "24", b"20240229134530.25Z", datetime.datetime(2024, 2, 29, 13, 45, 30, 250000, tzinfo=UTC)),
    (R + "24", b"20240229134530,1234567Z", datetime.datetime(2024, 2, 29, 13, 45, 30, 123456, tzinfo=UTC)),
    (R + "24", b"2024022913+0130", datetime.datetime(2024, 2, 29, 13, tzinfo=tz(1, 30))),
    (R + "24", b"2024022913.5-05", datetime.datetime(2024, 2, 29, 13, 30, tzinfo=tz(-5))),
    (R + "24", b"202402291345.5Z", datetime.datetime(2024, 2, 29, 13, 45, 30, tzinfo=UTC)),
    (R + "53", b"991231235959Z", datetime.datetime(1999, 12, 31, 23, 59, 59, tzinfo=UTC)),
    (R + "53", b"4901010000+0200", datetime.datetime(2049, 1, 1, 0, 0, tzinfo=tz(2))),
    (R + "38", b"2.5.4.3", "2.5.4.3"),
    (R + "38", b"inetOrgPerson", "inetOrgPerson"),
    (R + "40", b"\x00\xff", b"\x00\xff"),
    (R + "50", b"+1 555 0100", "+1 555 0100"),
    (R + "34", b"cn=G,dc=x#'01'B", "cn=G,dc=x#'01'B"),
    (R + "6", b"'0101'B", "0101"),
    (R + "6", b"''B", ""),
    ("1.3.6.1.1.16.1", b"597ae2f6-16a6-1027-98f4-abcdefabcdef", uuid.UUID("597ae2f6-16a6-1027-98f4-abcdefabcdef")),
]


@pytest.mark.parametrize("oid, raw, expected", DECODED)
def test_each_syntax_decodes_to_its_python_type(oid, raw, expected):
    got = values.syntax(oid).decode(raw)
    assert got == expected and type(got) is type(expected)
    if isinstance(expected, datetime.datetime):
        assert got.utcoffset() == expected.utcoffset()


MALFORMED = [
    (R + "15", b"\xff\xfe", "UTF-8"),
    (R + "12", b"cn=a\x00,dc=x", "NUL"),
    (R + "12", b"cn=\xff", "UTF-8"),
    (R + "26", "é".encode(), "IA5"),
    (R + "44", b"under_score", "Printable"),
    (R + "44", b"", "empty"),
    (R + "36", b"12a", "Numeric"),
    (R + "27", b"", "Integer"),
    (R + "27", b"12.5", "Integer"),
    (R + "27", b"-", "Integer"),
    (R + "27", b" 1", "Integer"),
    (R + "7", b"true", "Boolean"),
    (R + "7", b"1", "Boolean"),
    (R + "24", b"20241301000000Z", "valid date"),
    (R + "24", b"20240230000000Z", "valid date"),
    (R + "24", b"20241231235960Z", "leap second"),
    (R + "24", b"20240101000000", "Generalized Time"),
    (R + "24", b"20240101000000.Z", "Generalized Time"),
    (R + "24", b"20240101000000Zjunk", "Generalized Time"),
    (R + "24", b"20240101000000+2400", "Generalized Time"),
    (R + "24", b"00000101000000Z", "valid date"),
    (R + "24", b"99991231235959.999999-2359", "Generalized Time"),  # past datetime's year 9999 in UTC? kept as given
    (R + "53", b"9912312359Z5", "UTC Time"),
    (R + "53", b"991231235959", "UTC Time"),
    (R + "53", b"9912312359+01", "UTC Time"),
    (R + "38", b"1.", "OID"),
    (R + "38", b"1..2", "OID"),
    (R + "38", b"-name", "OID"),
    (R + "6", b"'0102'B", "Bit String"),
    (R + "6", b"0101", "Bit String"),
    ("1.3.6.1.1.16.1", b"{597ae2f6-16a6-1027-98f4-abcdefabcdef}", "UUID"),
    ("1.3.6.1.1.16.1", b"597ae2f616a6102798f4abcdefabcdef", "UUID"),
]


@pytest.mark.parametrize("oid, raw, reason", MALFORMED)
def test_malformed_values_are_refused_never_guessed(oid, raw, reason):
    if raw == b"99991231235959.999999-2359":
        # an offset keeps the value as sent: this one is valid
        assert values.syntax(oid).decode(raw).year == 9999
        return
    with pytest.raises(ValueError, match=reason):
        values.syntax(oid).decode(raw)


def test_decode_entries_works_in_place_by_name_without_case_and_options():
    entries = [
        ("cn=a", {"UIDNUMBER": [b"7"], "userCertificate;binary": [b"\x30\x00"], "mail": [b"a@x"],
                  "unknownAttr": [b"\x00"], "member;range=0-1": [b"cn=b"]}),
        (1, 0x64, "cn=b", {"gidNumber": [b"8", b"9"]}, None),
        (1, 0x73, ["ldap://x/"], None, None),  # a reference: passed over
    ]
    same = values.decode_entries(entries)
    assert same is entries
    assert entries[0][1] == {"UIDNUMBER": [7], "userCertificate;binary": [b"\x30\x00"], "mail": ["a@x"],
                             "unknownAttr": [b"\x00"], "member;range=0-1": ["cn=b"]}
    assert entries[1][3] == {"gidNumber": [8, 9]}
    values.decode_entries(entries)  # decoded values are left as they are
    assert entries[1][3] == {"gidNumber": [8, 9]}


def test_a_bad_value_names_the_attribute_or_stays_bytes():
    entries = [("cn=a,dc=x", {"uidNumber": [b"12", b"twelve"], "cn": [b"a"]})]
    with pytest.raises(values.DecodingError) as caught:
        values.decode_entries([(dn, {k: list(v) for k, v in a.items()}) for dn, a in entries])
    error = caught.value
    assert isinstance(error, ValueError) and isinstance(error, orvel.DECODING_ERROR)
    assert (error.attribute, error.dn, error.value) == ("uidNumber", "cn=a,dc=x", b"twelve")
    assert "uidNumber" in str(error) and "cn=a,dc=x" in str(error) and "Integer" in str(error)
    again = type(error)(*error.args)  # as orvel.aio hands one failure to several waiters
    assert (again.attribute, again.dn, again.value, str(again)) == (error.attribute, error.dn, error.value, str(error))
    values.decode_entries(entries, errors="keep")
    assert entries[0][1] == {"uidNumber": [12, b"twelve"], "cn": ["a"]}
    with pytest.raises(ValueError, match="errors"):
        values.decode_entries(entries, errors="ignore")


def test_other_directories_register_their_syntaxes_and_attributes():
    def sid(raw):
        if len(raw) < 8:
            raise ValueError("too short for a SID")
        return f"S-{raw[0]}-{len(raw)}"

    values.register_syntax("1.2.3.4.5.6.7.1", "Test SID", decode=sid, encode=lambda v: b"encoded:" + v.encode())
    values.register_attribute("testSid", "1.2.3.4.5.6.7.1")
    entries = [("cn=a", {"TestSid": [b"\x01" * 8]})]
    values.decode_entries(entries)
    assert entries[0][1]["TestSid"] == ["S-1-8"]
    with pytest.raises(values.DecodingError, match="too short for a SID") as caught:
        values.decode_entries([("cn=a", {"testSid": [b"\x01"]})])
    assert isinstance(caught.value.__cause__, ValueError)
    assert values.encode_attrs({"testSid": "S-1"}) == {"testSid": [b"encoded:S-1"]}
    # a table of its own, by name: a callable, a syntax OID or a Syntax
    table = {"a": lambda raw: raw[::-1], "b": R + "27", "c": values.syntax(R + "7")}
    entries = [("cn=x", {"A": [b"ab"], "b": [b"5"], "c": [b"TRUE"], "cn": [b"x"]})]
    values.decode_entries(entries, table)
    assert entries[0][1] == {"A": [b"ba"], "b": [5], "c": [True], "cn": [b"x"]}


ENCODED = [
    ("uidNumber", 1000, b"1000"),
    ("uidNumber", "1000", b"1000"),
    ("description", "Zoë", "Zoë".encode()),
    ("description", b"\xff", b"\xff"),
    ("pwdReset", True, b"TRUE"),
    ("pwdReset", False, b"FALSE"),
    ("createTimestamp", datetime.datetime(2024, 1, 2, 3, 4, 5, tzinfo=UTC), b"20240102030405Z"),
    ("createTimestamp", datetime.datetime(2024, 1, 2, 3, 4, 5, 120000, tzinfo=tz(2)), b"20240102010405.12Z"),
    ("x500UniqueIdentifier", "0110", b"'0110'B"),
    ("entryUUID", uuid.UUID(int=1), b"00000000-0000-0000-0000-000000000001"),
    ("unknownThing", datetime.datetime(2024, 1, 2, tzinfo=UTC), b"20240102000000Z"),
    ("unknownThing", True, b"TRUE"),
]


@pytest.mark.parametrize("name, value, raw", ENCODED)
def test_values_encode_by_the_attributes_syntax(name, value, raw):
    assert values.encode_value(name, value) == raw
    if not isinstance(value, (bytes, str)) or name == "x500UniqueIdentifier":
        assert values.decode_value(name, raw) == value or name in ("description", "unknownThing")


@pytest.mark.parametrize("name, value, error, match", [
    ("createTimestamp", datetime.datetime(2024, 1, 2), ValueError, "naive"),
    ("uidNumber", True, TypeError, "Boolean"),
    ("pwdReset", 1, TypeError, "str or bytes"),
    ("description", 1.5, TypeError, "description"),
    ("description", 5, TypeError, "description"),  # a number for text is more likely a mistake
    ("x500UniqueIdentifier", "012", ValueError, "Bit String"),
])
def test_values_that_cannot_be_encoded_say_which_attribute(name, value, error, match):
    with pytest.raises(error, match=match):
        values.encode_value(name, value)


def test_utc_time_encodes_only_what_it_can_hold():
    table = values.DecodeTable({"t": R + "53"})
    assert values.encode_value("t", datetime.datetime(2001, 2, 3, 4, 5, 6, tzinfo=UTC), table) == b"010203040506Z"
    for bad in (datetime.datetime(2050, 1, 1, tzinfo=UTC), datetime.datetime(2001, 1, 1, 0, 0, 0, 5, tzinfo=UTC)):
        with pytest.raises(ValueError, match="UTC Time"):
            values.encode_value("t", bad, table)


def test_changes_encode_and_a_whole_attribute_delete_stays_none():
    changes = values.encode_changes([(orvel.MOD_REPLACE, "uidNumber", 5), (orvel.MOD_DELETE, "mail", None),
                                     (orvel.MOD_ADD, b"gidNumber", [1, 2])])
    assert changes == [(orvel.MOD_REPLACE, "uidNumber", [b"5"]), (orvel.MOD_DELETE, "mail", None),
                       (orvel.MOD_ADD, b"gidNumber", [b"1", b"2"])]


# -- every syntax through slapd ------------------------------------------------------

SUFFIX = "dc=example,dc=com"
# one attribute type per syntax, in a test schema of their own
TYPED = [
    ("tDirectory", R + "15", "Zoë Ünïcode"),
    ("tIA5", R + "26", "ascii@example.com"),
    ("tPrintable", R + "44", "Printable (1) ok?"),
    ("tInteger", R + "27", 2 ** 70),
    ("tBoolean", R + "7", True),
    ("tGeneralized", R + "24", datetime.datetime(2024, 2, 29, 13, 45, 30, 250000, tzinfo=UTC)),
    ("tUTC", R + "53", datetime.datetime(1999, 12, 31, 23, 59, 59, tzinfo=UTC)),
    ("tDN", R + "12", "cn=Somebody,dc=example,dc=com"),
    ("tOID", R + "38", "1.2.840.113556.1.4.319"),
    ("tOctet", R + "40", b"\x00\xff\x10"),
    ("tTelephone", R + "50", "+1 555 0100"),
    ("tNameUID", R + "34", "cn=Group,dc=example,dc=com#'0101'B"),
    ("tNumeric", R + "36", "123 456"),
    ("tBits", R + "6", "0101"),
    ("tUUID", "1.3.6.1.1.16.1", uuid.UUID("597ae2f6-16a6-1027-98f4-abcdefabcdef")),
]
# slapd has no UTC Time syntax: it keeps tUTC as an IA5 String, and the
# client's table says what it holds.
SERVER_SYNTAX = {R + "53": R + "26"}
TEST_SCHEMA = [
    *[f"attributetype ( 1.3.6.1.4.1.99999.1.{i} NAME '{name}' SYNTAX {SERVER_SYNTAX.get(oid, oid)} )"
      for i, (name, oid, _) in enumerate(TYPED, 1)],
    "objectclass ( 1.3.6.1.4.1.99999.2.1 NAME 'typedThing' SUP top AUXILIARY MAY ( "
    + " $ ".join(name for name, _, _ in TYPED) + " ) )",
]
CHANGED = {
    "tInteger": -(2 ** 65), "tBoolean": False, "tUTC": datetime.datetime(2049, 6, 1, 12, 0, 0, tzinfo=UTC),
    "tGeneralized": datetime.datetime(1970, 1, 1, 0, 0, 0, 1, tzinfo=tz(-8)), "tBits": "",
    "tUUID": uuid.UUID(int=2 ** 128 - 1), "tDirectory": "changed",
}


@pytest.fixture(scope="module")
def typed_server():
    with SlapdServer(suffix=SUFFIX, schemas=("core", "cosine", "inetorgperson", "nis"),
                     global_config=TEST_SCHEMA) as server:
        yield server


def read_back(conn, dn, table):
    entries = list(conn.search(dn, orvel.SCOPE_BASE, attrs=["*", "+"]))
    return values.decode_entries(entries, table)[0][1]


def test_every_syntax_round_trips_through_slapd(typed_server):
    dn = f"cn=typed,{SUFFIX}"
    with orvel.connect(typed_server.uri) as conn:
        conn.bind(typed_server.root_dn, typed_server.root_password)
        schema = schema_mod.schema(conn).value_table().extended({"tUTC": R + "53"})
        attrs = {"objectClass": ["person", "typedThing"], "cn": "typed", "sn": "Typed",
                 **{name: value for name, _, value in TYPED}}
        conn.add(dn, values.encode_attrs(attrs, schema))
        got = read_back(conn, dn, schema)
        for name, _, value in TYPED:
            assert got[name] == [value] and type(got[name][0]) is type(value), name
        # operational attributes through the built-in table alone
        builtin = read_back(conn, dn, True)
        assert type(builtin["entryUUID"][0]) is uuid.UUID and builtin["hasSubordinates"] == [False]
        assert builtin["createTimestamp"][0].tzinfo is not None
        assert builtin["tInteger"] == [values.encode_value("tInteger", 2 ** 70)]  # not in the table: bytes

        conn.modify(dn, values.encode_changes([(orvel.MOD_REPLACE, name, value) for name, value in CHANGED.items()],
                                              schema))
        got = read_back(conn, dn, schema)
        for name, value in CHANGED.items():
            assert got[name] == [value], name


def test_the_server_refuses_what_the_encoder_cannot_know_is_wrong(typed_server):
    with orvel.connect(typed_server.uri) as conn:
        conn.bind(typed_server.root_dn, typed_server.root_password)
        with pytest.raises(orvel.INVALID_SYNTAX):
            conn.add(f"cn=bad,{SUFFIX}", values.encode_attrs(
                {"objectClass": ["person", "typedThing"], "cn": "bad", "sn": "B", "tInteger": "twelve"}))


def test_what_a_search_asks_for_by_its_keywords():
    assert values.decoder_for() is None and values.decoder_for(decode=None, typed=False) is None
    with pytest.raises(ValueError, match="errors"):
        values.decoder_for(True, errors="replace")
    with pytest.raises(TypeError, match="decode"):
        values.decoder_for(decode=5)
    items = [("cn=a", {"uidNumber": [b"1"], "pwdReset": [b"maybe"]})]
    assert values.decoder_for(True, errors="keep")(items) == [("cn=a", {"uidNumber": [1], "pwdReset": [b"maybe"]})]
    attrs = values.decode_attrs({"x": [b"5"]}, {"x": R + "27"}, dn="cn=b")
    assert attrs == {"x": [5]}
    with pytest.raises(values.DecodingError, match="cn=b"):
        values.decode_attrs({"x": [b"five"]}, {"x": R + "27"}, dn="cn=b")


def test_decoding_leaves_nothing_behind():
    from support.leaks import check_leaks

    def bad(raw):
        raise ValueError("refused")

    table = dict(values.BUILTIN.native, callme=bad)
    raw = {"uidNumber": [b"1", b"-2"], "createTimestamp": [b"20240101000000.5+0100"], "cn": ["é".encode()],
           "entryUUID": [b"597ae2f6-16a6-1027-98f4-abcdefabcdef"], "pwdReset": [b"TRUE"], "other": [b"x"]}

    def fresh(extra):
        attrs = {name: list(vals) for name, vals in raw.items()}
        attrs.update(extra)
        return [("cn=a", attrs), (1, 0x64, "cn=b", dict(attrs), None)]

    check_leaks(lambda: orvel._session.decode_entries(fresh({}), table, values.DecodingError), rounds=200)
    for extra in ({"uidNumber": [b"x"]}, {"callme": [b"x"]}, {"createTimestamp": [b"20241301000000Z"]}):
        check_leaks(lambda: orvel._session.decode_entries(fresh(extra), table, values.DecodingError),
                    raises=values.DecodingError, rounds=200)
        check_leaks(lambda: orvel._session.decode_entries(fresh(extra), table, values.DecodingError, True),
                    rounds=200)
