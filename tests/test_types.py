"""What editors and type checkers see: the stubs agree with the extensions
(stubtest), the examples check under mypy --strict, and the package's names
are there to be seen (dir, help, __all__)."""

import importlib
import os
import pydoc
import subprocess
import sys

import pytest

import _orvel
import orvel

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def _mypy(*args, cwd):
    # stubtest imports the extensions (so a sanitizer run keeps its runtime
    # preloaded), but what mypy itself keeps until exit is no leak of ours
    env = dict(os.environ)
    if "ASAN_OPTIONS" in env:
        env["ASAN_OPTIONS"] += ":detect_leaks=0"
    return subprocess.run([sys.executable, "-m", *args], capture_output=True, text=True, cwd=cwd, env=env,
                          timeout=600)


def test_stubtest_finds_the_stubs_and_the_extensions_agreeing(tmp_path):
    allowlist = os.path.join(ROOT, "python", "stubtest-allowlist.txt")
    result = _mypy("mypy.stubtest", "_orvel", "orvel", "--allowlist", allowlist, cwd=tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr


def test_examples_check_under_mypy_strict(tmp_path):
    result = _mypy("mypy", "--strict", "--cache-dir", str(tmp_path / "cache"), os.path.join(ROOT, "examples"),
                   cwd=tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr


def test_the_package_itself_checks_under_mypy_strict(tmp_path):
    result = _mypy("mypy", "--strict", "--cache-dir", str(tmp_path / "cache"), "-p", "orvel", cwd=tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr


@pytest.mark.parametrize("example", ["first_session.py", "tls_paged_ldif.py", "aio_session.py"])
def test_examples_run(example):
    result = subprocess.run([sys.executable, os.path.join(ROOT, "examples", example)], capture_output=True,
                            text=True, timeout=120)
    assert result.returncode == 0 and result.stderr == "", result.stderr


def test_all_names_every_public_name_and_each_one_is_there():
    names = orvel.__all__
    assert len(names) == len(set(names))
    assert all(hasattr(orvel, name) for name in names)
    classic = [n for n in vars(_orvel) if not n.startswith("_")]
    assert set(classic) <= set(names)
    assert {"connect", "Connection", "TLS", "Control", "LDAP", "aio", "ldif", "dn", "filter", "modlist",
            "CONNECT_ERROR", "REFERRAL"} <= set(names)
    namespace = {}
    exec("from orvel import *", namespace)
    assert namespace["NO_SUCH_OBJECT"] is _orvel.NO_SUCH_OBJECT and namespace["LDAP"] is orvel.LDAP


def test_orvel_ldap_is_the_classic_connection_type(slapd):
    conn = _orvel.open(slapd.host, slapd.port)
    try:
        assert type(conn) is orvel.LDAP and orvel.LDAP.__name__ == "LDAP"
    finally:
        conn.unbind()


def test_dir_of_a_connection_lists_its_methods(slapd):
    with orvel.connect(slapd.uri) as conn:
        listed = dir(conn)
    for method in ("bind", "bind_sasl", "whoami", "search", "search_iter", "paged_search", "compare", "add",
                   "modify", "delete", "rename", "passwd", "extended", "close", "fileno"):
        assert method in listed


def test_help_shows_the_api_without_each_result_codes_inherited_methods():
    text = pydoc.render_doc(orvel, renderer=pydoc.plaintext)
    assert "class Connection" in text and "def connect" not in text and "connect(uri" in text
    assert "class NO_SUCH_OBJECT" not in text and "class CONNECT_ERROR" not in text
    assert "NO_SUCH_OBJECT" in text  # named in the module's description
    assert "NO_SUCH_OBJECT" not in dir(orvel) and "LDAPError" in dir(orvel) and "LDAP" in dir(orvel)
    assert orvel.ERRORS["NO_SUCH_OBJECT"] is _orvel.NO_SUCH_OBJECT
    assert orvel.ERRORS["CONNECT_ERROR"] is orvel.CONNECT_ERROR


@pytest.mark.parametrize("name", ["orvel", "orvel.ldif", "orvel.dn", "orvel.filter", "orvel.modlist",
                                  "orvel.testing", "orvel.cli", "orvel.aio", "orvel.connection"])
def test_dir_of_a_public_module_lists_only_its_public_names(name):
    module = importlib.import_module(name)
    listed = dir(module)
    assert not {"annotations", "TYPE_CHECKING", "Optional", "List", "os"} & set(listed)
    assert set(listed) <= set(module.__all__) and not any(n.startswith("_") for n in listed)
    assert all(hasattr(module, n) for n in module.__all__)
