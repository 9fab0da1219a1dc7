// A connection's socket buffer for an event loop: libldap's read-ahead
// layer (liblber then reads the socket in large chunks instead of twice
// per message) and non-blocking reads.
#pragma once

#include "adapter/types.h"

#include <cstddef>

namespace orvel::adapter {

// Adds the layer (once) below whatever else reads the socket (TLS); false
// when the handle has no socket buffer or the layer cannot be added. Bytes
// held there are invisible to a poll on the descriptor: ask data_ready.
bool add_read_ahead(LDAP* ld, std::size_t size) noexcept;

// Makes the socket non-blocking: a read that finds only part of a message
// returns at once and libldap keeps the part for later (its result call
// answers "nothing yet"), instead of waiting for the rest.
bool set_nonblocking(LDAP* ld) noexcept;

}  // namespace orvel::adapter
