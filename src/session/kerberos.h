// Kerberos binds with per-connection credentials, the SASL options they
// need, and what protects a connection.
#pragma once

#include "base/pyref.h"

namespace orvel::session {

// bind_gssapi, set_sasl_nocanon, protection.
extern PyMethodDef kerberos_functions[];

}  // namespace orvel::session
