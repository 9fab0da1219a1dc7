#include "adapter/libldap.h"
#include "adapter/update.h"

namespace orvel::adapter {

int abandon(LDAP* ld, int msgid) noexcept {
    return ldap_abandon(ld, msgid);
}

int add(LDAP* ld, const char* dn, LDAPMod** mods) noexcept {
    return ldap_add(ld, dn, mods);
}

int add_s(LDAP* ld, const char* dn, LDAPMod** mods) noexcept {
    return ldap_add_s(ld, dn, mods);
}

int bind(LDAP* ld, const char* who, const char* cred, int method) noexcept {
    return ldap_bind(ld, who, cred, method);
}

int bind_s(LDAP* ld, const char* who, const char* cred, int method) noexcept {
    return ldap_bind_s(ld, who, cred, method);
}

int simple_bind(LDAP* ld, const char* who, const char* passwd) noexcept {
    return ldap_simple_bind(ld, who, passwd);
}

int simple_bind_s(LDAP* ld, const char* who, const char* passwd) noexcept {
    return ldap_simple_bind_s(ld, who, passwd);
}

int compare(LDAP* ld, const char* dn, const char* attr, const char* value) noexcept {
    return ldap_compare(ld, dn, attr, value);
}

int compare_s(LDAP* ld, const char* dn, const char* attr, const char* value) noexcept {
    return ldap_compare_s(ld, dn, attr, value);
}

int delete_entry(LDAP* ld, const char* dn) noexcept {
    return ldap_delete(ld, dn);
}

int delete_entry_s(LDAP* ld, const char* dn) noexcept {
    return ldap_delete_s(ld, dn);
}

int modify(LDAP* ld, const char* dn, LDAPMod** mods) noexcept {
    return ldap_modify(ld, dn, mods);
}

int modify_s(LDAP* ld, const char* dn, LDAPMod** mods) noexcept {
    return ldap_modify_s(ld, dn, mods);
}

int modrdn2(LDAP* ld, const char* dn, const char* newrdn, int delold) noexcept {
    return ldap_modrdn2(ld, dn, newrdn, delold);
}

int modrdn2_s(LDAP* ld, const char* dn, const char* newrdn, int delold) noexcept {
    return ldap_modrdn2_s(ld, dn, newrdn, delold);
}

}  // namespace orvel::adapter
