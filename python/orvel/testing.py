"""A throwaway OpenLDAP server for tests and demos.

    from orvel.testing import SlapdServer

    with SlapdServer(ldif=my_ldif) as server:
        with orvel.connect(server.uri) as conn:
            conn.bind(server.root_dn, server.root_password)
            ...

The server runs OpenLDAP's slapd on 127.0.0.1 with a free port, an
mdb database in a private temporary directory, and the core, cosine and
inetorgperson schemas (more can be asked for). Like Debian's slapd it
refuses LDAPv2 binds, which the classic interface (``orvel.open``) makes:
``bind_v2=True`` allows them. It can also listen on ldaps:// with a throwaway CA
(``tls=True``: ``ca_file``, ``ldaps_uri``; StartTLS works on ``uri`` too)
and on an ldapi:// socket (``ldapi=True``: ``ldapi_uri``, where an EXTERNAL
bind maps this process's uid to ``external_dn``). SASL password mechanisms
(SCRAM, DIGEST-MD5, PLAIN) authenticate the entries whose ``uid`` is the
user name against their cleartext ``userPassword``. It is stopped, and its
directory removed, when the ``with`` block ends, also when a step of the
start-up fails.

slapd, slapadd and the LDAP tools are taken from the folder that the
environment variable ORVEL_SLAPD_DIR names, else from PATH, else from
Debian's /usr/sbin and /usr/bin.
"""

from __future__ import annotations

import base64
import hashlib
import os
import secrets
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import urllib.parse
from pathlib import Path
from typing import Any, Dict, Iterable, List, Mapping, Optional, Sequence, Union

__all__ = ["SlapdServer", "SlapdError", "SlapdNotInstalled", "find_program", "free_port", "entry_ldif",
           "ActiveDirectory", "KDC", "DirectoryUnavailable"]

_DEBIAN_DIRS = ("/usr/sbin", "/usr/bin")
SCHEMA_DIR = Path("/etc/ldap/schema")
MODULE_DIR = Path("/usr/lib/ldap")
DEFAULT_SCHEMAS = ("core", "cosine", "inetorgperson")
# The syncprov overlay needs these indexes for its searches; it writes the
# context CSN every 100 operations or 10 minutes, and keeps a session log so
# that a client resuming from a recent cookie gets the changes alone,
# without the whole content again.
SYNCPROV_INDEX = ("index entryUUID,entryCSN eq",)
# Settings that follow an overlay's own line.
OVERLAY_CONFIG = {"syncprov": ("syncprov-checkpoint 100 10", "syncprov-sessionlog 1000")}


class SlapdError(RuntimeError):
    """The throwaway server could not be set up or started."""


class SlapdNotInstalled(SlapdError):
    """OpenLDAP's slapd is not installed on this machine."""


def find_program(name: str) -> str:
    """The path of the OpenLDAP program `name` (slapd, slapadd, ldapadd...):
    in $ORVEL_SLAPD_DIR when that is set, else on PATH, else in Debian's
    folders. Raises SlapdNotInstalled when it is in none of them."""
    folder = os.environ.get("ORVEL_SLAPD_DIR")
    if folder:
        candidates = [os.path.join(folder, name)]
    else:
        found = shutil.which(name)
        candidates = ([found] if found else []) + [os.path.join(d, name) for d in _DEBIAN_DIRS]
    for path in candidates:
        if os.path.isfile(path) and os.access(path, os.X_OK):
            return path
    where = f"in ORVEL_SLAPD_DIR={folder}" if folder else "on PATH or in " + ", ".join(_DEBIAN_DIRS)
    raise SlapdNotInstalled(f"{name} not found {where}: install OpenLDAP (Debian: apt-get install slapd ldap-utils)")


def free_port(host: str = "127.0.0.1") -> int:
    """A TCP port on `host` that nothing listens on, and that the system
    will not hand out again for a minute or so.

    A port merely closed again may at once be given to another process's
    connect() or bind(0) (another test run's server, say) before slapd
    binds it. One connection is accepted on it and closed from the
    listening side first, so the port stays in TIME_WAIT: the kernel picks
    no such port for bind(0) or connect(), while slapd, which binds with
    SO_REUSEADDR, can still have it."""
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    with socket.socket(family, socket.SOCK_STREAM) as listener:
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind((host, 0))
        listener.listen(1)
        port: int = listener.getsockname()[1]
        with socket.socket(family, socket.SOCK_STREAM) as client:
            client.connect((host, port))
            accepted, _ = listener.accept()
            accepted.close()
        return port


def ssha(password: str) -> str:
    """The salted SHA-1 form of a password, as slapd's rootpw accepts it."""
    salt = secrets.token_bytes(8)
    digest = hashlib.sha1(password.encode("utf-8") + salt).digest()
    return "{SSHA}" + base64.b64encode(digest + salt).decode("ascii")


def entry_ldif(dn: str, attrs: Mapping[str, Any]) -> str:
    """One LDIF record; values that LDIF cannot carry as text go base64."""
    lines = [_ldif_line("dn", dn)]
    for name, values in attrs.items():
        if isinstance(values, (str, bytes)):
            values = [values]
        for value in values:
            lines.append(_ldif_line(name, value))
    return "\n".join(lines) + "\n\n"


def _ldif_line(name: str, value: Union[str, bytes]) -> str:
    raw = value.encode("utf-8") if isinstance(value, str) else value
    safe = (
        raw
        and raw[0] not in b" :<"
        and raw[-1:] != b" "
        and all(32 <= b < 127 for b in raw)
    )
    if safe:
        return f"{name}: {raw.decode('ascii')}"
    if not raw:
        return f"{name}:"
    return f"{name}:: {base64.b64encode(raw).decode('ascii')}"


class SlapdServer:
    """A slapd of its own, on 127.0.0.1, for the length of a ``with`` block.

    suffix, root_dn, root_password: the database's naming context and its
    manager; the password is random unless one is given.
    ldif: LDIF text (or a path to a file) loaded with slapadd before the
    start. When it does not hold the suffix entry, one is made.
    schemas: schema names from /etc/ldap/schema, in order.
    extra_config: lines appended to the database section of slapd.conf
    (limits, access rules, ...).
    global_config: lines for the global section.
    maxsize: mdb's map size in bytes.
    bind_v2: accept LDAPv2 binds (``allow bind_v2``), as the classic
    interface's connections need; by default refused, as slapd's default
    configuration (Debian's too) has it.
    tls: make a throwaway CA and a certificate for the host (IP address
    and, for 127.0.0.1, ::1 in its names) with the ``openssl`` tool, and
    listen on ldaps:// too. ``ca_file`` is the CA certificate to trust.
    ldapi: listen on a Unix socket in the server's directory as well.
    external_dn: the entry an EXTERNAL bind over ldapi:// becomes (the
    manager unless given).
    overlays: overlay modules to load on the database, in order (for
    example ``("sssvlv",)`` for server-side sorting).
    sssvlv: shorthand for adding the sssvlv overlay (server-side sorting
    and virtual list views).
    sizelimit: the server's limit on entries per search for everyone but
    the manager (paged searches may go past it).
    listen_also: more loopback addresses to listen on with the same ports
    (``("127.0.0.2",)`` reaches the TLS server under an address that its
    certificate does not name).
    syncprov: load the syncprov overlay on the database (as overlays
    naming it does), so that clients can follow its changes (RFC 4533
    content synchronisation); entryUUID and entryCSN get the equality
    index it needs.
    kerberos: an orvel.testing.KDC; the server then accepts GSSAPI binds
    with its own ldap/HOST principal and keytab.
    """

    def __init__(
        self,
        suffix: str = "dc=example,dc=com",
        root_dn: Optional[str] = None,
        root_password: Optional[str] = None,
        ldif: Union[str, "os.PathLike[str]", None] = None,
        schemas: Sequence[str] = DEFAULT_SCHEMAS,
        extra_config: Iterable[str] = (),
        global_config: Iterable[str] = (),
        maxsize: int = 1 << 30,
        host: str = "127.0.0.1",
        start_timeout: float = 15.0,
        bind_v2: bool = False,
        tls: bool = False,
        ldapi: bool = False,
        external_dn: Optional[str] = None,
        overlays: Sequence[str] = (),
        sssvlv: bool = False,
        sizelimit: Optional[int] = None,
        listen_also: Sequence[str] = (),
        syncprov: bool = False,
        kerberos: Optional["KDC"] = None,
    ):
        self.suffix = suffix
        self.root_dn = root_dn or f"cn=Manager,{suffix}"
        self.root_password = root_password if root_password is not None else secrets.token_urlsafe(16)
        self.host = host
        self.port: Optional[int] = None
        self._ldif = ldif
        self._schemas = tuple(schemas)
        self._extra_config = tuple(extra_config)
        self._global_config = tuple(global_config)
        self._maxsize = int(maxsize)
        self._start_timeout = start_timeout
        self._bind_v2 = bool(bind_v2)
        self._tls = bool(tls)
        self._ldapi = bool(ldapi)
        self.external_dn = external_dn or self.root_dn
        wanted = {"sssvlv": sssvlv, "syncprov": syncprov}
        self._overlays = tuple(overlays) + tuple(
            name for name, on in wanted.items() if on and name not in overlays
        )
        self._kerberos = kerberos
        self._sizelimit = None if sizelimit is None else int(sizelimit)
        self.tls_port: Optional[int] = None
        self._listen_also = tuple(listen_also)
        self.ca_file: Optional[Path] = None
        self._process: Optional["subprocess.Popen[bytes]"] = None
        self._held: List[socket.socket] = []
        self.directory: Optional[Path] = None

    # -- the server's life -------------------------------------------------

    def __enter__(self) -> "SlapdServer":
        self.start()
        return self

    def __exit__(self, *exc: object) -> None:
        self.stop()

    @property
    def url(self) -> str:
        return f"ldap://{self.host}:{self.port}/"

    @property
    def uri(self) -> str:
        """The ldap:// URI (StartTLS works on it when ``tls=True``)."""
        return f"ldap://{self.host}:{self.port}"

    @property
    def ldaps_uri(self) -> Optional[str]:
        """The ldaps:// URI, when started with ``tls=True``."""
        if not self._tls or self.tls_port is None:
            return None
        return f"ldaps://{self.host}:{self.tls_port}"

    @property
    def ldapi_path(self) -> Optional[Path]:
        if not self._ldapi or self.directory is None:
            return None
        return self._home / "ldapi"

    @property
    def ldapi_uri(self) -> Optional[str]:
        """The ldapi:// URI, when started with ``ldapi=True``."""
        path = self.ldapi_path
        if path is None:
            return None
        return "ldapi://" + urllib.parse.quote(str(path), safe="")

    @property
    def running(self) -> bool:
        return self._process is not None and self._process.poll() is None

    @property
    def pid(self) -> Optional[int]:
        return self._process.pid if self._process else None

    def start(self) -> None:
        """Writes the configuration, loads the data and starts slapd."""
        self._slapd, self._slapadd = find_program("slapd"), find_program("slapadd")
        if self.directory is None:
            self.directory = Path(tempfile.mkdtemp(prefix="orvel-slapd-"))
        try:
            self._configure()
            self._load()
            self._launch()
        except BaseException:
            self.stop()
            raise

    def stop(self) -> None:
        """Stops slapd (by its own pid) and removes its directory."""
        self.kill(signal.SIGTERM)
        self._release_ports()
        if self.directory is not None:
            shutil.rmtree(self.directory, ignore_errors=True)
            self.directory = None

    def kill(self, sig: int = signal.SIGKILL) -> None:
        """Stops the server process but keeps its data, for restart()."""
        process, self._process = self._process, None
        if process is None:
            return
        if process.poll() is None:
            process.send_signal(sig)
            try:
                process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()

    def restart(self) -> None:
        """Starts the stopped server again on the same port with its data."""
        if self.running:
            return
        self._launch(same_port=True)

    # -- data --------------------------------------------------------------

    def ldapadd(self, ldif: str) -> None:
        """Adds entries to the running server with ldapadd, as the manager."""
        self._ldap_tool("ldapadd", ldif)

    def _ldap_tool(self, tool: str, ldif: str) -> None:
        program = find_program(tool)
        pwfile = self._private_file("bindpw", self.root_password)
        try:
            result = subprocess.run(
                [program, "-x", "-H", self.url, "-D", self.root_dn, "-y", str(pwfile)],
                input=ldif.encode("utf-8"),
                capture_output=True,
                env=self._env(),
                timeout=30,
            )
        finally:
            pwfile.unlink(missing_ok=True)
        if result.returncode != 0:
            raise SlapdError(f"{tool} failed: {result.stderr.decode(errors='replace').strip()}")

    # -- internals ---------------------------------------------------------

    def _env(self) -> Dict[str, str]:
        env = dict(os.environ)
        env["LDAPNOINIT"] = "1"
        # slapd and the LDAP tools run as installed, even when the calling
        # process preloads a sanitizer runtime for itself
        env.pop("LD_PRELOAD", None)
        if self._kerberos is not None and self.directory is not None:
            env.update(self._kerberos.slapd_env(self))
        return env

    @property
    def _home(self) -> Path:
        """The server's directory, which exists from start() to stop()."""
        if self.directory is None:
            raise SlapdError("the server has not been started")
        return self.directory

    def _private_file(self, name: str, content: str) -> Path:
        path = self._home / name
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(fd, "w") as handle:
            handle.write(content)
        return path

    def _configure(self) -> None:
        for name in self._schemas:
            if not (SCHEMA_DIR / f"{name}.schema").exists():
                raise SlapdError(f"schema {name!r} not found in {SCHEMA_DIR}")
        db = self._home / "db"
        db.mkdir(exist_ok=True)
        lines = [f"include {SCHEMA_DIR / (name + '.schema')}" for name in self._schemas]
        for name in self._overlays:
            if not (MODULE_DIR / f"{name}.la").exists() and not (MODULE_DIR / f"{name}.so").exists():
                raise SlapdError(f"overlay {name!r} not found in {MODULE_DIR}")
        lines += [
            f"modulepath {MODULE_DIR}",
            "moduleload back_mdb",
            *[f"moduleload {name}" for name in self._overlays],
            *(["allow bind_v2"] if self._bind_v2 else []),
            f"pidfile {self._home / 'slapd.pid'}",
            f"argsfile {self._home / 'slapd.args'}",
            *self._tls_config(),
            *self._sasl_config(),
            *(self._kerberos.slapd_config(self) if self._kerberos is not None else ()),
            *self._global_config,
            "",
            "database mdb",
            f"maxsize {self._maxsize}",
            f'suffix "{self.suffix}"',
            f'rootdn "{self.root_dn}"',
            f"rootpw {ssha(self.root_password)}",
            f"directory {db}",
            *([f"sizelimit size.soft={self._sizelimit} size.hard={self._sizelimit} size.prtotal=unlimited"]
              if self._sizelimit is not None else []),
            *self._extra_config,
            *(SYNCPROV_INDEX if "syncprov" in self._overlays else ()),
            *[line for name in self._overlays for line in (f"overlay {name}", *OVERLAY_CONFIG.get(name, ()))],
            "",
        ]
        self._private_file("slapd.conf", "\n".join(lines))

    def _tls_config(self) -> List[str]:
        if not self._tls:
            return []
        self._make_certificates()
        return [
            f"TLSCACertificateFile {self.ca_file}",
            f"TLSCertificateFile {self._home / 'server.crt'}",
            f"TLSCertificateKeyFile {self._home / 'server.key'}",
        ]

    def _sasl_config(self) -> List[str]:
        # SASL names to entries: a password mechanism's user is the entry
        # with that uid; EXTERNAL over ldapi:// (this process's uid and gid)
        # is external_dn. Anything else stays unmapped.
        lines = [f'authz-regexp "^uid=([^,]+),(cn=[^,]+,)?cn=[^,]+,cn=auth$" "ldap:///{self.suffix}??sub?(uid=$1)"']
        if self._ldapi:
            peer = f"gidNumber={os.getgid()}[+]uidNumber={os.getuid()},cn=peercred,cn=external,cn=auth"
            lines.insert(0, f'authz-regexp "^{peer}$" "{self.external_dn}"')
        return lines

    def _make_certificates(self) -> None:
        """A CA and a server certificate for the host, made with openssl;
        private keys 0600 in the server's directory."""
        if shutil.which("openssl") is None:
            raise SlapdNotInstalled("openssl not found: install Debian's openssl package")
        d = self._home
        names = [f"IP:{self.host}"] + (["IP:::1"] if self.host == "127.0.0.1" else [])
        (d / "server.ext").write_text(
            "basicConstraints=CA:FALSE\n"
            "keyUsage=digitalSignature,keyEncipherment\n"
            "extendedKeyUsage=serverAuth\n"
            f"subjectAltName={','.join(names)}\n"
        )
        old_umask = os.umask(0o077)
        try:
            steps = [
                ["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                 "-subj", "/CN=orvel test CA", "-keyout", str(d / "ca.key"), "-out", str(d / "ca.crt")],
                ["openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", f"/CN={self.host}",
                 "-keyout", str(d / "server.key"), "-out", str(d / "server.csr")],
                ["openssl", "x509", "-req", "-in", str(d / "server.csr"), "-CA", str(d / "ca.crt"),
                 "-CAkey", str(d / "ca.key"), "-CAcreateserial", "-days", "2",
                 "-extfile", str(d / "server.ext"), "-out", str(d / "server.crt")],
            ]
            for step in steps:
                result = subprocess.run(step, capture_output=True, env=self._env(), timeout=60)
                if result.returncode != 0:
                    raise SlapdError(f"openssl failed: {result.stderr.decode(errors='replace').strip()}")
        finally:
            os.umask(old_umask)
        for name in ("ca.crt", "server.crt"):
            os.chmod(d / name, 0o644)
        self.ca_file = d / "ca.crt"

    def _listen_urls(self) -> str:
        urls = []
        for host in (self.host, *self._listen_also):
            urls.append(f"ldap://{host}:{self.port}/")
            if self._tls:
                urls.append(f"ldaps://{host}:{self.tls_port}/")
        ldapi = self.ldapi_uri
        if ldapi is not None:
            urls.append(ldapi)
        return " ".join(urls)

    def _load(self) -> None:
        text = self._ldif_text()
        if text is None:
            text = ""
        if not _holds_dn(text, self.suffix):
            text = self._suffix_entry() + text
        data = self._private_file("data.ldif", text)
        result = subprocess.run(
            [self._slapadd, "-q", "-f", str(self._home / "slapd.conf"), "-l", str(data)],
            capture_output=True,
            env=self._env(),
            timeout=600,
        )
        if result.returncode != 0:
            raise SlapdError(f"slapadd failed: {result.stderr.decode(errors='replace').strip()}")

    def _ldif_text(self) -> Optional[str]:
        if self._ldif is None:
            return None
        if isinstance(self._ldif, os.PathLike) or (
            isinstance(self._ldif, str) and "\n" not in self._ldif and os.path.exists(self._ldif)
        ):
            return Path(self._ldif).read_text(encoding="utf-8")
        return str(self._ldif)

    def _suffix_entry(self) -> str:
        rdn = self.suffix.split(",", 1)[0]
        attr, _, value = rdn.partition("=")
        attr = attr.strip().lower()
        classes = {
            "dc": ["top", "dcObject", "organization"],
            "o": ["top", "organization"],
            "ou": ["top", "organizationalUnit"],
            "c": ["top", "country"],
        }.get(attr)
        if classes is None:
            raise SlapdError(f"cannot make a suffix entry for {self.suffix!r}: give it in the LDIF")
        attrs = {"objectClass": classes, attr: value.strip()}
        if attr == "dc":
            attrs["o"] = value.strip()
        return entry_ldif(self.suffix, attrs)

    def _hold_ports(self) -> None:
        """Keeps the server's ports bound (SO_REUSEADDR, never listening)
        from the start until stop(): while slapd is down between kill() and
        restart(), no other process's connect() or bind(0) can take them,
        and a connection to them is refused as to any closed port. slapd
        binds them beside these sockets, with SO_REUSEADDR too."""
        self._release_ports()
        family = socket.AF_INET6 if ":" in self.host else socket.AF_INET
        for port in (self.port, self.tls_port if self._tls else None):
            if port is None:
                continue
            holder = socket.socket(family, socket.SOCK_STREAM)
            try:
                holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                holder.bind((self.host, port))
            except OSError:
                holder.close()
                raise
            self._held.append(holder)

    def _release_ports(self) -> None:
        held, self._held = self._held, []
        for holder in held:
            holder.close()

    def _launch(self, same_port: bool = False) -> None:
        attempts = 1 if same_port else 5
        log_path = self._home / "slapd.log"
        for _ in range(attempts):
            if not same_port or self.port is None:
                self.port = free_port(self.host)
                if self._tls:
                    self.tls_port = free_port(self.host)
                try:
                    self._hold_ports()
                except OSError:
                    continue
            socket_path = self.ldapi_path
            if socket_path is not None and socket_path.exists():
                socket_path.unlink()
            with open(log_path, "wb") as log:
                self._process = subprocess.Popen(
                    [self._slapd, "-d", "0", "-f", str(self._home / "slapd.conf"), "-h", self._listen_urls()],
                    stdin=subprocess.DEVNULL,
                    stdout=log,
                    stderr=subprocess.STDOUT,
                    env=self._env(),
                )
            if self._wait_until_answering():
                return
            self.kill(signal.SIGKILL)
        last_error = log_path.read_text(errors="replace").strip() if log_path.exists() else ""
        raise SlapdError(f"slapd did not start on {self.host}: {last_error}")

    def _wait_until_answering(self) -> bool:
        deadline = time.monotonic() + self._start_timeout
        while time.monotonic() < deadline:
            if self._process is None or self._process.poll() is not None:
                return False
            try:
                with socket.create_connection((self.host, self.port), timeout=0.5):
                    pass
                if self._tls:
                    with socket.create_connection((self.host, self.tls_port), timeout=0.5):
                        pass
                if self._ldapi:
                    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as unix:
                        unix.settimeout(0.5)
                        unix.connect(str(self.ldapi_path))
                return True
            except OSError:
                time.sleep(0.02)
        return False


def _holds_dn(ldif: str, dn: str) -> bool:
    wanted = _normal_dn(dn)
    for line in ldif.splitlines():
        if line.lower().startswith("dn:") and not line.lower().startswith("dn::"):
            if _normal_dn(line[3:]) == wanted:
                return True
    return False


def _normal_dn(dn: str) -> str:
    return ",".join(part.strip().lower() for part in dn.strip().split(","))


from ._testing_ad import KDC, ActiveDirectory, DirectoryUnavailable  # noqa: E402


def __dir__() -> "list[str]":
    # the public names only, not what the module imports for itself
    return sorted(__all__)
