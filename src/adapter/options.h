// The connection settings and error fields behind the object's attributes,
// each one ldap_get_option/ldap_set_option.
#pragma once

#include "adapter/types.h"

namespace orvel::adapter {

// Integer settings; false when libldap refuses.
bool get_deref(LDAP* ld, int& value) noexcept;
bool set_deref(LDAP* ld, int value) noexcept;
bool get_timelimit(LDAP* ld, int& value) noexcept;
bool set_timelimit(LDAP* ld, int value) noexcept;
bool get_sizelimit(LDAP* ld, int& value) noexcept;
bool set_sizelimit(LDAP* ld, int value) noexcept;

// On/off settings: referral chasing and restart after EINTR.
bool get_referrals(LDAP* ld, bool& on) noexcept;
bool set_referrals(LDAP* ld, bool on) noexcept;
bool get_restart(LDAP* ld, bool& on) noexcept;
bool set_restart(LDAP* ld, bool on) noexcept;

// A handle's settings and the error state of its last operation, as the
// connection's attributes show them: read live, kept from the last call,
// or kept once the handle is gone. The texts are malloc'd copies (or null)
// that the record owns.
struct Fields {
    int deref = 0;
    int timelimit = 0;
    int sizelimit = 0;
    bool referrals = false;
    bool restart = false;
    int result_code = 0;
    char* error = nullptr;
    char* matched = nullptr;

    Fields() = default;
    Fields(const Fields&) = delete;
    Fields& operator=(const Fields&) = delete;
    ~Fields() { clear_errors(); }

    void clear_errors() noexcept;
    // The settings read from `ld`; false when libldap refuses one.
    bool read_settings(LDAP* ld) noexcept;
    // The error state read from `ld`; false (and none kept) when a copy
    // cannot be made.
    bool read_errors(LDAP* ld) noexcept;
    // The error state copied from `from`; false (and none kept) when out of
    // memory.
    bool copy_errors(const Fields& from) noexcept;
    // Both records trade everything they hold.
    void swap(Fields& other) noexcept;
};

// Forgets the matched DN and diagnostic text that an earlier operation
// left in the handle.
void clear_error_texts(LDAP* ld) noexcept;

}  // namespace orvel::adapter
