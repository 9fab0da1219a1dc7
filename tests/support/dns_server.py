"""A DNS server of the tests' own on 127.0.0.1 (UDP and TCP on one free
port), answering SRV queries from a table that a test may change while it
runs. Resolvers made by `resolver()` ask it and nothing else."""

from __future__ import annotations

import socket
import struct
import threading

import dns.exception
import dns.flags
import dns.message
import dns.name
import dns.rcode
import dns.rdataclass
import dns.rdatatype
import dns.rrset

from orvel import discovery


class DnsServer:
    """records: name (no final dot) -> list of (priority, weight, port,
    target). Names not in it get NXDOMAIN; names in `empty` an answer
    without records. `ttl` is the records' TTL. `mute`: never answer.
    `raw`: a function of the query's bytes giving the bytes to send back
    instead (for hostile answers)."""

    def __init__(self, records=None, *, ttl=300, mute=False, raw=None, empty=()):
        self.records = dict(records or {})
        self.empty = set(empty)
        self.ttl = ttl
        self.mute = mute
        self.raw = raw
        self.queries = []
        self._stop = threading.Event()
        self._udp, self._tcp = _sockets()
        self.port = self._udp.getsockname()[1]
        self._udp.settimeout(0.05)
        self._tcp.settimeout(0.05)
        self._threads = [threading.Thread(target=self._serve_udp, daemon=True),
                         threading.Thread(target=self._serve_tcp, daemon=True)]

    def __enter__(self):
        for thread in self._threads:
            thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        for thread in self._threads:
            thread.join(5)
        self._udp.close()
        self._tcp.close()

    def resolver(self, *, asynchronous=False, timeout=2.0, lifetime=5.0):
        return discovery.resolver(["127.0.0.1"], self.port, timeout=timeout, lifetime=lifetime,
                                  asynchronous=asynchronous)

    def answer(self, wire):
        if self.raw is not None:
            return self.raw(wire)
        query = dns.message.from_wire(wire)
        response = dns.message.make_response(query)
        response.flags |= dns.flags.AA
        question = query.question[0]
        name = question.name.to_text(omit_final_dot=True)
        self.queries.append(name)
        if name in self.records and question.rdtype == dns.rdatatype.SRV:
            texts = [f"{p} {w} {port} {target}" for p, w, port, target in self.records[name]]
            response.answer.append(dns.rrset.from_text_list(question.name, self.ttl, dns.rdataclass.IN,
                                                            dns.rdatatype.SRV, texts))
        elif name not in self.records and name not in self.empty:
            response.set_rcode(dns.rcode.NXDOMAIN)
        return response.to_wire()

    def _serve_udp(self):
        while not self._stop.is_set():
            try:
                wire, peer = self._udp.recvfrom(65535)
            except socket.timeout:
                continue
            if self.mute:
                continue
            try:
                reply = self.answer(wire)
            except Exception:  # noqa: BLE001 - a query it cannot read gets no answer
                continue
            # over 512 bytes: truncated, so that the client asks again over TCP
            if len(reply) > 512 and self.raw is None:
                message = dns.message.from_wire(reply)
                message.answer = []
                message.flags |= dns.flags.TC
                reply = message.to_wire()
            self._udp.sendto(reply, peer)

    def _serve_tcp(self):
        while not self._stop.is_set():
            try:
                conn, _ = self._tcp.accept()
            except socket.timeout:
                continue
            with conn:
                conn.settimeout(2)
                try:
                    size = struct.unpack("!H", _read(conn, 2))[0]
                    wire = _read(conn, size)
                    if self.mute:
                        continue
                    reply = self.answer(wire)
                    conn.sendall(struct.pack("!H", len(reply)) + reply)
                except (OSError, ValueError, struct.error, dns.exception.DNSException):
                    continue


def _sockets():
    """A UDP and a TCP socket on the same free loopback port."""
    for _ in range(50):
        udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        udp.bind(("127.0.0.1", 0))
        tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            tcp.bind(("127.0.0.1", udp.getsockname()[1]))
        except OSError:  # that port is taken for TCP
            udp.close()
            tcp.close()
            continue
        tcp.listen(8)
        return udp, tcp
    raise OSError("no free port for both UDP and TCP")


def _read(conn, size):
    data = b""
    while len(data) < size:
        chunk = conn.recv(size - len(data))
        if not chunk:
            raise OSError("closed")
        data += chunk
    return data
