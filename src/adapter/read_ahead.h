// libldap's read-ahead layer on a connection's socket buffer: liblber then
// reads the socket in large chunks instead of twice per message.
#pragma once

#include "adapter/types.h"

#include <cstddef>

namespace orvel::adapter {

// Adds the layer (once) below whatever else reads the socket (TLS); false
// when the handle has no socket buffer or the layer cannot be added. Bytes
// held there are invisible to a poll on the descriptor: ask data_ready.
bool add_read_ahead(LDAP* ld, std::size_t size) noexcept;

}  // namespace orvel::adapter
