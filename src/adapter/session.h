// Connection life cycle and the error state of a handle.
#pragma once

#include "adapter/types.h"

namespace orvel::adapter {

// The first call into libldap sets up its global options; made once at
// import, before any thread can open a connection.
bool initialize() noexcept;

// ldap_open; null when nothing could be reached (errno says why).
LDAP* open(const char* host, int port) noexcept;

// The connection's fields as they stood just before its handle went away.
struct Snapshot {
    int deref = 0;
    int timelimit = 0;
    int sizelimit = 0;
    int result_code = 0;
    int referrals = 0;
    int restart = 0;
    char* error = nullptr;    // malloc'd copies, or null
    char* matched = nullptr;
};
void read_snapshot(LDAP* ld, Snapshot& snap) noexcept;
// The settings alone (deref, limits, flags): libldap guards them, so they
// may be read while another thread's call runs on the handle.
void read_settings(LDAP* ld, Snapshot& snap) noexcept;
void clear_snapshot(Snapshot& snap) noexcept;

// ldap_unbind, with the handle's last state read into `last` first.
int unbind(LDAP* ld, Snapshot* last) noexcept;

// The handle's error state after a failed call.
int result_code(LDAP* ld) noexcept;
LibString matched_dn(LDAP* ld) noexcept;
LibString diagnostic_message(LDAP* ld) noexcept;
const char* err2string(int code) noexcept;

}  // namespace orvel::adapter
