// Bind, update, compare and abandon requests: one libldap call each.
// The plain forms return a message id or -1; the _s forms wait for the
// answer and return its result code.
#pragma once

#include "adapter/types.h"

namespace orvel::adapter {

// A negative message id fails with PARAM_ERROR without reaching libldap.
int abandon(LDAP* ld, int msgid) noexcept;

int add(LDAP* ld, const char* dn, LDAPMod** mods) noexcept;
int add_s(LDAP* ld, const char* dn, LDAPMod** mods) noexcept;

// libldap performs only AUTH_SIMPLE here; every other method (the Kerberos
// ones included, which it no longer has) fails without a request being
// sent, with AUTH_UNKNOWN as the handle's whole error state. The failure
// values stay those of the calls: -1 for bind, the code for bind_s.
int bind(LDAP* ld, const char* who, const char* cred, int method) noexcept;
int bind_s(LDAP* ld, const char* who, const char* cred, int method) noexcept;

// Either string may be null (anonymous bind).
int simple_bind(LDAP* ld, const char* who, const char* passwd) noexcept;
int simple_bind_s(LDAP* ld, const char* who, const char* passwd) noexcept;

int compare(LDAP* ld, const char* dn, const char* attr, const char* value) noexcept;
int compare_s(LDAP* ld, const char* dn, const char* attr, const char* value) noexcept;

int delete_entry(LDAP* ld, const char* dn) noexcept;
int delete_entry_s(LDAP* ld, const char* dn) noexcept;

int modify(LDAP* ld, const char* dn, LDAPMod** mods) noexcept;
int modify_s(LDAP* ld, const char* dn, LDAPMod** mods) noexcept;

int modrdn2(LDAP* ld, const char* dn, const char* newrdn, int delold) noexcept;
int modrdn2_s(LDAP* ld, const char* dn, const char* newrdn, int delold) noexcept;

}  // namespace orvel::adapter
