"""User-friendly-name searches (ufn_search_s, ufn_setfilter,
ufn_setprefix) against a real slapd holding OpenLDAP's own test DIT."""

import errno
import os
from pathlib import Path
from urllib.parse import quote

import pytest

import _orvel
from orvel.testing import SlapdServer, entry_ldif
from support import PEOPLE, SUFFIX, connection

DATA = Path(__file__).with_name("data") / "openldap-test.ldif"

ITD = f"ou=Information Technology Division,{PEOPLE}"
ALUMNI = f"ou=Alumni Association,{PEOPLE}"
BABS = f"cn=Barbara Jensen,{ITD}"
BJORN = f"cn=Bjorn Jensen,{ITD}"
JANE = f"cn=Jane Doe,{ALUMNI}"
JOHN = f"cn=John Doe,{ITD}"
JAMES2 = f"cn=James A Jones 2,{ITD}"  # whose sn is Doe
WORDS = f"ou=Words,{SUFFIX}"

# Entries for the template tests: each holds exactly one description, the
# text a template must expand to.
EXPANSIONS = {
    "whole": "alpha beta-gamma delta",
    "first": "alpha",
    "third": "gamma",
    "last": "delta",
    "range": "beta gamma",
    "open-range": "beta gamma delta",
    "percent": "100% alpha",
    "specials": "a(b)c\\d",
}


def words_ldif():
    records = [entry_ldif(WORDS, {"objectClass": ["top", "organizationalUnit"], "ou": "Words"})]
    for name, text in EXPANSIONS.items():
        records.append(
            entry_ldif(
                f"cn=word-{name},{WORDS}",
                {"objectClass": ["top", "person"], "cn": f"word-{name}", "sn": "Word", "description": text},
            )
        )
    return "".join(records)


@pytest.fixture(scope="module")
def dit():
    """OpenLDAP's test DIT. slapd answers searches beneath the root DN
    (where a name's rightmost component is looked up) only with a default
    search base."""
    with SlapdServer(
        schemas=["core", "cosine", "inetorgperson", "openldap", "nis"],
        ldif=DATA.read_text(encoding="utf-8") + "\n" + words_ldif(),
        global_config=[f"defaultsearchbase {SUFFIX}"],
    ) as server:
        yield server


@pytest.fixture
def ld(dit):
    yield from connection(dit)


@pytest.fixture
def config_file(tmp_path):
    """Writes a filter configuration file and returns its path."""
    counter = iter(range(1000))

    def write(text):
        path = tmp_path / f"filters-{next(counter)}.conf"
        path.write_text(text, encoding="utf-8")
        return str(path)

    return write


def dns(result):
    return [dn for dn, _ in result]


def url_dns(ld, base, scope, filt):
    """The DNs a plain search finds, in the server's order."""
    return dns(ld.url_search_s(f"ldap:///{quote(base, safe='=,')}??{scope}?{quote(filt, safe='=()*|&')}"))


# -- the built-in configuration ---------------------------------------------


@pytest.mark.parametrize(
    "name, expected",
    [
        # one component: person names, mail addresses, telephone numbers
        ("Babs Jensen", [BABS]),
        ("Barbara Jensen", [BABS]),
        ("Barb Jensen", [BABS]),  # first and last word
        ("B. Jensen", [BABS, BJORN]),  # first initial
        ("Jane D", [JANE]),  # last initial
        ("Jane D.", [JANE]),
        ("jdoe", [JANE]),  # user id
        ("Doe", [JAMES2, JANE, JOHN]),  # surname
        ("Babs*", [BABS]),  # '*' stays a wildcard
        ("bjensen@mailgw.example.com", [BABS]),
        ("bjorn@mailgw", [BJORN]),  # start of a mail address
        ("+1 313 555 9022", [BABS]),
        ("555 0355", [BJORN]),  # end of a telephone number
        # two components
        ("Babs Jensen, example", [BABS]),
        ("Babs Jensen, EX", [BABS]),  # two letters: o=EX of dc=example,dc=com
        ("Doe, Alumni Association, example", [JANE]),
        # three and four components
        ("Babs Jensen, Information Technology Division, example", [BABS]),
        ("Doe, Information, example", [JAMES2, JOHN]),  # start of a unit's name
        ("Jane Doe, Alumni Association, People, example", [JANE]),
        # typed components, also mixed with plain ones
        ("cn=Babs Jensen", [BABS]),
        ("cn=Babs Jensen, ou=People, dc=example", [BABS]),
        ("uid = bjorn , People, example", [BJORN]),
        # blanks around components are dropped
        ("  Babs Jensen ,\texample  ", [BABS]),
    ],
)
def test_builtin_configuration(ld, name, expected):
    result = ld.ufn_search_s(name, None)
    assert sorted(dns(result)) == sorted(expected)
    assert len(result) == len(expected)


def test_bytes_name(ld):
    assert dns(ld.ufn_search_s(b"Babs Jensen, example", None)) == [BABS]


def test_result_read_with_attrlist_and_attrsonly(ld):
    assert ld.ufn_search_s("Babs Jensen", ["mail", "uid"]) == [
        (BABS, {"mail": [b"bjensen@mailgw.example.com"], "uid": [b"bjensen"]})
    ]
    [(dn, attrs)] = ld.ufn_search_s("Babs Jensen", ("mail",), 1)
    assert dn == BABS and set(attrs) == {"mail"} and not attrs["mail"]
    [(dn, attrs)] = ld.ufn_search_s("Babs Jensen", None)
    assert attrs["cn"] == [b"Barbara Jensen", b"Babs Jensen"]
    assert attrs["telephoneNumber"] == [b"+1 313 555 9022"]


@pytest.mark.parametrize(
    "name, matched",
    [
        ("Zzyzx", None),
        ("Babs Jensen, Nowhere", None),  # the rightmost component matched nothing
        ("Doe, Alumni Association", None),  # units are not looked for last
        ("Zzyzx, example", SUFFIX),
        ("Zzyzx, People, example", PEOPLE),
        ("Babs Jensen, Alumni Association, People, example", ALUMNI),
    ],
)
def test_name_that_matches_nothing(ld, name, matched):
    with pytest.raises(_orvel.NO_SUCH_OBJECT) as info:
        ld.ufn_search_s(name, None)
    value = info.value.args[0]
    assert value.get("matched") == matched
    assert "info" not in value


@pytest.mark.parametrize("name", ["", "   ", "a,,b", "a, ,b", "Babs Jensen,", ",example", "=x", "cn=", "c n=x"])
def test_empty_name_or_component(ld, name):
    with pytest.raises(_orvel.PARAM_ERROR):
        ld.ufn_search_s(name, None)


@pytest.mark.parametrize(
    "name, exc",
    [
        ("cn=x)(objectClass=*", _orvel.NO_SUCH_OBJECT),  # the value of a typed component
        ("cn=*)(objectClass=*, example", _orvel.NO_SUCH_OBJECT),
        ("cn)(objectClass=Babs Jensen", _orvel.PARAM_ERROR),  # its type
        ("Babs Jensen, dc=example)(dc=*", _orvel.NO_SUCH_OBJECT),
        ("x, Babs)(objectClass=*", _orvel.PARAM_ERROR),
    ],
)
def test_filter_characters_in_typed_components(ld, name, exc):
    # Unescaped, these would match entries; escaped, they are looked for
    # as they are and found nowhere. A type must be an attribute type.
    with pytest.raises(exc):
        ld.ufn_search_s(name, None)


@pytest.mark.parametrize("name", ["*))(|(sn", "Jensen)", "(Jensen", "Jensen\\", "\\4a*"])
def test_filter_characters_in_plain_components(ld, config_file, name):
    # Unescaped, "*))(|(sn" would end the filter after "(&(sn=*))", which
    # matches every person; the others would break it.
    ld.ufn_setfilter(config_file(expansion_config("(&(sn=%v)(objectClass=person))")))
    with pytest.raises(_orvel.NO_SUCH_OBJECT):
        ld.ufn_search_s(name, None)


def test_server_without_searches_beneath_the_root(slapd):
    # The session's server has no default search base: nothing beneath the
    # root can be found.
    c = _orvel.open(slapd.host, slapd.port)
    try:
        with pytest.raises(_orvel.NO_SUCH_OBJECT):
            c.ufn_search_s("Alice Smith", None)
    finally:
        c.unbind()


# -- the prefix -------------------------------------------------------------


def test_prefix(dit, ld):
    ld.ufn_setprefix("Alumni Association, People, example")
    assert dns(ld.ufn_search_s("Doe", None)) == [JANE]  # tried with the prefix first
    assert dns(ld.ufn_search_s("Babs Jensen", None)) == [BABS]  # then as given
    # the deepest entry resolved, with the prefix or without it
    with pytest.raises(_orvel.NO_SUCH_OBJECT) as info:
        ld.ufn_search_s("Zzyzx", None)
    assert info.value.args[0]["matched"] == ALUMNI

    # the prefix belongs to this connection
    other = _orvel.open(dit.host, dit.port)
    try:
        assert len(other.ufn_search_s("Doe", None)) == 3
    finally:
        other.unbind()

    ld.ufn_setprefix("")  # no prefix
    assert len(ld.ufn_search_s("Doe", None)) == 3


def test_malformed_prefix(ld):
    ld.ufn_setprefix("a,,b")
    with pytest.raises(_orvel.PARAM_ERROR):
        ld.ufn_search_s("Babs Jensen", None)


# -- filter configuration files ----------------------------------------------

OWN_CONFIG = """\
# user ids only, and domain components
"ufn first"
    "^[a-z]+$"   " "   "(uid=%v)"   "user id"

"ufn last"
    "."  " "  "(dc=%v)"  "domain component"  "subtree"
"""


def test_own_configuration(ld, config_file):
    assert ld.ufn_setfilter(config_file(OWN_CONFIG)) is None
    assert dns(ld.ufn_search_s("bjorn", None)) == [BJORN]
    assert dns(ld.ufn_search_s("bjorn, example", None)) == [BJORN]
    # the built-in configuration no longer serves
    with pytest.raises(_orvel.NO_SUCH_OBJECT):
        ld.ufn_search_s("Babs Jensen", None)
    # no "ufn intermediate" set: a middle component matches nothing
    with pytest.raises(_orvel.NO_SUCH_OBJECT) as info:
        ld.ufn_search_s("bjorn, People, example", None)
    assert info.value.args[0]["matched"] == SUFFIX


EXAMPLE_CONFIG = """\
# my-filters.conf
"ufn first"
    "^[a-z][a-z0-9]*$"  " "   "(uid=%v)"                 "user id"
                              "(sn=%v)"                  "surname"
    "."                 ". "  "(cn=%v1-)"                "full name"
                              "(cn=%v1*%v$)"             "first and last name"

"ufn intermediate"
    "."                 " "   "(ou=%v)"                  "unit"           "onelevel"
                              "(ou=%v*)"                 "start of a unit name"

"ufn last"
    "."                 " "   "(dc=%v)"                  "domain component"
"""


@pytest.mark.parametrize(
    "name, expected",
    [
        ("bjensen, People, example", [BABS]),
        ("Babs Jensen, Peo, example", [BABS]),
        ("doe, People, example", [JAMES2, JANE, JOHN]),  # no such uid: the surname
        ("Jane Doe, example", [JANE]),
    ],
)
def test_documented_example(ld, config_file, name, expected):
    ld.ufn_setfilter(config_file(EXAMPLE_CONFIG))
    assert sorted(dns(ld.ufn_search_s(name, None))) == sorted(expected)


def test_configuration_belongs_to_the_connection(dit, ld, config_file):
    ld.ufn_setfilter(config_file(OWN_CONFIG))
    other = _orvel.open(dit.host, dit.port)
    try:
        assert dns(other.ufn_search_s("Babs Jensen", None)) == [BABS]
    finally:
        other.unbind()


def test_format_details(ld, config_file):
    ld.ufn_setfilter(
        config_file(
            "  # an indented comment\n"
            "\n"
            'ufn" "first\n'  # quotes may sit inside a token
            '\t"^x$"\t" "\t"(cn=never)"\t"never" "base"\n'
            '\t"."  ""  "(|(cn=%v)(ou=%v))"  "exact"  "ONELEVEL"\r\n'  # scopes in any case, CRLF
            '\t\t"(|(cn=%v)(ou=%v))"  "exact, below"\n'  # subtree by default
            '"ufn last"\n'
            '\t"."  " "  "(|(dc=%v)(ou=%v))"  "exact"  "subtree"\n'
        )
    )
    # onelevel beneath ou=People finds nothing; the next template does
    assert dns(ld.ufn_search_s("Babs Jensen, People", None)) == [BABS]
    # onelevel finds the two units, and that ends the look-up
    assert sorted(dns(ld.ufn_search_s("*, People", None))) == sorted([ALUMNI, ITD])
    # the first list whose pattern matches is the only one used
    with pytest.raises(_orvel.NO_SUCH_OBJECT) as info:
        ld.ufn_search_s("x, People", None)
    assert info.value.args[0]["matched"] == PEOPLE


def test_duplicates_removed_and_order_kept(ld, config_file):
    ld.ufn_setfilter(
        config_file(
            '"ufn first"\n  "."  " "  "(sn=%v)"  "surname"  "subtree"\n'
            '"ufn intermediate"\n  "."  " "  "(objectClass=organizationalUnit)"  "every unit"  "subtree"\n'
            '"ufn last"\n  "."  " "  "(dc=%v)"  "domain"  "subtree"\n'
        )
    )
    result = ld.ufn_search_s("Doe, any unit, example", None)
    # the same resolution done by hand: every unit, in the server's order,
    # then the Does beneath each, each entry where it was first found
    expected = []
    for unit in url_dns(ld, SUFFIX, "sub", "(objectClass=organizationalUnit)"):
        for dn in url_dns(ld, unit, "sub", "(sn=Doe)"):
            if dn not in expected:
                expected.append(dn)
    assert sorted(expected) == sorted([JAMES2, JANE, JOHN])
    assert dns(result) == expected


def expansion_config(template):
    return f'"ufn first"\n  "."  " -"  "{template}"  "test"  "subtree"\n'


@pytest.mark.parametrize(
    "entry, template",
    [
        ("whole", "%v"),
        ("first", "%v1"),
        ("third", "%v3"),
        ("last", "%v$"),
        ("range", "%v2-3"),
        ("open-range", "%v2-"),
        ("percent", "100%% %v1"),
    ],
)
def test_template_substitutions(ld, config_file, entry, template):
    ld.ufn_setfilter(config_file(expansion_config(f"(&(cn=word-{entry})(description={template}))")))
    assert dns(ld.ufn_search_s("alpha beta-gamma delta", None)) == [f"cn=word-{entry},{WORDS}"]


@pytest.mark.parametrize("name", ["a(b)c\\d", "a(b)*", "*)c\\d"])
def test_substituted_values_are_escaped(ld, config_file, name):
    # The value is looked for as it is, parentheses and backslash included,
    # with '*' still a wildcard.
    ld.ufn_setfilter(config_file(expansion_config("(description=%v)")))
    assert dns(ld.ufn_search_s(name, None)) == [f"cn=word-specials,{WORDS}"]


def test_typed_value_is_escaped(ld):
    assert dns(ld.ufn_search_s("description=a(b)c\\d", None)) == [f"cn=word-specials,{WORDS}"]


def test_broken_template_is_the_servers_or_librarys_error(ld, config_file):
    ld.ufn_setfilter(config_file(expansion_config("(cn=%v")))
    with pytest.raises(_orvel.FILTER_ERROR):
        ld.ufn_search_s("Babs", None)


@pytest.mark.parametrize(
    "text",
    [
        '"ufn first"\n  "."  " "  "(cn=%v)  "exact"\n',  # a quote left open
        '  "(cn=%v)"  "exact"\n',  # a template before any list
        '  "."  " "  "(cn=%v)"  "exact"\n',  # a list before any set
        '"ufn first"\n  "."  " "  "(cn=%v)"  "exact"  "subtree"  "extra"\n',  # six tokens
        '"ufn first"\n  "("  " "  "(cn=%v)"  "exact"\n',  # not a regular expression
        '"ufn first"\n  "."  " "  "(cn=%v)"  "exact"  "sideways"\n',  # not a scope
        '"ufn first"\n  "."  " "  "(cn=%v)"  "exact"\n    "(sn=%v)"  "sn"  "sub"\n',
        '"ufn first"\n  "."  " "  "(cn=\0)"  "exact"\n',
    ],
)
def test_malformed_file(ld, config_file, text):
    ld.ufn_setfilter(config_file(OWN_CONFIG))
    with pytest.raises(_orvel.LDAPError) as info:
        ld.ufn_setfilter(config_file(text))
    assert type(info.value) is _orvel.LDAPError
    assert info.value.args == (errno.EINVAL, os.strerror(errno.EINVAL))
    # the configuration in force stays
    assert dns(ld.ufn_search_s("bjorn", None)) == [BJORN]


@pytest.mark.parametrize("which, code", [("missing", errno.ENOENT), ("directory", errno.EISDIR)])
def test_unreadable_file(ld, tmp_path, which, code):
    path = tmp_path / "nothing-here.conf" if which == "missing" else tmp_path
    with pytest.raises(_orvel.LDAPError) as info:
        ld.ufn_setfilter(str(path))
    assert type(info.value) is _orvel.LDAPError
    assert info.value.args == (code, os.strerror(code))
    # the built-in configuration still serves
    assert dns(ld.ufn_search_s("Babs Jensen", None)) == [BABS]


def test_empty_file_has_no_filters(ld, config_file):
    ld.ufn_setfilter(config_file("# nothing\n"))
    with pytest.raises(_orvel.NO_SUCH_OBJECT):
        ld.ufn_search_s("Babs Jensen", None)


def test_new_configuration_while_another_thread_searches(ld, config_file):
    # A search works on the settings it started with; loading new ones
    # meanwhile (with the GIL held, no call lock) must not pull them away.
    import threading

    paths = [config_file(OWN_CONFIG), config_file(OWN_CONFIG.replace("user id", "uid"))]
    ld.ufn_setfilter(paths[0])
    results, errors = [], []

    def search():
        try:
            for _ in range(40):
                results.append(dns(ld.ufn_search_s("bjorn, example", ["cn"])))
        except Exception as error:  # pragma: no cover - reported below
            errors.append(error)

    thread = threading.Thread(target=search)
    thread.start()
    for i in range(200):
        ld.ufn_setfilter(paths[i % 2])
        ld.ufn_setprefix("example" if i % 2 else "")
    thread.join()
    assert not errors
    assert results == [[BJORN]] * 40


# -- arguments and the connection --------------------------------------------


@pytest.mark.parametrize(
    "method, args, exc",
    [
        ("ufn_search_s", ("Babs Jensen",), TypeError),  # the attribute list is required
        ("ufn_search_s", (None, None), TypeError),
        ("ufn_search_s", ("Babs Jensen", None, "x"), TypeError),
        ("ufn_search_s", ("Babs Jensen", None, 0, 1), TypeError),
        ("ufn_search_s", ("Babs\0", None), ValueError),
        ("ufn_search_s", ("Babs Jensen", "cn"), TypeError),  # a string, not a list
        ("ufn_search_s", ("Babs Jensen", [1]), TypeError),
        ("ufn_setfilter", (), TypeError),
        ("ufn_setfilter", (None,), TypeError),
        ("ufn_setfilter", ("a\0b",), ValueError),
        ("ufn_setprefix", (), TypeError),
        ("ufn_setprefix", ("a", "b"), TypeError),
    ],
)
def test_argument_errors(ld, method, args, exc):
    with pytest.raises(exc):
        getattr(ld, method)(*args)


def test_after_unbind(dit, tmp_path):
    c = _orvel.open(dit.host, dit.port)
    c.unbind()
    for method, args in [
        ("ufn_search_s", ("Babs Jensen", None)),
        ("ufn_setfilter", (str(tmp_path / "missing"),)),
        ("ufn_setprefix", ("example",)),
    ]:
        with pytest.raises(_orvel.LDAPError) as info:
            getattr(c, method)(*args)
        assert info.value.args == ("LDAP connection invalid",)


def test_docstring(ld):
    lines = ld.ufn_search_s.__doc__.split("\n")
    assert lines[0] == "ufn_setfilter(filtername) -> None"
    assert lines[1] == "ufn_setprefix(prefix) -> None"
    assert lines[2].startswith("ufn_search_s(ufn, attrlist")
    assert lines[3] == ""
    assert ld.ufn_setfilter.__doc__ == ld.ufn_setprefix.__doc__ == ld.ufn_search_s.__doc__
