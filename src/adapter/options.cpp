/*
 * Carries connection settings and error state between a libldap handle and a Fields record. Small
 * helpers wrap libldap's untyped option calls, and the named getters and setters each bind one of
 * them to an option. read_settings and read_errors fill a record from a live handle, while
 * copy_errors and swap work between records without touching libldap. A record owns its error
 * texts, so both functions that refill them start with clear_errors.
 */
#include "adapter/libldap.h"
#include "adapter/options.h"
#include "adapter/session.h"

#include <cstdlib>
#include <cstring>
#include <utility>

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

// LDAP_OPT_ON and LDAP_OPT_OFF are themselves the pointer argument; an integer option takes the
// address of its value instead.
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

void Fields::clear_errors() noexcept {
    free(error);
    free(matched);
    // Nulling the pointers lets this run again, as the destructor does, without freeing a text
    // twice.
    error = matched = nullptr;
    result_code = 0;
}

// Stops at the first refusal, so the settings after it keep their earlier values.
bool Fields::read_settings(LDAP* ld) noexcept {
    return get_deref(ld, deref) && get_timelimit(ld, timelimit) && get_sizelimit(ld, sizelimit) &&
           get_referrals(ld, referrals) && get_restart(ld, restart);
}

bool Fields::read_errors(LDAP* ld) noexcept {
    clear_errors();
    result_code = adapter::result_code(ld);
    LibString error_text = diagnostic_message(ld);
    LibString matched_text = matched_dn(ld);
    error = dup_or_null(error_text.get());
    matched = dup_or_null(matched_text.get());
    // A null copy is a failure only where there was a text to copy; a null source simply stays
    // null.
    if ((error_text && !error) || (matched_text && !matched)) {
        clear_errors();
        return false;
    }
    return true;
}

bool Fields::copy_errors(const Fields& from) noexcept {
    // The old texts go before `from` is read, so `from` must be a different record.
    clear_errors();
    result_code = from.result_code;
    error = dup_or_null(from.error);
    matched = dup_or_null(from.matched);
    if ((from.error && !error) || (from.matched && !matched)) {
        clear_errors();
        return false;
    }
    return true;
}

// Nothing is allocated, so this cannot fail, and each text still has exactly one owner.
void Fields::swap(Fields& other) noexcept {
    std::swap(deref, other.deref);
    std::swap(timelimit, other.timelimit);
    std::swap(sizelimit, other.sizelimit);
    std::swap(referrals, other.referrals);
    std::swap(restart, other.restart);
    std::swap(result_code, other.result_code);
    std::swap(error, other.error);
    std::swap(matched, other.matched);
}

// The handle's result code is left as it was.
void clear_error_texts(LDAP* ld) noexcept {
    ldap_set_option(ld, LDAP_OPT_MATCHED_DN, nullptr);
    ldap_set_option(ld, LDAP_OPT_DIAGNOSTIC_MESSAGE, nullptr);
}

}  // namespace orvel::adapter
