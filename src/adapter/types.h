// Library types seen outside the adapter. Only the adapter includes ldap.h;
// everyone else works with these opaque handles and with lber's berval.
#pragma once

#include <lber.h>

#include <memory>

extern "C" {
typedef struct ldap LDAP;
typedef struct ldapmsg LDAPMessage;
typedef struct ldapmod LDAPMod;
}

namespace orvel::adapter {

// Releases memory that libldap handed over (strings, option copies).
void memfree(void* p) noexcept;

struct MemFree {
    void operator()(char* p) const noexcept { memfree(p); }
};
// A string owned by libldap, released with ldap_memfree.
using LibString = std::unique_ptr<char, MemFree>;

}  // namespace orvel::adapter
