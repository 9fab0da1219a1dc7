// Module functions that decode attribute values by syntax.
#pragma once

#include "base/pyref.h"

namespace orvel::session {

extern PyMethodDef typed_functions[];

}  // namespace orvel::session
