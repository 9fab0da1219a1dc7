"""A short real session against a throwaway slapd."""

import orvel
from orvel.testing import SlapdServer, entry_ldif

SUFFIX = "dc=example,dc=com"

DATA = entry_ldif(SUFFIX, {"objectClass": ["top", "dcObject", "organization"], "dc": "example", "o": "Example"}) + entry_ldif(
    f"ou=People,{SUFFIX}", {"objectClass": ["top", "organizationalUnit"], "ou": "People"}
)


def main():
    with SlapdServer(suffix=SUFFIX, ldif=DATA) as server:
        print(f"slapd {server.pid} listening on {server.url}")
        conn = orvel.open(server.host, server.port)
        print("opened:", conn)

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
