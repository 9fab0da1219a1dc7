// A read buffer under the connection's socket, so that liblber reads many
// messages per read() instead of two reads and a poll for every message.
#pragma once

#include "adapter/types.h"

#include <cstddef>

#ifndef ORVEL_READ_AHEAD_SIZE
#define ORVEL_READ_AHEAD_SIZE (64 * 1024)
#endif

namespace orvel::adapter {

// Bytes the buffer holds at most: a build constant (CMake's
// ORVEL_READ_AHEAD_SIZE).
constexpr std::size_t kReadAheadSize = ORVEL_READ_AHEAD_SIZE;

// Puts libldap's read-ahead layer on the connection's socket buffer. Call it
// once the handle is connected (after ldap_open, or after the first
// operation on a handle from ldap_initialize). A handle that has it already
// is left alone. False when the handle has no socket buffer or the layer
// could not be added; the connection then works as before, only slower.
bool add_read_ahead(LDAP* ld) noexcept;

// Bytes held in the buffer are invisible to a poll of the descriptor:
// whatever waits on it asks v3::data_ready (LBER_SB_OPT_DATA_READY) first.

}  // namespace orvel::adapter
