#include "adapter/libldap.h"
#include "adapter/search.h"

namespace orvel::adapter {

int search(LDAP* ld, const char* base, int scope, const char* filter, char** attrs,
           int attrsonly) noexcept {
    return ldap_search(ld, base, scope, filter, attrs, attrsonly);
}

int search_st(LDAP* ld, const char* base, int scope, const char* filter, char** attrs,
              int attrsonly, struct timeval* timeout, LDAPMessage** chain) noexcept {
    *chain = nullptr;
    return ldap_search_st(ld, base, scope, filter, attrs, attrsonly, timeout, chain);
}

}  // namespace orvel::adapter
