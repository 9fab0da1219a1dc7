"""Deterministic people entries for the benchmarks.

Every entry has 12 attribute types and 17 values; its description is
about 200 bytes. The same index always gives the same entry, so every run
(and every contender) sees the same data.
"""

from __future__ import annotations

import hashlib

SUFFIX = "dc=bench,dc=example"
ROOT_DN = f"cn=Manager,{SUFFIX}"

# The entry that the modify and compare loops work on.
OPS_PARENT = f"ou=ops,{SUFFIX}"
TARGET_DN = f"uid=target,{OPS_PARENT}"
COMPARE_ATTR = "sn"
COMPARE_VALUE = "Target"
MODIFY_ATTR = "title"

FIRST = ["Ada", "Brian", "Chen", "Dagny", "Emil", "Fatima", "Goran", "Hana", "Ivo", "Jun",
         "Kaja", "Luis", "Mira", "Nils", "Olga", "Pavel", "Quinn", "Rosa", "Sven", "Tove"]
LAST = ["Almqvist", "Berger", "Castell", "Dumont", "Eriksen", "Fontaine", "Gruber", "Haller",
        "Ibsen", "Janssen", "Keller", "Lindqvist", "Moreau", "Novak", "Ortega", "Petrov"]
TITLES = ["Engineer", "Analyst", "Manager", "Architect", "Designer", "Operator", "Auditor"]
CITIES = ["Aarhus", "Bergen", "Cork", "Dresden", "Espoo", "Faro", "Graz", "Haarlem", "Ibiza"]
WORDS = ["alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf", "hotel", "india",
         "juliett", "kilo", "lima", "mike", "november", "oscar", "papa", "quebec", "romeo"]


def subtree(n: int) -> str:
    """The container holding the n entries searched at size n."""
    return f"ou=n{n},{SUFFIX}"


def person(i: int, parent: str) -> tuple[str, dict[str, list[str]]]:
    """Entry number i under parent: 12 attribute types, 17 values."""
    first = FIRST[i % len(FIRST)]
    last = LAST[(i // len(FIRST)) % len(LAST)]
    uid = f"u{i:07d}"
    digest = hashlib.sha256(f"{parent}/{i}".encode()).hexdigest()
    words = " ".join(WORDS[(i + k * 7) % len(WORDS)] for k in range(12))
    description = f"{first} {last} ({uid}) works on {words}; ref {digest}"
    description = (description + " " + digest)[:200]
    attrs = {
        "objectClass": ["top", "person", "organizationalPerson", "inetOrgPerson"],
        "cn": [f"{first} {last} {i}", f"{first[0]}. {last} {i}"],
        "sn": [last],
        "givenName": [first],
        "uid": [uid],
        "mail": [f"{first.lower()}.{last.lower()}.{i}@bench.example"],
        "telephoneNumber": [f"+1 555 {i % 10000:04d} {(i * 7) % 1000:03d}",
                            f"+1 556 {(i * 13) % 10000:04d}"],
        "title": [TITLES[i % len(TITLES)]],
        "l": [CITIES[i % len(CITIES)]],
        "employeeNumber": [str(100000 + i)],
        "description": [description],
        "postalCode": [f"{(i * 37) % 100000:05d}"],
    }
    return f"uid={uid},{parent}", attrs


def container(dn: str) -> tuple[str, dict[str, list[str]]]:
    ou = dn.split(",", 1)[0].split("=", 1)[1]
    return dn, {"objectClass": ["top", "organizationalUnit"], "ou": [ou]}


def target() -> tuple[str, dict[str, list[str]]]:
    return TARGET_DN, {
        "objectClass": ["top", "person", "organizationalPerson", "inetOrgPerson"],
        "cn": ["Target Entry"],
        "sn": [COMPARE_VALUE],
        "uid": ["target"],
        MODIFY_ATTR: ["start"],
    }


def ldif_record(dn: str, attrs: dict[str, list[str]]) -> str:
    # The generated values are plain ASCII without leading spaces or colons.
    lines = [f"dn: {dn}"]
    for name, values in attrs.items():
        for value in values:
            lines.append(f"{name}: {value}")
    return "\n".join(lines) + "\n\n"


def ldif(sizes: list[int], add_containers: list[str]) -> str:
    """The whole database: suffix, one subtree per size, the add containers
    (empty) and the modify/compare target."""
    parts = [ldif_record(SUFFIX, {"objectClass": ["top", "dcObject", "organization"],
                                  "dc": ["bench"], "o": ["bench"]})]
    for n in sizes:
        parent = subtree(n)
        parts.append(ldif_record(*container(parent)))
        parts.extend(ldif_record(*person(i, parent)) for i in range(n))
    for dn in add_containers:
        parts.append(ldif_record(*container(dn)))
    parts.append(ldif_record(*container(OPS_PARENT)))
    parts.append(ldif_record(*target()))
    return "".join(parts)


def expected_counts(n: int) -> dict[str, int]:
    """What a search of subtree(n) for people must deliver."""
    values = value_bytes = 0
    for i in range(n):
        _, attrs = person(i, subtree(n))
        for vals in attrs.values():
            values += len(vals)
            value_bytes += sum(len(v.encode()) for v in vals)
    return {"entries": n, "values": values, "value_bytes": value_bytes}
