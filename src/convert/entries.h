// Result message chains to Python: a list of (dn, attrs) tuples.
#pragma once

#include "adapter/types.h"
#include "base/pyref.h"

namespace orvel {

// Converts every entry of `chain` and frees the chain on every path.
// Returns a new list, or null with an exception set.
PyObject* message_to_python(LDAP* ld, LDAPMessage* chain);

}  // namespace orvel
