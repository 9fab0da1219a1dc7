// The shared tails of the methods: the library's answer turned into the
// result.
#pragma once

#include "adapter/messages.h"
#include "connection/connection.h"
#include "convert/entries.h"
#include "base/errors.h"

namespace orvel {

// Asynchronous requests: -1 is a failure, anything else the message id.
inline PyObject* message_id_or_error(const Call& call, int rc) {
    if (rc == -1) return raise_connection_error(call.handle());
    return PyLong_FromLong(rc);
}

// Synchronous requests: 0 is success, anything else a failure.
inline PyObject* none_or_error(const Call& call, int rc) {
    if (rc != 0) return raise_connection_error(call.handle());
    Py_RETURN_NONE;
}

// The searches that wait for their whole response: the entries of `chain`
// (taken over), None for no chain, or the failure `rc` names, in which
// case none of the entries is given.
inline PyObject* entries_or_error(const Call& call, int rc, LDAPMessage* chain) {
    adapter::Chain owned(chain);
    if (rc != 0) {
        owned.reset();
        return raise_connection_error(call.handle());
    }
    if (!owned) Py_RETURN_NONE;
    return message_to_python(call.handle(), owned.release());
}

// Runs `request` (exactly one adapter call on the handle) as the
// connection's library call and hands its answer to `outcome`.
template <typename Request, typename Outcome>
PyObject* library_call(LDAPObject* self, Request&& request, Outcome&& outcome) {
    Call call(self);
    if (!call) return nullptr;
    const int rc = request(call.handle());
    call.end();
    return outcome(call, rc);
}

}  // namespace orvel
