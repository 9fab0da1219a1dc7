"""Where orvel.testing finds OpenLDAP's programs."""

import os

import pytest

import _orvel
from orvel.testing import SlapdNotInstalled, SlapdServer, find_program


@pytest.fixture
def own_folder(tmp_path, monkeypatch):
    """A folder of links to the installed programs, named by ORVEL_SLAPD_DIR."""
    for name in ("slapd", "slapadd", "ldapadd"):
        (tmp_path / name).symlink_to(find_program(name))
    monkeypatch.setenv("ORVEL_SLAPD_DIR", str(tmp_path))
    return tmp_path


def test_programs_from_the_folder_the_environment_names(own_folder):
    assert find_program("slapd") == str(own_folder / "slapd")
    with SlapdServer() as server:
        server.ldapadd("dn: cn=x,dc=example,dc=com\nobjectClass: person\ncn: x\nsn: y\n")
        c = _orvel.open(server.host, server.port)
        assert c.search_s("cn=x,dc=example,dc=com", _orvel.SCOPE_BASE, "(objectClass=*)")[0][0] == "cn=x,dc=example,dc=com"
        c.unbind()


def test_a_folder_without_them_is_reported(tmp_path, monkeypatch):
    monkeypatch.setenv("ORVEL_SLAPD_DIR", str(tmp_path))
    with pytest.raises(SlapdNotInstalled, match="slapd not found in ORVEL_SLAPD_DIR"):
        SlapdServer().start()


def test_programs_on_path_come_first(tmp_path, monkeypatch):
    (tmp_path / "slapadd").symlink_to(find_program("slapadd"))
    monkeypatch.delenv("ORVEL_SLAPD_DIR", raising=False)
    monkeypatch.setenv("PATH", f"{tmp_path}{os.pathsep}{os.environ['PATH']}")
    assert find_program("slapadd") == str(tmp_path / "slapadd")
