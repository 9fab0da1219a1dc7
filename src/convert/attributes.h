// orvel.Attributes: the attribute mapping of an entry in the modern API. A
// dict whose [], `in` and get() find a name whatever its case (attribute
// descriptions are ASCII and compare without case), while iteration, repr
// and equality keep the spelling the server sent.
#pragma once

#include "base/pyref.h"

namespace orvel {

extern PyTypeObject AttributesType;

// Readies the type (once per process) and adds it to `module` as
// "Attributes". False with an exception set.
bool add_attributes_type(PyObject* module);

// A new, empty Attributes; the type must be ready.
PyObject* new_attributes();

}  // namespace orvel
