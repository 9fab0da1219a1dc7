"""The portable wheel (scripts/wheel): built once, installed into a fresh
virtual environment without the system's site packages, and used there for
a StartTLS connect, an EXTERNAL bind over ldapi and searches against a
throwaway slapd, with the libraries it carries and none of the system's."""

import json
import os
import re
import subprocess
import sys
import zipfile

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUNDLED = ("libldap", "liblber", "libsasl2", "libgnutls")

# One worker builds the wheel once for both tests.
pytestmark = [pytest.mark.wheel, pytest.mark.xdist_group("wheel")]

# Run by the fresh environment's interpreter, from a folder outside the
# source tree, in isolated mode (-I): only the installed wheel is importable.
SESSION = r"""
import json, sys
import orvel
from orvel.testing import SlapdServer

out = {"orvel": orvel.__file__}
with SlapdServer(tls=True, ldapi=True) as server:
    try:
        orvel.connect(server.uri, start_tls=True)
    except orvel.CONNECT_ERROR as error:
        out["untrusted"] = error.args[0]["info"]
    with orvel.connect(server.uri, start_tls=True, tls=orvel.TLS(ca_file=str(server.ca_file))) as conn:
        _ = conn.bind(server.root_dn, server.root_password)
        out["tls_whoami"] = conn.whoami()
        out["tls_search"] = [dn for dn, _ in conn.search(server.suffix, orvel.SCOPE_SUBTREE)]
    with orvel.connect(server.ldapi_uri) as conn:
        _ = conn.bind_sasl("EXTERNAL")
        out["external_whoami"] = conn.whoami()
        out["external_search"] = [dn for dn, _ in conn.search(server.suffix, orvel.SCOPE_BASE)]
    out["expected_dn"] = server.root_dn
with open("/proc/self/maps") as maps:
    out["loaded"] = sorted({line.split()[-1] for line in maps if "/" in line and ".so" in line})
json.dump(out, sys.stdout)
"""


@pytest.fixture(scope="session")
def portable_wheel(tmp_path_factory):
    """scripts/wheel's product, built with this environment's tools."""
    where = tmp_path_factory.mktemp("wheel")
    env = dict(os.environ, ORVEL_WHEEL_TOOLS=sys.prefix, ORVEL_WHEEL_BUILD_DIR=str(where / "build"))
    result = subprocess.run(["bash", os.path.join(ROOT, "scripts", "wheel"), str(where / "dist")],
                            capture_output=True, text=True, env=env, timeout=900)
    assert result.returncode == 0, result.stdout + result.stderr
    (wheel,) = (where / "dist").glob("orvel-*.whl")
    return wheel


@pytest.fixture(scope="session")
def fresh_env(portable_wheel, tmp_path_factory):
    """A new virtual environment holding the wheel and nothing else."""
    venv = tmp_path_factory.mktemp("fresh") / "venv"
    subprocess.run([sys.executable, "-m", "venv", str(venv)], check=True, timeout=300)
    python = venv / "bin" / "python"
    subprocess.run([str(python), "-m", "pip", "install", "-q", "--no-index", "--no-deps", str(portable_wheel)],
                   check=True, timeout=300, capture_output=True)
    return python


def test_wheel_is_manylinux_and_carries_the_libraries(portable_wheel):
    assert re.fullmatch(r"orvel-[^-]+-cp\d+-cp\d+-manylinux_2_\d+_x86_64\.whl", portable_wheel.name)
    names = zipfile.ZipFile(portable_wheel).namelist()
    carried = [n for n in names if n.startswith("orvel.libs/")]
    for lib in BUNDLED:
        assert any(os.path.basename(n).startswith(lib + "-") for n in carried), (lib, carried)


def test_fresh_environment_connects_with_tls_and_external(fresh_env, tmp_path):
    env = {k: v for k, v in os.environ.items() if not k.startswith(("LD_", "PYTHON", "VIRTUAL_ENV"))}
    result = subprocess.run([str(fresh_env), "-I", "-c", SESSION], capture_output=True, text=True,
                            cwd=tmp_path, env=env, timeout=300)
    assert result.returncode == 0, result.stderr
    out = json.loads(result.stdout)
    site = str(fresh_env.parent.parent)
    assert out["orvel"].startswith(site)
    assert "certificate" in out["untrusted"]
    expected = f"dn:{out['expected_dn']}".lower()
    assert out["tls_whoami"].lower() == expected and out["external_whoami"].lower() == expected
    assert out["tls_search"] == ["dc=example,dc=com"] and out["external_search"] == ["dc=example,dc=com"]
    for lib in BUNDLED:
        paths = [p for p in out["loaded"] if os.path.basename(p).startswith(lib)]
        assert paths and all(p.startswith(site) and "/orvel.libs/" in p for p in paths), (lib, out["loaded"])
