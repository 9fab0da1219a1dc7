#include "adapter/libldap.h"
#include "adapter/dn.h"

#include <cerrno>
#include <new>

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

namespace orvel::adapter {

ParsedDn::~ParsedDn() {
    if (dn_) ldap_dnfree(static_cast<LDAPDN>(dn_));
}

bool ParsedDn::parse(const char* dn, size_t size) noexcept {
    if (dn_) {
        ldap_dnfree(static_cast<LDAPDN>(dn_));
        dn_ = nullptr;
    }
    berval bv{static_cast<ber_len_t>(size), const_cast<char*>(dn)};
    LDAPDN parsed = nullptr;
    if (ldap_bv2dn(&bv, &parsed, LDAP_DN_FORMAT_LDAPV3) != LDAP_SUCCESS) return false;
    dn_ = parsed;
    return true;
}

size_t ParsedDn::rdn_count() const noexcept {
    auto dn = static_cast<LDAPDN>(dn_);
    size_t n = 0;
    if (dn) {
        while (dn[n]) ++n;
    }
    return n;
}

size_t ParsedDn::ava_count(size_t rdn) const noexcept {
    LDAPRDN r = static_cast<LDAPDN>(dn_)[rdn];
    size_t n = 0;
    while (r[n]) ++n;
    return n;
}

DnAva ParsedDn::ava(size_t rdn, size_t index) const noexcept {
    const LDAPAVA* a = static_cast<LDAPDN>(dn_)[rdn][index];
    DnAva out;
    out.type = a->la_attr;
    out.value = a->la_value;
    out.binary = (a->la_flags & LDAP_AVA_BINARY) != 0;
    return out;
}

LibString dn_to_string(const DnRdn* rdns, size_t count, bool pretty) noexcept {
    size_t total = 0;
    for (size_t i = 0; i < count; ++i) total += rdns[i].count;
    // One block for the AVAs and the pointer arrays: the DN's RDN pointers,
    // then for each RDN its AVA pointers and a terminating null.
    std::unique_ptr<LDAPAVA[]> avas(new (std::nothrow) LDAPAVA[total ? total : 1]);
    std::unique_ptr<LDAPAVA*[]> ava_ptrs(new (std::nothrow) LDAPAVA*[total + count + 1]);
    std::unique_ptr<LDAPRDN[]> rdn_ptrs(new (std::nothrow) LDAPRDN[count + 1]);
    if (!avas || !ava_ptrs || !rdn_ptrs) {
        errno = ENOMEM;
        return LibString();
    }
    size_t a = 0, p = 0;
    for (size_t i = 0; i < count; ++i) {
        rdn_ptrs[i] = &ava_ptrs[p];
        for (size_t j = 0; j < rdns[i].count; ++j, ++a) {
            const DnAva& in = rdns[i].avas[j];
            LDAPAVA& out = avas[a];
            out.la_attr = in.type;
            out.la_value = in.value;
            out.la_flags = in.binary ? LDAP_AVA_BINARY : LDAP_AVA_STRING;
            out.la_private = nullptr;
            ava_ptrs[p++] = &out;
        }
        ava_ptrs[p++] = nullptr;
    }
    rdn_ptrs[count] = nullptr;
    char* str = nullptr;
    const int rc = ldap_dn2str(count ? rdn_ptrs.get() : nullptr, &str,
                                 LDAP_DN_FORMAT_LDAPV3 | (pretty ? LDAP_DN_PRETTY : 0U));
    if (rc != LDAP_SUCCESS) {
        if (str) ldap_memfree(str);
        errno = EINVAL;
        return LibString();
    }
    return LibString(str);
}

}  // namespace orvel::adapter
