// DN parsing and writing on libldap's own routines (orvel.dn).
#pragma once

#include "base/pyref.h"

namespace orvel {

extern PyMethodDef dn_functions[];

}  // namespace orvel
