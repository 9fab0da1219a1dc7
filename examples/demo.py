"""The README's path, step by step, against a throwaway slapd: StartTLS
with the server's own CA, a bind, an add and a modify, a paged search past
the server's size limit, LDIF, asyncio searches side by side, a watch that
sees a change happen, and the classic interface at the end."""

from __future__ import annotations

import asyncio
import io

import orvel
import orvel.aio
from orvel import ldif
from orvel.testing import SlapdServer, entry_ldif

SUFFIX = "dc=example,dc=com"
PEOPLE = f"ou=People,{SUFFIX}"
LIMIT = 10

DATA = entry_ldif(PEOPLE, {"objectClass": "organizationalUnit", "ou": "People"}) + "".join(
    entry_ldif(f"uid=user{i:02},{PEOPLE}",
               {"objectClass": "inetOrgPerson", "uid": f"user{i:02}", "cn": f"User {i:02}", "sn": "User"})
    for i in range(25)
)


def step(title: str) -> None:
    print(f"\n== {title}")


def modern(server: SlapdServer, tls: orvel.TLS) -> None:
    step(f"orvel.connect({server.uri!r}, start_tls=True, tls=orvel.TLS(ca_file=...))")
    with orvel.connect(server.uri, start_tls=True, tls=tls, timeout=10) as conn:
        print("connected, StartTLS done: the certificate checked out against the test CA")
        conn.bind(server.root_dn, server.root_password)
        print("bound; whoami:", conn.whoami())

        step("add and modify")
        dn = f"cn=Carol Diaz,{PEOPLE}"
        conn.add(dn, {"objectClass": "inetOrgPerson", "cn": "Carol Diaz", "sn": "Diaz", "mail": "carol@example.com"})
        print("added", dn)
        conn.modify(dn, [(orvel.MOD_REPLACE, "mail", "carol.diaz@example.com"),
                         (orvel.MOD_ADD, "telephoneNumber", ["+1 555 0100", "+1 555 0199"])])
        for value in ("carol@example.com", "carol.diaz@example.com"):
            print(f"compare mail={value}:", "true" if conn.compare(dn, "mail", value) else "false")
        try:
            conn.add(dn, {"objectClass": "person", "cn": "Carol Diaz", "sn": "Diaz"})
        except orvel.ALREADY_EXISTS as error:
            print("adding it again:", error.args[0]["desc"])

    step(f"a search past the server's limit of {LIMIT} entries (as an anonymous reader)")
    with orvel.connect(server.uri, start_tls=True, tls=tls, timeout=10) as reader:
        seen = 0
        try:
            for _ in reader.search_iter(PEOPLE, orvel.SCOPE_ONELEVEL, "(uid=*)", ["uid"]):
                seen += 1
        except orvel.SIZELIMIT_EXCEEDED as error:
            print(f"search_iter: {seen} entries, then {error.args[0]['desc']}")
        pages = list(reader.paged_search(PEOPLE, orvel.SCOPE_ONELEVEL, "(uid=*)", ["uid", "cn"], page_size=LIMIT))
        print(f"paged_search(page_size={LIMIT}): all {len(pages)} entries")

        step("the first two as LDIF (orvel.ldif.dump)")
        text = io.StringIO()
        ldif.dump(sorted(pages)[:2], text)
        print(text.getvalue().rstrip())


async def concurrent(server: SlapdServer, tls: orvel.TLS) -> None:
    step("orvel.aio: three searches in flight on one connection, and a watch")
    async with orvel.aio.connect(server.uri, start_tls=True, tls=tls, timeout=10) as conn:
        await conn.bind(server.root_dn, server.root_password)
        filters = ["(uid=user0*)", "(uid=user1*)", "(cn=Carol*)"]
        results = await asyncio.gather(*(conn.search(PEOPLE, orvel.SCOPE_ONELEVEL, f, ["uid"]) for f in filters))
        for f, entries in zip(filters, results):
            print(f"  {f:14} -> {len(entries)} found")

        changed = f"uid=user07,{PEOPLE}"
        async for change in conn.watch(PEOPLE, orvel.SCOPE_ONELEVEL):
            if change.kind == "refreshed":
                print("watch: the content is in; now a modify on the same connection")
                await conn.modify(changed, [(orvel.MOD_REPLACE, "description", "seen by the watch")])
            elif change.kind == "modify":
                assert change.attrs is not None
                print(f"watch saw: {change.kind} {change.dn}: description={change.attrs['description'][0].decode()}")
                break


def classic(server: SlapdServer) -> None:
    step("the classic interface (orvel.open, LDAPv2, the server allows bind_v2)")
    assert server.port is not None
    conn = orvel.open(server.host, server.port)
    conn.simple_bind_s(server.root_dn, server.root_password)
    found = conn.search_s(PEOPLE, orvel.SCOPE_ONELEVEL, "(cn=Carol*)", ["mail"])
    for dn, attrs in found:
        print(" ", dn, "mail =", attrs["mail"][0].decode())
    conn.unbind()
    try:
        conn.unbind()
    except orvel.LDAPError as error:
        print("after unbind, as expected:", error.args[0])


def main() -> None:
    # bind_v2 only for the classic interface's step at the end
    with SlapdServer(suffix=SUFFIX, ldif=DATA, tls=True, syncprov=True, sizelimit=LIMIT, bind_v2=True) as server:
        print(f"slapd {server.pid} listening on {server.uri} (StartTLS) and {server.ldaps_uri}")
        tls = orvel.TLS(ca_file=str(server.ca_file))
        modern(server, tls)
        asyncio.run(concurrent(server, tls))
        classic(server)
    print("\nserver stopped")


if __name__ == "__main__":
    main()
