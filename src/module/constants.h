// The module's constants.
#pragma once

#include "base/pyref.h"

namespace orvel {

// Stores _reverse, _forward, the constants and __author__, in that order.
void add_module_constants(PyObject* dict);

}  // namespace orvel
