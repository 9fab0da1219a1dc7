"""The ``orvel`` command line (also ``python -m orvel``): looks at a
directory and changes to it, with the options, arguments and output of
OpenLDAP's tools.

    orvel search -H ldap://127.0.0.1 -b dc=example,dc=com "(cn=Babs*)" cn mail
    orvel compare -H ldap://127.0.0.1 uid=babs,ou=People,dc=example,dc=com sn:Jensen
    orvel delete  -H ldapi:// -Y EXTERNAL cn=old,dc=example,dc=com
    orvel modrdn  -H ldap://127.0.0.1 -D cn=admin,dc=example,dc=com -W -r cn=a,dc=example,dc=com cn=b
    orvel apply   -H ldapi:// -Y EXTERNAL -f changes.ldif
    orvel passwd  -H ldap://127.0.0.1 -ZZ -D uid=me,... -W -S
    orvel whoami  -H ldaps://dir.example.org -D cn=admin,dc=example,dc=org -y pwfile

Without -H and -b the URI and the base come from ldap.conf, ldaprc and the
LDAP* variables, read as libldap reads them (LDAPNOINIT switches that
off). Passwords come from a file (``-y``) or a prompt (``-W``), never from
the command line, where every user of the machine could read them. The
exit status is the result code, as the tools have it (255 when the server
cannot be reached).
"""

from __future__ import annotations

import argparse
import base64
import getpass
import os
import stat
import sys
import time
from typing import Any, Callable, Dict, Iterable, Iterator, List, Mapping, NoReturn, Optional, Sequence, TextIO, Tuple

import _orvel

from . import _session, ldif
from .connection import PAGED_RESULTS_OID, SORT_RESPONSE_OID, TLS, Connection, Control, connect, sort_control

__all__ = ["main", "ldap_conf"]

SCOPES = {"base": _orvel.SCOPE_BASE, "one": _orvel.SCOPE_ONELEVEL, "sub": _orvel.SCOPE_SUBTREE, "children": 3}
_SCOPE_NAMES = {"base": "baseObject", "one": "oneLevel", "sub": "subtree", "children": "children"}
_DEFAULT_FILTER = "(objectclass=*)"  # as ldapsearch spells it in its header
MANAGE_DSA_IT_OID = "2.16.840.1.113730.3.4.2"
_LIMITS = (3, 4, 11)  # time, size and administrative limits: the entries before them count

# Result codes by class name, for the message and the exit status; libldap's
# client-side failures are shown with its own negative codes, as its tools
# show them, and exit with those codes modulo 256.
# libldap's texts for the codes a sort response may carry (RFC 2891)
_SORT_TEXTS = {
    0: "Success", 1: "Operations error", 3: "Time limit exceeded", 8: "Strong(er) authentication required",
    11: "Administrative limit exceeded", 16: "No such attribute", 18: "Inappropriate matching",
    50: "Insufficient access", 51: "Server is busy", 53: "Server is unwilling to perform",
    80: "Other (e.g., implementation specific) error",
}


class Failure(Exception):
    """A failure that ends the command: a message for stderr and the exit
    status."""

    def __init__(self, message: str, status: int = 1) -> None:
        super().__init__(message)
        self.status = status


def _code_of(error: BaseException) -> Optional[int]:
    code = getattr(error, "code", None)
    if isinstance(code, int) and not isinstance(code, bool):
        return code
    codes = _session.result_codes()
    for cls in type(error).__mro__:
        if cls.__name__ in codes:
            return codes[cls.__name__]
    return None


class _Outcome:
    """What a failed operation reported: code, text, matched DN, the
    server's message, referrals and response controls."""

    def __init__(self, error: _orvel.LDAPError) -> None:
        details = error.args[0] if error.args and isinstance(error.args[0], dict) else {}
        code = _code_of(error)
        if code == -1 and details.get("desc") == "Connect error":
            code = -11  # libldap's own code for a failed TLS handshake or certificate check
        self.code = code
        self.desc: str = details.get("desc") or " ".join(str(a) for a in error.args) or type(error).__name__
        self.matched: Optional[str] = details.get("matched") or None
        self.info: Optional[str] = details.get("info") or None
        self.referrals: List[str] = list(details.get("referrals") or ())
        self.controls: List[Any] = list(getattr(error, "controls", None) or ())
        self.structured = bool(details)

    @property
    def status(self) -> int:
        return 1 if self.code is None else (self.code & 0xFF) or 1

    @property
    def client_side(self) -> bool:
        """libldap's own failure (no server result was read)."""
        return self.code is None or self.code < 0

    def message(self) -> str:
        """As OpenLDAP's tools write an error: "desc (code)", then the
        matched DN, the server's text and any referrals."""
        if not self.structured:
            return self.desc
        lines = [f"{self.desc} ({self.code if self.code is not None else '?'})"]
        if self.matched:
            lines.append(f"\tmatched DN: {self.matched}")
        if self.info:
            lines.append(f"\tadditional info: {self.info}")
        if self.referrals:
            lines.append("\treferrals:")
            lines.extend(f"\t\t{url}" for url in self.referrals)
        return "\n".join(lines)

    def result_lines(self, title: str) -> str:
        """As ldapcompare and ldapmodrdn print a result on stdout."""
        text = f"{title}: {self.desc} ({self.code})\n"
        if self.matched:
            text += f"Matched DN: {self.matched}\n"
        if self.info:
            text += f"Additional info: {self.info}\n"
        for url in self.referrals:
            text += f"Referral: {url}\n"
        return text


def _describe(error: _orvel.LDAPError) -> Tuple[str, int]:
    outcome = _Outcome(error)
    return outcome.message(), outcome.status


# -- ldap.conf ----------------------------------------------------------------

SYSTEM_LDAP_CONF = "/etc/ldap/ldap.conf"
# Options read from a file; those marked True are user-only: ignored in
# ldap.conf and $LDAPCONF, taken from ldaprc files and variables.
_OPTIONS = {
    "URI": False, "HOST": False, "PORT": False, "BASE": False, "BINDDN": True, "NETWORK_TIMEOUT": False,
    "TIMEOUT": False, "SIZELIMIT": False, "TIMELIMIT": False, "DEREF": False, "REFERRALS": False,
    "SASL_MECH": False, "SASL_REALM": False, "SASL_AUTHCID": True, "SASL_AUTHZID": True,
    "TLS_CACERT": False, "TLS_CACERTDIR": False, "TLS_CERT": True, "TLS_KEY": True, "TLS_REQCERT": False,
    "TLS_PROTOCOL_MIN": False,
}


def _read_conf(path: str, user: bool, into: Dict[str, str]) -> None:
    try:
        with open(path, "rb") as handle:
            lines = handle.read().decode("utf-8", "surrogateescape").splitlines()
    except OSError:
        return
    for line in lines:
        line = line.strip()
        if not line or line.startswith("#"):
            continue
        parts = line.split(None, 1)
        name = parts[0].upper()
        if name in _OPTIONS and (user or not _OPTIONS[name]):
            into[name] = parts[1].strip() if len(parts) > 1 else ""


def ldap_conf(environ: Optional[Mapping[str, str]] = None) -> Dict[str, str]:
    """The ldap.conf options in force, as libldap reads them (ldap.conf(5)):
    nothing when LDAPNOINIT is set; else the system file, ~/ldaprc,
    ~/.ldaprc and ./ldaprc, the file $LDAPCONF, the files $LDAPRC in the
    home folder (also as a dot file) and here, and last the LDAP<option>
    variables. Names are upper case; later sources win."""
    env: Mapping[str, str] = os.environ if environ is None else environ
    if "LDAPNOINIT" in env:
        return {}
    conf: Dict[str, str] = {}
    _read_conf(SYSTEM_LDAP_CONF, False, conf)
    home = env.get("HOME")
    for name in ("ldaprc",):
        if home:
            _read_conf(os.path.join(home, name), True, conf)
            _read_conf(os.path.join(home, "." + name), True, conf)
        _read_conf(name, True, conf)
    if env.get("LDAPCONF"):
        _read_conf(env["LDAPCONF"], False, conf)
    rc = env.get("LDAPRC")
    if rc:
        if home:
            _read_conf(os.path.join(home, rc), True, conf)
            _read_conf(os.path.join(home, "." + rc), True, conf)
        _read_conf(rc, True, conf)
    for name in _OPTIONS:
        value = env.get("LDAP" + name)
        if value is not None:
            conf[name] = value
    return conf


# -- arguments ----------------------------------------------------------------


class _Parser(argparse.ArgumentParser):
    def error(self, message: str) -> NoReturn:
        # a usage error exits 1, as with OpenLDAP's tools
        self.print_usage(sys.stderr)
        self.exit(1, f"{self.prog}: {message}\n")


def _common(parser: argparse.ArgumentParser) -> None:
    group = parser.add_argument_group("connection")
    group.add_argument("-H", dest="uri", metavar="URI",
                       help="ldap://host:port, ldaps://..., ldapi://%%2Fpath (several separated by spaces or "
                            "commas; default: URI of ldap.conf)")
    group.add_argument("-Z", dest="start_tls", action="count", default=0,
                       help="StartTLS; -Z goes on without TLS when it fails (with a warning), -ZZ stops")
    group.add_argument("-o", dest="options", action="append", default=[], metavar="OPT[=VALUE]",
                       help="nettimeout=SECONDS, ldif-wrap=N|no, or any ldap.conf option")
    group.add_argument("-n", dest="dry_run", action="store_true", help="show what would be done, do nothing")
    group.add_argument("-P", dest="version", choices=("2", "3"), default="3",
                       help="the protocol version: orvel speaks LDAPv3 only")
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
    auth.add_argument("-w", dest="password_argv", metavar="PASSWORD", help=argparse.SUPPRESS)
    auth.add_argument("-Y", dest="mechanism", metavar="MECH", help="SASL bind with MECH (EXTERNAL, SCRAM-SHA-256, ...)")
    auth.add_argument("-U", dest="authcid", metavar="USER", help="SASL authentication identity")
    auth.add_argument("-X", dest="authzid", metavar="AUTHZID", help="SASL authorization identity")
    auth.add_argument("-R", dest="realm", metavar="REALM", help="SASL realm")


def _manage_dsa_it(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("-M", dest="manage", action="count", default=0,
                        help="the ManageDsaIT control: referral entries as entries (-MM: critical)")


def _changes(parser: argparse.ArgumentParser, lines: str) -> None:
    """What delete and modrdn share: names from a file, going on after a
    failure, ManageDsaIT."""
    _common(parser)
    parser.add_argument("-c", dest="go_on", action="store_true", help="go on after a failure")
    parser.add_argument("-f", dest="file", metavar="FILE", help=f"read {lines} from FILE ('-': stdin)")
    _manage_dsa_it(parser)


def _parser() -> Tuple[argparse.ArgumentParser, Dict[str, argparse.ArgumentParser]]:
    """The top parser (for --help and usage) and one per command."""
    parser = _Parser(prog="orvel", description="Search and change LDAP directories (orvel's command line).")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", required=True, parser_class=_Parser)

    search = commands.add_parser(
        "search", help="search, as ldapsearch does",
        description="Searches and writes the entries as LDIF, as ldapsearch does. The first word is the "
                    "filter when it starts with '(' or holds '=', else an attribute.")
    _common(search)
    search.add_argument("-b", dest="base", metavar="BASE", help="the search base (default: BASE of ldap.conf)")
    search.add_argument("-s", dest="scope", choices=sorted(SCOPES), default="sub", help="the scope (default: sub)")
    search.add_argument("-a", dest="deref", choices=("never", "always", "search", "find"), default=None,
                        help="alias dereferencing (only never: orvel's searches do not dereference)")
    search.add_argument("-A", dest="attrs_only", action="store_true", help="attribute names only, no values")
    search.add_argument("-u", dest="ufn", action="store_true", help="each entry's DN in its friendly form too")
    _manage_dsa_it(search)
    search.add_argument("-L", dest="ldif", action="count", default=0,
                        help="-L: LDIFv1, -LL: no comments, -LLL: no version line either")
    search.add_argument("-z", dest="size_limit", metavar="N", help="at most N entries (none, max)")
    search.add_argument("-l", dest="time_limit", metavar="SECONDS", help="server time limit (none, max)")
    search.add_argument("-E", dest="extensions", action="append", default=[], metavar="[!]EXT[=VALUE]",
                        help="pr=SIZE[/prompt|noprompt] (paged results), sss=[-]attr[:rule][/...] (sorting)")
    search.add_argument("--paged", type=int, metavar="N",
                        help="ask for pages of N entries and print them as -LLL does")
    search.add_argument("words", nargs="*", metavar="[filter] attrs",
                        help="the filter (default: (objectclass=*)) and the attributes to return")

    compare = commands.add_parser("compare", help="compare a value, as ldapcompare does",
                                  description="Compares, as ldapcompare does: prints TRUE (exit 6) or FALSE "
                                              "(exit 5).")
    _common(compare)
    compare.add_argument("-z", dest="quiet", action="store_true", help="print nothing, only the exit status")
    _manage_dsa_it(compare)
    compare.add_argument("dn", metavar="DN")
    compare.add_argument("assertion", metavar="attr:value|attr::b64value")

    delete = commands.add_parser("delete", help="delete entries, as ldapdelete does",
                                 description="Deletes the entries named, or those read one per line from -f "
                                             "FILE or stdin, as ldapdelete does.")
    _changes(delete, "DNs")
    delete.add_argument("-r", dest="recursive", action="store_true", help="delete the entries beneath too")
    delete.add_argument("dns", nargs="*", metavar="DN")

    modrdn = commands.add_parser("modrdn", help="rename entries, as ldapmodrdn does",
                                 description="Renames entries, as ldapmodrdn does: DN and new RDN as "
                                             "arguments, or in pairs of lines from -f FILE or stdin.")
    _changes(modrdn, "DN and RDN lines")
    modrdn.add_argument("-r", dest="delete_old", action="store_true", help="remove the old RDN's values")
    modrdn.add_argument("-s", dest="new_superior", metavar="NEWSUP", help="move the entry beneath NEWSUP")
    modrdn.add_argument("names", nargs="*", metavar="DN RDN")

    whoami = commands.add_parser("whoami", help="the identity the server holds for the connection",
                                 description="Binds and says who the server takes you for, as ldapwhoami does.")
    _common(whoami)

    apply = commands.add_parser("apply", help="apply LDIF change records (entries are added)",
                                description="Applies LDIF records in order, as ldapmodify -a does, and stops "
                                            "at the first failure, saying which record it was.")
    _common(apply)
    apply.add_argument("-f", dest="file", metavar="FILE", help="the LDIF file ('-' or none: stdin)")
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
    return parser, dict(commands.choices)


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


def _seconds(text: str, what: str) -> Optional[float]:
    if text in ("none", "max", "infinity"):
        return None
    try:
        value = float(text)
    except ValueError:
        raise Failure(f"{what} must be a number of seconds, not {text!r}") from None
    if value < 0:
        raise Failure(f"{what} must be at least 0, not {text!r}")
    return value or None


class _Settings:
    """The command's connection settings: the command line over ldap.conf."""

    def __init__(self, args: argparse.Namespace) -> None:
        if args.version != "3":
            raise Failure("-P 2: orvel speaks LDAPv3 only")
        if args.password_argv is not None:
            raise Failure("-w is not taken: give the password in a file (-y FILE) or at a prompt (-W), "
                          "where other users cannot read it")
        conf = ldap_conf()
        self.wrap: Optional[int] = 78  # ldapsearch folds at 78 columns unless told
        self.net_timeout: Optional[float] = args.timeout
        for option in args.options:
            name, _, value = option.partition("=")
            key = name.lower().replace("_", "-")
            if key == "ldif-wrap":
                if value == "no":
                    self.wrap = None
                elif value.isdigit():
                    self.wrap = int(value)
                else:
                    raise Failure(f"unable to parse ldif-wrap={value!r}")
            elif key == "nettimeout":
                self.net_timeout = _seconds(value, "nettimeout")
            elif name.upper() in _OPTIONS:
                conf[name.upper()] = value
            else:
                raise Failure(f"unrecognized option -o {option}")
        self.conf = conf
        if self.net_timeout is None and conf.get("NETWORK_TIMEOUT"):
            self.net_timeout = _seconds(conf["NETWORK_TIMEOUT"], "NETWORK_TIMEOUT")
        self.timeout = args.timeout
        if self.timeout is None and conf.get("TIMEOUT"):
            self.timeout = _seconds(conf["TIMEOUT"], "TIMEOUT")
        self.uri = self._uri(args.uri)
        manage = getattr(args, "manage", 0)
        self.controls = [Control(MANAGE_DSA_IT_OID, b"", manage > 1)] if manage else []

    def _uri(self, given: Optional[str]) -> str:
        if given:
            return " ".join(given.replace(",", " ").split())
        if self.conf.get("URI"):
            return " ".join(self.conf["URI"].replace(",", " ").split())
        if self.conf.get("HOST"):
            port = self.conf.get("PORT")
            hosts = self.conf["HOST"].split()
            return " ".join(f"ldap://{h}" + (f":{port}" if port and ":" not in h else "") for h in hosts)
        return "ldap:///"

    def tls(self, args: argparse.Namespace) -> Optional[TLS]:
        conf = self.conf
        ca_file = args.ca_file or conf.get("TLS_CACERT")
        ca_dir = None if args.ca_file else conf.get("TLS_CACERTDIR")
        cert_file = args.cert_file or conf.get("TLS_CERT")
        key_file = args.key_file or conf.get("TLS_KEY")
        verify = {"never": "never", "allow": "allow", "try": "try", "demand": "demand", "hard": "demand"}.get(
            conf.get("TLS_REQCERT", "demand").lower(), "demand")
        if not (ca_file or ca_dir or cert_file or key_file) and verify == "demand":
            return None
        return TLS(ca_file=ca_file, ca_dir=ca_dir, cert_file=cert_file, key_file=key_file, verify=verify)


def _open(args: argparse.Namespace, settings: _Settings) -> Connection:
    tls = settings.tls(args)
    options: Dict[str, Any] = {"tls": tls, "connect_timeout": settings.net_timeout, "timeout": settings.timeout}
    if args.start_tls:
        try:
            conn = connect(settings.uri, start_tls=True, **options)
        except _orvel.LDAPError as exc:
            outcome = _Outcome(exc)
            if args.start_tls > 1 or outcome.code == -1 and outcome.desc != "Connect error":
                raise
            # -Z alone goes on in the clear, as OpenLDAP's tools do
            sys.stderr.write(f"orvel {args.command}: warning: StartTLS failed, going on without TLS: "
                             f"{outcome.message()}\n")
            conn = connect(settings.uri, **options)
    else:
        conn = connect(settings.uri, **options)
    try:
        conf = settings.conf
        if args.mechanism:
            mech = args.mechanism.upper()
            password = None if mech in ("EXTERNAL", "GSSAPI") else _password(args, needed=True)
            conn.bind_sasl(mech, user=args.authcid or conf.get("SASL_AUTHCID"), password=password,
                           authzid=args.authzid or conf.get("SASL_AUTHZID"),
                           realm=args.realm or conf.get("SASL_REALM"))
        elif args.binddn is not None:
            conn.bind(args.binddn, _password(args, needed=True))
        elif args.password_file or args.prompt:
            raise Failure("a password needs a bind DN (-D) or a SASL mechanism (-Y)")
    except BaseException:
        conn.close()
        raise
    return conn


class _Out:
    """stdout as bytes, so that what a server sent comes out unchanged."""

    def __init__(self, stream: TextIO) -> None:
        self.stream = stream
        self.buffer = getattr(stream, "buffer", None)

    def write(self, text: str) -> None:
        if self.buffer is not None:
            self.buffer.write(text.encode("utf-8", "surrogateescape"))
        else:
            self.stream.write(text)

    def flush(self) -> None:
        (self.buffer or self.stream).flush()


# -- search -------------------------------------------------------------------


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


def _ber_length(data: bytes, at: int) -> Tuple[int, int]:
    first = data[at]
    if first < 0x80:
        return first, at + 1
    count = first & 0x7F
    return int.from_bytes(data[at + 1 : at + 1 + count], "big"), at + 1 + count


def _ber_fields(data: bytes) -> List[Tuple[int, bytes]]:
    """The (tag, contents) of the elements inside a BER SEQUENCE."""
    if not data or data[0] != 0x30:
        raise ValueError("not a BER sequence")
    length, at = _ber_length(data, 1)
    end = at + length
    fields = []
    while at < end:
        tag = data[at]
        size, start = _ber_length(data, at + 1)
        fields.append((tag, data[start : start + size]))
        at = start + size
    return fields


def _ber(tag: int, contents: bytes) -> bytes:
    size = len(contents)
    if size < 0x80:
        return bytes([tag, size]) + contents
    raw = size.to_bytes((size.bit_length() + 7) // 8, "big")
    return bytes([tag, 0x80 | len(raw)]) + raw + contents


def _paged_control(size: int, cookie: bytes, critical: bool) -> Control:
    integer = size.to_bytes(max(1, (size.bit_length() + 8) // 8), "big", signed=True)
    return Control(PAGED_RESULTS_OID, _ber(0x30, _ber(0x02, integer) + _ber(0x04, cookie)), critical)


def _decoded_control(oid: str, value: bytes) -> Optional[Tuple[str, Optional[bytes]]]:
    """The line ldapsearch adds for a response control it knows, and the
    paged results cookie."""
    try:
        fields = _ber_fields(value)
        if oid == PAGED_RESULTS_OID:
            estimate = int.from_bytes(fields[0][1], "big", signed=True)
            cookie = fields[1][1]
            text = "pagedresults: " + (f"estimate={estimate} " if estimate else "")
            return text + "cookie=" + base64.b64encode(cookie).decode("ascii"), cookie
        if oid == SORT_RESPONSE_OID:
            code = int.from_bytes(fields[0][1], "big")
            return f"sortResult: ({code}) {_SORT_TEXTS.get(code, 'Unknown error')}", None
    except (ValueError, IndexError):
        return None
    return None


class _Search:
    """One ldapsearch-style run: the header, entries, result and summary,
    as many of them as -L asks for."""

    def __init__(self, args: argparse.Namespace, settings: _Settings, out: _Out) -> None:
        self.args = args
        self.out = out
        self.ldif = min(args.ldif, 3)
        self.wrap = settings.wrap
        words = list(args.words)
        # ldapsearch's rule: a first word with neither "(" first nor "=" is an attribute
        if words and (words[0].startswith("(") or "=" in words[0]):
            self.filter = words.pop(0)
        else:
            self.filter = _DEFAULT_FILTER
        self.attrs = words
        conf = settings.conf
        self.base_default = args.base is None
        self.base = args.base if args.base is not None else conf.get("BASE", "")
        self.size_limit = self._limit(args.size_limit if args.size_limit is not None else conf.get("SIZELIMIT"), "-z")
        self.time_limit = self._limit(args.time_limit if args.time_limit is not None else conf.get("TIMELIMIT"), "-l")
        if args.deref not in (None, "never"):
            raise Failure(f"-a {args.deref}: alias dereferencing is not available in orvel's searches")
        self.page_size: Optional[int] = None
        self.page_prompt = True
        self.page_critical = False
        self.sort: Optional[Control] = None
        for extension in args.extensions:
            self._extension(extension)
        if args.paged is not None:
            if args.paged < 1:
                raise Failure("--paged needs a page size of at least 1")
            if self.page_size is not None:
                raise Failure("--paged and -E pr= ask for the same thing: give one")
        self.controls = settings.controls
        self.responses = self.entries = self.references = 0
        self.msgid = 2 + (1 if args.start_tls else 0)  # the tools' StartTLS and bind come first

    @staticmethod
    def _limit(text: Optional[str], what: str) -> int:
        if text is None or text in ("none", "0", ""):
            return 0
        if text == "max":
            return 2147483647
        try:
            value = int(text)
        except ValueError:
            raise Failure(f"unable to parse {what} {text!r}") from None
        if value < 0:
            raise Failure(f"{what} must be at least 0, not {text!r}")
        return value

    def _extension(self, text: str) -> None:
        critical = text.startswith("!")
        name, _, value = text.lstrip("!").partition("=")
        if name == "pr":
            size, _, mode = value.partition("/")
            if not size.isdigit() or int(size) < 1 or mode not in ("", "prompt", "noprompt"):
                raise Failure(f"unable to parse the page size in -E {text}")
            self.page_size = int(size)
            self.page_prompt = mode != "noprompt"
            self.page_critical = critical
        elif name == "sss":
            keys = value.split("/")
            if not value or not all(k.lstrip("-") for k in keys):
                raise Failure(f"unable to parse the sort keys in -E {text}")
            self.sort = sort_control(*keys, critical=critical)
        else:
            raise Failure(f"search extension -E {text} is not supported (pr= and sss= are)")

    # -- printing --

    def header(self) -> None:
        text = ""
        if self.ldif == 0:
            text += "# extended LDIF\n"
        elif self.ldif < 3:
            text += "version: 1\n\n"
        if self.ldif < 2:
            scope = _SCOPE_NAMES[self.args.scope]
            default = " (default)" if self.base_default else ""
            requesting = "".join(f"{a} " for a in self.attrs) or "ALL"
            text += f"#\n# LDAPv3\n# base <{self.base}>{default} with scope {scope}\n# filter: {self.filter}\n"
            text += f"# requesting: {requesting}\n"
            for control in self.controls:
                text += f"# with manageDSAit{' critical' if control.critical else ''} control\n"
            if self.page_size is not None:
                critical = " critical" if self.page_critical else ""
                text += f"# with pagedResults{critical} control: size={self.page_size}\n"
            if self.sort is not None:
                text += f"# with server side sorting{' critical' if self.sort.critical else ''} control\n"
            text += "#\n\n"
        self.out.write(text)

    def entry(self, dn: str, attrs: Any) -> None:
        self.responses += 1
        self.entries += 1
        lines: List[str] = []
        if self.ldif < 2:
            ufn = _orvel.dn2ufn(dn) if dn else ""
            ldif._fold(f"# {ufn}" if ufn else "#", lines, 0 if self.wrap is None else self.wrap + 1)
        if self.args.attrs_only:
            record: Tuple[str, Any] = (dn, {name: [b""] for name in attrs})
        else:
            record = (dn, attrs)
        width = 0 if self.wrap is None else self.wrap
        if self.args.ufn:
            ldif._dn_line(dn, lines, width)
            ldif._line("ufn", (_orvel.dn2ufn(dn) if dn else "").encode("utf-8", "surrogateescape"), lines, width)
            ldif._attr_lines(record[1], lines, width)
        else:
            ldif._record_lines(record, lines, width)
        self.out.write("\n".join(lines) + "\n\n")

    def reference(self, urls: Sequence[str]) -> None:
        self.responses += 1
        self.references += 1
        text = "# search reference\n" if self.ldif < 2 else ""
        self.out.write(text + "".join(f"ref: {url}\n" for url in urls) + "\n")

    def result(self, code: int, desc: str, matched: Optional[str], info: Optional[str], referrals: Sequence[str],
               controls: Iterable[Any]) -> Optional[bytes]:
        """Prints a search's result; returns the paged results cookie."""
        self.responses += 1
        text = "# search result\n" if self.ldif < 2 else ""
        if self.ldif == 0:
            text += f"search: {self.msgid}\nresult: {code} {desc}\n"
            if matched:
                text += f"matchedDN: {matched}\n"
            if info:
                text += f"text: {info}\n"
            text += "".join(f"ref: {url}\n" for url in referrals)
        self.msgid += 1
        cookie = None
        comment = "# " if self.ldif else ""
        for control in controls:
            oid, value, critical = control[0], control[1] or b"", control[2]
            if self.ldif < 2:
                encoded = f" {base64.b64encode(value).decode('ascii')}" if value else ""
                text += f"{comment}control: {oid} {'true' if critical else 'false'}{encoded}\n"
            decoded = _decoded_control(oid, value)
            if decoded is not None:
                text += comment + decoded[0] + "\n"
                if oid == PAGED_RESULTS_OID:
                    cookie = decoded[1]
        self.out.write(text)
        return cookie

    def summary(self) -> None:
        if self.ldif < 2:
            text = f"\n# numResponses: {self.responses}\n"
            if self.entries:
                text += f"# numEntries: {self.entries}\n"
            if self.references:
                text += f"# numReferences: {self.references}\n"
            self.out.write(text)

    def failed(self, error: _orvel.LDAPError) -> int:
        """Prints a failed search as ldapsearch does: the result in the
        output with -L or none, the message on stderr otherwise."""
        outcome = _Outcome(error)
        if outcome.client_side:
            raise error
        self.result(outcome.code or 0, outcome.desc, outcome.matched, outcome.info, outcome.referrals,
                    outcome.controls)
        self.summary()
        if self.ldif > 0:
            sys.stderr.write(f"orvel search: {outcome.message()}\n")
        return outcome.status

    # -- running --

    def run(self, conn: Connection) -> int:
        scope = SCOPES[self.args.scope]
        options: Dict[str, Any] = {"attrs_only": self.args.attrs_only, "size_limit": self.size_limit,
                                   "time_limit": self.time_limit}
        if self.controls:
            options["controls"] = self.controls
        attrs = self.attrs or None
        if self.args.paged is not None:
            return self._streamed(conn.paged_search(self.base, scope, self.filter, attrs, page_size=self.args.paged,
                                                    **options), plain=True)
        if self.page_size is None and self.sort is None:
            self.header()
            try:
                entries = conn.search_iter(self.base, scope, self.filter, attrs, **options)
            except _orvel.LDAPError as exc:
                return self.failed(exc)
            return self._streamed(entries, plain=False)
        options.pop("controls", None)
        controls = [*self.controls, *([self.sort] if self.sort is not None else [])]
        cookie = b""
        while True:
            if self.page_size is not None:
                paged = _paged_control(self.page_size, cookie, self.page_critical)
                request = [*controls, paged]
            else:
                request = controls
            self.header()
            try:
                found = conn.search(self.base, scope, self.filter, attrs, controls=request, **options)
            except _orvel.LDAPError as exc:
                if _code_of(exc) not in _LIMITS:
                    return self.failed(exc)
                # a limit cut the search short, and Connection.search keeps
                # none of what came before: ask once more, entry by entry
                return self._streamed(conn.search_iter(self.base, scope, self.filter, attrs, controls=request,
                                                       **options), plain=False)
            for dn, entry_attrs in found:
                self.entry(dn, entry_attrs)
            if found.references:
                self.reference(found.references)
            next_cookie = self.result(0, "Success", None, None, (), found.controls)
            if self.page_size is None or not next_cookie:
                break
            cookie = next_cookie
            if self.page_prompt:
                self._ask_page_size()
        self.summary()
        return 0

    def _ask_page_size(self) -> None:
        self.out.write(f"Press [size] Enter for the next {{{self.page_size}|size}} entries.\n")
        self.out.flush()
        answer = sys.stdin.readline()
        digits = "".join(c for c in answer if c.isdigit())
        if digits and int(digits) > 0:
            self.page_size = int(digits)

    def _streamed(self, entries: Iterator[Tuple[str, Any]], plain: bool) -> int:
        counter = _Counter(sys.stderr)
        try:
            try:
                for dn, attrs in entries:
                    if plain:
                        self.out.write(ldif.dumps([(dn, attrs)], version=False, wrap=self.wrap))
                    else:
                        self.entry(dn, attrs)
                    counter.step()
            finally:
                counter.done()
                close = getattr(entries, "close", None)
                if close is not None:
                    close()
        except _orvel.LDAPError as exc:
            if plain:
                raise
            return self.failed(exc)
        if not plain:
            self.result(0, "Success", None, None, (), ())
            self.summary()
        return 0


def _search(args: argparse.Namespace, settings: _Settings, out: _Out) -> int:
    run = _Search(args, settings, out)
    if args.dry_run:
        return 0
    conn = _open(args, settings)
    try:
        return run.run(conn)
    finally:
        conn.close()


# -- compare, delete, modrdn ----------------------------------------------------


def _compare(args: argparse.Namespace, settings: _Settings, out: _Out) -> int:
    attr, sep, value = args.assertion.partition(":")
    if not sep or not attr:
        raise Failure(f"an assertion is attr:value or attr::base64value, not {args.assertion!r}")
    raw: bytes
    if value.startswith(":"):
        try:
            raw = base64.b64decode(value[1:].strip(), validate=True)
        except ValueError:
            raise Failure(f"{args.assertion!r}: the value after '::' is not base64") from None
    else:
        raw = value.encode("utf-8", "surrogateescape")
    if args.dry_run:
        return 0
    conn = _open(args, settings)
    try:
        try:
            same = conn.compare(args.dn, attr, raw, controls=settings.controls)
        except _orvel.LDAPError as exc:
            outcome = _Outcome(exc)
            if outcome.client_side:
                raise
            if not args.quiet:
                out.write(outcome.result_lines("Compare Result") + "UNDEFINED\n")
            return outcome.status
    finally:
        conn.close()
    if not args.quiet:
        out.write("TRUE\n" if same else "FALSE\n")
    return 6 if same else 5


def _lines_from(args: argparse.Namespace) -> Iterator[str]:
    """Lines of -f FILE or of stdin, without their line ends."""
    if args.file and args.file != "-":
        try:
            with open(args.file, "rb") as handle:
                data = handle.read()
        except OSError as exc:
            raise Failure(f"cannot read {args.file!r}: {exc.strerror}") from None
    else:
        data = sys.stdin.buffer.read()
    for line in data.decode("utf-8", "surrogateescape").splitlines():
        yield line


def _each(args: argparse.Namespace, settings: _Settings, jobs: List[Any], run: Callable[[Connection, Any], None],
          report: Callable[[_Outcome], None]) -> int:
    """Runs each job on one connection; stops at the first failure unless
    -c. The exit status is the last failure's code."""
    if args.dry_run:
        return 0
    conn = _open(args, settings)
    status = 0
    try:
        for job in jobs:
            try:
                run(conn, job)
            except _orvel.LDAPError as exc:
                outcome = _Outcome(exc)
                if outcome.client_side:
                    raise
                report(outcome)
                status = outcome.status
                if not args.go_on:
                    break
    finally:
        conn.close()
    return status


def _delete(args: argparse.Namespace, settings: _Settings, out: _Out) -> int:
    dns = list(args.dns) if args.dns else [line for line in _lines_from(args) if line.strip()]

    def report(outcome: _Outcome) -> None:
        sys.stderr.write(f"orvel delete: {outcome.message()}\n")

    def delete(conn: Connection, dn: str) -> None:
        if args.recursive:
            _delete_tree(conn, dn, settings.controls)
        else:
            conn.delete(dn, controls=settings.controls)

    return _each(args, settings, dns, delete, report)


def _delete_tree(conn: Connection, dn: str, controls: List[Control]) -> None:
    """Deletes the entry and everything beneath it, the deepest first."""
    from . import dn as dns

    found = [entry for entry, _ in conn.search(dn, _orvel.SCOPE_SUBTREE, "(objectClass=*)", ["1.1"],
                                              controls=controls)]
    for entry in sorted(found, key=lambda name: len(dns.parse(name)), reverse=True):
        conn.delete(entry, controls=controls)


def _modrdn(args: argparse.Namespace, settings: _Settings, out: _Out) -> int:
    if args.names:
        if len(args.names) != 2:
            raise Failure(f"invalid number of arguments ({len(args.names)}), only two allowed")
        pairs = [(args.names[0], args.names[1])]
    else:
        lines = [line for line in _lines_from(args) if line.strip()]
        if len(lines) % 2:
            raise Failure(f"missing new RDN for {lines[-1]!r}")
        pairs = list(zip(lines[0::2], lines[1::2]))

    def rename(conn: Connection, pair: Tuple[str, str]) -> None:
        conn.rename(pair[0], pair[1], delete_old=args.delete_old, new_superior=args.new_superior,
                    controls=settings.controls)

    def report(outcome: _Outcome) -> None:
        out.write(outcome.result_lines("Rename Result"))
        out.flush()

    return _each(args, settings, pairs, rename, report)


# -- whoami, apply, passwd ------------------------------------------------------


def _whoami(args: argparse.Namespace, settings: _Settings, out: _Out) -> int:
    if args.dry_run:
        return 0
    conn = _open(args, settings)
    try:
        identity = conn.whoami()
    finally:
        conn.close()
    out.write((identity or "anonymous") + "\n")
    return 0


_DOING = {"add": "adding new entry", "delete": "deleting entry", "modify": "modifying entry",
          "modrdn": "modifying rdn of entry", "moddn": "modifying rdn of entry"}


def _apply(args: argparse.Namespace, settings: _Settings, out: _Out) -> int:
    from_stdin = not args.file or args.file == "-"
    source = "<stdin>" if from_stdin else args.file
    try:
        if from_stdin:
            records = list(ldif.load(sys.stdin.buffer, allow_file_urls=args.allow_file_urls))
        else:
            with open(args.file, "rb") as handle:
                records = list(ldif.load(handle, allow_file_urls=args.allow_file_urls))
    except OSError as exc:
        raise Failure(f"cannot read {source!r}: {exc.strerror}") from None
    except ldif._FileURLRefused as exc:
        raise Failure(f"{source}: line {exc.lineno}: a ':<' URL value is refused; --allow-file-urls lets "
                      f"orvel apply read local files") from None
    except ldif.LDIFError as exc:
        raise Failure(f"{source}: {exc}") from None

    def kind(record: ldif.Record) -> str:
        return record.changetype if isinstance(record, ldif.Change) else "add"

    if args.dry_run:
        for record in records:
            out.write(f'!{_DOING[kind(record)]} "{record[0]}"\n')
        return 0
    conn = _open(args, settings)
    current: List[Tuple[int, ldif.Record]] = []

    def before(number: int, record: ldif.Record) -> None:
        if current:
            out.write("\n")
        current[:] = [(number, record)]
        out.write(f'{_DOING[kind(record)]} "{record[0]}"\n')
        out.flush()

    try:
        try:
            ldif.apply(conn, records, before=before)
        except _orvel.LDAPError as exc:
            message, status = _describe(exc)
            number, record = current[0]
            raise Failure(f"record {number} (dn: {record[0]}): {message}", status) from None
        if current:
            out.write("\n")
    finally:
        conn.close()
    return 0


def _passwd(args: argparse.Namespace, settings: _Settings, out: _Out) -> int:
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
    if args.dry_run:
        return 0
    conn = _open(args, settings)
    try:
        generated = conn.passwd(args.user, old, new)
    finally:
        conn.close()
    if isinstance(generated, bytes):  # the server made one up
        out.write(f"New password: {generated.decode('utf-8', 'replace')}\n")
    return 0


_COMMANDS: Dict[str, Callable[[argparse.Namespace, _Settings, _Out], int]] = {
    "search": _search, "compare": _compare, "delete": _delete, "modrdn": _modrdn,
    "whoami": _whoami, "apply": _apply, "passwd": _passwd,
}


def _fail(command: str, message: str, status: int) -> NoReturn:
    sys.stderr.write(f"orvel {command}: {message}\n")
    sys.stderr.flush()
    raise SystemExit(status)


def main(argv: Optional[Sequence[str]] = None) -> int:
    """Runs the command line with `argv` (default: ``sys.argv[1:]``) and
    returns the exit status."""
    words = list(sys.argv[1:] if argv is None else argv)
    top, commands = _parser()
    if not words or words[0] not in commands:
        top.parse_args(words)  # help, or a usage error
        return 1
    # options may follow the filter and attributes, as getopt lets them
    args = commands[words[0]].parse_intermixed_args(words[1:])
    args.command = words[0]
    out = _Out(sys.stdout)
    try:
        try:
            return _COMMANDS[args.command](args, _Settings(args), out)
        finally:
            out.flush()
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


def __dir__() -> "list[str]":
    # the public names only, not what the module imports for itself
    return sorted(__all__)
