// Writing a handle's error state, for the calls this module implements
// itself on top of libldap: their failures must read like libldap's own.
#pragma once

#include "adapter/types.h"

namespace orvel::adapter {

// The result code, matched DN and diagnostic text (null: none) of `ld`,
// as a failed call would have left them.
void set_error_state(LDAP* ld, int code, const char* matched, const char* message) noexcept;

// `to` takes over the error state of `from`.
void copy_error_state(LDAP* from, LDAP* to) noexcept;

}  // namespace orvel::adapter
