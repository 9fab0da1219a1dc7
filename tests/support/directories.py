"""Session fixtures for the Kerberos and Active Directory tests: one MIT
KDC with a GSSAPI-enabled slapd, one Samba domain controller, and the
client's Kerberos configuration naming both (and no DNS). Missing
packages or root turn into skips that say why."""

import os

import pytest

from support import SUFFIX, base_ldif

from orvel.testing import ActiveDirectory, DirectoryUnavailable, KDC, SlapdServer, entry_ldif

KDC_PASSWORD = "Kdc-Secret-1"


def _serve(server):
    try:
        server.start()
    except DirectoryUnavailable as exc:
        pytest.skip(str(exc))
    try:
        yield server
    finally:
        server.stop()


@pytest.fixture(scope="session")
def kdc():
    yield from _serve(KDC())


@pytest.fixture(scope="session")
def kerberos_slapd(kdc):
    """slapd accepting GSSAPI; alice@REALM maps to uid=alice."""
    ldif = base_ldif() + entry_ldif(f"uid=alice,ou=people,{SUFFIX}", {
        "objectClass": "inetOrgPerson", "uid": "alice", "cn": "Alice", "sn": "A"})
    kdc.add_principal("alice", KDC_PASSWORD)
    with SlapdServer(suffix=SUFFIX, ldif=ldif, kerberos=kdc, listen_also=("127.0.0.2",)) as server:
        yield server


@pytest.fixture(scope="session")
def dc():
    yield from _serve(ActiveDirectory())


@pytest.fixture(scope="session")
def krb5_env(tmp_path_factory):
    """Points this process's Kerberos library at the test realms only, and
    its default credential cache at an empty one: a bind that works used
    the credentials it was given."""
    saved = {name: os.environ.get(name) for name in ("KRB5_CONFIG", "KRB5CCNAME")}
    configs = []

    def use(*servers):
        for server in servers:
            if str(server.krb5_conf) not in configs:
                configs.append(str(server.krb5_conf))
        os.environ["KRB5_CONFIG"] = ":".join(configs)

    os.environ["KRB5CCNAME"] = f"FILE:{tmp_path_factory.mktemp('krb5') / 'empty-default-cache'}"
    yield use
    for name, value in saved.items():
        if value is None:
            os.environ.pop(name, None)
        else:
            os.environ[name] = value


def pytest_collection_modifyitems(items):
    # Samba's LDAP ports are fixed (389, 636): every test of the domain
    # controller runs in one worker, which starts it once.
    for item in items:
        # (a parameter named samba asks for it through getfixturevalue)
        if "dc" in getattr(item, "fixturenames", ()) or "samba" in item.name:
            item.add_marker(pytest.mark.xdist_group("samba-dc"))
