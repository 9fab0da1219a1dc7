#include "adapter/libldap.h"
#include "adapter/options.h"
#include "adapter/update.h"

namespace orvel::adapter {

namespace {

// libldap binds only with AUTH_SIMPLE here (it no longer has the Kerberos
// methods): any other method it refuses without sending anything, setting
// AUTH_UNKNOWN as the result code but leaving the previous operation's
// matched DN and message, which are cleared here.
void clear_refused_method(LDAP* ld, int method) noexcept {
    int code = 0;
    if (method == LDAP_AUTH_SIMPLE) return;
    if (ldap_get_option(ld, LDAP_OPT_RESULT_CODE, &code) != LDAP_OPT_SUCCESS || code != LDAP_AUTH_UNKNOWN) return;
    clear_error_texts(ld);
}

}  // namespace

int abandon(LDAP* ld, int msgid) noexcept {
    // libldap asserts that a message id is not negative (the process
    // aborts); refuse one as the bad parameter it is.
    if (msgid < 0) {
        int code = LDAP_PARAM_ERROR;
        ldap_set_option(ld, LDAP_OPT_RESULT_CODE, &code);
        clear_error_texts(ld);
        return -1;
    }
    return ldap_abandon(ld, msgid);
}

int add(LDAP* ld, const char* dn, LDAPMod** mods) noexcept {
    return ldap_add(ld, dn, mods);
}

int add_s(LDAP* ld, const char* dn, LDAPMod** mods) noexcept {
    return ldap_add_s(ld, dn, mods);
}

int bind(LDAP* ld, const char* who, const char* cred, int method) noexcept {
    const int rc = ldap_bind(ld, who, cred, method);
    if (rc == -1) clear_refused_method(ld, method);
    return rc;
}

int bind_s(LDAP* ld, const char* who, const char* cred, int method) noexcept {
    const int rc = ldap_bind_s(ld, who, cred, method);
    if (rc == LDAP_AUTH_UNKNOWN) clear_refused_method(ld, method);
    return rc;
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
