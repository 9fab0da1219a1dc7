#include "adapter/libldap.h"
#include "adapter/session.h"

#include <cstdlib>
#include <cstring>

namespace orvel::adapter {

void memfree(void* p) noexcept {
    if (p) ldap_memfree(p);
}

bool initialize() noexcept {
    int version = 0;
    return ldap_get_option(nullptr, LDAP_OPT_PROTOCOL_VERSION, &version) == LDAP_OPT_SUCCESS;
}

LDAP* open(const char* host, int port) noexcept {
    return ldap_open(host, port);
}

namespace {

int int_option(LDAP* ld, int option) noexcept {
    int value = 0;
    if (ldap_get_option(ld, option, &value) != LDAP_OPT_SUCCESS) return 0;
    return value;
}

char* text_option_copy(LDAP* ld, int option) noexcept {
    char* text = nullptr;
    if (ldap_get_option(ld, option, &text) != LDAP_OPT_SUCCESS || text == nullptr) return nullptr;
    char* copy = strdup(text);
    ldap_memfree(text);
    return copy;
}

}  // namespace

void read_snapshot(LDAP* ld, Snapshot& snap) noexcept {
    clear_snapshot(snap);
    snap.deref = int_option(ld, LDAP_OPT_DEREF);
    snap.timelimit = int_option(ld, LDAP_OPT_TIMELIMIT);
    snap.sizelimit = int_option(ld, LDAP_OPT_SIZELIMIT);
    snap.result_code = int_option(ld, LDAP_OPT_RESULT_CODE);
    snap.referrals = int_option(ld, LDAP_OPT_REFERRALS);
    snap.restart = int_option(ld, LDAP_OPT_RESTART);
    snap.error = text_option_copy(ld, LDAP_OPT_DIAGNOSTIC_MESSAGE);
    snap.matched = text_option_copy(ld, LDAP_OPT_MATCHED_DN);
}

void clear_snapshot(Snapshot& snap) noexcept {
    free(snap.error);
    free(snap.matched);
    snap = Snapshot{};
}

int unbind(LDAP* ld, Snapshot* last) noexcept {
    if (last) read_snapshot(ld, *last);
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
