// orvel._session.Session: one LDAPv3 connection, shared by many threads.
//
// Lifetime: every method that touches the handle holds a Use for its whole
// length. close() marks the session closing, shuts the socket down (so that
// a thread waiting for an answer wakes at once), waits until no Use is left
// and only then unbinds; a Use asked for after that raises
// LDAPError("connection closed").
#pragma once

#include "adapter/types.h"
#include "convert/entries.h"
#include "base/pyref.h"
#include "base/text.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace orvel::session {

struct SessionState {
    // Held around every call into libldap on the handle (taken only with
    // the GIL released). libldap keeps each handle's last result code in
    // one field that any call writes, unlocked: ldap_parse_result stores a
    // message's code there and reads it back, and a send from another
    // thread in between turned a compare's 6 into 0. Nothing here blocks
    // while holding it except the blocking setup calls (connect, StartTLS,
    // SASL bind).
    std::mutex ld_mu;
    std::mutex mu;
    std::condition_variable cv;  // uses ending, the poll turn passing, closing
    int uses = 0;
    bool closing = false;
    // Waiting for answers: one waiter at a time polls the socket; every
    // read that may have queued another thread's message bumps
    // `generation` and wakes the others (and the poller, through `wake_fd`).
    bool polling = false;
    int waiting = 0;
    std::uint64_t generation = 0;
    int wake_fd = -1;  // an eventfd
    bool referrals = false;  // chased referrals read other sockets too
    // The highest message id sent so far (under ld_mu): libldap takes an
    // abandon of an id not yet used as one for the request that will get it.
    int last_msgid = 0;
    // The attribute names met on this connection, shared by its results
    // (used with the GIL held only).
    NameTable names;
};

struct SessionObject {
    PyObject_HEAD
    LDAP* ld;
    SessionState* state;
    PyObject* weakrefs;
};

// Holds the handle for one call. Made with the GIL held; false (and
// LDAPError("connection closed") raised) when the session is closed.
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

// After every read of answers (which may have queued other threads'
// messages): bumps the generation once and wakes the poller and the
// waiters. Returns true (the bump happened).
bool wake_waiters(SessionState& state);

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
