"""Every search path delivers the entries exactly as OpenLDAP's own
ldapsearch reads them (libldap's walk): same DNs, names, values and order,
byte for byte, on OpenLDAP's test DIT and on generated people, with binary
and long values."""

import base64
import os
import runpy
import shutil
import subprocess
import types
from pathlib import Path

import pytest

import _orvel
from orvel.testing import SlapdServer
from support import SUFFIX

HERE = Path(__file__).resolve().parent
DIT = HERE / "data" / "openldap-test.ldif"
PEOPLE = f"ou=generated,{SUFFIX}"

pytestmark = pytest.mark.skipif(shutil.which("ldapsearch") is None, reason="needs ldap-utils")


def _people_module():
    # the benchmark's generator of people entries, which is no package
    return types.SimpleNamespace(**runpy.run_path(str(HERE.parent / "bench" / "people.py")))


def generated_ldif(count):
    people = _people_module()
    records = [people.ldif_record(PEOPLE, {"objectClass": ["top", "organizationalUnit"], "ou": ["generated"]})]
    for i in range(count):
        dn, attrs = people.person(i, PEOPLE)
        records.append(people.ldif_record(dn, attrs))
    return "".join(records)


@pytest.fixture(scope="module")
def server():
    odd = (
        f"dn: cn=odd values,{SUFFIX}\nobjectClass: inetOrgPerson\ncn: odd values\nsn: odd\n"
        "audio:: AP8A\n" + "".join(f"seeAlso: cn=v{i}\n" for i in range(300)) +
        "userPassword:: " + base64.b64encode(bytes(range(256)) * 300).decode() + "\n\n"
    )
    with SlapdServer(
        bind_v2=True,  # the classic interface's LDAPv2 binds
        schemas=["core", "cosine", "inetorgperson", "openldap", "nis"],
        ldif=DIT.read_text(encoding="utf-8") + "\n" + odd + generated_ldif(2500),
    ) as s:
        yield s


def ldapsearch(server, base, scope="sub"):
    """(dn, [(name, value), ...]) per entry, in the order the tool printed."""
    pwfile = server.directory / "reference-pw"
    fd = os.open(pwfile, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w") as handle:
        handle.write(server.root_password)
    try:
        out = subprocess.run(
            ["ldapsearch", "-x", "-LLL", "-o", "ldif-wrap=no", "-H", server.url, "-D", server.root_dn,
             "-y", str(pwfile), "-b", base, "-s", scope, "(objectClass=*)"],
            capture_output=True, check=True, timeout=60,
        ).stdout
    finally:
        pwfile.unlink()
    entries = []
    for record in out.split(b"\n\n"):
        pairs = []
        for line in record.split(b"\n"):
            if not line or line.startswith(b"#"):
                continue
            name, _, rest = line.partition(b":")
            if rest.startswith(b":"):  # name:: base64
                value = base64.b64decode(rest[1:].strip())
            else:
                value = rest[1:] if rest.startswith(b" ") else rest  # name: text
            pairs.append((name.decode(), value))
        if pairs:
            (dn_name, dn), attributes = pairs[0], pairs[1:]
            assert dn_name == "dn"
            entries.append((dn.decode("utf-8", "surrogateescape"), attributes))
    return entries


def flatten(result):
    """The shape ldapsearch prints: a name per value (names with no values
    do not show)."""
    return [(dn, [(name, v) for name, values in attrs.items() for v in values]) for dn, attrs in result]


def every_path(c, base):
    """search_s, search + result(all=1), the result(all=0) loop and the URL
    search: all must agree."""
    results = {"search_s": c.search_s(base, 2, "(objectClass=*)")}
    kind, whole = c.result(c.search(base, 2, "(objectClass=*)"), 1)
    assert kind == "RES_SEARCH_RESULT"
    results["result all"] = whole
    msgid = c.search(base, 2, "(objectClass=*)")
    streamed = []
    while True:
        kind, data = c.result(msgid, 0)
        if kind == "RES_SEARCH_RESULT":
            break
        assert kind == "RES_SEARCH_ENTRY"
        streamed += data
    results["result loop"] = streamed
    results["url_search_s"] = c.url_search_s(f"ldap:///{base}??sub")
    return results


@pytest.mark.parametrize("base", [SUFFIX, PEOPLE, f"cn=odd values,{SUFFIX}"])
def test_entries_as_libldap_reads_them(server, base):
    reference = ldapsearch(server, base)
    assert len(reference) > 0
    c = _orvel.open(server.host, server.port)
    c.simple_bind_s(server.root_dn, server.root_password)
    for path, result in every_path(c, base).items():
        # attribute keys are unique per entry here, so the flattened form
        # keeps the order of names and of values as the server sent them
        assert flatten(result) == reference, path
    c.unbind()


def modern_paths(server, base):
    """Connection.search, search_iter and paged_search, the same through a
    pool, and all of them in orvel.aio, each eager and lazy."""
    import asyncio

    import orvel

    def sync_paths(conn, lazy):
        return {
            "search": conn.search(base, lazy=lazy),
            "search_iter": list(conn.search_iter(base, lazy=lazy)),
            "paged_search": list(conn.paged_search(base, lazy=lazy, page_size=100)),
        }

    async def aio_paths(lazy):
        async with orvel.aio.connect(server.url) as conn:
            await conn.bind(server.root_dn, server.root_password)
            paths = {
                "aio search": await conn.search(base, lazy=lazy),
                "aio search_iter": [e async for e in conn.search_iter(base, lazy=lazy)],
                "aio paged_search": [e async for e in conn.paged_search(base, lazy=lazy, page_size=100)],
            }
        async with orvel.aio.Pool(server.url, size=2, bind=(server.root_dn, server.root_password)) as pool:
            paths.update({
                "aio pool search": await pool.search(base, lazy=lazy),
                "aio pool search_iter": [e async for e in pool.search_iter(base, lazy=lazy)],
                "aio pool paged_search": [e async for e in pool.paged_search(base, lazy=lazy, page_size=100)],
            })
        return paths

    def pool_paths(lazy):
        with orvel.Pool(server.url, size=2, bind=(server.root_dn, server.root_password)) as pool:
            return {
                "pool search": pool.search(base, lazy=lazy),
                "pool search_iter": list(pool.search_iter(base, lazy=lazy)),
                "pool paged_search": list(pool.paged_search(base, lazy=lazy, page_size=100)),
            }

    results = {}
    with orvel.connect(server.url) as conn:
        conn.bind(server.root_dn, server.root_password)
        for lazy in (False, True):
            paths = {**sync_paths(conn, lazy), **pool_paths(lazy), **asyncio.run(aio_paths(lazy))}
            results.update({(path, lazy): result for path, result in paths.items()})
    return results


@pytest.mark.parametrize("base", [SUFFIX, PEOPLE, f"cn=odd values,{SUFFIX}"])
def test_modern_paths_lazy_and_eager(server, base):
    import orvel

    reference = ldapsearch(server, base)
    results = modern_paths(server, base)
    eager = results["search", False]
    for (path, lazy), result in results.items():
        assert flatten(result) == reference, (path, lazy)
        assert all(type(e) is (orvel.Entry if lazy else tuple) for e in result)
        assert result == eager, (path, lazy)  # entry for entry, lazy or not
    # each attribute read alone from a lazy entry is the eager one's list
    for e, (dn, attrs) in zip(results["search", True], eager):
        assert e.dn == dn and e.keys() == list(attrs)
        assert all(e[name.upper()] == values for name, values in attrs.items())
