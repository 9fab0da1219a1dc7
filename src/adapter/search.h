// Searches by base, scope and filter.
#pragma once

#include "adapter/types.h"

#include <sys/time.h>

namespace orvel::adapter {

// True, with FILTER_ERROR as the handle's result code, for an empty or
// all-blank filter: libldap would send it in a form servers cannot decode
// (slapd then drops the connection).
bool refuse_empty_filter(LDAP* ld, const char* filter) noexcept;

// ldap_search: the message id, or -1.
int search(LDAP* ld, const char* base, int scope, const char* filter, char** attrs,
           int attrsonly) noexcept;

// ldap_search_st: 0 on success; the chain, when set, is the caller's also
// on failure. A request whose wait timed out is abandoned.
int search_st(LDAP* ld, const char* base, int scope, const char* filter, char** attrs,
              int attrsonly, struct timeval* timeout, LDAPMessage** chain) noexcept;

}  // namespace orvel::adapter
