// Modification lists: Python tuples to a null-terminated LDAPMod array whose
// values point at the bytes of Python objects the structure holds.
#pragma once

#include "adapter/types.h"
#include "base/pyref.h"

namespace orvel {

struct Modlist;

// `no_op` nonzero: add form ("sO"); zero: modify form ("isO").
// Returns null with an exception set on failure.
Modlist* modlist_from_python(PyObject* modlist, int no_op);
void free_modlist(Modlist* mods);
// The array to hand to libldap.
LDAPMod** modlist_array(Modlist* mods);

}  // namespace orvel
