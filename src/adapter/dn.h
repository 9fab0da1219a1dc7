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

namespace orvel::adapter {

// One attribute type and value of an RDN, as ldap_str2dn hands them out or
// as ldap_dn2str takes them. `binary` marks a value that the DN carries in
// its "#" hex form (the BER encoding of the value).
struct DnAva {
    berval type{};
    berval value{};
    bool binary = false;
};

// A DN parsed by ldap_str2dn in LDAPv3 form; the berval pointers of its
// AVAs point into it and live as long as it does.
class ParsedDn {
public:
    ParsedDn() noexcept = default;
    ParsedDn(const ParsedDn&) = delete;
    ParsedDn& operator=(const ParsedDn&) = delete;
    ~ParsedDn();

    // Parses `dn` (`size` bytes, no NUL inside); false when libldap cannot.
    bool parse(const char* dn, size_t size) noexcept;
    size_t rdn_count() const noexcept;
    size_t ava_count(size_t rdn) const noexcept;
    DnAva ava(size_t rdn, size_t index) const noexcept;

private:
    void* dn_ = nullptr;  // LDAPDN
};

// The RDNs handed to dn_to_string: each a run of `count` AVAs.
struct DnRdn {
    const DnAva* avas = nullptr;
    size_t count = 0;
};

// ldap_dn2str in LDAPv3 form: the string of `rdns`, or null when libldap
// cannot write it (string values must be UTF-8). `pretty` keeps non-ASCII
// characters as they are instead of writing them as hex pairs.
LibString dn_to_string(const DnRdn* rdns, size_t count, bool pretty) noexcept;

}  // namespace orvel::adapter
