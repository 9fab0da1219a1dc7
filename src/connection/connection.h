// The connection object: one libldap handle, the thread state saved while
// a library call runs, and the valid flag.
#pragma once

#include "adapter/options.h"
#include "adapter/session.h"
#include "base/pyref.h"
#include "convert/entries.h"

#include <pythread.h>

#include <atomic>

namespace orvel {

namespace adapter {
struct UfnSettings;
}

struct LDAPObject {
    PyObject_HEAD
    LDAP* ldap;
    PyThreadState* saved_thread_state;
    int valid;

    // One library call at a time: taken after the GIL has been released,
    // so a waiting thread never holds the GIL. `call_owner` names the
    // thread inside a call, so that a call from its own rebind function
    // is refused instead of waiting for itself.
    PyThread_type_lock call_lock;
    std::atomic<unsigned long> call_owner;
    // Set inside the call lock once the handle has been unbound, for
    // threads that passed the validity check and waited for the lock.
    std::atomic<bool> closed;

    // Fields kept by the object itself (libldap 2.5 has no setting for
    // them).
    int refhoplimit;
    int lberoptions;

    // Where open() connected, for URL searches that name this server.
    char* host;
    int port;

    // User-friendly-name search settings of this connection, or null.
    adapter::UfnSettings* ufn;

    // Once unbinding has begun, attribute reads and the printable form
    // answer from here; the handle is no longer touched.
    adapter::Snapshot* snapshot;

    // The error state that the last method's library call left, for
    // attribute reads made while another call holds the handle (its texts
    // cannot be read then). Written by finish_library_call with the GIL and
    // the call lock held, read with the GIL held.
    adapter::ErrorState last_errors;

    // The entry conversion's state: where the entries of the result being
    // converted lie (used under the call lock) and the attribute names met
    // on this connection (used with the GIL).
    EntrySpans* spans;
    NameTable* names;
};

extern PyTypeObject connection_type;

// Readies the type; false with an exception set on failure.
bool ready_connection_type();

// The module function open(host [,port]).
PyObject* connection_open(PyObject* module, PyObject* args);
extern const char connection_open_doc[];

// 1 with "LDAP connection invalid" set when the object has been unbound.
int connection_not_valid(LDAPObject* self);

// Releases the GIL and takes the connection's call lock; false with an
// exception set when this thread is already inside a call on it, or when
// another thread unbound the connection meanwhile.
bool begin_library_call(LDAPObject* self);
// Retakes the GIL. The call lock stays held, so that no other thread can
// unbind the handle while the method still reads its error state or its
// results; the method dispatch gives it back with finish_library_call once
// the method has returned.
void end_library_call(LDAPObject* self);
// True when this thread holds the connection's call lock.
bool holds_call_lock(LDAPObject* self);
// Gives the call lock back if this thread holds it.
void finish_library_call(LDAPObject* self);

// Takes the call lock for the length of a read of the handle's error
// texts, but only when it is free at once: false while a method holds it
// (in its library call, in this thread's rebind function, or reading its
// results). Never waits.
class IdleHandle {
public:
    explicit IdleHandle(LDAPObject* self) noexcept
        : self_(self), held_(PyThread_acquire_lock(self->call_lock, NOWAIT_LOCK) == PY_LOCK_ACQUIRED) {}
    IdleHandle(const IdleHandle&) = delete;
    IdleHandle& operator=(const IdleHandle&) = delete;
    ~IdleHandle() {
        if (held_) PyThread_release_lock(self_->call_lock);
    }
    explicit operator bool() const noexcept { return held_; }

private:
    LDAPObject* self_;
    bool held_;
};

// The error state as a reader holding the GIL may see it without waiting:
// the handle's own while no call runs, else what the last call left.
// False (and `state` empty) when out of memory.
bool read_visible_errors(LDAPObject* self, adapter::ErrorState& state);

// RAII form of the pair, for the one library call of a method:
//     LibraryCall call(self);
//     if (!call) return nullptr;
//     rc = adapter::...;
//     call.end();
class LibraryCall {
public:
    explicit LibraryCall(LDAPObject* self) : self_(self), active_(begin_library_call(self)) {}
    LibraryCall(const LibraryCall&) = delete;
    LibraryCall& operator=(const LibraryCall&) = delete;
    ~LibraryCall() { end(); }
    explicit operator bool() const noexcept { return active_; }
    void end() {
        if (active_) {
            active_ = false;
            end_library_call(self_);
        }
    }

private:
    LDAPObject* self_;
    bool active_;
};

}  // namespace orvel
