"""orvel.ad against a Samba Active Directory domain controller started by
the tests (provisioned once per machine, copied per session)."""

import asyncio
import datetime as dt
import re
import uuid

import pytest

import orvel
import orvel.aio
from orvel import _session, account, ad

PASSWORD = "Ad-User-Pass1"


@pytest.fixture(scope="module")
def admin(dc):
    with orvel.connect(dc.ldaps_uri, tls=orvel.TLS(ca_file=str(dc.ca_file))) as conn:
        conn.bind(dc.admin_dn, dc.admin_password)
        yield conn


@pytest.fixture(scope="module")
def aio_admin(dc, krb5_env):
    """Opens asyncio connections as the administrator, bound with GSSAPI
    and sealed. (Over ldaps:// to Samba, the asyncio reader stalls on the
    second large answer: a transport matter of orvel.aio, noted for it.)"""
    krb5_env(dc)
    ccache = dc.kinit("Administrator", dc.admin_password)

    async def connect():
        conn = await orvel.aio.connect(dc.uri, sasl_nocanon=True)
        await conn.bind_sasl("GSSAPI", ccache=ccache)
        return conn

    return connect


def _user_conn(dc, dn, password):
    conn = orvel.connect(dc.ldaps_uri, tls=orvel.TLS(ca_file=str(dc.ca_file)))
    conn.bind(dn, password)
    return conn


@pytest.fixture(scope="module")
def nested(dc):
    """alice in inner, inner in outer."""
    alice = dc.add_user("nest-alice", PASSWORD)
    inner = dc.add_group("nest-inner", [alice])
    outer = dc.add_group("nest-outer", [inner])
    return alice, inner, outer


def test_the_servers_own_configuration_keeps_everything_on_this_machine(dc):
    conf = {}
    for line in dc.smb_conf.read_text().splitlines():
        name, sep, value = line.strip().partition(" = ")
        if sep:
            conf[name] = value
    assert conf["interfaces"].startswith("127.") and conf["bind interfaces only"] == "yes"
    assert conf["dns forwarder"].startswith("127.")
    services = {s.strip() for s in conf["server services"].split(",")}
    assert not services & {"dns", "dnsupdate", "nbt", "wrepl"}
    assert conf["dns update command"] == conf["spn update command"] == "/bin/true"
    krb5 = dc.krb5_conf.read_text()
    for setting in ("dns_lookup_kdc = false", "dns_lookup_realm = false", "dns_canonicalize_hostname = false",
                    "rdns = false"):
        assert setting in krb5
    assert all(kdc.startswith("127.") for kdc in re.findall(r"^\s*kdc = (\S+)", krb5, re.M))
    # what Samba itself makes of it
    assert dc.samba_tool("testparm", "--suppress-prompt", "--parameter-name=dns forwarder").strip() == conf["dns forwarder"]


@pytest.mark.parametrize("range_size", [None, 1000, 1499])
def test_a_3000_member_group_comes_back_whole(admin, dc, range_size):
    entries = ad_search(admin, dc.bulk_group, ["member"], range_size)
    members = entries[0][1]["member"]
    assert len(members) == len(set(members)) == 3000
    assert not [k for k in entries[0][1] if ";" in k]


def ad_search(conn, base, attrs, range_size):
    return ad.search(conn, base, orvel.SCOPE_BASE, attrs=attrs, range_size=range_size)


def test_ranged_search_on_aio(dc, aio_admin):
    async def main():
        async with await aio_admin() as conn:
            found = await ad_search(conn, dc.bulk_group, ["member"], 700)
            return found[0][1]["member"]

    assert len(asyncio.run(main())) == 3000


def test_entries_of_an_iterator_are_completed(admin, dc):
    for dn, attrs in admin.search_iter(dc.bulk_group, orvel.SCOPE_BASE, attrs=["member;range=0-99"]):
        assert len(ad.complete_ranges(admin, dn, attrs)["member"]) == 3000


def test_join_ranges_folds_windows():
    attrs = {"member;range=0-1": [b"a", b"b"], "cn": [b"x"]}
    assert ad.join_ranges(attrs) == [("member", 2)]
    assert attrs == {"member": [b"a", b"b"], "cn": [b"x"]}
    last = {"member;range=2-*": [b"c"]}
    assert ad.join_ranges(last) == [] and last == {"member": [b"c"]}


def test_set_and_change_password(dc, admin):
    dn = dc.add_user("pw-user", PASSWORD)
    ad.set_password(admin, dn, "Set-By-Admin-2")
    with _user_conn(dc, dn, "Set-By-Admin-2") as user:
        ad.change_password(user, dn, "Set-By-Admin-2", "Changed-By-User-3")
    _user_conn(dc, dn, "Changed-By-User-3").close()
    with pytest.raises(account.WrongCredentials):
        ad.bind(orvel.connect(dc.ldaps_uri, tls=orvel.TLS(ca_file=str(dc.ca_file))), dn, "Set-By-Admin-2")


def test_passwords_are_refused_on_an_unprotected_connection(dc):
    with orvel.connect(dc.uri) as conn:
        with pytest.raises(orvel.CONFIDENTIALITY_REQUIRED):
            ad.set_password(conn, dc.user_dn("nobody"), "x")
        with pytest.raises(orvel.CONFIDENTIALITY_REQUIRED):
            ad.change_password(conn, dc.user_dn("nobody"), "x", "y")


def test_passwords_go_over_a_sealed_kerberos_connection(dc, krb5_env):
    krb5_env(dc)
    dn = dc.add_user("pw-sealed", PASSWORD)
    ccache = dc.kinit("Administrator", dc.admin_password)
    with orvel.connect(dc.uri, sasl_nocanon=True) as conn:
        conn.bind_sasl("GSSAPI", ccache=ccache)
        ad.set_password(conn, dn, "Sealed-Pass-4")
    _user_conn(dc, dn, "Sealed-Pass-4").close()


def test_groups_are_nested_and_resolved_to_dns(admin, dc, nested):
    alice, inner, outer = nested
    found = {dn.lower() for dn in ad.groups(admin, alice)}
    assert {inner.lower(), outer.lower(), f"CN=Domain Users,CN=Users,{dc.base}".lower()} <= found


@pytest.mark.parametrize("is_nested", [True, False])
def test_members(admin, dc, nested, is_nested):
    alice, inner, outer = nested
    found = {dn.lower() for dn in ad.members(admin, outer, nested=is_nested)}
    assert found == ({inner.lower(), alice.lower()} if is_nested else {inner.lower()})


def test_members_of_the_large_group_on_aio(dc, aio_admin):
    async def main():
        async with await aio_admin() as conn:
            return await ad.members(conn, dc.bulk_group)

    assert len(asyncio.run(main())) == 3000


def test_dirsync_resumes_from_its_cookie(admin, dc):
    dn = dc.add_user("sync-user", PASSWORD)
    first = ad.dirsync(admin, attrs=["description"])
    assert first.cookie
    dc.modify(dn, [(orvel.MOD_REPLACE, "description", [b"changed once"])])
    second = ad.dirsync(admin, cookie=first.cookie, attrs=["description"])
    changed = {d.lower(): attrs for d, attrs in second}
    assert changed[dn.lower()]["description"] == [b"changed once"]
    assert len(second) < len(first)
    assert not list(ad.dirsync(admin, cookie=second.cookie, attrs=["description"]))


def test_values_match_what_samba_reports(admin, dc):
    dn = dc.add_user("values-user", PASSWORD)
    dc.samba_tool("user", "setexpiry", "values-user", "--days=10")
    attrs = admin.search(dn, orvel.SCOPE_BASE, attrs=["objectSid", "objectGUID", "pwdLastSet", "accountExpires",
                                                      "userAccountControl"])[0][1]
    shown = dict(line.split(": ", 1) for line in dc.samba_tool("user", "show", "values-user").splitlines()
                 if ": " in line)
    sid = ad.sid_to_str(attrs["objectSid"][0])
    guid = ad.guid_to_uuid(attrs["objectGUID"][0])
    assert sid == shown["objectSid"] and str(guid) == shown["objectGUID"]
    assert ad.sid_from_str(sid) == attrs["objectSid"][0] and ad.uuid_to_guid(guid) == attrs["objectGUID"][0]
    now = dt.datetime.now(dt.timezone.utc)
    assert abs(ad.filetime_to_datetime(attrs["pwdLastSet"][0]) - now) < dt.timedelta(minutes=5)
    assert abs(ad.filetime_to_datetime(attrs["accountExpires"][0]) - (now + dt.timedelta(days=10))) < dt.timedelta(minutes=5)
    assert ad.datetime_to_filetime(ad.filetime_to_datetime(shown["pwdLastSet"])) // 10 == int(shown["pwdLastSet"]) // 10
    uac = ad.UserAccountControl.of(attrs["userAccountControl"][0])
    assert ad.UserAccountControl.NORMAL_ACCOUNT in uac and ad.UserAccountControl.ACCOUNTDISABLE not in uac
    for base in (ad.sid_base(sid), ad.guid_base(guid), ad.guid_base(attrs["objectGUID"][0])):
        assert admin.search(base, orvel.SCOPE_BASE, attrs=["1.1"])[0][0].lower() == dn.lower()


@pytest.mark.parametrize("value", [0, 0x7FFFFFFFFFFFFFFF, b"0", b"9223372036854775807"])
def test_filetime_never(value):
    assert ad.filetime_to_datetime(value) is None


@pytest.mark.parametrize("text", ["S-1-5", "S-1-5-21-1-2-3-500", "S-1-16-12288", "S-1-0-0"])
def test_sid_text_round_trip(text):
    assert ad.sid_to_str(ad.sid_from_str(text)) == text


@pytest.mark.parametrize("bad", [b"", b"\x01\x01\x00\x00\x00\x00\x00\x05", b"\x02\x00\x00\x00\x00\x00\x00\x05"])
def test_bad_sids_raise(bad):
    with pytest.raises(ValueError):
        ad.sid_to_str(bad)


def test_controls(admin, dc):
    dn = dc.add_user("ctl-user", PASSWORD)
    found = admin.search(dn, orvel.SCOPE_BASE, attrs=["nTSecurityDescriptor"],
                         controls=[ad.sd_flags_control(ad.SDFlags.OWNER | ad.SDFlags.DACL)])
    assert found[0][1]["nTSecurityDescriptor"][0][:1] == b"\x01"
    extended = admin.search(dn, orvel.SCOPE_BASE, attrs=["1.1"], controls=[ad.extended_dn_control()])
    assert re.match(r"<GUID=[0-9a-f-]{36}>;<SID=S-1-5-[0-9-]+>;CN=ctl-user,", extended[0][0])
    # a tree delete takes the children along; show deleted finds the tombstone
    ou = f"OU=ctl-tree,{dc.base}"
    admin.add(ou, {"objectClass": [b"organizationalUnit"]})
    admin.add(f"CN=child,{ou}", {"objectClass": [b"contact"]})
    with pytest.raises(orvel.NOT_ALLOWED_ON_NONLEAF):
        admin.delete(ou)
    admin.delete(ou, controls=[ad.tree_delete_control()])
    deleted = admin.search(f"CN=Deleted Objects,{dc.base}", orvel.SCOPE_SUBTREE, "(&(isDeleted=TRUE)(name=ctl-tree*))", ["isDeleted"],
                           controls=[ad.show_deleted_control()])
    assert deleted and deleted[0][1]["isDeleted"] == [b"TRUE"]
    assert not admin.search(dc.base, orvel.SCOPE_SUBTREE, "(ou=ctl-tree)", ["1.1"])


def test_server_notification(dc, aio_admin):
    dn = dc.add_user("notify-user", PASSWORD)

    async def main():
        async with await aio_admin() as conn:
            changes = conn.search_iter(dn, orvel.SCOPE_BASE, attrs=["description"],
                                       controls=[ad.notification_control()])
            first = asyncio.ensure_future(changes.__anext__())
            await asyncio.sleep(0.5)
            await asyncio.get_running_loop().run_in_executor(
                None, dc.modify, dn, [(orvel.MOD_REPLACE, "description", [b"notified"])])
            entry = await asyncio.wait_for(first, 30)
            await changes.aclose()
            return entry

    entry = asyncio.run(main())
    assert entry[1]["description"] == [b"notified"]


# -- the eight reasons of a refused bind ---------------------------------------------


def _never_hours():
    return {"logonHours": [bytes(21)]}


def _password_settings(dc, name, applies_to, precedence, **settings):
    values = {"msDS-PasswordSettingsPrecedence": precedence, "msDS-PasswordReversibleEncryptionEnabled": "FALSE",
              "msDS-PasswordHistoryLength": 0, "msDS-PasswordComplexityEnabled": "FALSE",
              "msDS-MinimumPasswordLength": 0, "msDS-MinimumPasswordAge": 0,
              "msDS-MaximumPasswordAge": -0x8000000000000000, "msDS-LockoutThreshold": 0,
              "msDS-LockoutObservationWindow": -18000000000, "msDS-LockoutDuration": -18000000000, **settings}
    entry = {key: [str(value).encode()] for key, value in values.items()}
    entry["objectClass"] = [b"msDS-PasswordSettings"]
    entry["msDS-PSOAppliesTo"] = [applies_to.encode()]
    dc.admin().add(f"CN={name},CN=Password Settings Container,CN=System,{dc.base}", entry)


@pytest.fixture(scope="module")
def locked_user(dc):
    dn = dc.add_user("st-locked", PASSWORD)
    _password_settings(dc, "orvel-lockout", dn, 1, **{"msDS-LockoutThreshold": 2})
    for _ in range(2):
        with pytest.raises(orvel.INVALID_CREDENTIALS):
            _user_conn(dc, dn, "wrong")
    return dn, PASSWORD


@pytest.fixture(scope="module")
def expired_password_user(dc):
    # the stored tree's user whose password was set two years ago, now
    # with a maximum age of 30 days (Samba takes none under a day)
    _password_settings(dc, "orvel-maxage", dc.aged_user, 2, **{"msDS-MaximumPasswordAge": -30 * 864000000000})
    return dc.aged_user, dc.aged_password


REASONS = [
    ("52e", "st-wrong", {}, account.WrongCredentials),
    ("533", "st-disabled", {"userAccountControl": [b"514"]}, account.AccountDisabled),
    ("773", "st-mustchange", {"pwdLastSet": [b"0"]}, account.PasswordMustChange),
    ("701", "st-acctexp", {"accountExpires": [b"1"]}, account.AccountExpired),
    ("530", "st-hours", {"logonHours": [bytes(21)]}, account.OutsideLogonHours),
    ("531", "st-workstation", {"userWorkstations": [b"ELSEWHERE"]}, account.WorkstationNotAllowed),
]


@pytest.mark.parametrize("data, name, changes, cls", REASONS, ids=[r[0] for r in REASONS])
def test_each_ad_bind_reason_is_its_own_class(dc, data, name, changes, cls):
    dn = dc.add_user(name, PASSWORD)
    if changes:
        dc.modify(dn, [(orvel.MOD_REPLACE, attr, values) for attr, values in changes.items()])
    _expect(dc, dn, "wrong" if data == "52e" else PASSWORD, cls, data)


@pytest.mark.parametrize("fixture, cls, data", [("locked_user", account.AccountLocked, "775"),
                                                ("expired_password_user", account.PasswordExpired, "532")])
def test_locked_and_expired_password(dc, request, fixture, cls, data):
    dn, password = request.getfixturevalue(fixture)
    _expect(dc, dn, password, cls, data)


def _expect(dc, dn, password, cls, data):
    with orvel.connect(dc.ldaps_uri, tls=orvel.TLS(ca_file=str(dc.ca_file))) as conn:
        with pytest.raises(cls) as caught:
            ad.bind(conn, dn, password)
    assert isinstance(caught.value, orvel.INVALID_CREDENTIALS)
    assert f"data {data}" in caught.value.diagnostic and caught.value.reason == cls.reason


def test_the_root_dse_and_schema_of_the_domain_controller_parse(admin):
    dse = admin.root_dse()
    assert dse.naming_contexts and any(str(oid) == "1.2.840.113556.1.4.319" for oid in dse.supported_controls)
    schema = admin.schema()
    account_name = schema.attribute("sAMAccountName")
    assert account_name is not None and "samaccountname" in [n.lower() for n in account_name.names]
    assert "sAMAccountName".lower() in {n.lower() for n in schema.must_may(["user"]).may} | {
        n.lower() for n in schema.must_may(["user"]).must}
