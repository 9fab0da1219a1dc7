/*
 * Moves a failure's code, matched DN and text into a handle through libldap's options, from given
 * values or another handle.
 */
#include "adapter/libldap.h"
#include "adapter/error_state.h"

namespace orvel::adapter {

void set_error_state(LDAP* ld, int code, const char* matched, const char* message) noexcept {
    ldap_set_option(ld, LDAP_OPT_RESULT_CODE, &code);
    ldap_set_option(ld, LDAP_OPT_MATCHED_DN, matched);
    ldap_set_option(ld, LDAP_OPT_DIAGNOSTIC_MESSAGE, message);
}

void copy_error_state(LDAP* from, LDAP* to) noexcept {
    // Stays in place if the read below fails, so `to` does not then report success.
    int code = LDAP_OTHER;
    ldap_get_option(from, LDAP_OPT_RESULT_CODE, &code);
    char* matched = nullptr;
    char* message = nullptr;
    ldap_get_option(from, LDAP_OPT_MATCHED_DN, &matched);
    ldap_get_option(from, LDAP_OPT_DIAGNOSTIC_MESSAGE, &message);
    set_error_state(to, code, matched, message);
    // These are this function's own copies, freed only after `to` has duplicated them.
    if (matched) ldap_memfree(matched);
    if (message) ldap_memfree(message);
}

}  // namespace orvel::adapter
