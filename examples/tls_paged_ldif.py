"""A newcomer's path in one script: a TLS session (StartTLS, checked
against a private CA), a paged search written out as LDIF, and changes
applied from LDIF, against a throwaway slapd with a server size limit."""

from __future__ import annotations

import io

import orvel
from orvel import ldif
from orvel.testing import SlapdServer, entry_ldif

SUFFIX = "dc=example,dc=com"
PEOPLE = f"ou=People,{SUFFIX}"

DATA = entry_ldif(PEOPLE, {"objectClass": "organizationalUnit", "ou": "People"}) + "".join(
    entry_ldif(f"uid=user{i},{PEOPLE}", {"objectClass": "inetOrgPerson", "uid": f"user{i}",
                                         "cn": f"User {i}", "sn": "User"})
    for i in range(250)
)

CHANGES = f"""\
version: 1

dn: uid=user1,{PEOPLE}
changetype: modify
replace: mail
mail: user1@example.com
-
add: description
description: changed from LDIF
-

dn: uid=user2,{PEOPLE}
changetype: delete

dn: uid=newcomer,{PEOPLE}
changetype: add
objectClass: inetOrgPerson
uid: newcomer
cn: New Comer
sn: Comer
"""


def main() -> None:
    # the server refuses to send more than 100 entries for one search
    with SlapdServer(suffix=SUFFIX, ldif=DATA, tls=True, sizelimit=100) as server:
        assert server.ca_file is not None
        tls = orvel.TLS(ca_file=str(server.ca_file))  # verify="demand" is the default
        with orvel.connect(server.uri, start_tls=True, tls=tls, timeout=30) as conn:
            conn.bind(server.root_dn, server.root_password)

            out = io.StringIO()
            entries = conn.paged_search(PEOPLE, orvel.SCOPE_ONELEVEL, "(objectClass=inetOrgPerson)",
                                        ["uid", "cn"], page_size=50)
            ldif.dump(entries, out)
            text = out.getvalue()
            print(f"{text.count('dn: ')} entries as LDIF, past the limit of 100; the first:")
            print(text.split("\n\n")[1])

            def show(number: int, record: ldif.Record) -> None:
                kind = record.changetype if isinstance(record, ldif.Change) else "add"
                print(f"record {number}: {kind} {record[0]}")

            ldif.apply(conn, ldif.loads(CHANGES), before=show)

            ((dn, attrs),) = conn.search(f"uid=user1,{PEOPLE}", orvel.SCOPE_BASE, attrs=["mail", "description"])
            print(ldif.dumps([(dn, attrs)], version=False), end="")


if __name__ == "__main__":
    main()
