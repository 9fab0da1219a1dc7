// The exception classes of both extensions, the one table of result codes
// they stand for, and the one routine that makes an exception for a code.
#pragma once

#include "adapter/types.h"
#include "base/pyref.h"

namespace orvel {

// The base class; the module keeps its own reference.
extern PyObject* LDAPError;

// Which extension an exception is made for: _orvel knows only the classes
// its dictionary carries and gives them a dictionary alone; the modern API
// knows every class and sets .code, .matched, .info, .referrals and
// .controls on the instance too.
enum class Api { classic, modern };

// _orvel: stores LDAPError, error and the 46 classes of its dictionary into
// `dict`, in the order of the table.
void add_module_errors(PyObject* dict);

// An extension other than _orvel: takes the classes of `orvel_module` (the
// imported _orvel) over, so that both raise the same classes, and makes the
// classes _orvel lacks, adding them to `module`. False with an exception
// set.
bool adopt_module_errors(PyObject* orvel_module, PyObject* module);

// libldap's client-side (negative) codes onto the table's 81..90; other
// codes unchanged.
int map_result_code(int code) noexcept;

// The class of a code as libldap reports it (borrowed; LDAPError for a code
// the table lacks).
PyObject* class_for(Api api, int reported) noexcept;

// {class name: code as libldap reports it} for every class of the table
// (SERVER_DOWN -1, CONNECT_ERROR -11, NO_SUCH_OBJECT 32, ...).
PyObject* result_codes();

// What an exception is made from. Null texts and lists are left out;
// `referrals` is a list of str, `controls` a list of response controls
// (modern only, [] when null). `cls` overrides the code's class.
struct ErrorParts {
    int reported = 0;
    const char* matched = nullptr;
    const char* info = nullptr;
    PyObject* referrals = nullptr;
    PyObject* controls = nullptr;
    PyObject* cls = nullptr;
};

// An exception instance for a result: the class of its code, one argument,
// the dictionary with "desc" (libldap's text) and "matched", "info" and
// "referrals" where present. NO_MEMORY gives MemoryError, raised. Null with
// an exception set when it cannot be made.
PyObject* make_error(Api api, const ErrorParts& parts);
// Raises what make_error makes; always returns null.
PyObject* raise_error(Api api, const ErrorParts& parts);
// The same for a code and a text of the caller's (null: none).
PyObject* raise_code(Api api, int reported, const char* info = nullptr);

// _orvel: raises the exception for the handle's error state, or from errno
// when `ld` is null. Always returns null.
PyObject* raise_connection_error(LDAP* ld);

// _orvel: raises the exception for a libldap code when no handle is left to
// read (its dictionary holds "desc" alone). Always returns null.
PyObject* raise_result_code(int reported);

// Raises TypeError(message, obj), the conversions' form: the offending
// object is the last argument. Always returns null.
PyObject* raise_type_error(const char* message, PyObject* obj);

}  // namespace orvel
