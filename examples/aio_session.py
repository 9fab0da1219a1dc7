"""The same directory through asyncio: several searches in flight on one
connection at once."""

from __future__ import annotations

import asyncio

import orvel
import orvel.aio
from orvel.testing import SlapdServer, entry_ldif

SUFFIX = "dc=example,dc=com"
PEOPLE = f"ou=People,{SUFFIX}"
DATA = entry_ldif(PEOPLE, {"objectClass": "organizationalUnit", "ou": "People"}) + "".join(
    entry_ldif(f"uid=u{i},{PEOPLE}", {"objectClass": "inetOrgPerson", "uid": f"u{i}", "cn": f"U {i}", "sn": "U"})
    for i in range(30)
)


async def session(uri: str, dn: str, password: str) -> None:
    async with orvel.aio.connect(uri, timeout=10) as conn:
        await conn.bind(dn, password)
        print("bound as", await conn.whoami())
        filters = [f"(uid=u{i}*)" for i in range(3)]
        results = await asyncio.gather(*(conn.search(PEOPLE, orvel.SCOPE_ONELEVEL, f, ["uid"]) for f in filters))
        for f, entries in zip(filters, results):
            print(f, "->", sorted(attrs["uid"][0].decode() for _, attrs in entries))
        count = 0
        async for _dn, _attrs in conn.paged_search(PEOPLE, orvel.SCOPE_ONELEVEL, page_size=7):
            count += 1
        print("paged:", count, "entries")


def main() -> None:
    with SlapdServer(suffix=SUFFIX, ldif=DATA) as server:
        asyncio.run(session(server.uri, server.root_dn, server.root_password))


if __name__ == "__main__":
    main()
