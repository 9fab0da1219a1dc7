#include "adapter/error_state.h"
#include "adapter/libldap.h"
#include "adapter/search.h"
#include "adapter/session.h"

namespace orvel::adapter {

// libldap encodes an empty filter (or one blank) in a form that servers
// cannot decode: slapd answers PROTOCOL_ERROR and drops the connection. It
// is refused as libldap refuses a malformed filter, before anything is sent.
bool refuse_empty_filter(LDAP* ld, const char* filter) noexcept {
    const char* p = filter ? filter : "";
    while (*p == ' ') ++p;
    if (*p) return false;
    set_error_state(ld, LDAP_FILTER_ERROR, nullptr, nullptr);
    return true;
}

int search(LDAP* ld, const char* base, int scope, const char* filter, char** attrs,
           int attrsonly) noexcept {
    if (refuse_empty_filter(ld, filter)) return -1;
    return ldap_search(ld, base, scope, filter, attrs, attrsonly);
}

// ldap_search_st as libldap has it, except on a time-out: libldap's returns
// without abandoning the request, which then stays outstanding until the
// handle goes (its state kept, and its late answer handed to a later
// ldap_result for any message). Here the request is abandoned.
int search_st(LDAP* ld, const char* base, int scope, const char* filter, char** attrs,
              int attrsonly, struct timeval* timeout, LDAPMessage** chain) noexcept {
    *chain = nullptr;
    if (refuse_empty_filter(ld, filter)) return LDAP_FILTER_ERROR;
    const int msgid = ldap_search(ld, base, scope, filter, attrs, attrsonly);
    if (msgid == -1) return result_code(ld);
    const int got = ldap_result(ld, msgid, LDAP_MSG_ALL, timeout, chain);
    if (got == 0) {
        ldap_abandon(ld, msgid);
        int code = LDAP_TIMEOUT;
        ldap_set_option(ld, LDAP_OPT_RESULT_CODE, &code);
        return LDAP_TIMEOUT;
    }
    if (got == -1 || !*chain) return result_code(ld);
    return ldap_result2error(ld, *chain, 0);
}

}  // namespace orvel::adapter
