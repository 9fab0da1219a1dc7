"""The RFC 4533 control values: the request encoder and the decoders of
what the server sends, on hand-built encodings (well-formed and hostile)."""

import pytest
from hypothesis import given
from hypothesis import strategies as st

import orvel
from orvel import _session

UUID = bytes(range(16))


def tlv(tag: int, content: bytes = b"") -> bytes:
    size = len(content)
    if size < 0x80:
        head = bytes([size])
    else:
        raw = size.to_bytes((size.bit_length() + 7) // 8, "big")
        head = bytes([0x80 | len(raw)]) + raw
    return bytes([tag]) + head + content


def enum(n: int) -> bytes:
    return tlv(0x0A, bytes([n]))


def boolean(b: bool) -> bytes:
    return tlv(0x01, b"\xff" if b else b"\x00")


def octets(v: bytes) -> bytes:
    return tlv(0x04, v)


@pytest.mark.parametrize(
    "args, expected",
    [
        ((3,), tlv(0x30, enum(3))),
        ((1,), tlv(0x30, enum(1))),
        ((3, b"rid=000,csn=x"), tlv(0x30, enum(3) + octets(b"rid=000,csn=x"))),
        ((3, b""), tlv(0x30, enum(3) + octets(b""))),
        ((3, None, True), tlv(0x30, enum(3) + boolean(True))),
        ((3, bytearray(b"c" * 300), True), tlv(0x30, enum(3) + octets(b"c" * 300) + boolean(True))),
    ],
)
def test_request_value(args, expected):
    assert _session.sync_request_value(*args) == expected


@pytest.mark.parametrize(
    "args, error",
    [((2,), ValueError), ((0,), ValueError), (("3",), TypeError), ((3, "cookie"), TypeError), ((3, 5), TypeError)],
)
def test_request_value_rejects(args, error):
    with pytest.raises(error):
        _session.sync_request_value(*args)


@pytest.mark.parametrize(
    "value, expected",
    [
        (tlv(0x30, enum(0) + octets(UUID)), (0, UUID, None)),
        (tlv(0x30, enum(1) + octets(UUID) + octets(b"ck")), (1, UUID, b"ck")),
        (tlv(0x30, enum(2) + octets(UUID) + octets(b"")), (2, UUID, b"")),
        (tlv(0x30, enum(3) + octets(UUID)), (3, UUID, None)),
    ],
)
def test_state_value(value, expected):
    assert _session.sync_state_value(value) == expected


@pytest.mark.parametrize(
    "value, expected",
    [
        (tlv(0x80, b"ck"), ("newcookie", b"ck", False, [])),
        (tlv(0xA1, b""), ("refreshDelete", None, True, [])),
        (tlv(0xA1, octets(b"ck") + boolean(False)), ("refreshDelete", b"ck", False, [])),
        (tlv(0xA2, octets(b"ck")), ("refreshPresent", b"ck", True, [])),
        (tlv(0xA3, tlv(0x31)), ("syncIdSet", None, False, [])),
        (
            tlv(0xA3, octets(b"ck") + boolean(True) + tlv(0x31, octets(UUID) + octets(UUID[::-1]))),
            ("syncIdSet", b"ck", True, [UUID, UUID[::-1]]),
        ),
    ],
)
def test_info_value(value, expected):
    assert _session.sync_info_value(value) == expected


@pytest.mark.parametrize(
    "value, expected",
    [
        (tlv(0x30), (None, False)),
        (tlv(0x30, octets(b"ck")), (b"ck", False)),
        (tlv(0x30, octets(b"ck") + boolean(True)), (b"ck", True)),
        (tlv(0x30, boolean(True)), (None, True)),
    ],
)
def test_done_value(value, expected):
    assert _session.sync_done_value(value) == expected


HOSTILE = [
    ("state", b""),
    ("state", b"\x30"),
    ("state", b"\x30\x05" + enum(1)),  # length past the end
    ("state", b"\x30\x84\xff\xff\xff\xff"),  # huge length
    ("state", tlv(0x30, enum(4) + octets(UUID))),  # state out of range
    ("state", tlv(0x30, enum(1) + octets(UUID[:15]))),  # short UUID
    ("state", tlv(0x30, enum(1) + octets(UUID)) + b"\x00"),  # bytes after the value
    ("state", tlv(0x30, enum(1) + octets(UUID) + octets(b"ck") + octets(b"more"))),
    ("state", tlv(0x31, enum(1) + octets(UUID))),  # wrong outer tag
    ("state", tlv(0x30, tlv(0x0A, b"\x01" * 9) + octets(UUID))),  # enumerated too wide
    ("info", b""),
    ("info", tlv(0x84, b"ck")),  # no such choice
    ("info", tlv(0x80, b"ck") + b"x"),
    ("info", tlv(0xA2, octets(b"ck") + boolean(True) + boolean(True))),
    ("info", tlv(0xA3, octets(b"ck"))),  # the UUID set is missing
    ("info", tlv(0xA3, tlv(0x31, octets(b"short")))),
    ("info", tlv(0xA3, tlv(0x31, octets(UUID) + b"\x04\x10"))),  # truncated UUID
    ("info", tlv(0xA1, tlv(0x01, b""))),  # empty boolean
    ("done", b""),
    ("done", tlv(0x30, enum(1))),
    ("done", tlv(0x30, octets(b"ck"))[:-1]),
]
DECODERS = {"state": _session.sync_state_value, "info": _session.sync_info_value, "done": _session.sync_done_value}


@pytest.mark.parametrize("which, value", HOSTILE)
def test_hostile_values_raise_decoding_error(which, value):
    with pytest.raises(orvel.DECODING_ERROR) as caught:
        DECODERS[which](value)
    assert caught.value.args[0]["desc"] == "Decoding error"


@pytest.mark.parametrize("which", sorted(DECODERS))
@pytest.mark.parametrize("value", [None, "text", 3])
def test_decoders_want_bytes(which, value):
    with pytest.raises(TypeError, match="bytes-like"):
        DECODERS[which](value)


@pytest.mark.parametrize("which", sorted(DECODERS))
@given(data=st.binary(max_size=64) | st.builds(lambda t, b: tlv(t, b), st.sampled_from([0x30, 0x80, 0xA1, 0xA2, 0xA3]), st.binary(max_size=60)))
def test_arbitrary_bytes_decode_or_raise(which, data):
    try:
        DECODERS[which](data)
    except orvel.DECODING_ERROR:
        pass


@given(cookie=st.none() | st.binary(max_size=300), reload_hint=st.booleans())
def test_request_value_round_trips_through_the_encoding(cookie, reload_hint):
    value = _session.sync_request_value(3, cookie, reload_hint)
    expected = tlv(0x30, enum(3) + (octets(cookie) if cookie is not None else b"") + (boolean(True) if reload_hint else b""))
    assert value == expected
