"""A short real session against a throwaway slapd."""

import orvel
from orvel.testing import SlapdServer, entry_ldif

SUFFIX = "dc=example,dc=com"
PEOPLE = f"ou=People,{SUFFIX}"

DATA = entry_ldif(SUFFIX, {"objectClass": ["top", "dcObject", "organization"], "dc": "example", "o": "Example"}) + entry_ldif(
    PEOPLE, {"objectClass": ["top", "organizationalUnit"], "ou": "People"}
)


def main() -> None:
    with SlapdServer(suffix=SUFFIX, ldif=DATA) as server:
        print(f"slapd {server.pid} listening on {server.url}")
        assert server.port is not None  # set once the server runs
        conn = orvel.open(server.host, server.port)
        print("opened:", conn)

        conn.simple_bind_s(server.root_dn, server.root_password)
        print("bound as", server.root_dn)

        dn = f"cn=Carol Diaz,{PEOPLE}"
        conn.add_s(dn, [
            ("objectClass", ["top", "person", "organizationalPerson", "inetOrgPerson"]),
            ("cn", "Carol Diaz"),
            ("sn", "Diaz"),
            ("mail", "carol@example.com"),
        ])
        print("added", dn)

        conn.modify_s(dn, [
            (orvel.MOD_REPLACE, "mail", "carol.diaz@example.com"),
            (orvel.MOD_ADD, "telephoneNumber", ["+1 555 0100", "+1 555 0199"]),
        ])
        print("modified mail and telephoneNumber")

        for value in ("carol@example.com", "carol.diaz@example.com"):
            print(f"compare mail={value}:", "true" if conn.compare_s(dn, "mail", value) else "false")

        try:
            conn.add_s(dn, [("objectClass", "person"), ("cn", "Carol Diaz"), ("sn", "Diaz")])
        except orvel.ALREADY_EXISTS as error:
            print("adding it again:", error.args[0]["desc"])

        print(f"every entry under {SUFFIX}:")
        for dn, attrs in conn.search_s(SUFFIX, orvel.SCOPE_SUBTREE, "(objectClass=*)"):
            print(" ", dn)
            for name, values in attrs.items():
                print("     ", name, "=", b", ".join(values).decode("utf-8", "replace"))

        conn.unbind()
        try:
            conn.unbind()
        except orvel.LDAPError as error:
            print("after unbind, as expected:", error.args[0])
    print("server stopped")


if __name__ == "__main__":
    main()
