"""Throwaway Kerberos and Active Directory servers for tests, on loopback:
an MIT KDC (``KDC``) and a Samba domain controller (``ActiveDirectory``).
Both are re-exported by ``orvel.testing``.

Neither sends a packet or a DNS query off the machine: every name that
Kerberos and SASL use is an IP literal or mapped in the servers' own
configuration, Samba's DNS server, forwarder and updates are off, and
their Kerberos configuration never looks a KDC or a realm up in DNS.

    with KDC() as kdc, SlapdServer(kerberos=kdc) as server:
        kdc.add_principal("alice", "secret")
        ccache = kdc.kinit("alice", "secret")
        ...

    with ActiveDirectory() as dc:
        conn = orvel.connect(dc.ldaps_uri, tls=orvel.TLS(ca_file=dc.ca_file))
        conn.bind(dc.admin_dn, dc.admin_password)

Samba needs root and Debian's samba, samba-ad-dc, samba-ad-provision and
krb5-user packages; the KDC needs krb5-kdc, krb5-admin-server and
krb5-user. Where they are missing, starting raises ``DirectoryUnavailable``
saying what is missing (test fixtures turn it into a skip).
"""

from __future__ import annotations

import fcntl
import os
import secrets
import shutil
import signal
import socket
import subprocess
import tempfile
import time
from pathlib import Path
from typing import Any, Dict, Iterable, List, Mapping, Optional, Sequence, TypeVar

__all__ = ["KDC", "ActiveDirectory", "DirectoryUnavailable", "kerberos_config"]

_SBIN = ("/usr/sbin", "/usr/bin", "/sbin", "/bin")


class DirectoryUnavailable(RuntimeError):
    """The server cannot run here (not root, or its packages are missing)."""


def _program(name: str, package: str) -> str:
    found = shutil.which(name)
    if found:
        return found
    for folder in _SBIN:
        path = os.path.join(folder, name)
        if os.access(path, os.X_OK):
            return path
    raise DirectoryUnavailable(f"{name} not found: install Debian's {package} package")


def _free_port(host: str) -> int:
    # TCP and UDP both free on the same number (a KDC listens on both).
    for _ in range(50):
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as tcp:
            tcp.bind((host, 0))
            port: int = tcp.getsockname()[1]
            try:
                with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as udp:
                    udp.bind((host, port))
            except OSError:
                continue
            return port
    raise DirectoryUnavailable(f"no free port on {host}")


def _run(args: Sequence[str], env: Optional[Mapping[str, str]] = None, input: Optional[bytes] = None,
         timeout: float = 120) -> str:
    result = subprocess.run(list(args), input=input, capture_output=True, env=dict(env) if env else None,
                            timeout=timeout)
    if result.returncode != 0:
        text = (result.stderr or result.stdout).decode(errors="replace").strip()
        raise RuntimeError(f"{os.path.basename(args[0])} failed ({result.returncode}): {text}")
    return result.stdout.decode(errors="replace")


def _clean_env(**extra: str) -> Dict[str, str]:
    env = dict(os.environ)
    env.pop("LD_PRELOAD", None)  # a sanitizer runtime preloaded for the tests
    for name in ("KRB5_CONFIG", "KRB5CCNAME", "KRB5_KTNAME", "KRB5_CLIENT_KTNAME", "KRB5_KDC_PROFILE"):
        env.pop(name, None)
    env.update(extra)
    return env


def kerberos_config(realms: Mapping[str, Sequence[str]], extra: Iterable[str] = ()) -> str:
    """A krb5.conf that never asks DNS: realm -> KDC addresses
    (``127.0.0.1:PORT``), no canonicalisation, no reverse look-ups."""
    lines = [
        "[libdefaults]",
        "    dns_lookup_kdc = false",
        "    dns_lookup_realm = false",
        "    dns_canonicalize_hostname = false",
        "    rdns = false",
        '    qualify_shortname = ""',
        "    udp_preference_limit = 0",
        *(f"    {line}" for line in extra),
        "[realms]",
    ]
    for realm, kdcs in realms.items():
        lines.append(f"    {realm} = {{")
        lines += [f"        kdc = {kdc}" for kdc in kdcs]
        lines.append("    }")
    return "\n".join(lines) + "\n"


_P = TypeVar("_P", bound="_Process")


class _Process:
    """A server started in its own process group, stopped by its own pid."""

    def __init__(self) -> None:
        self._process: Optional["subprocess.Popen[bytes]"] = None

    def start(self) -> None:
        raise NotImplementedError

    def stop(self) -> None:
        raise NotImplementedError

    def __enter__(self: "_P") -> "_P":
        self.start()
        return self

    def __exit__(self, *exc: object) -> None:
        self.stop()

    @property
    def running(self) -> bool:
        return self._process is not None and self._process.poll() is None

    def _spawn(self, args: Sequence[str], env: Mapping[str, str], log: Path, stdin: Any = subprocess.DEVNULL) -> None:
        with open(log, "ab") as out:
            self._process = subprocess.Popen(list(args), stdin=stdin, stdout=out, stderr=subprocess.STDOUT,
                                             env=dict(env), start_new_session=True)

    def _terminate(self) -> None:
        process, self._process = self._process, None
        if process is None:
            return
        if process.poll() is None:
            try:
                os.killpg(process.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            try:
                process.wait(timeout=15)
            except subprocess.TimeoutExpired:
                os.killpg(process.pid, signal.SIGKILL)
                process.wait()
        # what the group left behind (Samba's children)
        try:
            os.killpg(process.pid, signal.SIGKILL)
        except (ProcessLookupError, PermissionError):
            pass
        if process.stdin:
            process.stdin.close()


def _wait_for_ports(process: _Process, host: str, ports: Sequence[int], timeout: float) -> bool:
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if not process.running:
            return False
        try:
            for port in ports:
                with socket.create_connection((host, port), timeout=0.5):
                    pass
            return True
        except OSError:
            time.sleep(0.05)
    return False


# -- an MIT KDC ------------------------------------------------------------------------


class KDC(_Process):
    """An MIT Kerberos KDC of its own on ``host`` and a free port, with its
    database in a private directory, for the length of a ``with`` block.

    ``krb5_conf`` is a client configuration naming only this KDC (put it
    in KRB5_CONFIG, alone or with others, colon-separated).
    ``SlapdServer(kerberos=kdc)`` gets an ``ldap/HOST`` principal and a
    keytab of its own and accepts GSSAPI binds, mapping ``NAME@REALM`` to
    its entry with ``uid=NAME``.
    """

    def __init__(self, realm: str = "ORVEL.KDC", host: str = "127.0.0.1", start_timeout: float = 15.0):
        super().__init__()
        self.realm = realm
        self.host = host
        self.port: Optional[int] = None
        self.directory: Optional[Path] = None
        self._start_timeout = start_timeout

    @property
    def _home(self) -> Path:
        if self.directory is None:
            raise RuntimeError("the KDC has not been started")
        return self.directory

    @property
    def krb5_conf(self) -> Path:
        return self._home / "krb5.conf"

    @property
    def kdc_conf(self) -> Path:
        return self._home / "kdc.conf"

    def env(self, **extra: str) -> Dict[str, str]:
        """The environment of the Kerberos tools for this realm."""
        return _clean_env(KRB5_CONFIG=str(self.krb5_conf), KRB5_KDC_PROFILE=str(self.kdc_conf), **extra)

    def start(self) -> None:
        krb5kdc = _program("krb5kdc", "krb5-kdc")
        kdb5_util = _program("kdb5_util", "krb5-kdc")
        _program("kadmin.local", "krb5-admin-server")
        _program("kinit", "krb5-user")
        self.directory = Path(tempfile.mkdtemp(prefix="orvel-kdc-"))
        try:
            self.port = _free_port(self.host)
            home = self._home
            (home / "kadm5.acl").write_text("")
            self.kdc_conf.write_text(
                "[kdcdefaults]\n"
                f"    kdc_listen = {self.host}:{self.port}\n"
                f"    kdc_tcp_listen = {self.host}:{self.port}\n"
                "[realms]\n"
                f"    {self.realm} = {{\n"
                f"        database_name = {home / 'principal'}\n"
                f"        key_stash_file = {home / 'stash'}\n"
                f"        acl_file = {home / 'kadm5.acl'}\n"
                f"        kdc_listen = {self.host}:{self.port}\n"
                f"        kdc_tcp_listen = {self.host}:{self.port}\n"
                "        max_life = 1d\n"
                "        supported_enctypes = aes256-cts:normal aes128-cts:normal\n"
                "    }\n"
                "[logging]\n"
                f"    kdc = FILE:{home / 'kdc.log'}\n"
            )
            self.krb5_conf.write_text(kerberos_config({self.realm: [f"{self.host}:{self.port}"]}))
            _run([kdb5_util, "create", "-s", "-r", self.realm, "-P", secrets.token_urlsafe(16)], self.env())
            self._spawn([krb5kdc, "-n", "-r", self.realm], self.env(), home / "krb5kdc.out")
            if not _wait_for_ports(self, self.host, [self.port], self._start_timeout):
                log = (home / "krb5kdc.out").read_text(errors="replace")
                raise RuntimeError(f"krb5kdc did not start on {self.host}:{self.port}: {log.strip()}")
        except BaseException:
            self.stop()
            raise

    def stop(self) -> None:
        self._terminate()
        if self.directory is not None:
            shutil.rmtree(self.directory, ignore_errors=True)
            self.directory = None

    def principal(self, name: str) -> str:
        """``name`` with this realm, unless it names one."""
        return name if "@" in name else f"{name}@{self.realm}"

    def kadmin(self, query: str) -> str:
        return _run([_program("kadmin.local", "krb5-admin-server"), "-r", self.realm, "-q", query], self.env())

    def add_principal(self, name: str, password: Optional[str] = None) -> str:
        """Adds a principal (a random key without a password); returns its
        full name."""
        principal = self.principal(name)
        key = f'-pw "{password}"' if password is not None else "-randkey"
        self.kadmin(f"addprinc {key} {principal}")
        return principal

    def keytab(self, name: str, path: Optional["os.PathLike[str]"] = None) -> Path:
        """A keytab with the principal's current keys (its password stays
        valid)."""
        principal = self.principal(name)
        target = Path(path) if path is not None else self._home / f"{principal.replace('/', '_')}.keytab"
        self.kadmin(f"ktadd -k {target} -norandkey {principal}")
        return target

    def kinit(self, name: str, password: Optional[str] = None, *, keytab: Optional["os.PathLike[str]"] = None,
              ccache: Optional[str] = None, lifetime: Optional[str] = None) -> str:
        """Gets a ticket into a credential cache of its own (or `ccache`)
        and returns the cache's name (``FILE:...``)."""
        return _kinit(self.env(), self.principal(name), password, keytab, ccache or self._new_ccache(), lifetime)

    def _new_ccache(self) -> str:
        return f"FILE:{self._home / ('cc-' + secrets.token_hex(6))}"

    # what SlapdServer(kerberos=...) asks of it

    def slapd_config(self, server: Any) -> List[str]:
        self.slapd_env(server)
        return [f"sasl-host {server.host}", f"sasl-realm {self.realm}"]

    def slapd_env(self, server: Any) -> Dict[str, str]:
        home = Path(server.directory)
        keytab = home / "ldap.keytab"
        conf = home / "krb5.conf"
        if not keytab.exists():
            self.add_principal(f"ldap/{server.host}")
            self.keytab(f"ldap/{server.host}", keytab)
            conf.write_text(kerberos_config({self.realm: [f"{self.host}:{self.port}"]},
                                            ["ignore_acceptor_hostname = true", f"default_realm = {self.realm}"]))
            (home / "rcache").mkdir(exist_ok=True)
        return {"KRB5_KTNAME": f"FILE:{keytab}", "KRB5_CONFIG": str(conf), "KRB5RCACHEDIR": str(home / "rcache")}


def _kinit(env: Dict[str, str], principal: str, password: Optional[str], keytab: Optional["os.PathLike[str]"],
           ccache: str, lifetime: Optional[str]) -> str:
    args = [_program("kinit", "krb5-user"), "-c", ccache]
    if lifetime:
        args += ["-l", lifetime]
    if keytab is not None:
        args += ["-k", "-t", str(keytab), principal]
        _run(args, env)
    else:
        _run(args + [principal], env, input=((password or "") + "\n").encode())
    return ccache


# -- a Samba domain controller --------------------------------------------------------

# Raised when the stored tree's layout changes, so old caches are not used.
_TREE_FORMAT = 4
BULK_MEMBERS = 3000
# A user of the stored tree whose password was set two years ago (it has
# expired once a password settings object gives it a maximum age).
AGED_USER = "aged-password"
AGED_PASSWORD = "Aged-Pass-1"
_ADMIN_PASSWORD = "Orvel-Adm1n-Pass"


def _cache_root() -> Path:
    folder = os.environ.get("ORVEL_AD_CACHE")
    if folder:
        return Path(folder)
    return Path("/var/cache/orvel-ad" if os.geteuid() == 0 else Path.home() / ".cache" / "orvel-ad")


def _smb_conf(home: Path, realm: str, domain: str, address: str) -> str:
    """Samba's whole configuration: one loopback address, no DNS server,
    forwarder or updates, every path inside `home`, our own certificate."""
    options = {
        "netbios name": "DC1",
        "realm": realm,
        "workgroup": domain,
        "server role": "active directory domain controller",
        "interfaces": address,
        "bind interfaces only": "yes",
        "disable netbios": "yes",
        "server services": "s3fs, rpc, ldap, cldap, kdc, drepl, winbindd, ntp_signd, kcc",
        "dns forwarder": address,
        "dns update command": "/bin/true",
        "spn update command": "/bin/true",
        "nsupdate command": "/bin/true",
        "idmap_ldb:use rfc2307": "yes",
        "private dir": home / "private",
        "binddns dir": home / "bind-dns",
        "cache directory": home / "cache",
        "lock directory": home,
        "state directory": home / "state",
        "pid directory": home / "run",
        "ncalrpc dir": home / "run" / "ncalrpc",
        "winbindd socket directory": home / "run" / "winbindd",
        "ntp signd socket directory": home / "run" / "ntp",
        "usershare path": home / "usershares",
        "log file": home / "log.%m",
        "log level": "1",
        "tls enabled": "yes",
        "tls keyfile": home / "tls" / "server.key",
        "tls certfile": home / "tls" / "server.crt",
        "tls cafile": home / "tls" / "ca.crt",
    }
    lines = ["[global]"] + [f"\t{name} = {value}" for name, value in options.items()]
    lines += ["", "[sysvol]", f"\tpath = {home / 'state' / 'sysvol'}", "\tread only = No",
              "", "[netlogon]", f"\tpath = {home / 'state' / 'sysvol' / realm.lower() / 'scripts'}",
              "\tread only = No", ""]
    return "\n".join(lines)


# Run with Samba's own Python, offline on the stored tree: the large group
# costs seconds in one transaction, not the minute it takes over LDAP.
_BULK_SCRIPT = r"""
import sys
from samba.param import LoadParm
from samba.auth import system_session
from samba.samdb import SamDB
conf, count, aged, password = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
lp = LoadParm()
lp.load(conf)
db = SamDB(url=lp.samdb_url(), session_info=system_session(), lp=lp)
base = str(db.domain_dn())
db.transaction_start()
try:
    db.add({"dn": "OU=Bulk," + base, "objectClass": "organizationalUnit"})
    members = []
    for i in range(count):
        dn = "CN=bulk%04d,OU=Bulk,%s" % (i, base)
        db.add({"dn": dn, "objectClass": "user", "sAMAccountName": "bulk%04d" % i})
        members.append(dn)
    db.add({"dn": "CN=Bulk Group,OU=Bulk," + base, "objectClass": "group", "sAMAccountName": "bulkgroup",
            "member": members})
except BaseException:
    db.transaction_cancel()
    raise
db.transaction_commit()
# A user whose password was set two years ago, for "password expired": no
# request can backdate pwdLastSet, so it is written into the domain's own
# partition file, below the modules that guard it.
db.newuser(aged, password, userou="CN=Users")
dn = "CN=%s,CN=Users,%s" % (aged, base)
del db
import ldb, os, time
partition = os.path.join(lp.get("private dir"), "sam.ldb.d", base.upper() + ".ldb")
raw = ldb.Ldb(partition, options=["modules:"])
message = ldb.Message(ldb.Dn(raw, dn))
two_years_ago = int((time.time() - 2 * 365 * 86400 + 11644473600) * 10000000)
message["pwdLastSet"] = ldb.MessageElement(str(two_years_ago), ldb.FLAG_MOD_REPLACE, "pwdLastSet")
raw.modify(message)
"""


class ActiveDirectory(_Process):
    """A Samba Active Directory domain controller of its own, for the
    length of a ``with`` block.

    It listens on one loopback ``address`` (LDAP's ports are fixed: 389,
    636, 3268, 3269; Kerberos on 88) and needs root. The domain is
    provisioned once per machine into a cache (``ORVEL_AD_CACHE``, else
    /var/cache/orvel-ad) with ``BULK_MEMBERS`` users in ``bulk_group``,
    and copied for each use.

    uri / ldaps_uri: plain LDAP (simple binds need TLS there, as on AD;
    GSSAPI binds sign or seal) and LDAP over TLS with ``ca_file``, whose
    certificate names the address. realm, domain, base, admin_dn,
    admin_password; krb5_conf (a client configuration naming this DC's
    KDC only); ``add_user``, ``add_group``, ``kinit``, ``keytab``,
    ``samba_tool``.
    """

    def __init__(self, address: str = "127.0.0.1", realm: str = "ORVEL.TEST", domain: str = "ORVEL",
                 start_timeout: float = 60.0):
        super().__init__()
        self.address = address
        self.realm = realm.upper()
        self.domain = domain.upper()
        self.base = ",".join(f"DC={part}" for part in self.realm.lower().split("."))
        self.admin_dn = f"CN=Administrator,CN=Users,{self.base}"
        self.admin_password = _ADMIN_PASSWORD
        self.bulk_group = f"CN=Bulk Group,OU=Bulk,{self.base}"
        self.aged_user = f"CN={AGED_USER},CN=Users,{self.base}"
        self.aged_password = AGED_PASSWORD
        self.directory: Optional[Path] = None
        self._start_timeout = start_timeout
        self._admin: Any = None
        self._ports_lock: Optional[int] = None

    @property
    def uri(self) -> str:
        return f"ldap://{self.address}"

    @property
    def ldaps_uri(self) -> str:
        return f"ldaps://{self.address}"

    @property
    def _home(self) -> Path:
        if self.directory is None:
            raise RuntimeError("the domain controller has not been started")
        return self.directory

    @property
    def ca_file(self) -> Path:
        return self._home / "tls" / "ca.crt"

    @property
    def smb_conf(self) -> Path:
        return self._home / "etc" / "smb.conf"

    @property
    def krb5_conf(self) -> Path:
        return self._home / "krb5.conf"

    def env(self, **extra: str) -> Dict[str, str]:
        return _clean_env(KRB5_CONFIG=str(self.krb5_conf), **extra)

    # -- life ----------------------------------------------------------------

    def start(self) -> None:
        if os.geteuid() != 0:
            raise DirectoryUnavailable("a Samba domain controller needs root")
        samba = _program("samba", "samba-ad-dc")
        _program("samba-tool", "samba-ad-provision")
        tree = self._provisioned()
        self._hold_ports()
        self.directory = Path(tempfile.mkdtemp(prefix="orvel-ad-"))
        try:
            home = self._home
            _copy_tree(tree, home)
            self.smb_conf.write_text(_smb_conf(home, self.realm, self.domain, self.address))
            self.krb5_conf.write_text(kerberos_config({self.realm: [self.address]}))
            # Samba exits when its standard input closes: a pipe held here
            # ends it with this process, whatever happens to us.
            self._spawn([samba, "-i", "-s", str(self.smb_conf)], self.env(), home / "samba.out",
                        stdin=subprocess.PIPE)
            if not self._wait_until_answering():
                log = (home / "samba.out").read_text(errors="replace")[-3000:]
                raise RuntimeError(f"samba did not start on {self.address}: {log.strip()}")
        except BaseException:
            self.stop()
            raise

    def stop(self) -> None:
        if self._admin is not None:
            try:
                self._admin.close()
            except Exception:
                pass
            self._admin = None
        self._terminate()
        if self.directory is not None:
            shutil.rmtree(self.directory, ignore_errors=True)
            self.directory = None
        if self._ports_lock is not None:
            os.close(self._ports_lock)  # the lock goes with the descriptor
            self._ports_lock = None

    def _hold_ports(self) -> None:
        """LDAP's ports are fixed: a second domain controller on the same
        address (another test run on this machine) would answer in this
        one's place. One lock per address, machine-wide, held until stop();
        a DC already running there is waited for, then given up on."""
        path = Path(tempfile.gettempdir()) / f"orvel-ad-{self.address}.lock"
        fd = os.open(path, os.O_RDWR | os.O_CREAT, 0o600)
        deadline = time.monotonic() + max(self._start_timeout, 600.0)
        while True:
            try:
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
                break
            except BlockingIOError:
                if time.monotonic() > deadline:
                    os.close(fd)
                    raise DirectoryUnavailable(f"another domain controller holds {self.address}'s LDAP ports")
                time.sleep(0.2)
        self._ports_lock = fd

    def _wait_until_answering(self) -> bool:
        import orvel

        deadline = time.monotonic() + self._start_timeout
        if not _wait_for_ports(self, self.address, [389, 636, 88], self._start_timeout):
            return False
        while time.monotonic() < deadline and self.running:
            try:
                conn = orvel.connect(self.ldaps_uri, tls=orvel.TLS(ca_file=str(self.ca_file)), timeout=5)
                try:
                    conn.bind(self.admin_dn, self.admin_password)
                    return True
                finally:
                    conn.close()
            except orvel.LDAPError:
                time.sleep(0.1)
        return False

    # -- the stored tree -----------------------------------------------------

    def _provisioned(self) -> Path:
        root = _cache_root()
        version = _run([_program("samba", "samba-ad-dc"), "--version"]).strip().replace(" ", "_")
        key = f"{version}-{self.realm}-{self.domain}-{self.address}-{BULK_MEMBERS}-v{_TREE_FORMAT}"
        tree = root / key
        if (tree / "ready").exists():
            return tree
        root.mkdir(parents=True, exist_ok=True)
        with open(root / ".lock", "w") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            if not (tree / "ready").exists():
                work = Path(tempfile.mkdtemp(prefix="provision-", dir=root))
                try:
                    self._provision(work)
                    shutil.rmtree(tree, ignore_errors=True)
                    work.rename(tree)
                finally:
                    shutil.rmtree(work, ignore_errors=True)
        return tree

    def _provision(self, home: Path) -> None:
        empty = home / "empty.conf"
        empty.write_text("")
        env = _clean_env()
        _run([_program("samba-tool", "samba-ad-provision"), "domain", "provision", f"--targetdir={home}",
              f"--configfile={empty}", f"--realm={self.realm}", f"--domain={self.domain}", "--server-role=dc",
              "--dns-backend=SAMBA_INTERNAL", "--host-name=dc1", f"--host-ip={self.address}",
              f"--adminpass={self.admin_password}", "--use-rfc2307",
              f"--option=interfaces={self.address}", "--option=bind interfaces only=yes",
              f"--option=dns forwarder={self.address}", "--option=server services=-dns -dnsupdate",
              "--option=dns update command=/bin/true", "--option=spn update command=/bin/true"],
             env, timeout=600)
        conf = home / "etc" / "smb.conf"
        conf.write_text(_smb_conf(home, self.realm, self.domain, self.address))
        _make_certificates(home / "tls", self.address, f"dc1.{self.realm.lower()}")
        tool = [_program("samba-tool", "samba-ad-provision")]
        # No password ages or complexity, so tests set what they like.
        _run(tool + ["domain", "passwordsettings", "set", "-s", str(conf), "--min-pwd-age=0", "--max-pwd-age=0",
                     "--complexity=off", "--history-length=0", "--min-pwd-length=0"], env)
        # The service names a loopback GSSAPI bind asks for (no DNS
        # update adds the usual ones here).
        for spn in (f"ldap/{self.address}", f"ldap/dc1.{self.realm.lower()}"):
            _run(tool + ["spn", "add", "-s", str(conf), spn, "DC1$"], env)
        _run(["/usr/bin/python3", "-c", _BULK_SCRIPT, str(conf), str(BULK_MEMBERS), AGED_USER, AGED_PASSWORD], env,
             timeout=600)
        (home / "ready").write_text("")

    # -- data ----------------------------------------------------------------

    def admin(self) -> Any:
        """An orvel.Connection bound as the administrator over ldaps
        (kept open, closed at stop)."""
        import orvel

        if self._admin is None or self._admin.closed:
            conn = orvel.connect(self.ldaps_uri, tls=orvel.TLS(ca_file=str(self.ca_file)), timeout=30)
            conn.bind(self.admin_dn, self.admin_password)
            self._admin = conn
        return self._admin

    def user_dn(self, name: str) -> str:
        return f"CN={name},CN=Users,{self.base}"

    def add_user(self, name: str, password: Optional[str] = None, *, attrs: Optional[Mapping[str, Any]] = None,
                 enabled: bool = True) -> str:
        """Adds a user in CN=Users (``name@realm`` its UPN); enabled when it
        has a password. Returns its DN."""
        dn = self.user_dn(name)
        entry: Dict[str, Any] = {
            "objectClass": [b"top", b"person", b"organizationalPerson", b"user"],
            "sAMAccountName": name.encode(),
            "userPrincipalName": f"{name}@{self.realm.lower()}".encode(),
        }
        if password is not None:
            entry["unicodePwd"] = f'"{password}"'.encode("utf-16-le")
            entry["userAccountControl"] = b"512" if enabled else b"514"
        for key, value in (attrs or {}).items():
            entry[key] = value
        self.admin().add(dn, entry)
        return dn

    def add_group(self, name: str, members: Sequence[str] = (), *, parent: Optional[str] = None) -> str:
        """Adds a global security group with those member DNs; returns its DN."""
        dn = f"CN={name},{parent or 'CN=Users,' + self.base}"
        entry: Dict[str, Any] = {"objectClass": [b"top", b"group"], "sAMAccountName": name.encode()}
        if members:
            entry["member"] = [m.encode() for m in members]
        self.admin().add(dn, entry)
        return dn

    def modify(self, dn: str, changes: Sequence[Any]) -> None:
        self.admin().modify(dn, changes)

    def samba_tool(self, *args: str) -> str:
        """Runs samba-tool on this DC's own database; returns its output."""
        return _run([_program("samba-tool", "samba-ad-provision"), *args, "-s", str(self.smb_conf)], self.env())

    def kinit(self, name: str, password: str, *, ccache: Optional[str] = None) -> str:
        """A ticket of the domain's KDC in a cache of its own; returns the
        cache name."""
        principal = name if "@" in name else f"{name}@{self.realm}"
        ccache = ccache or f"FILE:{self._home / ('cc-' + secrets.token_hex(6))}"
        return _kinit(self.env(), principal, password, None, ccache, None)

    def keytab(self, name: str, path: Optional["os.PathLike[str]"] = None) -> Path:
        """A keytab with the current keys of account `name` (samba-tool
        domain exportkeytab)."""
        principal = name if "@" in name else f"{name}@{self.realm}"
        target = Path(path) if path is not None else self._home / f"{name}.keytab"
        self.samba_tool("domain", "exportkeytab", str(target), f"--principal={principal}")
        return target


def _copy_tree(source: Path, target: Path) -> None:
    _run(["cp", "-a", "--", f"{source}/.", str(target)])


def _make_certificates(folder: Path, address: str, dns_name: str) -> None:
    """A CA and a server certificate naming the IP address (libldap checks
    the address of an ldaps://IP URI against the certificate's IP names)."""
    folder.mkdir(parents=True, exist_ok=True)
    (folder / "server.ext").write_text(
        "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\n"
        f"subjectAltName=IP:{address},DNS:{dns_name}\n"
    )
    old_umask = os.umask(0o077)
    try:
        openssl = _program("openssl", "openssl")
        _run([openssl, "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "3650", "-subj",
              "/CN=orvel test domain CA", "-keyout", str(folder / "ca.key"), "-out", str(folder / "ca.crt")])
        _run([openssl, "req", "-newkey", "rsa:2048", "-nodes", "-subj", f"/CN={dns_name}", "-keyout",
              str(folder / "server.key"), "-out", str(folder / "server.csr")])
        _run([openssl, "x509", "-req", "-in", str(folder / "server.csr"), "-CA", str(folder / "ca.crt"), "-CAkey",
              str(folder / "ca.key"), "-CAcreateserial", "-days", "3650", "-extfile", str(folder / "server.ext"),
              "-out", str(folder / "server.crt")])
    finally:
        os.umask(old_umask)
    os.chmod(folder / "ca.crt", 0o644)
    os.chmod(folder / "server.crt", 0o644)
