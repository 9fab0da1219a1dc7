// The URL search that libldap 2.5 no longer has (ldap_url_search_st).
#pragma once

#include "adapter/types.h"

#include <sys/time.h>

namespace orvel::adapter {

// Searches what `url` names: its base (the root when absent), scope (base
// when absent), filter ("(objectClass=*)" when absent) and attributes (all
// when absent). A URL without a host, or naming `own_host` and `own_port`
// (where `ld` was opened), is searched on `ld`; another server is searched
// on an anonymous connection of its own, with `ld`'s protocol version and
// search settings, closed right after.
//
// Returns 0 with `*res` set to the result chain, or the failure's code
// with `*res` null and `ld`'s error state describing the failure (a URL
// that does not parse: LDAP_PARAM_ERROR; another server's failure: what
// that server answered).
int url_search_st(LDAP* ld, const char* own_host, int own_port, const char* url, int attrsonly,
                  struct timeval* timeout, LDAPMessage** res) noexcept;

}  // namespace orvel::adapter
