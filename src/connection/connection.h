// The connection object: one libldap handle, its state, and the one call
// discipline every library call goes through.
#pragma once

#include "adapter/options.h"
#include "adapter/session.h"
#include "base/handle.h"
#include "base/pyref.h"
#include "convert/entries.h"

#include <optional>

namespace orvel {

namespace adapter {
struct UfnSettings;
}

// The handle's states as the object sees them: open, the handle in use;
// closing, unbind() has begun (nothing new may start on the handle and the
// attributes answer from `fields`); closed, the handle is gone.
struct LDAPObject {
    PyObject_HEAD
    // The LDAP*, its call lock and its state (base/handle.h). The state is
    // written with the GIL held (and, for closed, the call lock too); read
    // by threads waiting for the call lock and by the rebind callback. A
    // call from the thread inside a call (its own rebind function) is
    // refused instead of waiting for itself.
    Handle handle;

    // Fields kept by the object itself (libldap 2.5 has no setting for
    // them).
    int refhoplimit;
    int lberoptions;

    // Where open() connected, for URL searches that name this server.
    char* host;
    int port;

    // User-friendly-name search settings of this connection, or null.
    adapter::UfnSettings* ufn;

    // While open: the error state that the last call left, for attribute
    // reads made while another call holds the handle (its texts cannot be
    // read then); written by Call with the GIL and the call lock held.
    // From unbinding on: everything the attributes show.
    adapter::Fields fields;

    // The entry conversion's state: where the entries of the result being
    // converted lie (used inside a call) and the attribute names met on
    // this connection (used with the GIL).
    EntrySpans* spans;
    NameTable* names;
};

extern PyTypeObject connection_type;

// Readies the type; false with an exception set on failure.
bool ready_connection_type();

// The module function open(host [,port]).
PyObject* connection_open(PyObject* module, PyObject* args);
extern const char connection_open_doc[];

// The module's _reverse dictionary (borrowed; the module keeps it for the
// life of the process), through which result() names result types.
void use_result_type_names(PyObject* reverse);

// The two refusals, raised from here alone. Both return null.
PyObject* raise_invalid();
PyObject* raise_busy();

// 1 with "LDAP connection invalid" set unless the connection is open: the
// early check of a method or attribute write, before its conversions. The
// check that guards the handle is made again where it is used.
int connection_not_valid(LDAPObject* self);

// One library call on the connection, from the end of the method's
// conversions to its return:
//     Call call(self);            // checks the state; GIL released, lock held
//     if (!call) return nullptr;  // busy or invalid, exception set
//     rc = adapter::...(call.handle(), ...);
//     call.end();                 // GIL back
//     ... read results and error state; the lock goes with `call`
// The lock stays held until the method has read its results, so that no
// other thread can unbind the handle meanwhile. Each call starts with the
// handle's matched DN and diagnostic text cleared, so that what the
// method reports is its own operation's; as it ends, the error state is
// kept in `fields` for readers that find the lock taken.
class Call {
public:
    explicit Call(LDAPObject* self, HandleState expected = HandleState::open);
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;
    ~Call();

    explicit operator bool() const noexcept { return call_.has_value(); }
    LDAP* handle() const noexcept { return self_->handle.ld(); }
    // Retakes the GIL; the call lock stays held.
    void end() noexcept { call_->end(); }
    // The handle's error state after the call, read under the call lock.
    const Outcome& outcome() noexcept { return call_->outcome(); }

    // Python code run from inside a call without the GIL (the rebind
    // callback, in the calling thread).
    using Reentry = HandleCall::Reentry;

    // True when this thread is inside a call on `self`.
    static bool running_in_this_thread(const LDAPObject* self) noexcept {
        return self->handle.held_by_this_thread();
    }

private:
    LDAPObject* self_;
    std::optional<HandleCall> call_;
};

// Raises the exception for the error state a call left (its outcome).
// Always returns null.
PyObject* raise_call_error(Call& call);

// Takes the call lock for the length of a read of the handle's error
// texts, but only when it is free at once: false while a call holds it.
// Never waits.
class IdleHandle {
public:
    explicit IdleHandle(LDAPObject* self) noexcept : lock_(self->handle.try_hold()) {}
    explicit operator bool() const noexcept { return lock_.owns_lock(); }

private:
    std::unique_lock<std::mutex> lock_;
};

// The error state as a reader holding the GIL may see it without waiting:
// the handle's own while it is open and no call runs, else what `fields`
// keeps. False (and `errors` empty) when out of memory.
bool read_visible_errors(LDAPObject* self, adapter::Fields& errors);

}  // namespace orvel
