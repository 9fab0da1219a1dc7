// The exception classes and the one routine that raises for a handle.
#pragma once

#include "adapter/types.h"
#include "base/pyref.h"

namespace orvel {

// The base class; the module keeps its own reference.
extern PyObject* LDAPError;

// Stores LDAPError, error and the 46 per-code classes into `dict`.
void add_module_errors(PyObject* dict);

// For an extension other than _orvel: takes the classes over from the
// already imported _orvel module, so that both raise the same classes.
// False with an exception set.
bool adopt_module_errors(PyObject* orvel_module);

// The class of a table code (0..90), borrowed; null when the table has
// none.
PyObject* error_class(int code) noexcept;

// libldap's client-side (negative) codes onto the table's 81..90; other
// codes unchanged.
int map_result_code(int code) noexcept;

// Raises the exception for the handle's error state, or from errno when
// `ld` is null. Always returns null.
PyObject* raise_connection_error(LDAP* ld);

// Raises the exception for a libldap code when no handle is left to read
// (its dictionary holds "desc" alone). Always returns null.
PyObject* raise_result_code(int reported);

// Raises TypeError(message, obj), the conversions' form: the offending
// object is the last argument. Always returns null.
PyObject* raise_type_error(const char* message, PyObject* obj);

}  // namespace orvel
