// The exceptions of orvel._session: base/errors.h's table and classes
// (_orvel's own, and those it lacks), made with the modern API's attributes.
#pragma once

#include "adapter/types.h"
#include "base/errors.h"

namespace orvel::session {

// Takes _orvel's classes over and adds the others to `module`.
bool add_session_errors(PyObject* module);

// The exception for a result code as libldap reports it (base/errors.h's
// make_error for the modern API): null texts and referrals left out.
PyObject* make_error(int code, const char* matched, const char* info, char** referrals);
// Raises that exception; always returns null.
PyObject* raise_error(int code, const char* matched, const char* info, char** referrals);
// A failed connect (refused, TLS handshake, certificate check):
// CONNECT_ERROR with "info" saying what failed. Always returns null.
// `diagnostic` is the handle's diagnostic text read right after the call
// (null: none).
PyObject* raise_connect_error(const char* diagnostic, int code, int saved_errno);
// LDAPError("connection closed"); always returns null.
PyObject* raise_closed();

// Python: error(result), result_codes(), set_control_type(cls).
extern PyMethodDef error_functions[];

}  // namespace orvel::session
