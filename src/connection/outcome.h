// The shared tails of the methods: the library's answer turned into the
// result.
#pragma once

#include "adapter/messages.h"
#include "connection/connection.h"
#include "convert/entries.h"
#include "base/errors.h"

namespace orvel {

// Asynchronous requests: -1 is a failure, anything else the message id.
inline PyObject* message_id_or_error(Call& call, int rc) {
    if (rc == -1) return raise_call_error(call);
    return PyLong_FromLong(rc);
}

// Synchronous requests: 0 is success, anything else a failure.
inline PyObject* none_or_error(Call& call, int rc) {
    if (rc != 0) return raise_call_error(call);
    Py_RETURN_NONE;
}

// Inside a call, before the GIL is retaken: hands a successful search's
// chain to `conversion`, which walks its first batch of entries now.
inline void start_entries(Call& call, int rc, LDAPMessage* chain, EntryConversion& conversion) noexcept {
    if (rc == 0 && chain) conversion.start(call.handle(), chain);
}

// The searches that wait for their whole response: the entries of `chain`
// (which `conversion` took over from start_entries), None for no chain, or
// the failure `rc` names, in which case none of the entries is given.
inline PyObject* entries_or_error(Call& call, int rc, LDAPMessage* chain, EntryConversion& conversion) {
    if (rc != 0) {
        adapter::Chain owned(chain);
        owned.reset();
        return raise_call_error(call);
    }
    if (!chain) Py_RETURN_NONE;
    return conversion.finish();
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
