"""The orvel command line against real slapd servers, next to OpenLDAP's
own tools: the same arguments give the same output and exit status as
ldapsearch, ldapcompare, ldapdelete and ldapmodrdn, errors come out with
the tools' exit codes, and apply stops at the first failing record."""

import os
import pty
import re
import subprocess
import sys
import types

import pytest

import orvel
from orvel import cli, ldif
from orvel.testing import SlapdServer, entry_ldif, free_port

from support import PEOPLE, SUFFIX, base_ldif, password_file


def run_orvel(*args, input=None, stderr=subprocess.PIPE, env=None):
    return subprocess.run(
        [sys.executable, "-m", "orvel", *args],
        input=input.encode() if isinstance(input, str) else input,
        stdout=subprocess.PIPE,
        stderr=stderr,
        env=env,
        timeout=60,
    )


BJORN = f"cn=Bjorn Jensen,ou=Information Technology Division,{PEOPLE}"
DOWN = "down"  # a server that is not there: a closed loopback port

# (tool, arguments after -x -H URI [-D DN -y FILE], bind as the manager, server)
DIFFERENTIAL = [
    # ldapsearch: every output level, and the first word read as a filter only
    # when it starts with "(" or holds "="
    ("ldapsearch", ["-b", SUFFIX], True, None),
    ("ldapsearch", ["-L", "-b", SUFFIX, "-s", "base"], True, None),
    ("ldapsearch", ["-LL", "-b", PEOPLE, "(cn=*Jensen)", "cn"], True, None),
    ("ldapsearch", ["-LLL", "-b", SUFFIX, "-s", "one"], True, None),
    ("ldapsearch", ["-b", SUFFIX, "dn"], True, None),
    ("ldapsearch", ["-LLL", "-b", SUFFIX, "cn", "sn"], True, None),
    ("ldapsearch", ["-LLL", "-b", SUFFIX, "cn=Barbara Jensen", "mail"], True, None),
    ("ldapsearch", ["-LLL", "-b", SUFFIX, "(objectClass=*)", "*", "+"], True, None),
    ("ldapsearch", ["-L", "-b", SUFFIX, "1.1"], True, None),
    ("ldapsearch", ["-b", SUFFIX, "(cn=Bjorn*)", "cn", "-LLL", "-s", "sub"], True, None),
    ("ldapsearch", ["-b", PEOPLE, "-s", "children", "-A"], True, None),
    ("ldapsearch", ["-LLL", "-A", "-b", SUFFIX, "(objectClass=person)", "cn", "userPassword"], True, None),
    ("ldapsearch", ["-LLL", "-b", "", "-s", "base", "namingContexts"], False, None),
    ("ldapsearch", ["-LLL", "-b", SUFFIX, "(uid=bjorn)", "userPassword"], False, None),
    ("ldapsearch", ["-LLL", "-b", SUFFIX, "-s", "base", "-a", "never", "-z", "none", "-l", "max", "o"], True, None),
    ("ldapsearch", ["-LLL", "-b", SUFFIX, "-o", "ldif-wrap=20", "(ou=*)", "ou", "description"], True, None),
    ("ldapsearch", ["-b", PEOPLE, "-s", "one", "-o", "ldif-wrap=no"], True, None),
    ("ldapsearch", ["-b", SUFFIX, "-s", "one", "-u", "1.1"], True, None),
    ("ldapsearch", ["-LLL", "-u", "-o", "ldif-wrap=20", "-b", "", "-s", "base", "1.1"], False, None),
    ("ldapsearch", ["-MM", "-P", "3", "-b", SUFFIX, "-s", "base", "-E", "pr=3/noprompt", "1.1"], True, None),
    # paged results: each page's header, cookies (mdb's, the same on the same data) and prompts
    ("ldapsearch", ["-b", SUFFIX, "-E", "pr=4/noprompt", "dn"], True, None),
    ("ldapsearch", ["-LL", "-b", SUFFIX, "-s", "one", "-E", "!pr=2/noprompt"], True, None),
    ("ldapsearch", ["-LLL", "-b", SUFFIX, "-E", "pr=5", "1.1"], True, None),
    # sorting on a server without the sssvlv overlay: ignored, or refused when critical
    ("ldapsearch", ["-LLL", "-b", SUFFIX, "-s", "one", "-E", "sss=cn:caseIgnoreOrderingMatch", "cn"], True, None),
    ("ldapsearch", ["-b", SUFFIX, "-s", "one", "-E", "!sss=-cn"], True, None),
    # failures: in the output without -L, only the status with -LLL
    ("ldapsearch", ["-b", "ou=nowhere," + SUFFIX], True, None),
    ("ldapsearch", ["-LLL", "-b", "ou=nowhere," + SUFFIX], True, None),
    ("ldapsearch", ["-b", SUFFIX, "(cn=unbalanced"], True, None),
    ("ldapsearch", ["-L", "-b", SUFFIX, "-z", "3"], True, None),
    ("ldapsearch", ["-b", SUFFIX, "-s", "one", "-z", "2", "dn"], True, None),
    ("ldapsearch", ["-LLL", "-b", SUFFIX], True, DOWN),
    # ldapcompare
    ("ldapcompare", [BJORN, "sn:Jensen"], True, None),
    ("ldapcompare", [BJORN, "sn:Smith"], True, None),
    ("ldapcompare", [BJORN, "sn::SmVuc2Vu"], False, None),
    ("ldapcompare", ["-z", BJORN, "sn:Jensen"], True, None),
    ("ldapcompare", [BJORN, "nosuch:x"], True, None),
    ("ldapcompare", [BJORN, "createTimestamp:x"], True, None),
    ("ldapcompare", ["cn=nobody," + SUFFIX, "sn:x"], True, None),
    ("ldapcompare", [BJORN, "sn:Jensen"], True, DOWN),
    ("ldapcompare", ["-M", BJORN, "sn:Jensen"], True, None),
    # ldapdelete and ldapmodrdn where they change nothing
    ("ldapdelete", ["cn=nobody," + SUFFIX], True, None),
    ("ldapdelete", ["ou=People," + SUFFIX], True, None),
    ("ldapdelete", ["-c", "cn=a," + SUFFIX, "cn=b," + SUFFIX], True, None),
    ("ldapdelete", [BJORN], False, None),
    ("ldapdelete", ["-n", BJORN], True, None),
    ("ldapmodrdn", ["cn=nobody," + SUFFIX, "cn=x"], True, None),
    ("ldapmodrdn", [BJORN, "cn=Bjorn"], False, None),
    ("ldapmodrdn", ["-n", "-r", BJORN, "cn=Bjorn"], True, None),
]
COMMANDS = {"ldapsearch": "search", "ldapcompare": "compare", "ldapdelete": "delete", "ldapmodrdn": "modrdn"}


@pytest.mark.parametrize("tool, args, bind, where", DIFFERENTIAL, ids=lambda v: " ".join(v) if isinstance(v, list) else None)
def test_same_output_and_status_as_openldaps_tools(test_dit, ldap_tool, tmp_path, tool, args, bind, where):
    server = test_dit
    if where == DOWN:
        server = types.SimpleNamespace(url=f"ldap://127.0.0.1:{free_port()}/", root_dn=test_dit.root_dn,
                                       root_password=test_dit.root_password)
    # stdin is empty for both: the paged prompt reads end of file and goes on
    expected = ldap_tool(server, tool, *args, input=b"", bind=bind)
    login = ["-D", server.root_dn, "-y", password_file(tmp_path, server.root_password)] if bind else []
    got = run_orvel(COMMANDS[tool], "-x", "-H", server.url, *login, *args, input=b"")
    assert (got.returncode, got.stdout) == (expected.returncode, expected.stdout), got.stderr
    assert b"Traceback" not in got.stderr
    assert bool(got.stderr) == bool(expected.stderr)


def _two_servers():
    return SlapdServer(suffix=SUFFIX, ldif=base_ldif()), SlapdServer(suffix=SUFFIX, ldif=base_ldif())


@pytest.mark.parametrize("tool, args", [
    ("ldapdelete", ["cn=Bob Jones," + PEOPLE, "cn=nobody," + PEOPLE, "cn=Alice Smith," + PEOPLE]),
    ("ldapdelete", ["-c", "cn=nobody," + PEOPLE, "cn=Alice Smith," + PEOPLE]),
    ("ldapdelete", ["-r", PEOPLE]),
    ("ldapdelete", ["-r", "-c", "cn=nobody," + PEOPLE, "cn=Bob Jones," + PEOPLE]),
    ("ldapmodrdn", ["cn=Alice Smith," + PEOPLE, "cn=Alice"]),
    ("ldapmodrdn", ["-r", "-s", SUFFIX, "cn=Alice Smith," + PEOPLE, "cn=Alice"]),
])
def test_changes_made_as_the_tools_make_them(ldap_tool, tmp_path, tool, args):
    first, second = _two_servers()
    with first, second:
        expected = ldap_tool(first, tool, *args, input=b"")
        got = run_orvel(COMMANDS[tool], "-x", "-H", second.url, "-D", second.root_dn,
                        "-y", password_file(tmp_path, second.root_password), *args, input=b"")
        assert (got.returncode, got.stdout) == (expected.returncode, expected.stdout), got.stderr
        after = [ldap_tool(s, "ldapsearch", "-LLL", "-b", SUFFIX, "(objectClass=*)", "cn", "sn").stdout
                 for s in (first, second)]
    assert after[0] == after[1]


@pytest.mark.parametrize("tool, text", [
    ("ldapdelete", f"cn=Bob Jones,{PEOPLE}\n\ncn=Alice Smith,{PEOPLE}\n"),
    ("ldapmodrdn", f"cn=Bob Jones,{PEOPLE}\ncn=Robert\ncn=nobody,{PEOPLE}\ncn=x\n"),
])
def test_names_read_from_stdin_and_from_a_file(ldap_tool, tmp_path, tool, text):
    listing = tmp_path / "names"
    listing.write_text(text)
    first, second = _two_servers()
    with first, second:
        expected = ldap_tool(first, tool, "-c", input=text)
        got = run_orvel(COMMANDS[tool], "-c", "-H", second.url, "-D", second.root_dn,
                        "-y", password_file(tmp_path, second.root_password), "-f", str(listing))
        assert (got.returncode, got.stdout) == (expected.returncode, expected.stdout), got.stderr
        after = [ldap_tool(s, "ldapsearch", "-LLL", "-b", SUFFIX, "dn").stdout for s in (first, second)]
    assert after[0] == after[1]


def test_sorted_and_paged_search_as_ldapsearch_prints_it(ldap_tool, tmp_path):
    people = "".join(
        entry_ldif(f"uid=u{i},{PEOPLE}", {"objectClass": "inetOrgPerson", "uid": f"u{i}", "cn": f"n{(i * 7) % 10}",
                                          "sn": "u"})
        for i in range(10)
    )
    args = ["-b", PEOPLE, "-s", "one", "-E", "sss=-cn:caseIgnoreOrderingMatch", "-E", "pr=3/noprompt", "cn"]
    with SlapdServer(suffix=SUFFIX, ldif=base_ldif() + people, sssvlv=True) as server:
        expected = ldap_tool(server, "ldapsearch", *args, bind=False)
        got = run_orvel("search", "-H", server.url, *args)
    # the sssvlv overlay's cookies point into the server's memory: the only
    # part that differs between two runs
    cookies = re.compile(rb"(?m)^(control: 1\.2\.840\.113556\.1\.4\.319 false |pagedresults: .*cookie=).*$")
    assert got.returncode == expected.returncode == 0
    assert cookies.sub(rb"\1...", got.stdout) == cookies.sub(rb"\1...", expected.stdout)
    assert b"sortResult: (0) Success" in got.stdout and got.stdout.count(b"# extended LDIF") == 4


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
    got = run_orvel("search", *manager_args, "-LLL", "-o", "ldif-wrap=76", *search)
    assert got.returncode == 0 and got.stderr == b""
    assert list(ldif.loads(got.stdout)) == list(ldif.loads(expected.stdout))
    assert got.stdout == expected.stdout
    expected = ldap_tool(test_dit, "ldapsearch", "-LLL", "-o", "ldif-wrap=76", "-E", "pr=3/noprompt", *tool_args)
    # ldapsearch puts each page's cookie between the pages as a comment
    expected_text = re.sub(rb"(?m)^# pagedresults: cookie=.*\n", b"", expected.stdout)
    paged = run_orvel("search", *manager_args, "-o", "ldif-wrap=76", "--paged", "3", *search)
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
        # ldapsearch's own paging prints the same, with a page's header and result
        same = [(ldap_tool(server, "ldapsearch", *args, bind=False), run_orvel("search", "-H", server.url, *args))
                for args in (["-b", PEOPLE, "-E", "pr=5/noprompt", "1.1"], ["-LL", "-b", PEOPLE, "-E", "pr=20"])]
    assert expected.returncode == got.returncode == 4
    assert got.stdout == expected.stdout and got.stdout.count(b"dn: ") == 12
    assert got.stderr == b"orvel search: Size limit exceeded (4)\n"
    for tool, ours in same:
        assert (ours.returncode, ours.stdout) == (tool.returncode, tool.stdout) and b"dn: " in ours.stdout


def test_search_of_the_whole_dit_gives_its_19_entries(manager_args):
    got = run_orvel("search", *manager_args, "-LLL", "-b", SUFFIX)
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
        (["search", "{uri}", "-LLL", "-b", "ou=nowhere," + SUFFIX], 32, b"No such object (32)\n\tmatched DN: " + SUFFIX.encode()),
        (["search", "{uri}", "-b", SUFFIX, "(cn=unbalanced"], 249, b"Bad search filter (-7)"),
        (["search", "{uri}", "-LL", "-b", SUFFIX, "-z", "2"], 4, b"Size limit exceeded (4)"),
        (["search", "{uri}", "-b", SUFFIX, "-E", "vlv=1/1/1/0"], 1, b"-E vlv=1/1/1/0 is not supported"),
        (["search", "{uri}", "-b", SUFFIX, "-a", "always"], 1, b"alias dereferencing is not available"),
        (["compare", "{uri}", SUFFIX, "o"], 1, b"an assertion is attr:value"),
        (["modrdn", "{uri}", SUFFIX], 1, b"invalid number of arguments (1)"),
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
    assert got.returncode == 1 and b"-w is not taken: give the password in a file (-y FILE)" in got.stderr
    assert b"secret" not in got.stderr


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
    got = run_orvel("apply", *writable.args, "-f", "-", input=changes)
    assert got.returncode == 68
    assert got.stderr == f"orvel apply: record 3 (dn: cn=One,{PEOPLE}): Already exists (68)\n".encode()
    entries = _entries(writable)
    assert f"cn=Two,{PEOPLE}" in entries and f"cn=Four,{PEOPLE}" not in entries


def test_apply_reads_the_whole_file_before_changing_anything(writable):
    text = entry_ldif(f"cn=Early,{PEOPLE}", {"objectClass": "person", "cn": "Early", "sn": "e"}) + "dn: cn=x\n bad\nno colon\n"
    got = run_orvel("apply", *writable.args, input=text)
    assert got.returncode == 1 and got.stderr == b"orvel apply: <stdin>: line 8: not an LDIF line: 'no colon'\n"
    assert f"cn=Early,{PEOPLE}" not in _entries(writable)


def test_apply_dry_run_and_file_urls(writable, tmp_path):
    photo = tmp_path / "photo"
    photo.write_bytes(b"\x00\xffphoto")
    text = f"dn: cn=Pic,{PEOPLE}\nobjectClass: inetOrgPerson\ncn: Pic\nsn: p\njpegPhoto:< file://{photo}\n"
    refused = run_orvel("apply", *writable.args, input=text)
    assert refused.returncode == 1
    assert refused.stderr == (b"orvel apply: <stdin>: line 5: a ':<' URL value is refused; --allow-file-urls "
                              b"lets orvel apply read local files\n")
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
            (["-H", server.uri, "-ZZ"], 245, b"Connect error (-11)"),
            (["-H", server.ldaps_uri], 255, b"Can't contact LDAP server (-1)"),
        ):
            got = run_orvel("whoami", *args, "--ca-file", str(server.ca_file))
            assert got.returncode == 0 and got.stdout == b"anonymous\n", got.stderr
            unchecked = run_orvel("whoami", *args)
            assert unchecked.returncode == status and text in unchecked.stderr
            assert b"certificate did not verify" in unchecked.stderr
        # -Z alone goes on without TLS, as the tools do, and says so
        tried = run_orvel("whoami", "-H", server.uri, "-Z")
        assert tried.returncode == 0 and tried.stdout == b"anonymous\n"
        assert b"warning: StartTLS failed, going on without TLS: Connect error (-11)" in tried.stderr
        got = run_orvel("whoami", "-H", server.ldapi_uri, "-Y", "EXTERNAL")
        assert got.returncode == 0 and got.stdout == f"dn:{server.external_dn.lower()}\n".encode()


def test_console_script_is_installed():
    script = os.path.join(os.path.dirname(sys.executable), "orvel")
    got = subprocess.run([script, "--help"], capture_output=True, timeout=30)
    assert got.returncode == 0 and b"search" in got.stdout and b"apply" in got.stdout


# -- ldap.conf, ldaprc and LDAP* variables -------------------------------------
# These run the command line in this process, whose libldap was set up with
# LDAPNOINIT (tests/support), and point its reader at files of their own: the
# machine's /etc/ldap/ldap.conf is never read.


@pytest.fixture
def conf_home(tmp_path, monkeypatch):
    home = tmp_path / "home"
    work = tmp_path / "work"
    home.mkdir()
    work.mkdir()
    system = tmp_path / "system.conf"
    system.write_text("URI ldap://127.0.0.1:1\nBASE o=system\nBINDDN cn=system\n")
    monkeypatch.setattr(cli, "SYSTEM_LDAP_CONF", str(system))
    monkeypatch.chdir(work)
    return types.SimpleNamespace(home=home, work=work, env={"HOME": str(home)})


@pytest.mark.parametrize("files, env, expected", [
    ({}, {}, {"URI": "ldap://127.0.0.1:1", "BASE": "o=system"}),
    # user-only options count in ldaprc files and variables, not in $LDAPCONF
    ({"home/.ldaprc": "BASE o=home\nBINDDN cn=me"}, {}, {"BASE": "o=home", "BINDDN": "cn=me"}),
    ({"home/ldaprc": "BASE o=plain", "home/.ldaprc": "BASE o=dot"}, {}, {"BASE": "o=dot"}),
    ({"work/ldaprc": "base   o=here  \n# BASE o=comment\n\n"}, {}, {"BASE": "o=here"}),
    ({"conf": "BASE o=conf\nBINDDN cn=ignored\nTLS_REQCERT never"}, {"LDAPCONF": "{tmp}/conf"},
     {"BASE": "o=conf", "TLS_REQCERT": "never"}),
    ({"home/.ldaprc": "BASE o=home", "home/mine": "BASE o=mine"}, {"LDAPRC": "mine"}, {"BASE": "o=mine"}),
    ({"work/.mine": "BASE o=ignored", "home/.mine": "BASE o=dotted"}, {"LDAPRC": "mine"}, {"BASE": "o=dotted"}),
    ({"home/.ldaprc": "BASE o=home\nURI ldap://127.0.0.1:2"}, {"LDAPBASE": "o=env", "LDAPCONF": "{tmp}/none"},
     {"BASE": "o=env", "URI": "ldap://127.0.0.1:2"}),
])
def test_ldap_conf_is_read_in_libldaps_order(conf_home, tmp_path, files, env, expected):
    for name, text in files.items():
        (tmp_path / name).write_text(text + "\n")
    environ = {**conf_home.env, **{k: v.replace("{tmp}", str(tmp_path)) for k, v in env.items()}}
    conf = cli.ldap_conf(environ)
    assert {k: conf[k] for k in expected} == expected
    assert "BINDDN" in expected or conf.get("BINDDN") is None
    assert cli.ldap_conf({**environ, "LDAPNOINIT": "1"}) == {}


def test_uri_and_base_come_from_the_configuration(conf_home, test_dit, monkeypatch, capsysbinary):
    (conf_home.home / ".ldaprc").write_text(f"URI {test_dit.uri}\nBASE ou=People,{SUFFIX}\n")
    monkeypatch.delenv("LDAPNOINIT")
    monkeypatch.setenv("HOME", str(conf_home.home))
    assert cli.main(["search", "-s", "base", "1.1"]) == 0
    out = capsysbinary.readouterr().out
    assert f"# base <ou=People,{SUFFIX}> (default) with scope baseObject\n".encode() in out
    assert f"\ndn: ou=People,{SUFFIX}\n".encode() in out
    monkeypatch.setenv("LDAPBASE", SUFFIX)
    assert cli.main(["search", "-LLL", "-s", "base", "dn"]) == 0
    assert capsysbinary.readouterr().out == f"dn: {SUFFIX}\n\n".encode()
    # the command line wins
    with pytest.raises(SystemExit) as stop:
        cli.main(["search", "-LLL", "-H", f"ldap://127.0.0.1:{free_port()}", "-s", "base"])
    assert stop.value.code == 255
    assert cli.main(["search", "-LLL", "-b", PEOPLE, "-s", "base", "dn"]) == 0
    assert capsysbinary.readouterr().out == f"dn: {PEOPLE}\n\n".encode()
