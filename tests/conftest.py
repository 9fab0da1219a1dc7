import os
import resource
import subprocess

import pytest

from support import SUFFIX, TEST_DIT, TEST_DIT_SCHEMAS, base_ldif, connection, password_file

from orvel.testing import SlapdServer

pytest_plugins = ["support.referral", "support.responder", "support.update", "support.directories"]


# The modules whose tests take longest in all (leak checks repeat their
# calls, fuzzing draws hundreds of cases, pools and the domain controller
# wait for servers): handed out first, so that the quick tests fill the
# workers' last seconds instead of one long test holding the run up.
HEAVY_MODULES = ("test_leaks.py", "test_session_leaks.py", "test_fuzz.py", "test_session_fuzz.py", "test_pool.py",
                 "test_cli.py", "test_ad.py", "test_kerberos.py", "test_connect_timeouts.py", "test_aio_stream.py",
                 "test_types.py", "test_threads.py", "test_session_faults.py", "test_values.py")


def pytest_collection_modifyitems(items):
    # The portable wheel's tests (a build, a fresh environment) take longest
    # of all: started first, they run while other workers go through the rest.
    items.sort(key=lambda item: (item.get_closest_marker("wheel") is None, item.path.name not in HEAVY_MODULES))


# The most address space a process of the suite may take (its servers and
# tools inherit it). The workers share the machine's memory: an argument
# that makes the interpreter allocate without bound (tuple() of an object
# whose __len__ claims 2**31 items zero-fills 16 GiB) must fail in its own
# call with MemoryError, not bring the kernel to kill some other process.
# The sanitizer build reserves far more address space for its shadow memory
# and bounds each allocation instead (scripts/test-sanitize).
ADDRESS_SPACE_LIMIT = 8 << 30


def bound_address_space():
    if "libasan" in os.environ.get("LD_PRELOAD", ""):
        return
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    if soft == resource.RLIM_INFINITY or soft > ADDRESS_SPACE_LIMIT:
        limit = ADDRESS_SPACE_LIMIT if hard == resource.RLIM_INFINITY else min(hard, ADDRESS_SPACE_LIMIT)
        resource.setrlimit(resource.RLIMIT_AS, (limit, hard))


def pytest_configure(config):
    """Every process of the suite gets its bounded address space. Under
    scripts/test-sanitize, the processes that run tests keep the leak check
    they started with, and the programs they start (skip conditions
    evaluated at import among them) get the options without it; pytest-xdist's
    controller keeps its own options, so that the workers it starts inherit
    the leak check."""
    bound_address_space()
    options = os.environ.get("ORVEL_CHILD_ASAN_OPTIONS")
    controller = not hasattr(config, "workerinput") and bool(getattr(config.option, "numprocesses", None))
    if options is not None and not controller:
        os.environ["ASAN_OPTIONS"] = options


@pytest.fixture(scope="session")
def slapd():
    """One real slapd for the whole session; tests that change data make
    entries of their own beneath `scratch`."""
    with SlapdServer(suffix=SUFFIX, ldif=base_ldif(), bind_v2=True) as server:
        yield server


@pytest.fixture
def conn(slapd):
    """A connection bound as the manager."""
    yield from connection(slapd, bound=True)


@pytest.fixture
def anon(slapd):
    """A connection that has not bound."""
    yield from connection(slapd)


@pytest.fixture(scope="session")
def test_dit():
    """A slapd holding OpenLDAP's own test DIT (read only: tests that change
    data use a server of their own)."""
    with SlapdServer(suffix=SUFFIX, ldif=TEST_DIT, schemas=TEST_DIT_SCHEMAS, bind_v2=True) as server:
        yield server


@pytest.fixture
def ldap_tool(tmp_path):
    """Runs one of OpenLDAP's command-line tools against a server, as its
    manager unless `bind` is false; the password goes through a 0600 file
    (-y), never the command line."""

    def run(server, tool, *args, input=None, bind=True):
        command = [tool, "-x", "-H", server.url]
        if bind:
            command += ["-D", server.root_dn, "-y", str(password_file(tmp_path, server.root_password))]
        env = dict(os.environ)
        env.pop("LD_PRELOAD", None)
        return subprocess.run(
            command + list(args),
            input=input.encode("utf-8") if isinstance(input, str) else input,
            capture_output=True,
            env=env,
            timeout=60,
        )

    return run
