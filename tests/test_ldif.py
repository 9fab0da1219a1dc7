"""orvel.ldif: writing and reading RFC 2849 LDIF, checked against OpenLDAP's
own tools (ldapadd, ldapmodify, ldapsearch, slapcat) on real servers."""

import io
import subprocess

import pytest

import _orvel
import orvel.dn
from orvel import ldif
from orvel.ldif import Change, LDIFError
from orvel.testing import SlapdServer

from support import SUFFIX, TEST_DIT

HOSTILE_VALUES = [
    b"",
    b" leading space",
    b"trailing space ",
    b":colon first",
    b"<less-than first",
    b"nul\x00inside",
    b"line\nbreak",
    b"carriage\rreturn",
    b"\xff\xfe not UTF-8",
    "J\u00fcrgen M\u00fcller".encode(),
    b"\x1b[31m escape",
    b"x" * 300,
    b"plain text: with = signs, commas and # hashes",
]


@pytest.mark.parametrize("value", HOSTILE_VALUES)
def test_values_round_trip_byte_for_byte(value):
    record = (f"cn=x,{SUFFIX}", {"description": [value], "cn": [b"x"]})
    text = ldif.dumps([record])
    assert list(ldif.loads(text)) == [record]
    assert all(len(line) <= 76 for line in text.splitlines())
    assert text.isascii()


@pytest.mark.parametrize(
    "value, line",
    [
        (b"hello world", "description: hello world"),
        (b"", "description:"),
        (b" x", "description:: IHg="),
        (b"x ", "description:: eCA="),
        (b":x", "description:: Ong="),
        (b"<x", "description:: PHg="),
        (b"a\x00", "description:: YQA="),
        (b"\xc3\xbc", "description:: w7w="),
        (b"a\tb", "description:: YQli"),
    ],
)
def test_base64_exactly_for_values_that_are_not_safe_text(value, line):
    assert ldif.dumps([("cn=x", {"description": value})], version=False) == f"dn: cn=x\n{line}\n\n"


def test_passwords_are_written_in_base64_like_openldaps_tools():
    text = ldif.dumps([("cn=x", {"userPassword": "secret", "userPassword;binary": b"s"})], version=False)
    assert "secret" not in text and "userPassword:: c2VjcmV0" in text


def test_folding_at_76_columns():
    value = "".join(chr(ord("a") + i % 26) for i in range(200))
    text = ldif.dumps([("cn=x", {"description": value})], version=False)
    lines = text.splitlines()
    assert [len(line) for line in lines[1:5]] == [76, 76, 63, 0]
    assert all(line.startswith(" ") for line in lines[2:4])
    assert "".join([lines[1]] + [line[1:] for line in lines[2:4]]) == "description: " + value


def test_dumps_version_comment_and_record_shapes():
    records = [
        (SUFFIX, {"objectClass": ["top", "dcObject"], "dc": b"example"}),
        Change(f"cn=a,{SUFFIX}", "add", {"cn": "a", "sn": [b"b"]}),
        Change(f"cn=b,{SUFFIX}", "delete", None),
        Change(
            f"cn=c,{SUFFIX}",
            "modify",
            [
                (_orvel.MOD_ADD, "mail", [b"c@example.com"]),
                (_orvel.MOD_DELETE, "description", None),
                (_orvel.MOD_REPLACE, "sn", "C"),
                (ldif.MOD_INCREMENT, "uidNumber", [b"1"]),
            ],
        ),
        Change(f"cn=d,{SUFFIX}", "modrdn", {"newrdn": "cn=e", "deleteoldrdn": False, "newsuperior": f"ou=x,{SUFFIX}"}),
    ]
    text = ldif.dumps(records, comment="made by a test\nsecond line")
    assert text == (
        "# made by a test\n# second line\nversion: 1\n\n"
        "dn: dc=example,dc=com\nobjectClass: top\nobjectClass: dcObject\ndc: example\n\n"
        "dn: cn=a,dc=example,dc=com\nchangetype: add\ncn: a\nsn: b\n\n"
        "dn: cn=b,dc=example,dc=com\nchangetype: delete\n\n"
        "dn: cn=c,dc=example,dc=com\nchangetype: modify\nadd: mail\nmail: c@example.com\n-\n"
        "delete: description\n-\nreplace: sn\nsn: C\n-\nincrement: uidNumber\nuidNumber: 1\n-\n\n"
        "dn: cn=d,dc=example,dc=com\nchangetype: modrdn\nnewrdn: cn=e\ndeleteoldrdn: 0\n"
        "newsuperior: ou=x,dc=example,dc=com\n\n"
    )
    back = list(ldif.loads(text))
    assert back[0] == (SUFFIX, {"objectClass": [b"top", b"dcObject"], "dc": [b"example"]})
    assert back[1] == Change(f"cn=a,{SUFFIX}", "add", {"cn": [b"a"], "sn": [b"b"]})
    assert back[2] == records[2]
    assert back[3].data == [
        (_orvel.MOD_ADD, "mail", [b"c@example.com"]),
        (_orvel.MOD_DELETE, "description", None),
        (_orvel.MOD_REPLACE, "sn", [b"C"]),
        (ldif.MOD_INCREMENT, "uidNumber", [b"1"]),
    ]
    assert back[4] == records[4]


def test_dump_streams_to_a_file_and_load_reads_text_and_binary_files(tmp_path):
    path = tmp_path / "out.ldif"
    entries = ((f"cn=n{i},{SUFFIX}", {"cn": [f"n{i}".encode()], "description": [b"\xff" * i]}) for i in range(50))
    with open(path, "w", encoding="ascii") as handle:
        ldif.dump(entries, handle)
    with open(path, encoding="ascii") as text, open(path, "rb") as binary:
        assert list(ldif.load(text)) == list(ldif.load(binary))
    with open(path, "rb") as binary:
        loaded = list(ldif.load(binary))
    assert len(loaded) == 50 and loaded[49][1]["description"] == [b"\xff" * 49]


READ_CASES = [
    # folded lines, comments (folded too), CRLF, several blank lines
    (
        "version: 1\r\n\r\n# a comment\r\n#  folded\r\n  still the comment\r\ndn: cn=a,\r\n dc=x\r\n"
        "cn: a\r\ndescrip\r\n tion: one\r\n\r\n\r\n\r\ndn: cn=b,dc=x\r\ncn: b\r\n",
        [("cn=a,dc=x", {"cn": [b"a"], "description": [b"one"]}), ("cn=b,dc=x", {"cn": [b"b"]})],
    ),
    # names merged without regard to case, in the first spelling; options kept
    (
        "dn: cn=a\ncn: a\nCN: b\ncn;lang-de: c\n",
        [("cn=a", {"cn": [b"a", b"b"], "cn;lang-de": [b"c"]})],
    ),
    # base64 DN and values; spaces after the colons; a value's own trailing spaces kept
    (
        "dn:: Y249SsO8cmdlbg==\nsn::   IEplbnNlbiA=\ndescription:  two spaces before, one after \n",
        [("cn=J\u00fcrgen", {"sn": [b" Jensen "], "description": [b"two spaces before, one after "]})],
    ),
    # raw UTF-8 in a value, as many tools write it; the empty DN
    ("dn:\ncn: J\u00fcrgen\n", [("", {"cn": ["J\u00fcrgen".encode()]})]),
    # change records: moddn reads as modrdn; a modify block missing its last "-"
    (
        "dn: cn=a\nchangetype: moddn\nnewrdn: cn=b\ndeleteoldrdn: 1\n\n"
        "dn: cn=b\nchangetype: modify\nreplace: sn\nsn: x\nsn: y\n-\ndelete: mail\n",
        [
            Change("cn=a", "modrdn", {"newrdn": "cn=b", "deleteoldrdn": True, "newsuperior": None}),
            Change("cn=b", "modify", [(_orvel.MOD_REPLACE, "sn", [b"x", b"y"]), (_orvel.MOD_DELETE, "mail", None)]),
        ],
    ),
    # replace with no values (the attribute goes); delete of given values
    (
        "dn: cn=a\nchangetype: modify\nreplace: mail\n-\ndelete: cn\ncn: old\n-\n",
        [Change("cn=a", "modify", [(_orvel.MOD_REPLACE, "mail", []), (_orvel.MOD_DELETE, "cn", [b"old"])])],
    ),
    ("", []),
    ("version: 1\n", []),
]


@pytest.mark.parametrize("text, records", READ_CASES)
def test_loads(text, records):
    assert list(ldif.loads(text)) == records
    assert list(ldif.loads(text.encode("utf-8"))) == records


@pytest.mark.parametrize(
    "text, lineno, message",
    [
        (" continued\n", 1, "continuation"),
        ("cn: a\n", 1, "starts with 'dn:'"),
        ("dn: cn=a\ncn:: !!!\n", 2, "base64"),
        ("dn: cn=a\nnot a line\n", 2, "not an LDIF line"),
        ("version: 2\ndn: cn=a\n", 1, "version"),
        ("dn: cn=a\nchangetype: rename\n", 2, "changetype"),
        ("dn: cn=a\ncontrol: 1.2.3 true\nchangetype: delete\n", 2, "control"),
        ("dn: cn=a\nchangetype: delete\ncn: a\n", 3, "delete record"),
        ("dn: cn=a\nchangetype: modify\nadd: cn\nsn: x\n-\n", 4, "inside the add: cn block"),
        ("dn: cn=a\nchangetype: modify\nput: cn\n", 3, "expected add:"),
        ("dn: cn=a\nchangetype: modrdn\nnewrdn: cn=b\ndeleteoldrdn: 2\n", 2, "deleteoldrdn"),
        ("dn: cn=a\nchangetype: modrdn\nnewrdn: cn=b\n", 2, "needs newrdn and deleteoldrdn"),
        ("dn: cn=a\njpegPhoto:< file:///etc/passwd\n", 2, "refused"),
    ],
)
def test_loads_errors_name_the_line(text, lineno, message):
    with pytest.raises(LDIFError, match=message) as info:
        list(ldif.loads(text))
    assert info.value.lineno == lineno and isinstance(info.value, ValueError)


def test_file_urls_only_when_allowed_and_only_local_files(tmp_path):
    photo = tmp_path / "photo.jpg"
    photo.write_bytes(b"\xff\xd8\x00binary")
    text = f"dn: cn=a\njpegPhoto:< file://{photo}\n"
    with pytest.raises(LDIFError, match="refused"):
        list(ldif.loads(text))
    assert list(ldif.loads(text, allow_file_urls=True)) == [("cn=a", {"jpegPhoto": [b"\xff\xd8\x00binary"]})]
    for url in ("http://127.0.0.1:1/x", "file://127.0.0.1/etc/passwd", f"file://{tmp_path}/missing"):
        with pytest.raises(LDIFError, match="only file:///|cannot read"):
            list(ldif.loads(f"dn: cn=a\njpegPhoto:< {url}\n", allow_file_urls=True))


@pytest.mark.parametrize(
    "records, error",
    [
        ([("cn=a", {"cn": 5})], TypeError),
        ([("cn=a", {5: "x"})], TypeError),
        ([("cn=a", {"bad name": "x"})], ValueError),
        ([("cn=a", ["cn", "x"])], TypeError),
        ([(None, {})], TypeError),
        (["cn=a"], TypeError),
        ([Change("cn=a", "rename", None)], ValueError),
        ([Change("cn=a", "modify", [(9, "cn", [b"x"])])], ValueError),
        ([Change("cn=a", "modrdn", {"deleteoldrdn": True})], TypeError),
    ],
)
def test_dumps_refuses_bad_records(records, error):
    with pytest.raises(error):
        ldif.dumps(records)


def _nested(depth):
    outer = inner = []
    for _ in range(depth):
        inner.append([])
        inner = inner[0]
    return outer


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: ldif.dumps([], comment=5), "comment must be str or None, not int"),
        (lambda: ldif.dump([], []), "fp must be a text file open for writing, not list"),
        (lambda: ldif.dumps(5), "records must be an iterable of records, not int"),
        (lambda: list(ldif.load([b"dn: x\n", 5])), "fp must give lines of str or bytes, not int"),
        (lambda: ldif.load(5), "fp must be a file or an iterable of lines, not int"),
        (lambda: ldif.load("dn: x\n"), r"not str \(loads reads text\)"),
        (lambda: ldif.dumps([_nested(100000)]), r"a record is a \(dn, attrs\) tuple or a Change, not \[\["),
        (lambda: ldif.dumps([Change("cn=a", "modify", [_nested(100000)])]), r"a modification is an \(op, name"),
        (lambda: ldif.dumps([Change("cn=a", "modify", 5)]), r"a modify change needs a list of \(op, name, values\)"),
    ],
)
def test_arguments_of_the_wrong_kind_are_named(call, message):
    with pytest.raises(TypeError, match=message):
        call()


# -- against OpenLDAP's tools ------------------------------------------------


def _search_ldif(ldap_tool, server, base, *args):
    result = ldap_tool(server, "ldapsearch", "-LLL", "-o", "ldif-wrap=76", "-b", base, *args)
    assert result.returncode == 0, result.stderr
    return result.stdout


def _key(dn):
    return orvel.dn.format(orvel.dn.parse(dn)).lower()


def _utf8(value):
    try:
        value.decode("utf-8")
    except UnicodeDecodeError:
        return False
    return True


@pytest.fixture
def scratch_server():
    with SlapdServer(suffix=SUFFIX) as server:
        yield server


def test_ldapadd_and_ldapmodify_accept_what_dump_writes(scratch_server, ldap_tool):
    server = scratch_server
    people = f"ou=People,{SUFFIX}"
    odd = "cn=J\u00fcrgen\\, M.+sn=M\u00fcller"
    entries = [
        (people, {"objectClass": ["organizationalUnit"], "ou": "People"}),
        (f"{odd},{people}", {"objectClass": "inetOrgPerson", "cn": "J\u00fcrgen, M.", "sn": "M\u00fcller",
                            "description": [v for v in HOSTILE_VALUES if v and b"\x00" not in v and _utf8(v)],
                            "audio": [v for v in HOSTILE_VALUES if v]}),
        (f"cn=plain,{people}", {"objectClass": "person", "cn": "plain", "sn": "p", "userPassword": b"pw\xff"}),
    ]
    added = ldap_tool(server, "ldapadd", input=ldif.dumps(entries))
    assert added.returncode == 0, added.stderr
    got = list(ldif.loads(_search_ldif(ldap_tool, server, people)))
    assert {_key(dn): attrs for dn, attrs in got} == {
        _key(dn): {name: ldif._value_list(values, name) for name, values in attrs.items()} for dn, attrs in entries
    }

    changes = [
        Change(f"cn=plain,{people}", "modify", [
            (_orvel.MOD_ADD, "description", [b"added", "\u00e9t\u00e9".encode()]),
            (_orvel.MOD_REPLACE, "sn", [b" spaced "]),
            (_orvel.MOD_DELETE, "userPassword", None),
        ]),
        Change(f"cn=new,{people}", "add", {"objectClass": ["person"], "cn": "new", "sn": "n"}),
        Change(f"cn=new,{people}", "modrdn", {"newrdn": "cn=renamed", "deleteoldrdn": True, "newsuperior": None}),
        Change(f"{odd},{people}", "delete", None),
    ]
    modified = ldap_tool(server, "ldapmodify", input=ldif.dumps(changes))
    assert modified.returncode == 0, modified.stderr
    got = dict(ldif.loads(_search_ldif(ldap_tool, server, people, "-s", "one")))
    assert set(got) == {f"cn=plain,{people}", f"cn=renamed,{people}"}
    assert got[f"cn=plain,{people}"] == {
        "objectClass": [b"person"], "cn": [b"plain"], "sn": [b" spaced "], "description": [b"added", "\u00e9t\u00e9".encode()],
    }
    assert got[f"cn=renamed,{people}"]["cn"] == [b"renamed"]


def test_dumps_writes_ldapsearch_output_again_byte_for_byte(test_dit, ldap_tool):
    text = _search_ldif(ldap_tool, test_dit, SUFFIX, "(objectClass=*)", "*", "+")
    records = list(ldif.loads(text))
    assert len(records) == 19
    assert ldif.dumps(records, version=False).encode() == text


def test_load_reads_slapcat_output_into_the_entries_a_search_returns(test_dit):
    env = test_dit._env()
    dump = subprocess.run(
        ["/usr/sbin/slapcat", "-f", str(test_dit.directory / "slapd.conf")],
        capture_output=True, env=env, timeout=60, check=True,
    ).stdout
    catalogued = dict(ldif.load(io.BytesIO(dump)))
    conn = _orvel.open(test_dit.host, test_dit.port)
    try:
        conn.simple_bind_s(test_dit.root_dn, test_dit.root_password)
        searched = dict(conn.search_s(SUFFIX, _orvel.SCOPE_SUBTREE, "(objectClass=*)", ["*", "+"]))
    finally:
        conn.unbind()
    assert set(catalogued) == set(searched) and len(catalogued) == 19
    for dn, attrs in catalogued.items():
        found = {name.lower(): values for name, values in searched[dn].items()}
        assert {name.lower(): values for name, values in attrs.items()} == {
            name.lower(): found[name.lower()] for name in attrs
        }, dn
    # and the source file itself, comments, folds, base64 and all
    with open(TEST_DIT, "rb") as handle:
        source = dict(ldif.load(handle))
    for dn, attrs in source.items():
        found = {name.lower(): values for name, values in searched[dn].items()}
        assert all(found[name.lower()] == values for name, values in attrs.items()), dn

