/*
 * Runs the search an LDAP URL describes, choosing the connection by the URL's host and port.
 * url_search_st parses the URL, turns away critical extensions, then searches either the caller's
 * handle or a temporary anonymous connection that takes over the handle's settings before it
 * binds. Both routes end in the same search helper, and the outcome is recorded on the caller's
 * handle. Small owner types release the parsed URL and the temporary connection.
 */
#include "adapter/libldap.h"
#include "adapter/search.h"
#include "adapter/url_search.h"
#include "adapter/read_ahead.h"

#include "adapter/error_state.h"

#include <cctype>
#include <cstring>
#include <new>
#include <string>
#include <strings.h>

namespace orvel::adapter {

namespace {

const char kAllObjects[] = "(objectClass=*)";

// Frees the parsed URL on the early returns as well as when building a string throws.
struct UrlDesc {
    LDAPURLDesc* desc = nullptr;
    ~UrlDesc() {
        if (desc) ldap_free_urldesc(desc);
    }
};

struct Connection {
    LDAP* ld = nullptr;
    ~Connection() {
        if (ld) ldap_unbind_ext(ld, nullptr, nullptr);
    }
};

// Hosts are compared as text, ignoring case and without resolving names, so an alias of the same
// machine counts as another server. With a null own_host, a URL that names a host never matches.
bool names_this_server(const LDAPURLDesc* desc, const char* own_host, int own_port) {
    if (desc->lud_host == nullptr || *desc->lud_host == '\0') return true;
    return own_host && strcasecmp(desc->lud_host, own_host) == 0 && desc->lud_port == own_port;
}

// "scheme://host:port" for ldap_initialize, the host percent-encoded again
// (ldap_url_parse decoded it; an ldapi host is a socket path).
std::string server_uri(const LDAPURLDesc* desc) {
    static const char hex[] = "0123456789ABCDEF";
    const std::string host = desc->lud_host;
    std::string uri = desc->lud_scheme ? desc->lud_scheme : "ldap";
    const bool ipv6 = uri != "ldapi" && host.find(':') != std::string::npos;
    uri += "://";
    if (ipv6) uri += '[';
    // Unsigned, because isalnum is undefined for negative values and the shift below must yield an
    // index from 0 to 15.
    for (unsigned char c : host) {
        if (isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || (ipv6 && c == ':')) {
            uri += static_cast<char>(c);
        } else {
            uri += '%';
            uri += hex[c >> 4];
            uri += hex[c & 15];
        }
    }
    if (ipv6) uri += ']';
    if (desc->lud_port > 0) uri += ":" + std::to_string(desc->lud_port);
    return uri;
}

// The settings of `from` that shape a search, so that another server is
// searched the way this connection would search it.
void copy_search_settings(LDAP* from, LDAP* to) {
    static const int int_options[] = {LDAP_OPT_PROTOCOL_VERSION, LDAP_OPT_DEREF, LDAP_OPT_SIZELIMIT,
                                      LDAP_OPT_TIMELIMIT};
    for (int option : int_options) {
        int value = 0;
        if (ldap_get_option(from, option, &value) == LDAP_OPT_SUCCESS) ldap_set_option(to, option, &value);
    }
    // These are read back as an int but set through the LDAP_OPT_ON and LDAP_OPT_OFF pointers, so
    // they cannot share the loop above.
    static const int flag_options[] = {LDAP_OPT_REFERRALS, LDAP_OPT_RESTART};
    for (int option : flag_options) {
        int value = 0;
        if (ldap_get_option(from, option, &value) == LDAP_OPT_SUCCESS) {
            ldap_set_option(to, option, value ? LDAP_OPT_ON : LDAP_OPT_OFF);
        }
    }
}

int search(LDAP* ld, const LDAPURLDesc* desc, int attrsonly, struct timeval* timeout, LDAPMessage** res) {
    const char* base = desc->lud_dn ? desc->lud_dn : "";
    const char* filter = desc->lud_filter && *desc->lud_filter ? desc->lud_filter : kAllObjects;
    // libldap marks a scope missing from the URL with a negative value.
    const int scope = desc->lud_scope >= 0 ? desc->lud_scope : LDAP_SCOPE_BASE;
    return adapter::search_st(ld, base, scope, filter, desc->lud_attrs, attrsonly, timeout, res);
}

// The search on a connection of its own to the server the URL names.
int search_elsewhere(LDAP* ld, const LDAPURLDesc* desc, int attrsonly, struct timeval* timeout,
                     LDAPMessage** res) {
    Connection other;
    int rc = ldap_initialize(&other.ld, server_uri(desc).c_str());
    if (rc != LDAP_SUCCESS) {
        set_error_state(ld, rc, nullptr, nullptr);
        return rc;
    }
    copy_search_settings(ld, other.ld);

    struct berval no_password = {0, nullptr};
    // Null DN and empty password make the bind anonymous. The settings had to be copied before
    // this, since the protocol version applies to the bind too.
    rc = ldap_sasl_bind_s(other.ld, nullptr, LDAP_SASL_SIMPLE, &no_password, nullptr, nullptr, nullptr);
    if (rc == LDAP_SUCCESS) {
        add_read_ahead(other.ld);  // connected by the bind
        rc = search(other.ld, desc, attrsonly, timeout, res);
    }
    // Runs for a failed bind and for a finished search alike, while the other handle still exists;
    // its destructor closes it on return.
    copy_error_state(other.ld, ld);
    return rc;
}

}  // namespace

int url_search_st(LDAP* ld, const char* own_host, int own_port, const char* url, int attrsonly,
                  struct timeval* timeout, LDAPMessage** res) noexcept {
    *res = nullptr;
    int rc;
    // Building the URI allocates, and an exception leaving this noexcept function would end the
    // process.
    try {
        UrlDesc parsed;
        if (ldap_url_parse(url, &parsed.desc) != LDAP_URL_SUCCESS) {
            set_error_state(ld, LDAP_PARAM_ERROR, nullptr, nullptr);
            return LDAP_PARAM_ERROR;
        }
        if (parsed.desc->lud_crit_exts) {
            // A critical extension that is not understood must not be
            // ignored (RFC 4516), and none is understood here.
            set_error_state(ld, LDAP_NOT_SUPPORTED, nullptr, nullptr);
            return LDAP_NOT_SUPPORTED;
        }
        if (names_this_server(parsed.desc, own_host, own_port)) {
            rc = search(ld, parsed.desc, attrsonly, timeout, res);
        } else {
            rc = search_elsewhere(ld, parsed.desc, attrsonly, timeout, res);
        }
    } catch (const std::bad_alloc&) {
        rc = LDAP_NO_MEMORY;
        set_error_state(ld, rc, nullptr, nullptr);
    }
    // A search can fail and still deliver messages, for example when a size limit cuts it short.
    // They are freed here to keep the promise that a failure leaves the result null.
    if (rc != LDAP_SUCCESS && *res) {
        ldap_msgfree(*res);
        *res = nullptr;
    }
    return rc;
}

}  // namespace orvel::adapter
