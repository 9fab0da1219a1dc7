"""The ``orvel`` command line (also ``python -m orvel``): quick looks at a
directory and changes to it, in the manner of OpenLDAP's tools.

    orvel search -H ldap://127.0.0.1 -b dc=example,dc=com "(cn=Babs*)" cn mail
    orvel whoami -H ldaps://dir.example.org -D cn=admin,dc=example,dc=org -y pwfile
    orvel apply  -H ldapi:// -Y EXTERNAL -f changes.ldif
    orvel passwd -H ldap://127.0.0.1 -Z -D uid=me,... -W -S

Passwords come from a file (``-y``) or a prompt, never from the command
line, where every user of the machine could read them. LDAP errors are
reported on stderr as the OpenLDAP tools report them, and the exit status
is the result code (255 when the server cannot be reached).
"""

from __future__ import annotations

import argparse
import getpass
import os
import stat
import sys
import time
from typing import Any, Dict, Iterator, List, NoReturn, Optional, Sequence, TextIO, Tuple

import _orvel

from . import _session, ldif
from .connection import TLS, Connection, connect

__all__ = ["main"]

SCOPES = {"base": _orvel.SCOPE_BASE, "one": _orvel.SCOPE_ONELEVEL, "sub": _orvel.SCOPE_SUBTREE, "children": 3}

# Result codes by class name, for the message and the exit status; libldap's
# client-side failures are shown with its own negative codes, as its tools
# show them, and exit with those codes modulo 256.


class Failure(Exception):
    """A failure that ends the command: a message for stderr and the exit
    status."""

    def __init__(self, message: str, status: int = 1) -> None:
        super().__init__(message)
        self.status = status


def _code_of(error: BaseException) -> Optional[int]:
    code = getattr(error, "code", None)
    if isinstance(code, int):
        return code
    codes = _session.result_codes()
    for cls in type(error).__mro__:
        if cls.__name__ in codes:
            return codes[cls.__name__]
    return None


def _describe(error: _orvel.LDAPError) -> Tuple[str, int]:
    """The message and exit status for an LDAP error, as OpenLDAP's tools
    write them: "desc (code)", then the matched DN, the server's text and
    any referrals on lines of their own."""
    details = error.args[0] if error.args and isinstance(error.args[0], dict) else None
    code = _code_of(error)
    if details is None:
        text = " ".join(str(a) for a in error.args) or type(error).__name__
        return text, 1 if code is None else code & 0xFF
    lines = [f"{details.get('desc', type(error).__name__)} ({code if code is not None else '?'})"]
    if details.get("matched"):
        lines.append(f"\tmatched DN: {details['matched']}")
    if details.get("info"):
        lines.append(f"\tadditional info: {details['info']}")
    if details.get("referrals"):
        lines.append("\treferrals:")
        lines.extend(f"\t\t{url}" for url in details["referrals"])
    return "\n".join(lines), (1 if code is None else code & 0xFF) or 1


# -- arguments ----------------------------------------------------------------


def _common(parser: argparse.ArgumentParser) -> None:
    group = parser.add_argument_group("connection")
    group.add_argument("-H", dest="uri", metavar="URI", required=True,
                       help="ldap://host:port, ldaps://..., ldapi://%%2Fpath (several separated by spaces)")
    group.add_argument("-Z", dest="start_tls", action="count", default=0,
                       help="StartTLS after connecting (it must succeed; -ZZ means the same)")
    group.add_argument("--ca-file", metavar="FILE", help="the CA certificates that the server's must chain to")
    group.add_argument("--cert-file", metavar="FILE", help="a client certificate")
    group.add_argument("--key-file", metavar="FILE", help="the client certificate's key")
    group.add_argument("--timeout", type=float, metavar="SECONDS", help="limit for connecting and each operation")
    auth = parser.add_argument_group("authentication")
    auth.add_argument("-x", dest="simple", action="store_true", help="simple bind (the default unless -Y)")
    auth.add_argument("-D", dest="binddn", metavar="DN", help="bind as DN (simple bind)")
    auth.add_argument("-y", dest="password_file", metavar="FILE",
                      help="the bind password: the whole contents of FILE")
    auth.add_argument("-W", dest="prompt", action="store_true", help="prompt for the bind password")
    auth.add_argument("-Y", dest="mechanism", metavar="MECH", help="SASL bind with MECH (EXTERNAL, SCRAM-SHA-256, ...)")
    auth.add_argument("-U", dest="authcid", metavar="USER", help="SASL authentication identity")
    auth.add_argument("-X", dest="authzid", metavar="AUTHZID", help="SASL authorization identity")
    auth.add_argument("-R", dest="realm", metavar="REALM", help="SASL realm")


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="orvel", description="Search and change LDAP directories (orvel's command line).")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", required=True)

    search = commands.add_parser("search", help="search; the entries are written as LDIF on stdout",
                                 description="Searches and writes the entries as LDIF, as ldapsearch -LLL does.")
    _common(search)
    search.add_argument("-b", dest="base", default="", metavar="BASE", help="the search base (default: the root)")
    search.add_argument("-s", dest="scope", choices=sorted(SCOPES), default="sub", help="the scope (default: sub)")
    search.add_argument("-z", dest="size_limit", type=int, default=0, metavar="N", help="at most N entries")
    search.add_argument("-l", dest="time_limit", type=int, default=0, metavar="SECONDS",
                        help="server time limit")
    search.add_argument("--paged", type=int, metavar="N", help="ask for pages of N entries (RFC 2696)")
    search.add_argument("filter", nargs="?", default="(objectClass=*)", help="default: (objectClass=*)")
    search.add_argument("attrs", nargs="*", help="the attributes to return (default: all user attributes)")

    whoami = commands.add_parser("whoami", help="the identity the server holds for the connection",
                                 description="Binds and says who the server takes you for, as ldapwhoami does.")
    _common(whoami)

    apply = commands.add_parser("apply", help="apply LDIF change records (entries are added)",
                                description="Applies LDIF records in order, as ldapmodify -a does, and stops "
                                            "at the first failure, saying which record it was.")
    _common(apply)
    apply.add_argument("-f", dest="file", metavar="FILE", help="the LDIF file (default: stdin)")
    apply.add_argument("-n", dest="dry_run", action="store_true", help="only show what would be done")
    apply.add_argument("--allow-file-urls", action="store_true",
                       help="let ':<' values read local files (refused by default)")

    passwd = commands.add_parser("passwd", help="change a password (RFC 3062)",
                                 description="Changes a password with the Password Modify operation, as "
                                             "ldappasswd does; without -S or -T the server makes one up.")
    _common(passwd)
    passwd.add_argument("-A", dest="prompt_old", action="store_true", help="prompt for the old password")
    passwd.add_argument("-t", dest="old_file", metavar="FILE", help="the old password: the contents of FILE")
    passwd.add_argument("-S", dest="prompt_new", action="store_true", help="prompt for the new password")
    passwd.add_argument("-T", dest="new_file", metavar="FILE", help="the new password: the contents of FILE")
    passwd.add_argument("user", nargs="?", help="whose password (default: the bound identity's)")
    return parser


# -- connecting ---------------------------------------------------------------


def _read_secret(path: str, what: str) -> bytes:
    try:
        with open(path, "rb") as handle:
            mode = os.fstat(handle.fileno()).st_mode
            secret = handle.read()
    except OSError as exc:
        raise Failure(f"cannot read the {what} file {path!r}: {exc.strerror}") from None
    if mode & (stat.S_IRWXG | stat.S_IRWXO):
        print(f"orvel: warning: {path!r} can be read by others (chmod 600 it)", file=sys.stderr)
    return secret


def _prompt(text: str) -> str:
    try:
        return getpass.getpass(text)
    except EOFError:
        raise Failure("no password given") from None


def _password(args: argparse.Namespace, needed: bool) -> Optional[bytes]:
    if args.password_file:
        return _read_secret(args.password_file, "password")
    if args.prompt or needed:
        return _prompt("Enter LDAP Password: ").encode("utf-8")
    return None


def _open(args: argparse.Namespace) -> Connection:
    tls = None
    if args.ca_file or args.cert_file or args.key_file:
        tls = TLS(ca_file=args.ca_file, cert_file=args.cert_file, key_file=args.key_file)
    conn = connect(args.uri, start_tls=bool(args.start_tls), tls=tls,
                   connect_timeout=args.timeout, timeout=args.timeout)
    try:
        if args.mechanism:
            mech = args.mechanism.upper()
            password = None if mech in ("EXTERNAL", "GSSAPI") else _password(args, needed=True)
            conn.bind_sasl(mech, user=args.authcid, password=password, authzid=args.authzid, realm=args.realm)
        elif args.binddn is not None:
            conn.bind(args.binddn, _password(args, needed=True))
        elif args.password_file or args.prompt:
            raise Failure("a password needs a bind DN (-D) or a SASL mechanism (-Y)")
    except BaseException:
        conn.close()
        raise
    return conn


# -- the commands -------------------------------------------------------------


class _Counter:
    """A running count of entries on stderr, when stderr is a terminal."""

    def __init__(self, stream: TextIO) -> None:
        self.stream = stream
        self.live = stream.isatty()
        self.count = 0
        self.shown = 0.0

    def step(self) -> None:
        self.count += 1
        if self.live:
            now = time.monotonic()
            if now - self.shown >= 0.2:
                self.shown = now
                self.stream.write(f"\r{self.count} entries")
                self.stream.flush()

    def done(self) -> None:
        if self.live and self.shown:
            self.stream.write("\r\x1b[K")
            self.stream.flush()


def _search(args: argparse.Namespace, out: TextIO) -> int:
    if args.paged is not None and args.paged < 1:
        raise Failure("--paged needs a page size of at least 1")
    conn = _open(args)
    counter = _Counter(sys.stderr)
    try:
        options: Dict[str, Any] = {"size_limit": args.size_limit, "time_limit": args.time_limit}
        attrs = args.attrs or None
        scope = SCOPES[args.scope]
        entries: Iterator[Tuple[str, Dict[str, List[bytes]]]]
        if args.paged:
            entries = conn.paged_search(args.base, scope, args.filter, attrs, page_size=args.paged, **options)
        else:
            entries = conn.search_iter(args.base, scope, args.filter, attrs, **options)
        try:
            for entry in entries:
                ldif.dump([entry], out, version=False)
                counter.step()
        finally:
            counter.done()
            close = getattr(entries, "close", None)
            if close is not None:
                close()
    finally:
        conn.close()
    return 0


def _whoami(args: argparse.Namespace, out: TextIO) -> int:
    conn = _open(args)
    try:
        identity = conn.whoami()
    finally:
        conn.close()
    out.write((identity or "anonymous") + "\n")
    return 0


_DOING = {"add": "adding new entry", "delete": "deleting entry", "modify": "modifying entry",
          "modrdn": "modifying rdn of entry"}


def _apply(args: argparse.Namespace, out: TextIO) -> int:
    source = args.file or "<stdin>"
    try:
        if args.file:
            with open(args.file, "rb") as handle:
                records = list(ldif.load(handle, allow_file_urls=args.allow_file_urls))
        else:
            records = list(ldif.load(sys.stdin.buffer, allow_file_urls=args.allow_file_urls))
    except OSError as exc:
        raise Failure(f"cannot read {source!r}: {exc.strerror}") from None
    except ldif.LDIFError as exc:
        raise Failure(f"{source}: {exc}") from None
    if args.dry_run:
        for record in records:
            kind = record.changetype if isinstance(record, ldif.Change) else "add"
            out.write(f'!{_DOING[kind]} "{record[0]}"\n')
        return 0
    conn = _open(args)
    try:
        for number, record in enumerate(records, 1):
            kind = record.changetype if isinstance(record, ldif.Change) else "add"
            out.write(f'{_DOING[kind]} "{record[0]}"\n')
            out.flush()
            try:
                _apply_one(conn, record)
            except _orvel.LDAPError as exc:
                message, status = _describe(exc)
                raise Failure(f"record {number} (dn: {record[0]}): {message}", status) from None
            out.write("\n")
    finally:
        conn.close()
    return 0


def _apply_one(conn: Connection, record: ldif.Record) -> None:
    if not isinstance(record, ldif.Change):
        conn.add(record[0], record[1])
    elif record.changetype == "add":
        conn.add(record.dn, record.data)
    elif record.changetype == "delete":
        conn.delete(record.dn)
    elif record.changetype == "modify":
        conn.modify(record.dn, record.data)
    else:
        data = record.data
        conn.rename(record.dn, data["newrdn"], delete_old=data["deleteoldrdn"], new_superior=data["newsuperior"])


def _passwd(args: argparse.Namespace, out: TextIO) -> int:
    old: Optional[bytes] = None
    new: Optional[bytes] = None
    if args.old_file:
        old = _read_secret(args.old_file, "old password")
    elif args.prompt_old:
        old = _prompt("Old password: ").encode("utf-8")
    if args.new_file:
        new = _read_secret(args.new_file, "new password")
    elif args.prompt_new:
        first = _prompt("New password: ")
        if _prompt("Re-enter new password: ") != first:
            raise Failure("the passwords do not match")
        new = first.encode("utf-8")
    conn = _open(args)
    try:
        generated = conn.passwd(args.user, old, new)
    finally:
        conn.close()
    if isinstance(generated, bytes):  # the server made one up
        out.write(f"New password: {generated.decode('utf-8', 'replace')}\n")
    return 0


_COMMANDS = {"search": _search, "whoami": _whoami, "apply": _apply, "passwd": _passwd}


def _fail(command: str, message: str, status: int) -> NoReturn:
    sys.stderr.write(f"orvel {command}: {message}\n")
    sys.stderr.flush()
    raise SystemExit(status)


def main(argv: Optional[Sequence[str]] = None) -> int:
    """Runs the command line with `argv` (default: ``sys.argv[1:]``) and
    returns the exit status."""
    args = _parser().parse_args(argv)
    out = sys.stdout
    try:
        return _COMMANDS[args.command](args, out)
    except Failure as exc:
        _fail(args.command, str(exc), exc.status)
    except _orvel.LDAPError as exc:
        message, status = _describe(exc)
        _fail(args.command, message, status)
    except (ValueError, TypeError) as exc:
        _fail(args.command, str(exc), 1)
    except KeyboardInterrupt:
        _fail(args.command, "interrupted", 130)
    except BrokenPipeError:
        # the reader went away (orvel search ... | head): not an error of ours
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        return 0
