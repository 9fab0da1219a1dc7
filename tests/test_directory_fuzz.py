"""Hostile input for the Active Directory and account-state decoders and
the Kerberos functions of _session: they raise ValueError or TypeError
(or decode), never anything else, never crash."""

import pytest
from hypothesis import given
from hypothesis import strategies as st

from orvel import _session, account, ad
from support.fuzz import fuzz_settings, hostile

DECODERS = {
    "parse_password_policy": account.parse_password_policy,
    "parse_dirsync_control": ad.parse_dirsync_control,
    "sid_to_str": ad.sid_to_str,
    "guid_to_uuid": ad.guid_to_uuid,
}

# BER-shaped bytes: a SEQUENCE around random elements reaches the inner
# branches more often than random bytes do.
elements = st.lists(st.tuples(st.sampled_from([0x02, 0x04, 0x30, 0x80, 0x81, 0xA0, 0xA1, 0x1F]),
                              st.binary(max_size=12)), max_size=4)
ber = elements.map(lambda items: b"".join(bytes([t, len(v)]) + v for t, v in items)).map(
    lambda body: bytes([0x30, len(body)]) + body)


@pytest.mark.parametrize("name", sorted(DECODERS))
@fuzz_settings
@given(value=st.one_of(st.binary(max_size=64), ber))
def test_decoders_raise_value_error_or_decode(name, value):
    try:
        DECODERS[name](value)
    except ValueError:
        pass


@fuzz_settings
@given(text=st.text(max_size=40))
def test_sid_text_raises_value_error_or_round_trips(text):
    try:
        raw = ad.sid_from_str(text)
    except ValueError:
        return
    assert ad.sid_from_str(ad.sid_to_str(raw)) == raw


@fuzz_settings
@given(args=st.lists(hostile, max_size=3))
def test_kerberos_functions_refuse_what_is_not_a_session(args):
    for fn in (_session.protection, _session.set_sasl_nocanon, _session.bind_gssapi):
        try:
            fn(*args)
        except (TypeError, ValueError, OverflowError):
            pass
