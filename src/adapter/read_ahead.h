// A connection's socket buffer: libldap's read-ahead layer (liblber then
// reads the socket in large chunks instead of twice and a poll per
// message) and, for an event loop, non-blocking reads.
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

// Adds the layer (once) below whatever else reads the socket (TLS). Call it
// once the handle is connected (after ldap_open, or after connecting a
// handle from ldap_initialize). False when the handle has no socket buffer
// or transport yet, or the layer could not be added; the connection then
// works as before, only slower. Bytes held in the buffer are invisible to a
// poll of the descriptor: whatever waits on it asks v3::data_ready
// (LBER_SB_OPT_DATA_READY) first.
bool add_read_ahead(LDAP* ld, std::size_t size = kReadAheadSize) noexcept;

// Makes the socket non-blocking (or, `on` false, blocking again): a read
// that finds only part of a message returns at once and libldap keeps the
// part for later (its result call answers "nothing yet"), instead of
// waiting for the rest. A send that fills the socket's buffer leaves the
// rest of its request for later reads to write, though.
bool set_nonblocking(LDAP* ld, bool on = true) noexcept;

}  // namespace orvel::adapter
