// orvel._session.Session: one LDAPv3 connection, shared by many threads.
//
// Lifetime: every method that touches the handle holds a Use for its whole
// length. close() marks the session closing, shuts the socket down (so that
// a thread waiting for an answer wakes at once), waits until no Use is left
// and only then unbinds; a Use asked for after that raises
// LDAPError("connection closed").
#pragma once

#include "adapter/types.h"
#include "base/handle.h"
#include "base/pyref.h"
#include "convert/entries.h"
#include "base/text.h"

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <utility>

namespace orvel::session {

struct SessionState {
    // The LDAP*, the lock held around every libldap call on it and the
    // connection's state (base/handle.h). Nothing blocks while holding the
    // lock except the blocking set-up calls (connect, StartTLS, SASL bind).
    Handle handle;
    std::mutex mu;
    std::condition_variable cv;  // uses ending, the poll turn passing, closing
    int uses = 0;
    // Why the session is no longer open (under mu): "closed", or what
    // broke the connection.
    std::string close_reason;
    // Waiting for answers: one waiter at a time polls the socket; every
    // read that may have queued another thread's message bumps
    // `generation` and wakes the others (and the poller, through `wake_fd`).
    bool polling = false;
    int waiting = 0;
    std::uint64_t generation = 0;
    int wake_fd = -1;  // an eventfd
    bool referrals = false;  // chased referrals read other sockets too
    // An event loop reads the session (loop_mode): its sends stay
    // non-blocking too (under the handle's lock).
    bool loop = false;
    // The highest message id sent so far (under the handle's lock): libldap
    // takes an abandon of an id not yet used as one for the request that
    // will get it.
    int last_msgid = 0;
    // The attribute names met on this connection, shared by its results
    // (used with the GIL held only).
    NameTable names;
    // The span buffers of the last call that converted entries, kept for
    // the next one (taken and given back with the GIL held: SpansLease).
    std::unique_ptr<EntrySpans> spare_spans;
};

// A session's span buffers for one call: the kept ones unless another call
// has them, new ones then. Made and ended with the GIL held.
class SpansLease {
public:
    explicit SpansLease(SessionState& state) : state_(state), spans_(std::move(state.spare_spans)) {
        if (!spans_) spans_.reset(new (std::nothrow) EntrySpans);
    }
    SpansLease(const SpansLease&) = delete;
    SpansLease& operator=(const SpansLease&) = delete;
    ~SpansLease() {
        if (!spans_ || state_.spare_spans) return;
        spans_->clear();
        spans_->trim();
        state_.spare_spans = std::move(spans_);
    }
    // Null when memory ran out.
    EntrySpans* get() const noexcept { return spans_.get(); }

private:
    SessionState& state_;
    std::unique_ptr<EntrySpans> spans_;
};

struct SessionObject {
    PyObject_HEAD
    SessionState* state;
    PyObject* weakrefs;
};

// Holds the handle for one call. Made with the GIL held; false when the
// session is not open, with LDAPError("connection closed") raised once
// close() has begun, SERVER_DOWN once the connection was lost.
class Use {
public:
    explicit Use(SessionObject* self);
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;
    ~Use();
    explicit operator bool() const noexcept { return ld_ != nullptr; }
    LDAP* ld() const noexcept { return ld_; }

private:
    SessionObject* self_;
    LDAP* ld_ = nullptr;
};

// Whether close() has begun (a failure seen then is reported as
// "connection closed").
bool closing(SessionObject* self);

// The connection is lost (the server closed it, an I/O error): every
// waiter wakes, and every later call raises SERVER_DOWN with `reason` at
// once. Nothing when the session is no longer open.
void mark_broken(SessionState& state, const char* reason);
// After a read of answers found nothing although the socket had polled
// readable: whether the server has closed the connection (or the socket
// failed), in which case the session is marked broken. libldap reads a
// socket only while a request is pending on it, so an idle connection's
// end is never read by it. `fd` is the connection's socket (negative: gone).
// With the handle's lock held.
bool lost_connection(SessionState& state, LDAP* ld, int fd);
// A call that failed with `code`: a lost connection (SERVER_DOWN) marks the
// session broken, with libldap's text `message`.
void note_failure(SessionState& state, int code, const char* message);

// Raises for a session that is not open: "connection closed", or
// SERVER_DOWN with the reason it broke. Always returns null.
PyObject* raise_not_open(SessionObject* self);

// After every read of answers (which may have queued other threads'
// messages): bumps the generation once and wakes the poller and the
// waiters. Returns true (the bump happened).
bool wake_waiters(SessionState& state);

// Notes which thread is the main one (whose waits look at signals), at
// import; false with an exception set.
bool note_main_thread();

extern PyTypeObject SessionType;
bool add_session_type(PyObject* module);

// The method tables of the files that make up the type.
extern PyMethodDef connect_methods[];
extern PyMethodDef operation_methods[];
extern PyMethodDef result_methods[];

// Reads an argument as text, naming it in the TypeError.
bool text_arg(PyObject* obj, const char* name, Text& out, bool none_ok);
bool secret_arg(PyObject* obj, const char* name, SecretText& out, bool none_ok);

}  // namespace orvel::session
