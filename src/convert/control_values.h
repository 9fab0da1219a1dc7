// Module functions for control and extended-operation values.
#pragma once

#include "base/pyref.h"

namespace orvel {

extern PyMethodDef value_functions[];

}  // namespace orvel
