// The module-wide rebind registration, as the connection object sees it.
#pragma once

#include "connection/connection.h"

namespace orvel {

// Empties the registration when it names `self`; called as the object is
// freed, so that the rebind callback never reaches a freed object.
void forget_rebind_registration(LDAPObject* self);

}  // namespace orvel
