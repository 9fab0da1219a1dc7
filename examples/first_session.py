"""A first session with orvel.connect against a throwaway slapd: bind,
search, add, modify, compare, rename and delete, with the errors a
directory gives back."""

from __future__ import annotations

import orvel
from orvel.testing import SlapdServer

SUFFIX = "dc=example,dc=com"
PEOPLE = f"ou=People,{SUFFIX}"


def main() -> None:
    with SlapdServer(suffix=SUFFIX) as server:
        with orvel.connect(server.uri, timeout=10) as conn:
            conn.bind(server.root_dn, server.root_password)
            print("bound as", conn.whoami())

            conn.add(PEOPLE, {"objectClass": "organizationalUnit", "ou": "People"})
            dn = f"cn=Carol Diaz,{PEOPLE}"
            conn.add(dn, {"objectClass": ["inetOrgPerson"], "cn": "Carol Diaz", "sn": "Diaz",
                          "mail": "carol@example.com"})
            conn.modify(dn, [(orvel.MOD_REPLACE, "mail", [b"carol.diaz@example.com"]),
                             (orvel.MOD_ADD, "telephoneNumber", ["+1 555 0100"])])
            print("mail is carol.diaz@...:", conn.compare(dn, "mail", "carol.diaz@example.com"))

            for entry_dn, attrs in conn.search(SUFFIX, orvel.SCOPE_SUBTREE, "(objectClass=inetOrgPerson)",
                                               ["cn", "mail"]):
                print(entry_dn, {name: [v.decode() for v in values] for name, values in attrs.items()})

            try:
                conn.add(dn, {"objectClass": "inetOrgPerson", "cn": "Carol Diaz", "sn": "Diaz"})
            except orvel.ALREADY_EXISTS as error:
                print("adding it again:", error.args[0]["desc"])

            conn.rename(dn, "cn=Carol Diaz-Lopez")
            conn.delete(f"cn=Carol Diaz-Lopez,{PEOPLE}")
            try:
                conn.search(f"cn=Carol Diaz-Lopez,{PEOPLE}", orvel.SCOPE_BASE)
            except orvel.NO_SUCH_OBJECT as error:
                print("after delete:", error.args[0]["desc"], "- matched", error.args[0].get("matched"))


if __name__ == "__main__":
    main()
