"""The throwaway directory that the guide's examples run against.

Each page of the guide gets one (conf.py's doctest setup): a slapd of
orvel.testing with TLS (a throwaway CA), an ldapi:// socket, server-side
sorting, content synchronisation, a size limit of 10 entries for everyone
but the manager, LDAPv2 binds allowed (for the classic interface), and
fifteen people under ou=People.
"""

from orvel.testing import SlapdServer, entry_ldif

SUFFIX = "dc=example,dc=com"
PEOPLE = f"ou=People,{SUFFIX}"

NAMES = [
    ("alice", "Alice", "Smith"), ("bob", "Bob", "Jones"), ("carol", "Carol", "Diaz"),
    ("dave", "Dave", "Brown"), ("erin", "Erin", "Wilson"), ("frank", "Frank", "Moore"),
    ("grace", "Grace", "Taylor"), ("heidi", "Heidi", "Anderson"), ("ivan", "Ivan", "Thomas"),
    ("judy", "Judy", "Jackson"), ("mallory", "Mallory", "White"), ("niaj", "Niaj", "Harris"),
    ("olivia", "Olivia", "Martin"), ("peggy", "Peggy", "Thompson"), ("rupert", "Rupert", "Garcia"),
]


def guide_ldif() -> str:
    parts = [
        entry_ldif(SUFFIX, {"objectClass": ["top", "dcObject", "organization"], "dc": "example", "o": "Example"}),
        entry_ldif(PEOPLE, {"objectClass": ["top", "organizationalUnit"], "ou": "People"}),
        entry_ldif(f"ou=Groups,{SUFFIX}", {"objectClass": ["top", "organizationalUnit"], "ou": "Groups"}),
    ]
    for uid, given, surname in NAMES:
        parts.append(entry_ldif(f"uid={uid},{PEOPLE}", {
            "objectClass": ["top", "person", "organizationalPerson", "inetOrgPerson"],
            "uid": uid, "cn": f"{given} {surname}", "givenName": given, "sn": surname,
            "mail": f"{uid}@example.com", "userPassword": f"{uid}-secret",
        }))
    return "".join(parts)


def start_guide_server() -> SlapdServer:
    server = SlapdServer(suffix=SUFFIX, ldif=guide_ldif(), tls=True, ldapi=True, sssvlv=True, syncprov=True,
                         sizelimit=10, bind_v2=True)
    server.start()
    return server
