"""orvel.Attributes: the attribute mapping of the modern API's entries,
found whatever the case of a name, kept as the server spelled it."""

import asyncio
import copy
import pickle

import pytest

import _orvel
import orvel
from support import ALICE


def _search(slapd):
    with orvel.connect(slapd.uri) as conn:
        return conn.search(ALICE, orvel.SCOPE_BASE)[0]


def _search_iter(slapd):
    with orvel.connect(slapd.uri) as conn:
        return next(conn.search_iter(ALICE, orvel.SCOPE_BASE))


def _aio_search(slapd):
    async def search():
        async with orvel.aio.connect(slapd.url) as conn:
            return (await conn.search(ALICE, orvel.SCOPE_BASE))[0]

    return asyncio.run(asyncio.wait_for(search(), 60))


@pytest.fixture(params=[_search, _search_iter, _aio_search])
def entry(request, slapd):
    return request.param(slapd)


@pytest.fixture(scope="module")
def classic(slapd):
    c = _orvel.open(slapd.host, slapd.port)
    try:
        return c.search_s(ALICE, _orvel.SCOPE_BASE, "(objectClass=*)")[0][1]
    finally:
        c.unbind()


def test_names_are_found_whatever_their_case(entry):
    dn, attrs = entry
    assert dn == ALICE and type(attrs) is orvel.Attributes and isinstance(attrs, dict)
    for name in ("objectClass", "objectclass", "OBJECTCLASS", "oBjEcTcLaSs"):
        assert attrs[name] == [b"top", b"person", b"organizationalPerson", b"inetOrgPerson"]
        assert name in attrs
        assert attrs.get(name) is attrs["objectClass"]
    assert attrs.get("Mail", 0) == [b"alice@example.com"]
    assert "mail;x" not in attrs and "mai" not in attrs and "MAILX" not in attrs
    assert attrs.get("seeAlso") is None and attrs.get("seeAlso", 0) == 0
    with pytest.raises(KeyError, match="SeeAlso"):
        attrs["SeeAlso"]


def test_iteration_repr_and_equality_keep_the_servers_spelling(entry, classic):
    attrs = entry[1]
    assert list(attrs) == list(classic) and "objectClass" in list(attrs)
    assert repr(attrs) == repr(classic)
    assert attrs == classic and classic == attrs
    assert attrs != {name.upper(): values for name, values in classic.items()}


def test_the_exact_name_wins_over_one_of_another_case():
    attrs = orvel.Attributes({"cn": [b"lower"], "CN": [b"upper"], "é": [b"e"]})
    assert attrs["CN"] == [b"upper"] and attrs["cn"] == [b"lower"] and attrs["Cn"] == [b"lower"]
    # only ASCII letters fold
    assert "É" not in attrs
    with pytest.raises(TypeError):
        attrs[[]]


@pytest.mark.parametrize(
    "clone",
    [copy.copy, copy.deepcopy, orvel.Attributes.copy,
     *(lambda a, p=p: pickle.loads(pickle.dumps(a, p)) for p in range(pickle.HIGHEST_PROTOCOL + 1))],
)
def test_copies_and_pickles_are_attributes_too(entry, clone):
    attrs = entry[1]
    other = clone(attrs)
    assert type(other) is orvel.Attributes and other == attrs and other is not attrs
    assert other["SN"] == [b"Smith"]
