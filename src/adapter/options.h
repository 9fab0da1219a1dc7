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

// The result code, diagnostic message and matched DN of the handle's last
// operation. The texts are malloc'd copies (or null) owned by the holder.
struct ErrorState {
    int result_code = 0;
    char* error = nullptr;
    char* matched = nullptr;
};
// False (and `state` empty) when a copy cannot be made.
bool read_error_state(LDAP* ld, ErrorState& state) noexcept;
// Copies `from` into `to`; false (and `to` emptied) when out of memory.
bool copy_error_state(const ErrorState& from, ErrorState& to) noexcept;
void clear_error_state(ErrorState& state) noexcept;

}  // namespace orvel::adapter
