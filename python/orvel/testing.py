"""A throwaway OpenLDAP server for tests and demos.

    from orvel.testing import SlapdServer

    with SlapdServer(ldif=my_ldif) as server:
        conn = orvel.open(server.host, server.port)
        conn.simple_bind_s(server.root_dn, server.root_password)
        ...

The server runs OpenLDAP's slapd on 127.0.0.1 with a free port, an
mdb database in a private temporary directory, and the core, cosine and
inetorgperson schemas (more can be asked for). It accepts LDAPv2 binds. It
is stopped, and its directory removed, when the ``with`` block ends, also
when a step of the start-up fails.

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
from pathlib import Path
from typing import Iterable, Optional, Sequence, Union

__all__ = ["SlapdServer", "SlapdError", "SlapdNotInstalled", "find_program", "free_port", "entry_ldif"]

_DEBIAN_DIRS = ("/usr/sbin", "/usr/bin")
SCHEMA_DIR = Path("/etc/ldap/schema")
MODULE_DIR = Path("/usr/lib/ldap")
DEFAULT_SCHEMAS = ("core", "cosine", "inetorgperson")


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
    """A TCP port on `host` that nothing listens on right now."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as sock:
        sock.bind((host, 0))
        return sock.getsockname()[1]


def ssha(password: str) -> str:
    """The salted SHA-1 form of a password, as slapd's rootpw accepts it."""
    salt = secrets.token_bytes(8)
    digest = hashlib.sha1(password.encode("utf-8") + salt).digest()
    return "{SSHA}" + base64.b64encode(digest + salt).decode("ascii")


def entry_ldif(dn: str, attrs: dict) -> str:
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
    """

    def __init__(
        self,
        suffix: str = "dc=example,dc=com",
        root_dn: Optional[str] = None,
        root_password: Optional[str] = None,
        ldif: Union[str, os.PathLike, None] = None,
        schemas: Sequence[str] = DEFAULT_SCHEMAS,
        extra_config: Iterable[str] = (),
        global_config: Iterable[str] = (),
        maxsize: int = 1 << 30,
        host: str = "127.0.0.1",
        start_timeout: float = 15.0,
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
        self._process: Optional[subprocess.Popen] = None
        self.directory: Optional[Path] = None

    # -- the server's life -------------------------------------------------

    def __enter__(self) -> "SlapdServer":
        self.start()
        return self

    def __exit__(self, *exc) -> None:
        self.stop()

    @property
    def url(self) -> str:
        return f"ldap://{self.host}:{self.port}/"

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

    def _env(self) -> dict:
        env = dict(os.environ)
        env["LDAPNOINIT"] = "1"
        # slapd and the LDAP tools run as installed, even when the calling
        # process preloads a sanitizer runtime for itself
        env.pop("LD_PRELOAD", None)
        return env

    def _private_file(self, name: str, content: str) -> Path:
        path = self.directory / name
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(fd, "w") as handle:
            handle.write(content)
        return path

    def _configure(self) -> None:
        for name in self._schemas:
            if not (SCHEMA_DIR / f"{name}.schema").exists():
                raise SlapdError(f"schema {name!r} not found in {SCHEMA_DIR}")
        db = self.directory / "db"
        db.mkdir(exist_ok=True)
        lines = [f"include {SCHEMA_DIR / (name + '.schema')}" for name in self._schemas]
        lines += [
            f"modulepath {MODULE_DIR}",
            "moduleload back_mdb",
            "allow bind_v2",
            f"pidfile {self.directory / 'slapd.pid'}",
            f"argsfile {self.directory / 'slapd.args'}",
            *self._global_config,
            "",
            "database mdb",
            f"maxsize {self._maxsize}",
            f'suffix "{self.suffix}"',
            f'rootdn "{self.root_dn}"',
            f"rootpw {ssha(self.root_password)}",
            f"directory {db}",
            *self._extra_config,
            "",
        ]
        self._private_file("slapd.conf", "\n".join(lines))

    def _load(self) -> None:
        text = self._ldif_text()
        if text is None:
            text = ""
        if not _holds_dn(text, self.suffix):
            text = self._suffix_entry() + text
        data = self._private_file("data.ldif", text)
        result = subprocess.run(
            [self._slapadd, "-q", "-f", str(self.directory / "slapd.conf"), "-l", str(data)],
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

    def _launch(self, same_port: bool = False) -> None:
        attempts = 1 if same_port else 5
        log_path = self.directory / "slapd.log"
        for _ in range(attempts):
            if not same_port or self.port is None:
                self.port = free_port(self.host)
            with open(log_path, "wb") as log:
                self._process = subprocess.Popen(
                    [self._slapd, "-d", "0", "-f", str(self.directory / "slapd.conf"), "-h", self.url],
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
            if self._process.poll() is not None:
                return False
            try:
                with socket.create_connection((self.host, self.port), timeout=0.5):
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
