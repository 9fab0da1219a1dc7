/*
 * Installs the procedure libldap calls when it follows a referral, and makes the simple bind such
 * a procedure needs.
 */
#include "adapter/libldap.h"
#include "adapter/rebind.h"

#include <type_traits>

namespace orvel::adapter {

// set_rebind_proc passes `proc` on without a cast, so both types must match.
static_assert(std::is_same_v<RebindProc, LDAP_REBIND_PROC>, "libldap's rebind procedure changed shape");

bool set_rebind_proc(LDAP* ld, RebindProc* proc, void* params) noexcept {
    return ldap_set_rebind_proc(ld, proc, params) == LDAP_OPT_SUCCESS;
}

int rebind_bind(LDAP* ld, const char* who, const char* cred, int method) noexcept {
    if (method != LDAP_AUTH_SIMPLE) return LDAP_AUTH_UNKNOWN;
    return ldap_simple_bind_s(ld, who, cred);
}

}  // namespace orvel::adapter
