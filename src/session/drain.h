// Session.drain-style polling for orvel.aio: every answer that has arrived
// on a session, whatever its message id, taken without waiting.
#pragma once

#include "base/pyref.h"

namespace orvel::session {

extern PyMethodDef drain_functions[];

}  // namespace orvel::session
