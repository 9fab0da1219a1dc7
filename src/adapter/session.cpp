/*
 * Opens and closes connections and reads a handle's error state. open adds the read-ahead layer to
 * a new connection, and unbind can save the handle's last state into a Fields record, whose
 * read_errors calls back into the readers here.
 */
#include "adapter/libldap.h"
#include "adapter/options.h"
#include "adapter/read_ahead.h"
#include "adapter/session.h"

#include <cstdlib>

namespace orvel::adapter {

void memfree(void* p) noexcept {
    if (p) ldap_memfree(p);
}

bool initialize() noexcept {
    int version = 0;
    return ldap_get_option(nullptr, LDAP_OPT_PROTOCOL_VERSION, &version) == LDAP_OPT_SUCCESS;
}

LDAP* open(const char* host, int port) noexcept {
    LDAP* ld = ldap_open(host, port);
    // The result is ignored because the connection also works without the layer.
    if (ld) add_read_ahead(ld);
    return ld;
}

namespace {

int int_option(LDAP* ld, int option) noexcept {
    int value = 0;
    if (ldap_get_option(ld, option, &value) != LDAP_OPT_SUCCESS) return 0;
    return value;
}

}  // namespace

int unbind(LDAP* ld, Fields* last) noexcept {
    // ldap_unbind destroys the handle, so its state is read first; a failed read does not stop the
    // unbind.
    if (last) {
        last->read_settings(ld);
        last->read_errors(ld);
    }
    return ldap_unbind(ld);
}

int result_code(LDAP* ld) noexcept {
    return int_option(ld, LDAP_OPT_RESULT_CODE);
}

LibString matched_dn(LDAP* ld) noexcept {
    char* text = nullptr;
    ldap_get_option(ld, LDAP_OPT_MATCHED_DN, &text);
    return LibString(text);
}

LibString diagnostic_message(LDAP* ld) noexcept {
    char* text = nullptr;
    ldap_get_option(ld, LDAP_OPT_DIAGNOSTIC_MESSAGE, &text);
    return LibString(text);
}

const char* err2string(int code) noexcept {
    return ldap_err2string(code);
}

}  // namespace orvel::adapter
