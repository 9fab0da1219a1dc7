#include "adapter/libldap.h"
#include "adapter/dn.h"

namespace orvel::adapter {

void ValueFree::operator()(char** values) const noexcept {
    if (values) ldap_value_free(values);
}

LibString dn2ufn(const char* dn) noexcept {
    return LibString(ldap_dn2ufn(dn));
}

LibStringArray explode_dn(const char* dn, int notypes) noexcept {
    return LibStringArray(ldap_explode_dn(dn, notypes));
}

int is_ldap_url(const char* url) noexcept {
    return ldap_is_ldap_url(url);
}

}  // namespace orvel::adapter
