// RFC 4533 control values for orvel.aio's watch(): thin functions over the
// adapter's encoder and decoders.
#pragma once

#include "base/pyref.h"

namespace orvel {

extern PyMethodDef sync_functions[];

}  // namespace orvel
