// libldap's rebind procedure, which binds on the referred connection itself.
#pragma once

#include "adapter/types.h"

namespace orvel::adapter {

// Called by libldap while it follows a referral, in the thread reading the
// result, with the handle (now connected to the referred server), the
// referral's URL, the request and its message id. Answers the bind's code.
using RebindProc = int(LDAP* ld, const char* url, ber_tag_t request, ber_int_t msgid, void* params);

// ldap_set_rebind_proc; a null `proc` removes it. False when refused.
bool set_rebind_proc(LDAP* ld, RebindProc* proc, void* params) noexcept;

// The bind that a rebind procedure makes: ldap_simple_bind_s for a simple
// bind; any other method is answered with LDAP_AUTH_UNKNOWN, unsent.
int rebind_bind(LDAP* ld, const char* who, const char* cred, int method) noexcept;

}  // namespace orvel::adapter
