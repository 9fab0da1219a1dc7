// The exception classes of orvel._session: _orvel's own for the codes it
// has classes for, and new ones (LDAPv3 codes, libldap's later client-side
// codes) for the rest, each a subclass of orvel.LDAPError.
#pragma once

#include "adapter/types.h"
#include "base/pyref.h"

namespace orvel::session {

// Takes _orvel's classes over and adds the new ones to `module`.
bool add_session_errors(PyObject* module);

// An exception instance for a result: its class is the code's, its one
// argument the dictionary with "desc", and "matched", "info" and
// "referrals" where present. Null with an exception set when it cannot be
// made.
PyObject* make_error(int code, const char* matched, const char* info, char** referrals);
// Raises that exception; always returns null.
PyObject* raise_error(int code, const char* matched, const char* info, char** referrals);
// Raises for what the handle's error state says; always returns null.
PyObject* raise_handle_error(LDAP* ld);
// A failed connect (refused, TLS handshake, certificate check, time
// out): CONNECT_ERROR whatever libldap's code, with "info" saying what
// failed. Always returns null.
PyObject* raise_connect_error(int code, const char* info);
// LDAPError("connection closed"); always returns null.
PyObject* raise_closed();

// Python: error(final) -> exception instance, for the final result tuple
// that Session.result returns.
extern PyMethodDef error_functions[];

}  // namespace orvel::session
