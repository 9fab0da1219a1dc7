import errno
import gc
import socket

import pytest

import _orvel


def connections_to(port):
    """Established TCP connections to 127.0.0.1:port (from /proc/net/tcp)."""
    wanted = f"0100007F:{port:04X}"
    with open("/proc/net/tcp") as table:
        rows = [line.split() for line in table.readlines()[1:]]
    # column 1 is local, 2 remote, 3 the state (01 = established)
    return sum(1 for row in rows if row[2] == wanted and row[3] == "01")


def test_type_of_connection(anon):
    t = type(anon)
    assert t.__name__ == "LDAP" and t.__module__ == "_orvel"
    assert type(t) is type
    with pytest.raises(TypeError):
        t()
    assert str(anon) == repr(anon)


def test_open_nothing_listening():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]  # bound, never listening
        with pytest.raises(_orvel.LDAPError) as info:
            _orvel.open("127.0.0.1", port)
    assert type(info.value) is _orvel.LDAPError
    code, text = info.value.args
    assert code == errno.ENOTCONN and isinstance(text, str) and text


@pytest.mark.parametrize("args", [(), ("127.0.0.1", "389"), (5,), ("127.0.0.1", 1, 2), ("a\0b",)])
def test_open_bad_arguments(args):
    with pytest.raises((TypeError, ValueError)):
        _orvel.open(*args)


def test_open_accepts_bytes_host(slapd):
    c = _orvel.open(slapd.host.encode(), slapd.port)
    assert c.valid == 1
    c.unbind_s()


def test_method_table_order(anon):
    names = anon.__methods__
    assert names[:2] == ["unbind", "unbind_s"]
    full = ["unbind", "unbind_s", "abandon", "add", "add_s", "bind", "bind_s", "set_rebind_proc",
            "simple_bind", "simple_bind_s", "compare", "compare_s", "delete", "delete_s", "modify",
            "modify_s", "modrdn", "modrdn_s", "result", "search", "search_s", "search_st",
            "ufn_search_s", "ufn_setfilter", "ufn_setprefix", "url_search_s", "url_search_st"]
    assert names == [n for n in full if n in names]
    assert anon.unbind.__doc__ == anon.unbind_s.__doc__
    assert anon.unbind.__doc__.startswith("unbind_s() -> None\nunbind() -> None\n\n\t")


def test_unbind_then_everything_invalid(anon):
    assert anon.unbind() is None
    assert anon.valid == 0
    for name in anon.__methods__:
        method = getattr(anon, name)
        with pytest.raises(_orvel.LDAPError) as info:
            method(*valid_arguments(name))
        assert type(info.value) is _orvel.LDAPError
        assert info.value.args == ("LDAP connection invalid",)


def test_unbind_s_is_unbind(anon):
    assert anon.unbind_s() is None
    with pytest.raises(_orvel.LDAPError):
        anon.unbind()


def test_unbind_arguments_checked_first(anon):
    with pytest.raises(TypeError):
        anon.unbind(1)
    assert anon.valid == 1
    anon.unbind()
    with pytest.raises(TypeError):
        anon.unbind(1)


def test_arguments_parsed_before_validity(anon):
    anon.unbind()
    for name in anon.__methods__:
        with pytest.raises(TypeError):
            getattr(anon, name)(*([object()] * 8))


def test_dropped_reference_unbinds(slapd):
    gc.collect()  # connections that earlier tests left to the collector go first
    c = _orvel.open(slapd.host, slapd.port)
    assert connections_to(slapd.port) >= 1
    before = connections_to(slapd.port)
    del c
    gc.collect()
    assert connections_to(slapd.port) == before - 1


def test_dropped_unbound_object(slapd):
    c = _orvel.open(slapd.host, slapd.port)
    c.unbind()
    del c  # frees without a second unbind
    gc.collect()


def test_unknown_attribute(anon):
    with pytest.raises(AttributeError):
        anon.no_such_thing  # noqa: B018


def valid_arguments(name):
    """A well-formed argument tuple for each method."""
    dn = "cn=x,dc=example,dc=com"
    return {
        "abandon": (1,),
        "add": (dn, [("cn", "x")]),
        "add_s": (dn, [("cn", "x")]),
        "bind": (dn, "pw", 0x80),
        "bind_s": (dn, "pw", 0x80),
        "set_rebind_proc": (None,),
        "simple_bind": (None, None),
        "simple_bind_s": (None, None),
        "compare": (dn, "cn", "x"),
        "compare_s": (dn, "cn", "x"),
        "delete": (dn,),
        "delete_s": (dn,),
        "modify": (dn, [(2, "cn", "x")]),
        "modify_s": (dn, [(2, "cn", "x")]),
        "modrdn": (dn, "cn=y"),
        "modrdn_s": (dn, "cn=y"),
        "result": (),
        "search": (dn, 0, "(objectClass=*)"),
        "search_s": (dn, 0, "(objectClass=*)"),
        "search_st": (dn, 0, "(objectClass=*)", None, 0, 1.0),
        "ufn_search_s": ("x", None),
        "ufn_setfilter": ("/nonexistent",),
        "ufn_setprefix": ("x",),
        "url_search_s": ("ldap:///dc=example,dc=com",),
        "url_search_st": ("ldap:///dc=example,dc=com", 0, 1.0),
    }.get(name, ())


def test_unbind_while_other_threads_use_the_connection(slapd):
    """Threads that share a connection with one that unbinds it either get
    their full answer or "LDAP connection invalid"; the handle is never read
    after it was released."""
    import threading

    base = "ou=People,dc=example,dc=com"
    for _ in range(20):
        c = _orvel.open(slapd.host, slapd.port)
        c.simple_bind_s(None, None)
        outcomes = []

        def searcher():
            for _ in range(5):
                try:
                    entries = c.search_s(base, _orvel.SCOPE_SUBTREE, "(objectClass=*)")
                    outcomes.append(len(entries) >= 3)
                except _orvel.LDAPError as error:
                    outcomes.append(error.args == ("LDAP connection invalid",))
                try:
                    c.delete_s("cn=nobody," + base)
                except _orvel.LDAPError as error:
                    # refused (anonymous) with the server's answer, or too late
                    outcomes.append(type(error) is not _orvel.LDAPError and "desc" in error.args[0]
                                    or error.args == ("LDAP connection invalid",))

        threads = [threading.Thread(target=searcher) for _ in range(4)]
        for t in threads:
            t.start()
        c.unbind()
        for t in threads:
            t.join(timeout=30)
            assert not t.is_alive()
        assert outcomes and all(outcomes)
