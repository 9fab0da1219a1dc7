// Connection life cycle and the error state of a handle.
#pragma once

#include "adapter/types.h"

namespace orvel::adapter {

// The first call into libldap sets up its global options; made once at
// import, before any thread can open a connection.
bool initialize() noexcept;

// ldap_open; null when nothing could be reached (errno says why).
LDAP* open(const char* host, int port) noexcept;

struct Fields;

// ldap_unbind, with the handle's last settings and error state read into
// `last` first (when given).
int unbind(LDAP* ld, Fields* last) noexcept;

// The handle's error state after a failed call.
int result_code(LDAP* ld) noexcept;
LibString matched_dn(LDAP* ld) noexcept;
LibString diagnostic_message(LDAP* ld) noexcept;
const char* err2string(int code) noexcept;

}  // namespace orvel::adapter
