// LDAPMod records for the modification lists. The record layout is libldap's,
// so building and releasing them happens here; values are always counted
// (LDAP_MOD_BVALUES) and point at bytes the caller keeps alive.
#pragma once

#include "adapter/types.h"

#include <cstddef>

namespace orvel::adapter {

// A new record: mod_op is `op` with LDAP_MOD_BVALUES added, mod_type a
// private copy of the `size` bytes at `type`, mod_bvalues null. Null when
// memory runs out.
LDAPMod* new_mod(int op, const char* type, size_t size) noexcept;

// Gives `mod` a values array of `count` slots, all null so far (a present
// but empty array when `count` is 0). False when memory runs out.
bool alloc_mod_values(LDAPMod* mod, size_t count) noexcept;

// Fills slot `index` of the `count` slots that alloc_mod_values made with a
// counted value of the `size` bytes at `bytes`, which are not copied. Slots
// are filled in order, so the array stays null-terminated after the last
// one filled.
void set_mod_value(LDAPMod* mod, size_t count, size_t index, const char* bytes, size_t size) noexcept;

// Releases a record from new_mod with its type copy and values array;
// the value bytes are not touched. Null is ignored.
void free_mod(LDAPMod* mod) noexcept;

}  // namespace orvel::adapter
