// The pieces that make up orvel._session, each adding its functions and
// types to the module.
#pragma once

#include "base/pyref.h"

namespace orvel {

// Adds every function table of the module; false with an exception set.
bool add_session_functions(PyObject* module);

}  // namespace orvel
