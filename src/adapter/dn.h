// Distinguished names and LDAP URLs, without a connection.
#pragma once

#include "adapter/types.h"

#include <memory>

namespace orvel::adapter {

// Releases an array of strings that libldap handed over (ldap_value_free).
struct ValueFree {
    void operator()(char** values) const noexcept;
};
using LibStringArray = std::unique_ptr<char*[], ValueFree>;

// ldap_dn2ufn: the user-friendly form of `dn`, or null when libldap cannot
// parse it.
LibString dn2ufn(const char* dn) noexcept;

// ldap_explode_dn: the RDNs of `dn` (values only when `notypes` is
// nonzero), or null when libldap cannot parse it or cannot write one of
// its RDNs back (errno EINVAL then).
LibStringArray explode_dn(const char* dn, int notypes) noexcept;

// ldap_is_ldap_url: nonzero when `url` looks like an LDAP URL.
int is_ldap_url(const char* url) noexcept;

}  // namespace orvel::adapter
