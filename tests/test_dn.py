"""orvel.dn: RFC 4514 escaping, and DNs split into RDNs and written back on
libldap's own parser and writer, checked against libldap's ldap_explode_dn
and against what a real slapd takes for the same entry."""

import pytest
from hypothesis import example, given, settings
from hypothesis import strategies as st

import _orvel
import orvel.dn
from orvel import ldif
from orvel.dn import BER
from orvel.testing import SlapdServer

from support import SUFFIX, TEST_DIT

HOSTILE_DNS = [
    ("", []),
    ("cn=Smith\\, John,dc=example", [[("cn", "Smith, John")], [("dc", "example")]]),
    ("cn=a+sn=b+uid=c,o=x", [[("cn", "a"), ("sn", "b"), ("uid", "c")], [("o", "x")]]),
    ("cn=a\\+b,o=x", [[("cn", "a+b")], [("o", "x")]]),
    ("cn=#04024869,o=x", [[("cn", BER(b"\x04\x02Hi"))], [("o", "x")]]),
    ("cn=\\#not hex,o=x", [[("cn", "#not hex")], [("o", "x")]]),
    ("cn=J\u00fcrgen,o=\u65e5\u672c", [[("cn", "J\u00fcrgen")], [("o", "\u65e5\u672c")]]),
    ("cn=J\\C3\\BCrgen,o=x", [[("cn", "J\u00fcrgen")], [("o", "x")]]),
    ("cn=trailing\\ ,o=x", [[("cn", "trailing ")], [("o", "x")]]),
    ("cn=\\ leading,o=x", [[("cn", " leading")], [("o", "x")]]),
    ("cn=unescaped trailing   ,o=x", [[("cn", "unescaped trailing")], [("o", "x")]]),
    ("cn=nul\\00inside,o=x", [[("cn", "nul\x00inside")], [("o", "x")]]),
    ("cn=\\\"quoted\\\" \\<x\\> \\; \\\\,o=x", [[("cn", '"quoted" <x> ; \\')], [("o", "x")]]),
    ("cn=a=b,o=x", [[("cn", "a=b")], [("o", "x")]]),
    ("CN=Upper , O = spaced", [[("CN", "Upper")], [("O", "spaced")]]),
    ("2.5.4.3=by oid,o=x", [[("2.5.4.3", "by oid")], [("o", "x")]]),
    ("cn=\\FF\\FEbytes,o=x", [[("cn", "\udcff\udcfebytes")], [("o", "x")]]),
]


@pytest.mark.parametrize("dn, rdns", HOSTILE_DNS)
def test_parse(dn, rdns):
    got = orvel.dn.parse(dn)
    assert got == rdns
    assert [[type(v) for _, v in rdn] for rdn in got] == [[type(v) for _, v in rdn] for rdn in rdns]
    assert orvel.dn.parse(dn.encode("utf-8", "surrogateescape")) == rdns


def _test_dit_dns():
    with open(TEST_DIT, "rb") as handle:
        return [dn for dn, _ in ldif.load(handle)]


@pytest.mark.parametrize(
    "dn", [dn for dn, _ in HOSTILE_DNS if "\\FF" not in dn] + _test_dit_dns()
)
def test_format_of_parse_is_libldaps_own_normalisation(dn):
    written = orvel.dn.format(orvel.dn.parse(dn))
    assert written == ",".join(_orvel.explode_dn(dn))
    assert orvel.dn.parse(written) == orvel.dn.parse(dn)


def test_pretty_keeps_characters_the_plain_form_writes_as_hex():
    rdns = [[("cn", "J\u00fcrgen"), ("sn", "a,b")], [("o", "x")]]
    assert orvel.dn.format(rdns) == "cn=J\\C3\\BCrgen+sn=a\\2Cb,o=x"
    assert orvel.dn.format(rdns, pretty=True) == "cn=J\u00fcrgen+sn=a\\2Cb,o=x"


ESCAPE_CASES = [
    ("plain", "plain"),
    ("Smith, John", "Smith\\, John"),
    ('a+b"c;d<e>f\\g', 'a\\+b\\"c\\;d\\<e\\>f\\\\g'),
    ("#start", "\\#start"),
    (" both ", "\\ both\\ "),
    (" ", "\\ "),
    ("mid # and  spaces", "mid # and  spaces"),
    ("nul\x00", "nul\\00"),
    ("J\u00fcrgen", "J\u00fcrgen"),
    (b"J\xc3\xbcrgen", "J\u00fcrgen"),
    (b"\xff,\xfe", "\\FF\\,\\FE"),
    ("\udcff raw", "\\FF raw"),
    ("", ""),
]


@pytest.mark.parametrize("value, escaped", ESCAPE_CASES)
def test_escape(value, escaped):
    assert orvel.dn.escape(value) == escaped
    if value:
        parsed = orvel.dn.parse(f"cn={escaped},o=x")[0]
        raw = value if isinstance(value, bytes) else value.encode("utf-8", "surrogateescape")
        assert [(t, v.encode("utf-8", "surrogateescape")) for t, v in parsed] == [("cn", raw)]


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda: orvel.dn.parse("cn"), ValueError, "not a valid DN"),
        (lambda: orvel.dn.parse("cn=a,"), ValueError, "not a valid DN"),
        (lambda: orvel.dn.parse("cn=a;o=b"), ValueError, "not a valid DN"),
        (lambda: orvel.dn.parse("cn=a\x00"), ValueError, "embedded null"),
        (lambda: orvel.dn.parse(None), TypeError, "dn must be str or bytes"),
        (lambda: orvel.dn.format([[("c n", "x")]]), ValueError, "not an attribute type"),
        (lambda: orvel.dn.format([[("1..2", "x")]]), ValueError, "not an attribute type"),
        (lambda: orvel.dn.format([[]]), ValueError, "RDN 0 is empty"),
        (lambda: orvel.dn.format(["cn=x"]), TypeError, "RDN 0 must be a list"),
        (lambda: orvel.dn.format([[("cn", "x", "y")]]), TypeError, r"\(type, value\) tuple"),
        (lambda: orvel.dn.format([[("cn", 5)]]), TypeError, "must be str or bytes, not int"),
        (lambda: orvel.dn.format([[(b"cn", "x")]]), TypeError, "attribute type must be str"),
        (lambda: orvel.dn.format([[("cn", b"\xff")]]), ValueError, "not UTF-8"),
        (lambda: orvel.dn.format([[("cn", BER())]]), ValueError, "BER value of 'cn' is empty"),
        (lambda: orvel.dn.format(5), TypeError, "sequence of RDNs"),
        (lambda: orvel.dn.escape(5), TypeError, "str or bytes"),
    ],
)
def test_errors_name_the_fault(call, error, message):
    with pytest.raises(error, match=message):
        call()


def _rdns_cleared_by_an_rdns_iter():
    rdns = []

    class Clearing:
        def __iter__(self):
            rdns.clear()
            return iter([("cn", "x")])

    rdns += [Clearing(), [("cn", "y")]]
    return [rdns], "cn=x,cn=y"


def _rdn_grown_by_a_values_class():
    rdn = []

    class Growing(bytes):
        @property
        def __class__(self):
            rdn.extend([("cn", "v")] * 5000)
            return bytes

    rdn += [("cn", Growing(b"a")), ("sn", "b")]
    return [[rdn]], "cn=a+sn=b"


def _rdn_cleared_by_a_values_class():
    rdn = []

    class Clearing(bytes):
        @property
        def __class__(self):
            rdn.clear()
            return bytes

    rdn += [("cn", Clearing(b"a")), ("sn", "b" * 100)]
    return [[rdn]], "cn=a+sn=" + "b" * 100


@pytest.mark.parametrize("make", [_rdns_cleared_by_an_rdns_iter, _rdn_grown_by_a_values_class,
                                  _rdn_cleared_by_a_values_class])
def test_format_reads_the_rdns_as_they_were_when_called(make):
    args, dn = make()
    assert orvel.dn.format(*args) == dn


def test_bytes_values_are_string_values_and_ber_values_keep_the_hex_form():
    assert orvel.dn.format([[("cn", b"Hi")]]) == "cn=Hi"
    assert orvel.dn.format([[("cn", BER(b"\x04\x02Hi"))]]) == "cn=#04024869"
    assert repr(BER(b"\x01")) == "BER(b'\\x01')"


def test_slapd_finds_each_entry_by_the_dn_format_writes(ldap_tool):
    # entries whose RDNs hold everything that needs escaping, added by
    # ldapadd and looked up again by the DNs that format writes
    values = ["Smith, John", "a+b", "#hash", " lead", "trail ", 'q"<>;\\', "J\u00fcrgen", "x=y"]
    with SlapdServer(suffix=SUFFIX) as server:
        dns = [orvel.dn.format([[("cn", v)], *orvel.dn.parse(SUFFIX)]) for v in values]
        dns.append(orvel.dn.format([[("cn", "multi"), ("sn", "valued, too")], *orvel.dn.parse(SUFFIX)]))
        entries = [(dn, {"objectClass": "person", "sn": "x", **dict(orvel.dn.parse(dn)[0])}) for dn in dns]
        for dn, attrs in entries:
            attrs["cn"] = [orvel.dn.parse(dn)[0][0][1]]
        added = ldap_tool(server, "ldapadd", input=ldif.dumps(entries))
        assert added.returncode == 0, added.stderr
        for dn, attrs in entries:
            found = ldap_tool(server, "ldapsearch", "-LLL", "-s", "base", "-b", dn, "cn")
            assert found.returncode == 0, (dn, found.stderr)
            ((got_dn, got),) = list(ldif.loads(found.stdout))
            assert orvel.dn.parse(got_dn) == orvel.dn.parse(dn)
            assert got["cn"] == [v.encode() for v in attrs["cn"]]


_TYPES = st.sampled_from(["cn", "sn", "uid", "dc", "o", "2.5.4.3", "x-custom-1"])
_VALUES = st.one_of(
    st.text(min_size=1, max_size=20),
    st.binary(min_size=1, max_size=8).map(BER),
)


@settings(max_examples=300, deadline=None)
@given(st.lists(st.lists(st.tuples(_TYPES, _VALUES), min_size=1, max_size=3), max_size=4))
def test_any_rdns_survive_format_then_parse(rdns):
    text = orvel.dn.format(rdns)
    assert orvel.dn.parse(text) == [[(t, v) for t, v in rdn] for rdn in rdns]
    assert orvel.dn.parse(orvel.dn.format(rdns, pretty=True)) == orvel.dn.parse(text)
    assert text == (",".join(_orvel.explode_dn(text)) if rdns else "")


@settings(max_examples=500, deadline=None)
@given(st.text(alphabet=st.sampled_from(list("cnou=,+;\\#\" <>0123456789ABCDEFabcdef\u00fc\udcff\x00")), max_size=30))
@example("0=# ")  # a BER value of no bytes
def test_any_text_parses_or_raises_value_error(text):
    try:
        rdns = orvel.dn.parse(text)
    except ValueError:
        return
    try:
        written = orvel.dn.format(rdns)
    except ValueError as error:
        assert "not UTF-8" in str(error)  # the one thing libldap cannot write back
        return
    assert orvel.dn.parse(written) == rdns
