#include "adapter/libldap.h"
#include "adapter/options.h"
#include "adapter/session.h"

#include <cstdlib>
#include <cstring>

namespace orvel::adapter {

namespace {

bool get_int(LDAP* ld, int option, int& value) noexcept {
    return ldap_get_option(ld, option, &value) == LDAP_OPT_SUCCESS;
}

bool set_int(LDAP* ld, int option, int value) noexcept {
    return ldap_set_option(ld, option, &value) == LDAP_OPT_SUCCESS;
}

bool get_bool(LDAP* ld, int option, bool& on) noexcept {
    int value = 0;
    if (ldap_get_option(ld, option, &value) != LDAP_OPT_SUCCESS) return false;
    on = value != 0;
    return true;
}

bool set_bool(LDAP* ld, int option, bool on) noexcept {
    return ldap_set_option(ld, option, on ? LDAP_OPT_ON : LDAP_OPT_OFF) == LDAP_OPT_SUCCESS;
}

char* dup_or_null(const char* text) noexcept {
    return text ? strdup(text) : nullptr;
}

}  // namespace

bool get_deref(LDAP* ld, int& value) noexcept { return get_int(ld, LDAP_OPT_DEREF, value); }
bool set_deref(LDAP* ld, int value) noexcept { return set_int(ld, LDAP_OPT_DEREF, value); }
bool get_timelimit(LDAP* ld, int& value) noexcept { return get_int(ld, LDAP_OPT_TIMELIMIT, value); }
bool set_timelimit(LDAP* ld, int value) noexcept { return set_int(ld, LDAP_OPT_TIMELIMIT, value); }
bool get_sizelimit(LDAP* ld, int& value) noexcept { return get_int(ld, LDAP_OPT_SIZELIMIT, value); }
bool set_sizelimit(LDAP* ld, int value) noexcept { return set_int(ld, LDAP_OPT_SIZELIMIT, value); }

bool get_referrals(LDAP* ld, bool& on) noexcept { return get_bool(ld, LDAP_OPT_REFERRALS, on); }
bool set_referrals(LDAP* ld, bool on) noexcept { return set_bool(ld, LDAP_OPT_REFERRALS, on); }
bool get_restart(LDAP* ld, bool& on) noexcept { return get_bool(ld, LDAP_OPT_RESTART, on); }
bool set_restart(LDAP* ld, bool on) noexcept { return set_bool(ld, LDAP_OPT_RESTART, on); }

bool read_error_state(LDAP* ld, ErrorState& state) noexcept {
    clear_error_state(state);
    state.result_code = result_code(ld);
    LibString error = diagnostic_message(ld);
    LibString matched = matched_dn(ld);
    state.error = dup_or_null(error.get());
    state.matched = dup_or_null(matched.get());
    if ((error && !state.error) || (matched && !state.matched)) {
        clear_error_state(state);
        return false;
    }
    return true;
}

bool copy_error_state(const ErrorState& from, ErrorState& to) noexcept {
    clear_error_state(to);
    to.result_code = from.result_code;
    to.error = dup_or_null(from.error);
    to.matched = dup_or_null(from.matched);
    if ((from.error && !to.error) || (from.matched && !to.matched)) {
        clear_error_state(to);
        return false;
    }
    return true;
}

void clear_error_state(ErrorState& state) noexcept {
    free(state.error);
    free(state.matched);
    state = ErrorState{};
}

}  // namespace orvel::adapter
