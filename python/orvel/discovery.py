"""A domain's LDAP servers from its DNS SRV records (RFC 2782).

    found = orvel.discover("example.com")                  # _ldap._tcp.example.com
    found.uris      # ['ldap://ldap1.example.com:389', ...] in the order to try
    found.ttl       # seconds the answer may be kept
    orvel.discover("corp.example.com", site="Paris")      # AD: _ldap._tcp.Paris._sites.dc._msdcs....
    orvel.discover("corp.example.com", service="gc")      # AD's global catalog: _gc._tcp....

The order is RFC 2782's: by priority, then, within one priority, a weighted
random draw (a record of weight 20 comes first twice as often as one of 10).
``uris_for("dns:example.com")`` is what ``orvel.connect`` calls for a
``dns:`` target, and :class:`ServerList` looks the records up
again once their TTL has run out. :func:`discover_async`
does the same without blocking the event loop.

Needs dnspython (``pip install orvel[dns]``). With ``resolver=None`` the
system's resolver configuration is used; :func:`resolver` makes one that asks
given servers only, without search domains.
"""

from __future__ import annotations

import random
import re
import threading
import time
import urllib.parse
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, Callable, Dict, Generator, List, Optional, Sequence, Tuple, Union

if TYPE_CHECKING:
    import dns.asyncresolver
    import dns.resolver

__all__ = [
    "Discovered",
    "DiscoveryError",
    "ServerList",
    "discover",
    "discover_async",
    "order",
    "resolver",
    "srv_names",
    "uris_for",
    "uris_for_async",
]

_LABEL = re.compile(r"[A-Za-z0-9_](?:[A-Za-z0-9_-]{0,61}[A-Za-z0-9_])?")
# what a URI's host may hold (a target with escapes, spaces or other bytes is
# passed over: it would make a wrong URI)
_HOST = re.compile(r"(?:[A-Za-z0-9_](?:[A-Za-z0-9_-]{0,61}[A-Za-z0-9_])?\.)*"
                   r"[A-Za-z0-9_](?:[A-Za-z0-9_-]{0,61}[A-Za-z0-9_])?")
_SCHEMES = {"ldap": "ldap", "ldaps": "ldaps", "gc": "ldap", "dc": "ldap"}


class DiscoveryError(LookupError):
    """No server could be found: the names have no SRV records, the DNS
    server did not answer, or it answered with an error. ``names`` are
    the names that were asked for."""

    def __init__(self, message: str, names: Sequence[str]) -> None:
        super().__init__(message)
        self.names = list(names)


@dataclass(frozen=True)
class Discovered:
    """What one lookup found: the URIs in the order to try, the records'
    TTL in seconds, when to look again (``time.monotonic()`` seconds), and
    the name whose records they are."""

    uris: List[str]
    ttl: int
    expires_at: float
    name: str


class _Record:
    __slots__ = ("priority", "weight", "port", "target")

    def __init__(self, priority: int, weight: int, port: int, target: str) -> None:
        self.priority, self.weight, self.port, self.target = priority, weight, port, target


def _dns() -> Any:
    try:
        import dns.resolver
    except ImportError:
        raise ImportError("server discovery needs dnspython: pip install orvel[dns]") from None
    return dns


def resolver(nameservers: Sequence[str], port: int = 53, *, timeout: float = 2.0, lifetime: float = 5.0,
             asynchronous: bool = False) -> Any:
    """A dnspython resolver that asks these servers (IP addresses) on
    ``port`` and nothing else: no system configuration, no search domains.
    ``timeout`` bounds each try, ``lifetime`` the whole lookup."""
    _dns()
    import dns.asyncresolver
    import dns.resolver

    made: Any = dns.asyncresolver.Resolver(configure=False) if asynchronous else dns.resolver.Resolver(
        configure=False)
    made.nameservers = list(nameservers)
    made.port = int(port)
    made.timeout = float(timeout)
    made.lifetime = float(lifetime)
    made.search = []
    return made


def _as_async(given: Any) -> Any:
    import dns.asyncresolver

    if given is None:
        return dns.asyncresolver.Resolver()
    if isinstance(given, dns.asyncresolver.Resolver):
        return given
    copy = resolver(given.nameservers, given.port, timeout=given.timeout, lifetime=given.lifetime,
                    asynchronous=True)
    copy.search = list(given.search)
    return copy


def _check_name(value: Any, what: str) -> str:
    if not isinstance(value, str):
        raise TypeError(f"{what} must be str, not {type(value).__name__}")
    name = value[:-1] if value.endswith(".") else value
    if not name or len(name) > 253 or not all(_LABEL.fullmatch(label) for label in name.split(".")):
        raise ValueError(f"{what} is not a DNS name: {value!r}")
    return name


def srv_names(domain: str, service: str = "ldap", protocol: str = "tcp", site: Optional[str] = None) -> List[str]:
    """The names to ask, in order: with a site, its own first (Active
    Directory's ``_ldap._tcp.SITE._sites.dc._msdcs.DOMAIN``,
    ``_gc._tcp.SITE._sites.DOMAIN``), then the domain's. Service "dc" asks
    for Active Directory's domain controllers (``_ldap._tcp.dc._msdcs``),
    "gc" for its global catalog."""
    domain = _check_name(domain, "domain")
    for value, what in ((service, "service"), (protocol, "protocol")):
        if not isinstance(value, str) or not _LABEL.fullmatch(value):
            raise ValueError(f"{what} must be one DNS label, not {value!r}")
    label = "ldap" if service == "dc" else service
    base = f"_{label}._{protocol}.dc._msdcs.{domain}" if service == "dc" else f"_{label}._{protocol}.{domain}"
    names = []
    if site is not None:
        site = _check_name(site, "site")
        if service in ("ldap", "dc"):
            names.append(f"_ldap._{protocol}.{site}._sites.dc._msdcs.{domain}")
        else:
            names.append(f"_{label}._{protocol}.{site}._sites.{domain}")
    names.append(base)
    return names


def order(records: Sequence[Tuple[int, int, int, str]], rng: Optional[random.Random] = None
          ) -> List[Tuple[int, int, int, str]]:
    """``(priority, weight, port, target)`` records in RFC 2782's order:
    lowest priority first; within one priority, each next record drawn at
    random with a chance in proportion to its weight (records of weight 0
    only rarely ahead of the others)."""
    draw = rng or random.SystemRandom()
    out: List[Tuple[int, int, int, str]] = []
    for priority in sorted({r[0] for r in records}):
        group = [r for r in records if r[0] == priority]
        draw.shuffle(group)
        group.sort(key=lambda r: r[1] != 0)  # weight 0 at the start, as the RFC has it
        while group:
            total = sum(r[1] for r in group)
            pick = draw.randint(0, total)
            running = 0
            for index, record in enumerate(group):
                running += record[1]
                if running >= pick:
                    out.append(group.pop(index))
                    break
    return out


def _uris(service: str, answer: Any) -> List[str]:
    scheme = _SCHEMES.get(service, "ldap")
    records = []
    for rdata in answer:
        target = rdata.target.to_text(omit_final_dot=True)
        if not 0 < rdata.port < 65536 or not _HOST.fullmatch(target):
            continue  # "." (no service here), or nothing a URI can name
        records.append((int(rdata.priority), int(rdata.weight), int(rdata.port), target))
    return [f"{scheme}://{target}:{port}" for _, _, port, target in order(records)]


def _failure(exc: BaseException, names: Sequence[str]) -> DiscoveryError:
    import dns.exception
    import dns.resolver

    shown = ", ".join(names)
    if isinstance(exc, dns.exception.Timeout):
        return DiscoveryError(f"no answer from the DNS server for {shown} in time", names)
    if isinstance(exc, dns.resolver.NoNameservers):
        return DiscoveryError(f"no DNS server answered {shown} without an error", names)
    return DiscoveryError(f"the lookup of {shown} failed: {exc}", names)


def _found(service: str, name: str, answer: Any, clock: Callable[[], float]) -> Optional[Discovered]:
    uris = _uris(service, answer)
    if not uris:
        return None
    ttl = int(answer.rrset.ttl) if answer.rrset is not None else 0
    return Discovered(uris, ttl, clock() + ttl, name)


def _none_found(names: Sequence[str]) -> DiscoveryError:
    return DiscoveryError(f"no LDAP server in the SRV records of {', '.join(names)}", names)


# A lookup plan: yields each name to ask, is sent its answer (None: no
# records there), returns what was found.
_Plan = Generator[str, Any, Discovered]


def _plan(service: str, names: Sequence[str], clock: Callable[[], float]) -> _Plan:
    for name in names:
        answer = yield name
        found = None if answer is None else _found(service, name, answer, clock)
        if found is not None:
            return found
    raise _none_found(names)


def _no_records(exc: BaseException, names: Sequence[str]) -> None:
    """Passes for a name without records; raises DiscoveryError for any
    other failure."""
    import dns.resolver

    if not isinstance(exc, (dns.resolver.NXDOMAIN, dns.resolver.NoAnswer)):
        raise _failure(exc, names) from exc


def discover(domain: str, *, service: str = "ldap", protocol: str = "tcp", site: Optional[str] = None,
             resolver: Any = None, clock: Callable[[], float] = time.monotonic) -> Discovered:
    """Looks up the SRV records of a domain's LDAP service (see
    :func:`~orvel.discovery.srv_names`) and returns the URIs in RFC 2782
    order with their TTL. Raises :class:`~orvel.discovery.DiscoveryError`
    when there are none, or when the DNS
    server does not answer within the resolver's lifetime."""
    dns = _dns()
    names = srv_names(domain, service, protocol, site)
    ask = resolver if resolver is not None else dns.resolver.Resolver()
    plan = _plan(service, names, clock)
    try:
        name = next(plan)
        while True:
            try:
                answer = ask.resolve(name + ".", "SRV", search=False)
            except dns.exception.DNSException as exc:
                _no_records(exc, names)
                answer = None
            name = plan.send(answer)
    except StopIteration as stop:
        return stop.value  # type: ignore[no-any-return]


async def discover_async(domain: str, *, service: str = "ldap", protocol: str = "tcp", site: Optional[str] = None,
                         resolver: Any = None, clock: Callable[[], float] = time.monotonic) -> Discovered:
    """:func:`discover` for asyncio (dnspython's asynchronous resolver; a
    blocking resolver given here is copied into one)."""
    dns = _dns()
    names = srv_names(domain, service, protocol, site)
    ask = _as_async(resolver)
    plan = _plan(service, names, clock)
    try:
        name = next(plan)
        while True:
            try:
                answer = await ask.resolve(name + ".", "SRV", search=False)
            except dns.exception.DNSException as exc:
                _no_records(exc, names)
                answer = None
            name = plan.send(answer)
    except StopIteration as stop:
        return stop.value  # type: ignore[no-any-return]


def _target(target: str) -> Tuple[str, Dict[str, Any]]:
    """``dns:DOMAIN[?service=gc&site=NAME&protocol=tcp]`` split."""
    if not isinstance(target, str):
        raise TypeError(f"a dns: target must be str, not {type(target).__name__}")
    if not target.lower().startswith("dns:"):
        raise ValueError(f"not a dns: target: {target!r}")
    domain, _, query = target[4:].lstrip("/").partition("?")
    options: Dict[str, Any] = {}
    for key, values in urllib.parse.parse_qs(query, keep_blank_values=True, strict_parsing=bool(query)).items():
        if key not in ("service", "protocol", "site") or len(values) != 1:
            raise ValueError(f"a dns: target takes service, protocol and site once each, not {key!r}")
        options[key] = values[0]
    return domain, options


def uris_for(target: str, *, resolver: Any = None) -> Tuple[List[str], float]:
    """The URIs of a ``dns:example.com`` target (options: ``?service=gc``,
    ``&site=NAME``, ``&protocol=tcp``) and when to look again, in
    ``time.monotonic()`` seconds."""
    domain, options = _target(target)
    found = discover(domain, resolver=resolver, **options)
    return found.uris, found.expires_at


async def uris_for_async(target: str, *, resolver: Any = None) -> Tuple[List[str], float]:
    """:func:`uris_for` for asyncio."""
    domain, options = _target(target)
    found = await discover_async(domain, resolver=resolver, **options)
    return found.uris, found.expires_at


class ServerList:
    """The URIs of a ``dns:`` target, looked up again once their TTL has
    run out (and drawn again in RFC 2782 order each time).

    When a later lookup fails, the URIs found before are kept and the
    lookup is tried again after ``retry`` seconds; the first lookup's
    failure is raised. Safe to share between threads; :meth:`uris_async`
    for asyncio."""

    def __init__(self, target: str, *, resolver: Any = None, retry: float = 5.0,
                 clock: Callable[[], float] = time.monotonic) -> None:
        self.domain, self._options = _target(target)
        self.target = target
        self._resolver = resolver
        self._retry = float(retry)
        self._clock = clock
        self._lock = threading.Lock()
        self._uris: Optional[List[str]] = None
        self._expires_at = 0.0

    @property
    def expires_at(self) -> float:
        return self._expires_at

    def _due(self) -> bool:
        return self._uris is None or self._clock() >= self._expires_at

    def _keep(self, found: Union[Discovered, BaseException]) -> List[str]:
        if isinstance(found, BaseException):
            if self._uris is None:
                raise found
            self._expires_at = self._clock() + self._retry
        else:
            self._uris, self._expires_at = found.uris, found.expires_at
        assert self._uris is not None
        return list(self._uris)

    def uris(self) -> List[str]:
        """The URIs to try, in order."""
        with self._lock:
            if not self._due():
                assert self._uris is not None
                return list(self._uris)
            try:
                found: Union[Discovered, BaseException] = discover(
                    self.domain, resolver=self._resolver, clock=self._clock, **self._options)
            except DiscoveryError as exc:
                found = exc
            return self._keep(found)

    async def uris_async(self) -> List[str]:
        """:meth:`uris` without blocking the event loop."""
        if not self._due():
            assert self._uris is not None
            return list(self._uris)
        try:
            found: Union[Discovered, BaseException] = await discover_async(
                self.domain, resolver=self._resolver, clock=self._clock, **self._options)
        except DiscoveryError as exc:
            found = exc
        with self._lock:
            return self._keep(found)
