// The module's constants and the naming of result types.
#pragma once

#include "base/pyref.h"

namespace orvel {

// Stores _reverse, _forward, the constants and __author__, in that order.
void add_module_constants(PyObject* dict);

// The name that _reverse holds for a result type, or the number itself.
// Never leaves an exception pending.
PyObject* result_type_name(int type);

}  // namespace orvel
