// Controls: Python (oid, value, critical) sequences (orvel.Control is such
// a tuple) to libldap's request arrays, and libldap's response controls
// back to tuples.
#pragma once

#include "adapter/v3.h"
#include "base/pyref.h"

#include <vector>

namespace orvel {

// Request controls for one call: the array points at the bytes of the
// Python objects held here, which outlive the call.
class RequestControls {
public:
    RequestControls() = default;
    RequestControls(const RequestControls&) = delete;
    RequestControls& operator=(const RequestControls&) = delete;
    ~RequestControls() { adapter::v3::free_request_controls(array_); }
    LDAPControl** get() const noexcept { return array_; }

    // From None (no controls) or a sequence of (oid, value[, critical])
    // tuples; value is bytes, str or None, and an empty value is sent as
    // no value at all. False with an exception that names `argument`.
    bool assign(PyObject* obj, const char* argument);

private:
    LDAPControl** array_ = nullptr;
    std::vector<PyRef> owners_;
};

// A new list of (oid: str, value: bytes, critical: bool) tuples, b"" for a
// control without a value; an empty list for null. Each is an instance of
// the control type once one is set.
PyObject* controls_to_python(LDAPControl** controls);

// The tuple subclass response controls are made as from now on (held for
// the life of the process; each extension has its own).
void set_control_type(PyObject* cls) noexcept;

}  // namespace orvel
