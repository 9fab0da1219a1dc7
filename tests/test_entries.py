"""Entries as the server sent them, including shapes slapd never sends, turned
into (dn, attrs) tuples (through the scripted responder)."""

import sys

import pytest

import _orvel
from support.responder import Raw, entry, octets, sequence, tlv


def search(responder, entries, **kwargs):
    server = responder(entries, **kwargs)
    c = _orvel.open(server.host, server.port)
    return c.search_s("o=x", 2, "(objectClass=*)")


def each_way(responder, entries):
    """The result of search_s, of result(all=1) and of result(all=0), which
    must all agree."""
    server = responder(entries)
    c = _orvel.open(server.host, server.port)
    sync = c.search_s("o=x", 2, "(objectClass=*)")
    kind, whole = c.result(c.search("o=x", 2, "(objectClass=*)"))
    assert kind == "RES_SEARCH_RESULT"
    msgid = c.search("o=x", 2, "(objectClass=*)")
    single = []
    while True:
        kind, data = c.result(msgid, 0)
        if kind == "RES_SEARCH_RESULT":
            assert data == []
            break
        assert kind == "RES_SEARCH_ENTRY" and len(data) == 1
        single += data
    assert sync == whole == single
    return sync


@pytest.mark.parametrize(
    "attributes, expected",
    [
        # a name met twice keeps one list, the first occurrence's values first
        ([("cn", ["a", "b"]), ("sn", ["s"]), ("cn", ["c"])], {"cn": [b"a", b"b", b"c"], "sn": [b"s"]}),
        ([("cn", []), ("cn", ["a"]), ("cn", [])], {"cn": [b"a"]}),
        # two spellings are two keys
        ([("cn", ["a"]), ("CN", ["b"]), ("Cn", ["c"])], {"cn": [b"a"], "CN": [b"b"], "Cn": [b"c"]}),
        # values exactly as sent
        ([("x", [b"\x00", b"a\x00b\x00", b"", b"\xff\xfe"])], {"x": [b"\x00", b"a\x00b\x00", b"", b"\xff\xfe"]}),
        ([("big", [bytes(range(256)) * 400])], {"big": [bytes(range(256)) * 400]}),
        # no values, no attributes
        ([("empty", [])], {"empty": []}),
        ([], {}),
    ],
)
def test_attributes(responder, attributes, expected):
    assert each_way(responder, [entry("cn=e,o=x", attributes)]) == [("cn=e,o=x", expected)]


def test_names_and_dns_as_str(responder):
    raw_dn = b"cn=caf\xc3\xa9 \xff,o=x"
    result = each_way(responder, [entry(raw_dn, [(b"n\xffme", ["v"]), ("caf\u00e9", ["w"])])])
    ((dn, attrs),) = result
    assert type(dn) is str and dn == raw_dn.decode("utf-8", "surrogateescape")
    assert attrs == {"n\udcffme": [b"v"], "caf\u00e9": [b"w"]}
    # what the module returned goes back to the server byte for byte
    server = responder()
    c = _orvel.open(server.host, server.port)
    c.search_s(dn, 0, "(objectClass=*)", list(attrs))
    assert server.searches()[0]["base"] == raw_dn
    assert server.searches()[0]["attributes"] == [b"n\xffme", "caf\u00e9".encode()]


def test_many_entries_with_changing_names(responder):
    """Entries whose names come in other orders, go missing, or appear for
    the first time late in the result."""
    entries, expected = [], []
    for i in range(300):
        attributes = [("objectClass", ["top", "person"]), ("cn", [f"n{i}"])]
        if i % 3 == 0:
            attributes.append(("mail", [f"{i}@x"]))
        if i % 2:
            attributes.reverse()
        if i == 250:
            attributes.append(("late", ["yes"]))
        if i % 7 == 0:
            attributes.insert(1, ("CN", [f"upper{i}"]))
        entries.append(entry(f"cn=n{i},o=x", attributes))
        values = {}
        for name, vals in attributes:
            values.setdefault(name, []).extend(v.encode() for v in vals)
        expected.append((f"cn=n{i},o=x", values))
    result = each_way(responder, entries)
    assert result == expected
    for (_, got), (_, want) in zip(result, expected):
        assert list(got) == list(want)  # keys in the order the server sent them


def test_name_objects_shared_and_references_exact(responder):
    entries = [entry(f"cn={i},o=x", [("cn", [f"value {i}"]), ("sn", ["surname"])]) for i in range(3)]
    result = search(responder, entries)
    names = [list(attrs) for _, attrs in result]
    assert names == [["cn", "sn"]] * 3
    cn = names[0][0]
    assert all(n[0] is cn for n in names)  # one str for the name across the result
    del names
    # three dictionaries, this variable and getrefcount's argument: nothing leaked
    assert sys.getrefcount(cn) == 3 + 2
    # each held once by its container, plus the loop variable and the argument
    for dn, attrs in result:
        assert sys.getrefcount(dn) == 3
        for values in attrs.values():
            assert sys.getrefcount(values) == 3
            assert all(sys.getrefcount(v) == 3 for v in values)


def test_more_names_than_are_kept(responder):
    attributes = [(f"a{i}", [str(i)]) for i in range(600)] + [("a5", ["again"])]
    expected = {f"a{i}": [str(i).encode()] for i in range(600)}
    expected["a5"].append(b"again")
    result = each_way(responder, [entry("cn=wide,o=x", attributes), entry("cn=wide2,o=x", attributes)])
    assert result == [("cn=wide,o=x", expected), ("cn=wide2,o=x", expected)]


def test_large_result(responder):
    entries = [
        entry(f"uid=u{i},o=x", [("objectClass", ["top", "account"]), ("uid", [f"u{i}"]), ("description", [f"d{i}" * 20, b"\x00" * i])])
        for i in range(3000)
    ]
    result = search(responder, entries)
    assert len(result) == 3000
    assert result[1234] == (
        "uid=u1234,o=x",
        {"objectClass": [b"top", b"account"], "uid": [b"u1234"], "description": [b"d1234" * 20, b"\x00" * 1234]},
    )


def test_no_entries(responder):
    assert each_way(responder, []) == []


# -- entries that cannot be read --------------------------------------------------

BROKEN_DN = [
    Raw(tlv(0x64, octets("cn=broken,o=x"))),  # a DN and no attribute list
    Raw(tlv(0x64, bytes([0x04, 0x20]) + b"cn=short")),  # a DN longer than the entry
    Raw(tlv(0x64, bytes([0x04, 0x80]) + b"cn=x\x00\x00" + sequence())),  # a DN of indefinite length
    Raw(tlv(0x64, octets("cn=x") + bytes([0x30, 0x05]) + sequence())),  # a list longer than the entry
]


@pytest.mark.parametrize("broken", BROKEN_DN)
def test_undecodable_dn_raises_and_returns_nothing(responder, broken):
    server = responder([entry("cn=a,o=x", [("cn", ["a"])]), broken])
    c = _orvel.open(server.host, server.port)
    with pytest.raises(_orvel.DECODING_ERROR) as info:
        c.search_s("o=x", 2, "(objectClass=*)")
    assert info.value.args[0]["desc"] == "Decoding error"
    with pytest.raises(_orvel.DECODING_ERROR):
        c.result(c.search("o=x", 2, "(objectClass=*)"))
    assert c.valid == 1


VALUES = sequence(octets("v"), tag=0x31)

UNDECODABLE_ATTRIBUTES = [
    tlv(0x30, bytes([0x04, 0x05]) + b"ab"),  # a name longer than its attribute
    sequence(octets("sn"), tlv(0x31, octets("aa") + bytes([0x04, 0x09]) + b"bb")),  # a value longer than its set
    sequence(octets("sn"), bytes([0x31, 0x09]) + octets("aa")),  # a set longer than its attribute
    bytes([0x30, 0x05]) + octets("sn"),  # an attribute longer than the list
    bytes([0x30, 0x80]) + octets("sn") + VALUES + b"\x00\x00",  # indefinite lengths
    sequence(octets("sn"), bytes([0x31, 0x80]) + octets("v") + b"\x00\x00"),
    sequence(octets("sn"), tlv(0x31, bytes([0x04, 0x80]) + b"v\x00\x00")),
    bytes([0x30, 0x85, 0, 0, 0, 0, 9]) + octets("sn") + VALUES,  # lengths of five octets
    sequence(bytes([0x04, 0x85, 0, 0, 0, 0, 2]) + b"sn", VALUES),
    sequence(octets("sn"), bytes([0x31, 0x85, 0, 0, 0, 0, 3]) + octets("v")),
    sequence(octets("sn"), VALUES, tag=0x31),  # wrong tags
    sequence(octets("sn", tag=0x0C), VALUES),
    sequence(octets("sn"), sequence(octets("v"))),
    sequence(octets("sn"), sequence(octets("v", tag=0x02), tag=0x31)),
    sequence(octets("sn"), VALUES, octets("extra")),  # something after the values
    sequence(octets("sn")),  # no values at all
    sequence(),
    b"\x30",  # a tag and nothing more
]


@pytest.mark.parametrize("first", [False, True], ids=["after-one", "first"])
@pytest.mark.parametrize("bad", UNDECODABLE_ATTRIBUTES)
def test_walk_ending_early_keeps_what_it_gathered(responder, bad, first):
    good = sequence(octets("cn"), sequence(octets("a"), tag=0x31))
    after = sequence(octets("sn"), sequence(octets("never"), tag=0x31))
    attributes = [bad, after] if first else [good, bad, after]
    broken = Raw(tlv(0x64, octets("cn=t,o=x") + sequence(*attributes)))
    result = each_way(responder, [broken, entry("cn=u,o=x", [("cn", ["u"])])])
    assert result == [("cn=t,o=x", {} if first else {"cn": [b"a"]}), ("cn=u,o=x", {"cn": [b"u"]})]


def test_long_length_forms(responder):
    """Lengths in the long form, up to four octets and not minimal, are
    read like the short form."""
    value = b"x" * 70000
    attribute = sequence(
        bytes([0x04, 0x84, 0, 0, 0, 2]) + b"cn",
        tlv(0x31, bytes([0x04, 0x83]) + len(value).to_bytes(3, "big") + value + bytes([0x04, 0x81, 1]) + b"y"),
    )
    broken = Raw(tlv(0x64, octets("cn=t,o=x") + sequence(attribute, attribute)))
    assert each_way(responder, [broken]) == [("cn=t,o=x", {"cn": [value, b"y", value, b"y"]})]
