// The shared tail of the bind and update methods: the one library call with
// the GIL released, and the library's answer turned into the result.
#pragma once

#include "connection/connection.h"
#include "base/errors.h"

namespace orvel {

// Runs `call` (exactly one adapter call) with the GIL released and stores
// its answer in `rc`. False, with an exception set, when the call could
// not begin (connection busy or unbound meanwhile).
template <typename Call>
bool run_library_call(LDAPObject* self, int& rc, Call&& call) {
    LibraryCall library(self);
    if (!library) return false;
    rc = call();
    library.end();
    return true;
}

// Asynchronous requests: -1 is a failure, anything else the message id.
inline PyObject* message_id_or_error(LDAPObject* self, int rc) {
    if (rc == -1) return raise_connection_error(self->ldap);
    return PyLong_FromLong(rc);
}

// Synchronous requests: 0 is success, anything else a failure.
inline PyObject* none_or_error(LDAPObject* self, int rc) {
    if (rc != 0) return raise_connection_error(self->ldap);
    Py_RETURN_NONE;
}

}  // namespace orvel
