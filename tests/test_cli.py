"""The orvel command line against real slapd servers, next to OpenLDAP's
own tools: the same search prints the same LDIF as ldapsearch, errors come
out on stderr with the tools' exit codes, and apply stops at the first
failing record."""

import os
import pty
import re
import subprocess
import sys

import pytest

import orvel
from orvel import ldif
from orvel.testing import SlapdServer, entry_ldif

from support import PEOPLE, SUFFIX, base_ldif, password_file


def run_orvel(*args, input=None, stderr=subprocess.PIPE):
    return subprocess.run(
        [sys.executable, "-m", "orvel", *args],
        input=input.encode() if isinstance(input, str) else input,
        stdout=subprocess.PIPE,
        stderr=stderr,
        timeout=60,
    )


@pytest.fixture
def manager_args(test_dit, tmp_path):
    return ["-H", test_dit.url, "-D", test_dit.root_dn, "-y", password_file(tmp_path, test_dit.root_password)]


SEARCHES = [
    ["-b", SUFFIX],
    ["-b", SUFFIX, "(objectClass=*)", "*", "+"],
    ["-b", SUFFIX, "-s", "one"],
    ["-b", SUFFIX, "-s", "base", "(objectClass=*)", "dc", "o"],
    ["-b", "ou=People," + SUFFIX, "-s", "children", "(cn=*Jensen)", "cn", "sn", "userPassword"],
    ["-b", SUFFIX, "(&(objectClass=groupOfNames)(cn=*Staff))", "member", "description"],
    ["-b", "ou=Information Technology Division,ou=People," + SUFFIX, "(description=*)"],
    ["-b", SUFFIX, "(cn=nobody)"],
]


@pytest.mark.parametrize("search", SEARCHES)
def test_search_prints_what_ldapsearch_prints(test_dit, ldap_tool, manager_args, search):
    tool_args = search
    expected = ldap_tool(test_dit, "ldapsearch", "-LLL", "-o", "ldif-wrap=76", *tool_args)
    assert expected.returncode == 0, expected.stderr
    got = run_orvel("search", *manager_args, *search)
    assert got.returncode == 0 and got.stderr == b""
    assert list(ldif.loads(got.stdout)) == list(ldif.loads(expected.stdout))
    assert got.stdout == expected.stdout
    expected = ldap_tool(test_dit, "ldapsearch", "-LLL", "-o", "ldif-wrap=76", "-E", "pr=3/noprompt", *tool_args)
    # ldapsearch puts each page's cookie between the pages as a comment
    expected_text = re.sub(rb"(?m)^# pagedresults: cookie=.*\n", b"", expected.stdout)
    paged = run_orvel("search", *manager_args, "--paged", "3", *search)
    assert paged.returncode == 0 and paged.stdout == expected_text


def test_paged_search_cut_by_a_limit_prints_what_came_before_the_error(ldap_tool):
    people = "".join(
        entry_ldif(f"uid=u{i},{PEOPLE}", {"objectClass": "inetOrgPerson", "uid": f"u{i}", "cn": "u", "sn": "u"})
        for i in range(30)
    )
    # a page larger than the limit: the server sends the limit's worth, then its error
    with SlapdServer(suffix=SUFFIX, ldif=base_ldif() + people, extra_config=["limits * size=12"]) as server:
        expected = ldap_tool(server, "ldapsearch", "-LLL", "-b", PEOPLE, "-E", "pr=20/noprompt", "dn", bind=False)
        got = run_orvel("search", "-H", server.url, "-b", PEOPLE, "--paged", "20", "(objectClass=*)", "dn")
    assert expected.returncode == got.returncode == 4
    assert got.stdout == expected.stdout and got.stdout.count(b"dn: ") == 12
    assert got.stderr == b"orvel search: Size limit exceeded (4)\n"


def test_search_of_the_whole_dit_gives_its_19_entries(manager_args):
    got = run_orvel("search", *manager_args, "-b", SUFFIX)
    assert len(list(ldif.loads(got.stdout))) == 19


def test_running_count_only_when_stderr_is_a_terminal(manager_args):
    master, slave = pty.openpty()
    try:
        got = run_orvel("search", *manager_args, "-b", SUFFIX, stderr=slave)
        os.close(slave)
        slave = -1
        shown = b""
        while True:
            try:
                chunk = os.read(master, 4096)
            except OSError:
                break
            if not chunk:
                break
            shown += chunk
    finally:
        if slave >= 0:
            os.close(slave)
        os.close(master)
    assert got.returncode == 0
    assert b"\r1 entries" in shown and shown.endswith(b"\r\x1b[K")
    assert b"entries" not in got.stdout
    assert run_orvel("search", *manager_args, "-b", SUFFIX).stderr == b""


def test_whoami_says_what_ldapwhoami_says(test_dit, ldap_tool, manager_args):
    for bind, args in ((True, manager_args), (False, ["-H", test_dit.url])):
        expected = ldap_tool(test_dit, "ldapwhoami", bind=bind)
        got = run_orvel("whoami", *args)
        assert got.returncode == expected.returncode == 0
        assert got.stdout == expected.stdout


@pytest.mark.parametrize(
    "args, status, message",
    [
        (["search", "-H", "ldap://127.0.0.1:1", "-b", SUFFIX], 255, b"Can't contact LDAP server (-1)"),
        (["search", "{uri}", "-b", "ou=nowhere," + SUFFIX], 32, b"No such object (32)\n\tmatched DN: " + SUFFIX.encode()),
        (["search", "{uri}", "-b", SUFFIX, "(cn=unbalanced"], 249, b"Bad search filter (-7)"),
        (["search", "{uri}", "-b", SUFFIX, "-z", "2"], 4, b"Size limit exceeded (4)"),
        (["whoami", "{uri}", "-D", "cn=Manager," + SUFFIX, "-y", "{wrong}"], 49, b"Invalid credentials (49)"),
        (["whoami", "{uri}", "-D", "cn=Manager," + SUFFIX, "-y", "/nonexistent/pw"], 1, b"cannot read the password file"),
        (["whoami", "{uri}", "-y", "{wrong}"], 1, b"needs a bind DN"),
        (["search", "{uri}", "-b", SUFFIX, "--paged", "0"], 1, b"at least 1"),
    ],
)
def test_errors_on_stderr_with_the_tools_exit_codes(test_dit, tmp_path, args, status, message):
    wrong = password_file(tmp_path, "wrong")
    argv = []
    for a in args:
        if a == "{uri}":
            argv += ["-H", test_dit.url]
        else:
            argv.append(a.replace("{wrong}", wrong))
    got = run_orvel(*argv)
    assert got.returncode == status, got.stderr
    assert message in got.stderr and b"Traceback" not in got.stderr
    assert got.stderr.startswith(b"orvel " + argv[0].encode() + b": ")


def test_no_password_on_the_command_line(test_dit):
    got = run_orvel("whoami", "-H", test_dit.url, "-D", "cn=Manager," + SUFFIX, "-w", "secret")
    assert got.returncode == 2 and b"unrecognized arguments: -w secret" in got.stderr


@pytest.fixture
def writable(tmp_path):
    with SlapdServer(suffix=SUFFIX, ldif=base_ldif()) as server:
        server.args = ["-H", server.url, "-D", server.root_dn, "-y", password_file(tmp_path, server.root_password)]
        yield server


def _entries(server):
    with orvel.connect(server.uri) as conn:
        conn.bind(server.root_dn, server.root_password)
        return {dn: attrs for dn, attrs in conn.search(SUFFIX)}


def test_apply_runs_change_records_like_ldapmodify(writable, tmp_path):
    changes = ldif.dumps([
        (f"cn=Carol,{PEOPLE}", {"objectClass": "person", "cn": "Carol", "sn": "Diaz"}),
        ldif.Change(f"cn=Carol,{PEOPLE}", "modify", [(orvel.MOD_ADD, "description", [b"new"])]),
        ldif.Change(f"cn=Carol,{PEOPLE}", "modrdn", {"newrdn": "cn=Caroline", "deleteoldrdn": True,
                                                      "newsuperior": None}),
        ldif.Change(f"cn=Bob Jones,{PEOPLE}", "delete", None),
    ])
    path = tmp_path / "changes.ldif"
    path.write_text(changes)
    got = run_orvel("apply", *writable.args, "-f", str(path))
    assert got.returncode == 0, got.stderr
    assert got.stdout.decode().splitlines() == [
        f'adding new entry "cn=Carol,{PEOPLE}"', "",
        f'modifying entry "cn=Carol,{PEOPLE}"', "",
        f'modifying rdn of entry "cn=Carol,{PEOPLE}"', "",
        f'deleting entry "cn=Bob Jones,{PEOPLE}"', "",
    ]
    entries = _entries(writable)
    assert entries[f"cn=Caroline,{PEOPLE}"]["description"] == [b"new"]
    assert f"cn=Bob Jones,{PEOPLE}" not in entries and f"cn=Carol,{PEOPLE}" not in entries


def test_apply_stops_at_the_first_failure_and_names_the_record(writable):
    changes = ldif.dumps([
        (f"cn=One,{PEOPLE}", {"objectClass": "person", "cn": "One", "sn": "1"}),
        (f"cn=Two,{PEOPLE}", {"objectClass": "person", "cn": "Two", "sn": "2"}),
        (f"cn=One,{PEOPLE}", {"objectClass": "person", "cn": "One", "sn": "1"}),
        (f"cn=Four,{PEOPLE}", {"objectClass": "person", "cn": "Four", "sn": "4"}),
    ])
    got = run_orvel("apply", *writable.args, input=changes)
    assert got.returncode == 68
    assert got.stderr == f"orvel apply: record 3 (dn: cn=One,{PEOPLE}): Already exists (68)\n".encode()
    entries = _entries(writable)
    assert f"cn=Two,{PEOPLE}" in entries and f"cn=Four,{PEOPLE}" not in entries


def test_apply_reads_the_whole_file_before_changing_anything(writable):
    text = entry_ldif(f"cn=Early,{PEOPLE}", {"objectClass": "person", "cn": "Early", "sn": "e"}) + "dn: cn=x\n bad\nno colon\n"
    got = run_orvel("apply", *writable.args, input=text)
    assert got.returncode == 1 and b"orvel apply: <stdin>: line 8: not an LDIF line" in got.stderr
    assert f"cn=Early,{PEOPLE}" not in _entries(writable)


def test_apply_dry_run_and_file_urls(writable, tmp_path):
    photo = tmp_path / "photo"
    photo.write_bytes(b"\x00\xffphoto")
    text = f"dn: cn=Pic,{PEOPLE}\nobjectClass: inetOrgPerson\ncn: Pic\nsn: p\njpegPhoto:< file://{photo}\n"
    refused = run_orvel("apply", *writable.args, input=text)
    assert refused.returncode == 1 and b"refused" in refused.stderr
    dry = run_orvel("apply", *writable.args, "-n", "--allow-file-urls", input=text)
    assert dry.returncode == 0 and dry.stdout == f'!adding new entry "cn=Pic,{PEOPLE}"\n'.encode()
    assert f"cn=Pic,{PEOPLE}" not in _entries(writable)
    done = run_orvel("apply", *writable.args, "--allow-file-urls", input=text)
    assert done.returncode == 0, done.stderr
    assert _entries(writable)[f"cn=Pic,{PEOPLE}"]["jpegPhoto"] == [b"\x00\xffphoto"]


def test_passwd_sets_and_generates_passwords(writable, tmp_path):
    alice = f"cn=Alice Smith,{PEOPLE}"
    new = password_file(tmp_path, "n3w-Secret")
    got = run_orvel("passwd", *writable.args, "-T", new, alice)
    assert got.returncode == 0 and got.stdout == b"", got.stderr
    as_alice = ["-H", writable.url, "-D", alice, "-y", new]
    assert run_orvel("whoami", *as_alice).stdout == f"dn:{alice}\n".encode()
    generated = run_orvel("passwd", *writable.args, alice)
    assert generated.returncode == 0, generated.stderr
    assert generated.stdout.startswith(b"New password: ")
    fresh = generated.stdout[len(b"New password: "):].rstrip(b"\n").decode()
    assert run_orvel("whoami", "-H", writable.url, "-D", alice, "-y", password_file(tmp_path, fresh)).returncode == 0
    assert run_orvel("whoami", *as_alice).returncode == 49


def test_tls_and_external(tmp_path):
    with SlapdServer(suffix=SUFFIX, tls=True, ldapi=True) as server:
        # as OpenLDAP's tools report them: a failed StartTLS as libldap's
        # connect error, a failed ldaps:// handshake as no server at all
        for args, status, text in (
            (["-H", server.uri, "-Z"], 245, b"Connect error (-11)"),
            (["-H", server.ldaps_uri], 255, b"Can't contact LDAP server (-1)"),
        ):
            got = run_orvel("whoami", *args, "--ca-file", str(server.ca_file))
            assert got.returncode == 0 and got.stdout == b"anonymous\n", got.stderr
            unchecked = run_orvel("whoami", *args)
            assert unchecked.returncode == status and text in unchecked.stderr
            assert b"certificate did not verify" in unchecked.stderr
        got = run_orvel("whoami", "-H", server.ldapi_uri, "-Y", "EXTERNAL")
        assert got.returncode == 0 and got.stdout == f"dn:{server.external_dn.lower()}\n".encode()


def test_console_script_is_installed():
    script = os.path.join(os.path.dirname(sys.executable), "orvel")
    got = subprocess.run([script, "--help"], capture_output=True, timeout=30)
    assert got.returncode == 0 and b"search" in got.stdout and b"apply" in got.stdout
