// The connection object's methods and type slots, one file per concern.
#pragma once

#include "connection/connection.h"

namespace orvel {

// The method table, in its documented order.
extern PyMethodDef connection_methods[];

// Type slots (attributes.cpp).
PyObject* connection_getattr(PyObject* self, PyObject* name);

// connection.cpp
extern const char unbind_doc[];
PyObject* connection_unbind(LDAPObject* self, PyObject* args);

}  // namespace orvel
