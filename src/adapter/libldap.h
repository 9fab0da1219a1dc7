// The one place that includes ldap.h. Only adapter sources include this
// header; the older calls this module wraps are still declared under
// LDAP_DEPRECATED.
#pragma once

#define LDAP_DEPRECATED 1
#include <ldap.h>
