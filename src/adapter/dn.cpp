#include "adapter/libldap.h"
#include "adapter/dn.h"

#include <cerrno>

namespace orvel::adapter {

void ValueFree::operator()(char** values) const noexcept {
    if (values) ldap_value_free(values);
}

LibString dn2ufn(const char* dn) noexcept {
    return LibString(ldap_dn2ufn(dn));
}

namespace {

// The number of RDNs libldap parses `dn` into, or -1.
int rdn_count(const char* dn) noexcept {
    LDAPDN parsed = nullptr;
    if (ldap_str2dn(dn, &parsed, LDAP_DN_FORMAT_LDAP) != LDAP_SUCCESS) return -1;
    int n = 0;
    if (parsed) {
        while (parsed[n]) ++n;
        ldap_dnfree(parsed);
    }
    return n;
}

}  // namespace

LibStringArray explode_dn(const char* dn, int notypes) noexcept {
    char** values = ldap_explode_dn(dn, notypes);
    if (!values) return LibStringArray();
    // An RDN that libldap parses but cannot write back (a value that is not
    // UTF-8, say) leaves a null slot in the middle of the array: the list
    // would end there and ldap_value_free would lose the strings after it.
    const int n = rdn_count(dn);
    bool whole = n >= 0;
    for (int i = 0; whole && i < n; ++i) whole = values[i] != nullptr;
    if (whole) return LibStringArray(values);
    for (int i = 0; i < n; ++i) {
        if (values[i]) ldap_memfree(values[i]);
    }
    ldap_memfree(values);
    errno = EINVAL;
    return LibStringArray();
}

int is_ldap_url(const char* url) noexcept {
    return ldap_is_ldap_url(url);
}

}  // namespace orvel::adapter
