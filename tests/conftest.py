import pytest

from support import SUFFIX, base_ldif, connection

from orvel.testing import SlapdServer

pytest_plugins = ["support.referral", "support.responder", "support.update"]


@pytest.fixture(scope="session")
def slapd():
    """One real slapd for the whole session; tests that change data make
    entries of their own beneath `scratch`."""
    with SlapdServer(suffix=SUFFIX, ldif=base_ldif()) as server:
        yield server


@pytest.fixture
def conn(slapd):
    """A connection bound as the manager."""
    yield from connection(slapd, bound=True)


@pytest.fixture
def anon(slapd):
    """A connection that has not bound."""
    yield from connection(slapd)
