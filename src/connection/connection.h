// The connection object: one libldap handle, its state, and the one call
// discipline every library call goes through.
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

// open: the handle is in use. unbinding: unbind() has begun; nothing new
// may start on the handle and the attributes answer from `fields`.
// closed: the handle is gone.
enum class ConnectionState : int { open, unbinding, closed };

struct LDAPObject {
    PyObject_HEAD
    LDAP* ldap;
    // Written with the GIL held (and, for closed, the call lock too); read
    // by threads waiting for the call lock and by the rebind callback.
    std::atomic<ConnectionState> state;

    // One library call at a time: taken after the GIL has been released,
    // so a waiting thread never holds the GIL. `call_owner` names the
    // thread inside a call, so that a call from its own rebind function
    // is refused instead of waiting for itself. Both, and the thread state
    // saved while a call runs without the GIL, belong to Call.
    PyThread_type_lock call_lock;
    std::atomic<unsigned long> call_owner;
    PyThreadState* saved_thread_state;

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
    explicit Call(LDAPObject* self, ConnectionState expected = ConnectionState::open);
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;
    ~Call();

    explicit operator bool() const noexcept { return held_; }
    LDAP* handle() const noexcept { return self_->ldap; }
    // Retakes the GIL; the call lock stays held.
    void end() noexcept;

    // Python code run from inside a call without the GIL (the rebind
    // callback, in the calling thread): the GIL retaken from the thread
    // state that the call saved, and given back the same way.
    class Reentry {
    public:
        explicit Reentry(LDAPObject* self) noexcept;
        Reentry(const Reentry&) = delete;
        Reentry& operator=(const Reentry&) = delete;
        ~Reentry();

    private:
        LDAPObject* self_;
        PyThreadState* state_;
    };

    // True when this thread is inside a call on `self`.
    static bool running_in_this_thread(const LDAPObject* self) noexcept;

private:
    LDAPObject* self_;
    bool held_ = false;
};

// Takes the call lock for the length of a read of the handle's error
// texts, but only when it is free at once: false while a call holds it.
// Never waits.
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
// the handle's own while it is open and no call runs, else what `fields`
// keeps. False (and `errors` empty) when out of memory.
bool read_visible_errors(LDAPObject* self, adapter::Fields& errors);

}  // namespace orvel
