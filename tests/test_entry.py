"""orvel.Entry: search entries that decode on access (lazy=True)."""

import gc
import pickle

import pytest

import orvel
from support.responder import Raw, entry, octets, sequence, tlv

DN = "cn=Ann,dc=example,dc=com"
ATTRS = [("objectClass", ["top", "person"]), ("cn", ["Ann", "Anna"]), ("CN", ["ANN"]), ("cn", ["third"]),
         ("mail", []), ("sn", ["A"])]
# What the eager conversion makes of ATTRS: exact repeats joined, the other
# spelling kept apart.
EAGER = {"objectClass": [b"top", b"person"], "cn": [b"Ann", b"Anna", b"third"], "CN": [b"ANN"], "mail": [],
         "sn": [b"A"]}


@pytest.fixture
def scripted(responder):
    def search(*entries, lazy=True):
        server = responder(list(entries))
        with orvel.connect(f"ldap://{server.host}:{server.port}", timeout=10) as conn:
            return conn.search("dc=example,dc=com", lazy=lazy)

    return search


def test_an_entry_reads_as_the_eager_one(scripted):
    [e] = scripted(entry(DN, ATTRS))
    assert type(e) is orvel.Entry and not gc.is_tracked(e)
    assert e.dn == DN and e.keys() == list(EAGER)
    assert e == (DN, EAGER) and e == scripted(entry(DN, ATTRS), lazy=False)[0]
    assert e != (DN, {}) and e != (DN,) and e != "x"
    dn, attrs = e
    assert (dn, attrs) == (DN, EAGER) and isinstance(attrs, orvel.Attributes)
    assert (e[0], e[1], e[-2]) == (DN, EAGER, DN) and len(e) == 2
    assert e.items() == list(EAGER.items()) and e.to_dict() == EAGER
    assert pickle.loads(pickle.dumps(e)) == (DN, EAGER)
    assert repr(e) == f"orvel.Entry({DN!r}, {EAGER!r})"
    with pytest.raises(TypeError):
        hash(e)
    with pytest.raises(TypeError):
        type(e)()


@pytest.mark.parametrize("name, values", [
    ("cn", [b"Ann", b"Anna", b"third"]),  # the exact spelling first
    ("CN", [b"ANN"]),
    ("Cn", [b"Ann", b"Anna", b"third"]),  # else the first one equal but for case
    ("OBJECTCLASS", [b"top", b"person"]),
    ("mail", []),
])
def test_names_are_found_whatever_their_case(scripted, name, values):
    [e] = scripted(entry(DN, ATTRS))
    assert e[name] == values and name in e and e.get(name) == values
    assert e[name] is e.get(name)  # made once, then kept
    assert e.to_dict()[name] is e[name]


@pytest.mark.parametrize("key", ["sn;binary", "", "é", b"cn", 3.0])
def test_missing_names(scripted, key):
    [e] = scripted(entry(DN, ATTRS))
    assert key not in e and e.get(key) is None and e.get(key, 7) == 7
    with pytest.raises(KeyError):
        e[key]


def test_index_out_of_range(scripted):
    [e] = scripted(entry(DN, ATTRS))
    with pytest.raises(IndexError):
        e[2]


@pytest.mark.parametrize("attributes", [
    sequence(sequence(octets("cn"), tlv(0x31, b"\x04\x05ab"))),  # a value longer than its set
    sequence(sequence(octets("cn"), tlv(0x31, b"")), b"\x30\x05"),  # a second attribute cut short
    sequence(b"\x30\x85\x00\x00\x00\x00\x01"),  # a length of five octets
])
def test_a_part_that_cannot_be_decoded(scripted, attributes):
    [e, good] = scripted(Raw(tlv(0x64, octets(DN) + attributes)), entry("cn=b", [("cn", ["b"])]))
    assert e.dn == DN and good.to_dict() == {"cn": [b"b"]}
    with pytest.raises(orvel.DECODING_ERROR):
        e.to_dict()
    with pytest.raises(orvel.DECODING_ERROR):
        e["cn"]


def test_entries_outlive_their_connection_and_each_other(scripted):
    entries = scripted(*(entry(f"cn={i}", [("cn", [str(i) * 100])]) for i in range(2000)))
    last = entries[-1]
    del entries
    gc.collect()
    assert last.dn == "cn=1999" and last["cn"] == [b"1999" * 100]
