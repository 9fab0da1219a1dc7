/*
 * Creates, opens, authenticates and tears down a connection, and spreads word of its loss to the
 * threads using it. Calls on the handle first take a Use, which raises `uses` while the state is
 * open; close_handle leaves the open state, shuts the socket down and waits for that count to
 * reach zero before it unbinds. lost_connection and note_failure report a loss through
 * mark_broken, whose stored reason raise_not_open turns into the exception of later calls. The
 * state's mutex guards the reason, the count and the generation; sleeping waiters are woken by the
 * condition variable, the polling one by the eventfd.
 */
#include "session/session.h"

#include "adapter/codes.h"
#include "adapter/read_ahead.h"
#include "adapter/session.h"
#include "adapter/v3.h"
#include "base/errors.h"
#include "convert/controls.h"
#include "session/errors.h"

#include <poll.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <vector>

namespace orvel::session {

// The state test and the increment share one lock: either close_handle sees this use and waits for
// it, or the state has already left open and the use is refused. A refused use has a null ld_ and
// a Python exception set, so callers test the object and return nullptr.
Use::Use(SessionObject* self) : self_(self) {
    {
        std::lock_guard<std::mutex> lock(self->state->mu);
        if (self->state->handle.state() == HandleState::open) {
            ld_ = self->state->handle.ld();
            ++self->state->uses;
        }
    }
    // Outside the block above because raise_not_open locks the same mutex, which is not recursive.
    if (!ld_) raise_not_open(self);
}

// A refused use was never counted, so it must not lower the count.
Use::~Use() {
    if (!ld_) return;
    SessionState& state = *self_->state;
    std::lock_guard<std::mutex> lock(state.mu);
    // Nobody waits for the count while the session is open, so the notification is left out then.
    // With two calls in flight at a close, the first to end takes 2 to 1 silently and the second
    // takes 1 to 0 and wakes the closer.
    if (--state.uses == 0 && state.handle.state() != HandleState::open) state.cv.notify_all();
}

// A broken session does not count as closing: callers use this to tell a deliberate close() from a
// failure whose own error should be reported.
bool closing(SessionObject* self) {
    const HandleState state = self->state->handle.state();
    return state == HandleState::closing || state == HandleState::closed;
}

// The reason is copied under the lock, since another thread may be writing it, and the exception
// is built after the lock is gone. An empty reason, even of a broken session, gives the plain
// closed error.
PyObject* raise_not_open(SessionObject* self) {
    std::string reason;
    {
        std::lock_guard<std::mutex> lock(self->state->mu);
        if (self->state->handle.state() == HandleState::broken) reason = self->state->close_reason;
    }
    if (reason.empty()) return raise_closed();
    return raise_error(adapter::code::lib_server_down, nullptr, reason.c_str(), nullptr);
}

namespace {

// The eventfd stays readable until its counter is read, so a poke that lands just before the
// poller enters poll() is not lost. Several pokes add up and are taken by one read.
void poke(SessionState& state) {
    if (state.wake_fd >= 0) {
        const uint64_t one = 1;
        ssize_t n = write(state.wake_fd, &one, sizeof one);
        (void)n;  // a full counter already wakes the poller
    }
}

}  // namespace

// Only the step from open to broken is made here. A later report therefore cannot overwrite the
// first reason, and a close already under way is not turned back into a loss.
void mark_broken(SessionState& state, const char* reason) {
    {
        std::lock_guard<std::mutex> lock(state.mu);
        if (state.handle.state() != HandleState::open) return;
        try {
            // Storing the text may run out of memory; the state must change all the same, or
            // waiters would go on waiting on a dead connection.
            state.close_reason = reason;
        } catch (...) {
            state.close_reason.clear();
        }
        state.handle.set_state(HandleState::broken);
        ++state.generation;
    }
    state.cv.notify_all();
    poke(state);
}

// The reader in result.cpp calls this with the GIL released, so nothing here may touch Python
// objects. True means that nothing more will come, also when a close has begun and mark_broken
// left the state as it was.
bool lost_connection(SessionState& state, LDAP* ld, int fd) {
    if (fd < 0) {
        // libldap dropped the connection after a failed read
        mark_broken(state, "server down: the connection is gone");
        return true;
    }
    // Received bytes still buffered may hold whole messages; they have to be read before the
    // connection is given up.
    if (adapter::v3::data_ready(ld)) return false;
    // POLLRDHUP shows that the peer has ended its side even while unread bytes remain. The zero
    // timeout makes this a look, not a wait.
    struct pollfd probe = {fd, POLLIN | POLLRDHUP, 0};
    if (poll(&probe, 1, 0) <= 0) return false;
    char byte;
    // MSG_PEEK leaves the byte in place for libldap, whose stream would otherwise lose it;
    // MSG_DONTWAIT keeps the call from blocking whatever the socket's mode.
    const ssize_t n = recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    // These errors only mean that there is nothing to see right now, not that the stream has
    // ended.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return false;
    if (n < 0) {
        std::string reason = "server down: ";
        try {
            reason += strerror(errno);
        } catch (...) {
        }
        mark_broken(state, reason.c_str());
        return true;
    }
    // The end of the stream, or the server's last bytes (TLS's closing
    // alert) before it: nothing more will come.
    if (n == 0 || (probe.revents & (POLLRDHUP | POLLHUP | POLLERR))) {
        mark_broken(state, "the server closed the connection");
        return true;
    }
    // One byte and no hang-up flag: ordinary data, left for the next read.
    return false;
}

// Only the server-down code ends the session; other codes belong to a single request and leave the
// connection usable. The library's text is appended when there is one: "timed out" becomes "server
// down: timed out". If memory runs out while appending, what was built so far is used.
void note_failure(SessionState& state, int code, const char* message) {
    if (code != adapter::code::lib_server_down) return;
    std::string reason = "server down";
    try {
        if (message && *message) {
            reason += ": ";
            reason += message;
        }
    } catch (...) {
    }
    mark_broken(state, reason.c_str());
}

// A read made for one message id can queue messages for others, so the waiters must look again.
// The generation rises even when nobody sleeps, because a thread between its read and its sleep
// compares it: having seen 7, its own read makes 8 and it may sleep, but 9 means another read came
// in between and it retries.
bool wake_waiters(SessionState& state) {
    bool notify = false, wake = false;
    {
        std::lock_guard<std::mutex> lock(state.mu);
        ++state.generation;
        notify = state.waiting > 0;
        wake = state.polling;
    }
    // The flags were copied under the lock, so that woken threads do not run straight into a mutex
    // still held here.
    if (notify) state.cv.notify_all();
    // The poller needs this too: its message may already have been taken off the socket, which
    // then might not turn readable again.
    if (wake) poke(state);
    return true;
}

namespace {

// Only a TypeError is reworded, to name the argument; other exceptions stay as the converter set
// them. For uri=5 it reads "uri must be str or bytes, not int". The result is false in both cases,
// so that callers can return it directly.
bool name_type_error(const char* name, PyObject* obj, const char* expected) {
    if (PyErr_ExceptionMatches(PyExc_TypeError)) {
        PyErr_Clear();
        PyErr_Format(PyExc_TypeError, "%s must be %s, not %.200s", name, expected, Py_TYPE(obj)->tp_name);
    }
    return false;
}

}  // namespace

// `none_ok` picks the converter and the wording together, so the message matches what was
// accepted. On false a Python exception is set.
bool text_arg(PyObject* obj, const char* name, Text& out, bool none_ok) {
    if (none_ok ? text_or_none_converter(obj, &out) : text_converter(obj, &out)) return true;
    return name_type_error(name, obj, none_ok ? "str, bytes or None" : "str or bytes");
}

bool secret_arg(PyObject* obj, const char* name, SecretText& out, bool none_ok) {
    if (none_ok ? secret_or_none_converter(obj, &out) : secret_converter(obj, &out)) return true;
    return name_type_error(name, obj, none_ok ? "str, bytes or None" : "str or bytes");
}

namespace {

// Unbinds once no call uses the handle any more; the GIL is released
// around the wait.
void close_handle(SessionObject* self) {
    SessionState& state = *self->state;
    int fd = -1;
    {
        std::lock_guard<std::mutex> lock(state.mu);
        const HandleState now = state.handle.state();
        // Only the first closer goes on to unbind; a second one returns at once, without waiting
        // for the first to finish. A broken session does pass, since its handle still has to be
        // freed.
        if (!state.handle.ld() || now == HandleState::closing || now == HandleState::closed) return;
        // Once the state is no longer open, no new Use can be counted, so the count waited for
        // below can only fall.
        state.handle.set_state(HandleState::closing);
        // A session that broke earlier keeps the reason of its loss.
        if (state.close_reason.empty()) {
            try {
                state.close_reason = "closed";
            } catch (...) {
            }
        }
        // Read without the handle's lock, which a blocking set-up call may
        // hold: the shutdown below is what ends that call.
        fd = adapter::v3::descriptor(state.handle.ld());
    }
    // The calls waited for below need the GIL to finish their Python part and drop their Use;
    // holding it here would deadlock.
    GilRelease nogil;
    // Threads waiting for an answer or inside a blocking call wake with an
    // error at once, instead of holding the close up until a reply comes.
    if (fd >= 0) shutdown(fd, SHUT_RDWR);
    LDAP* ld = nullptr;
    {
        std::unique_lock<std::mutex> lock(state.mu);
        state.cv.notify_all();
        poke(state);
        // The wait gives up the mutex, which each ending Use needs for its decrement.
        state.cv.wait(lock, [&] { return state.uses == 0; });
        ld = state.handle.release();
        // Closed only now because a waiter polls this descriptor while it holds a Use. The -1
        // makes later pokes do nothing and keeps session_dealloc from closing it again.
        if (state.wake_fd >= 0) {
            close(state.wake_fd);
            state.wake_fd = -1;
        }
    }
    adapter::v3::unbind(ld);
}

// Arguments are converted and checked before the object exists. After that, an early return drops
// self_ref, and session_dealloc frees whatever was made so far; `ld` is the exception until it is
// adopted at the end.
PyObject* session_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"uri", "follow_referrals", "connect_timeout", "tls", "ca_file", "ca_dir",
                                     "cert_file", "key_file", "verify", "min_version", nullptr};
    PyObject *uri_obj, *ca_file_obj = Py_None, *ca_dir_obj = Py_None, *cert_obj = Py_None, *key_obj = Py_None;
    PyObject *verify_obj = nullptr, *min_obj = Py_None, *timeout_obj = Py_None;
    int referrals = 0, tls = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|$pOpOOOOOO:Session", const_cast<char**>(keywords), &uri_obj,
                                     &referrals, &timeout_obj, &tls, &ca_file_obj, &ca_dir_obj, &cert_obj, &key_obj,
                                     &verify_obj, &min_obj)) {
        return nullptr;
    }
    Text uri, ca_file, ca_dir, cert_file, key_file, verify, min_version;
    if (!text_arg(uri_obj, "uri", uri, false) || !text_arg(ca_file_obj, "ca_file", ca_file, true) ||
        !text_arg(ca_dir_obj, "ca_dir", ca_dir, true) || !text_arg(cert_obj, "cert_file", cert_file, true) ||
        !text_arg(key_obj, "key_file", key_file, true) || !text_arg(min_obj, "min_version", min_version, true)) {
        return nullptr;
    }
    // Left out, verify stays null and gets its default below; an explicit None is refused, unlike
    // for the other text arguments.
    if (verify_obj && !text_arg(verify_obj, "verify", verify, false)) return nullptr;
    double network_timeout = -1;
    if (timeout_obj != Py_None) {
        if (!PyLong_Check(timeout_obj) && !PyFloat_Check(timeout_obj)) {
            PyErr_Format(PyExc_TypeError, "connect_timeout must be a number or None, not %.200s",
                         Py_TYPE(timeout_obj)->tp_name);
            return nullptr;
        }
        network_timeout = PyFloat_AsDouble(timeout_obj);
        // -1 is both the error value of PyFloat_AsDouble and a possible input, so the pending
        // exception decides; a real -1 falls to the range check.
        if (network_timeout == -1 && PyErr_Occurred()) return nullptr;
        // Written as a negation so that NaN, for which every comparison is false, is refused as
        // well. The upper bound also stops infinity.
        if (!(network_timeout >= 0) || network_timeout > 1e9) {
            PyErr_SetString(PyExc_ValueError, "connect_timeout must be a number of seconds, at least 0");
            return nullptr;
        }
    }
    adapter::v3::TlsSettings settings;
    settings.ca_file = ca_file.c_str;
    settings.ca_dir = ca_dir.c_str;
    settings.cert_file = cert_file.c_str;
    settings.key_file = key_file.c_str;
    // Without an argument the strict setting applies. A word that tls_require does not know comes
    // back negative. This and min_version are checked even when tls is off, though the settings
    // are applied only when it is on.
    settings.require_cert = adapter::v3::tls_require(verify.c_str ? verify.c_str : "demand");
    if (settings.require_cert < 0) {
        PyErr_SetString(PyExc_ValueError, "verify must be one of 'never', 'allow', 'try', 'demand'");
        return nullptr;
    }
    if (min_version.c_str) {
        if (strcmp(min_version.c_str, "1.2") == 0) {
            // TLS numbers its versions on from SSL 3.0: 1.2 is major 3, minor 3, hence 0x303, and
            // 1.3 is 0x304.
            settings.min_version = 0x303;
        } else if (strcmp(min_version.c_str, "1.3") == 0) {
            settings.min_version = 0x304;
        } else {
            PyErr_SetString(PyExc_ValueError, "min_version must be '1.2', '1.3' or None");
            return nullptr;
        }
    }

    // tp_alloc fills the object with zeros, so session_dealloc can tell from a null `state` that
    // nothing was made yet.
    PyRef self_ref(type->tp_alloc(type, 0));
    if (!self_ref) return nullptr;
    auto* self = reinterpret_cast<SessionObject*>(self_ref.get());
    self->state = new (std::nothrow) SessionState;
    if (!self->state) return PyErr_NoMemory();
    self->state->referrals = referrals != 0;
    self->state->handle.set_state(HandleState::closed);  // until the handle is made
    // Non-blocking, so that a poke on a full counter and a read of an empty one both return at
    // once instead of stalling a thread.
    self->state->wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (self->state->wake_fd < 0) return PyErr_SetFromErrno(PyExc_OSError);

    LDAP* ld = nullptr;
    int rc = adapter::v3::initialize(&ld, uri.c_str, referrals != 0, network_timeout);
    // A bad URI is the caller's mistake in an argument, so it becomes a ValueError rather than an
    // LDAP error.
    if (rc == -9 /* LDAP_PARAM_ERROR */) {
        PyErr_Format(PyExc_ValueError, "uri must be LDAP URLs (ldap://, ldaps://, ldapi://), not %R", uri_obj);
        return nullptr;
    }
    if (rc != 0) return raise_error(rc, nullptr, nullptr, nullptr);
    if (tls) {
        rc = adapter::v3::apply_tls(ld, settings);
        if (rc != 0) {
            PyRef error(make_error(rc, nullptr, "the TLS settings were refused (a file that cannot be read?)",
                                   nullptr));
            // Not adopted yet, so session_dealloc would not find this handle; it has to be freed
            // here.
            adapter::v3::unbind(ld);
            if (error) PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.get())), error.get());
            return nullptr;
        }
    }
    // The last step that matters: from here on the state owns the handle, and no failure path
    // follows.
    self->state->handle.adopt(ld);
    return self_ref.release();
}

void session_dealloc(PyObject* obj) {
    auto* self = reinterpret_cast<SessionObject*>(obj);
    // Done first, while the object is still whole, because clearing weak references may run Python
    // callbacks.
    if (self->weakrefs) PyObject_ClearWeakRefs(obj);
    if (self->state) {
        // No call can be running: each holds a reference to the object.
        if (LDAP* ld = self->state->handle.release()) adapter::v3::unbind(ld);
        // After a close() both the handle and this descriptor are already gone, and only the
        // memory is left to free.
        if (self->state->wake_fd >= 0) close(self->state->wake_fd);
        delete self->state;
    }
    PyTypeObject* type = Py_TYPE(obj);
    type->tp_free(obj);
}

// How a failed set-up call is reported.
enum class Failure {
    kConnect,    // every failure is a CONNECT_ERROR saying what failed
    kHandshake,  // libldap's own (negative) codes are; the server's are its
    kServer,     // the server's answer, whatever the code
};

// Runs one blocking set-up call on the handle, with the GIL released and the
// handle's lock held, and reports it: None, "connection closed" once close()
// has begun, or the exception of its failure.
template <typename Call>
PyObject* set_up_call(SessionObject* self, LDAP* /* the handle's, which runs it */, Failure failure, Call&& call) {
    // The caller must hold a Use for the whole call, so that close_handle cannot unbind the handle
    // under it.
    const Outcome outcome = self->state->handle.run(call);
    const int rc = outcome.rc;
    if (rc == 0) Py_RETURN_NONE;
    // Tested before the failure is sorted: close() shuts the socket down, and the call then fails
    // with a network error that would otherwise pass for a connection problem.
    if (closing(self)) return raise_closed();
    // Under kHandshake a code of -1 becomes a connect error while 52, a server's result, goes on
    // to raise_error; under kConnect both are connect errors, and under kServer neither is.
    if (failure == Failure::kConnect || (failure == Failure::kHandshake && rc < 0)) {
        return raise_connect_error(outcome.message.get(), rc, outcome.saved_errno);
    }
    return raise_error(rc, outcome.matched.get(), outcome.message.get(), nullptr);
}

PyObject* session_connect(PyObject* obj, PyObject*) {
    auto* self = reinterpret_cast<SessionObject*>(obj);
    Use use(self);
    if (!use) return nullptr;
    return set_up_call(self, use.ld(), Failure::kConnect, [](LDAP* ld) {
        const int rc = adapter::v3::connect(ld);
        if (rc == 0) {
            // Run within the same locked call as the connect, so no other call made under the
            // handle's lock can read the socket before both are in place.
            adapter::add_read_ahead(ld);
            // a partial answer never holds the handle's lock over a read
            adapter::set_nonblocking(ld);
        }
        return rc;
    });
}

PyObject* session_start_tls(PyObject* obj, PyObject*) {
    auto* self = reinterpret_cast<SessionObject*>(obj);
    Use use(self);
    if (!use) return nullptr;
    // A server that refuses StartTLS answers with a positive result code, while a failed handshake
    // gives a negative one; kHandshake keeps the two apart.
    return set_up_call(self, use.ld(), Failure::kHandshake, [](LDAP* ld) { return adapter::v3::start_tls(ld); });
}

// The mechanisms that authenticate a name: without one the bind would go
// out with an empty name, for the server to refuse.
bool sasl_needs_user(const char* mechanism) {
    // Compared without regard to case, as is the SCRAM- prefix below, which covers the whole
    // family: "scram-sha-256" needs a user. EXTERNAL and GSSAPI match nothing here, since they can
    // take the identity from the TLS certificate or a Kerberos ticket.
    static const char* const kNamed[] = {"PLAIN", "LOGIN", "CRAM-MD5", "DIGEST-MD5", "NTLM", "OTP", "SRP"};
    for (const char* named : kNamed) {
        if (strcasecmp(mechanism, named) == 0) return true;
    }
    return strncasecmp(mechanism, "SCRAM-", 6) == 0;
}

PyObject* session_bind_sasl(PyObject* obj, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"mechanism", "user", "password", "authzid", "realm", "controls", nullptr};
    PyObject *mech_obj, *user_obj = Py_None, *pw_obj = Py_None, *authz_obj = Py_None, *realm_obj = Py_None;
    PyObject* ctrl_obj = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|$OOOOO:bind_sasl", const_cast<char**>(keywords), &mech_obj,
                                     &user_obj, &pw_obj, &authz_obj, &realm_obj, &ctrl_obj)) {
        return nullptr;
    }
    Text mechanism, user, authzid, realm;
    SecretText password;
    RequestControls controls;
    if (!text_arg(mech_obj, "mechanism", mechanism, false) || !text_arg(user_obj, "user", user, true) ||
        !secret_arg(pw_obj, "password", password, true) || !text_arg(authz_obj, "authzid", authzid, true) ||
        !text_arg(realm_obj, "realm", realm, true) || !controls.assign(ctrl_obj, "controls")) {
        return nullptr;
    }
    // Checked before the session is looked at, so this mistake raises ValueError even on a closed
    // session.
    if (!user.c_str && sasl_needs_user(mechanism.c_str)) {
        PyErr_Format(PyExc_ValueError, "the SASL mechanism %s needs a user (user=...)", mechanism.c_str);
        return nullptr;
    }
    auto* self = reinterpret_cast<SessionObject*>(obj);
    Use use(self);
    if (!use) return nullptr;
    adapter::v3::SaslSecrets secrets;
    secrets.user = user.c_str;
    secrets.password = password.c_str;
    secrets.password_size = static_cast<size_t>(password.size);
    secrets.authzid = authzid.c_str;
    secrets.realm = realm.c_str;
    // Capturing by reference works because set_up_call finishes the bind before it returns, while
    // the texts, the secrets and the controls are still alive. With kServer, refused credentials
    // (49) keep the class of their own code.
    return set_up_call(self, use.ld(), Failure::kServer, [&](LDAP* ld) {
        return adapter::v3::sasl_bind(ld, mechanism.c_str, secrets, controls.get());
    });
}

PyObject* session_close(PyObject* obj, PyObject*) {
    close_handle(reinterpret_cast<SessionObject*>(obj));
    Py_RETURN_NONE;
}

PyObject* session_fileno(PyObject* obj, PyObject*) {
    auto* self = reinterpret_cast<SessionObject*>(obj);
    Use use(self);
    if (!use) return nullptr;
    // A negative descriptor is not an LDAP result, so no error details are to be collected for it.
    const int fd = self->state->handle.run([](LDAP* ld) { return adapter::v3::descriptor(ld); },
                                           Handle::Capture::never).rc;
    // A new session is open in state but has no socket until connect() has run, so passing the Use
    // is not enough.
    if (fd < 0) {
        PyErr_SetString(LDAPError, "not connected");
        return nullptr;
    }
    return PyLong_FromLong(fd);
}

// The answer is a snapshot: another thread may read the buffered bytes right after it.
PyObject* session_data_ready(PyObject* obj, PyObject*) {
    auto* self = reinterpret_cast<SessionObject*>(obj);
    Use use(self);
    if (!use) return nullptr;
    const Outcome ready = self->state->handle.run([](LDAP* ld) { return adapter::v3::data_ready(ld) ? 1 : 0; },
                                                  Handle::Capture::never);
    return PyBool_FromLong(ready.rc);
}

// A broken session counts as closed here, although close() still has to unbind it; close_reason
// tells the two apart.
PyObject* session_get_closed(PyObject* obj, void*) {
    auto* self = reinterpret_cast<SessionObject*>(obj);
    return PyBool_FromLong(self->state->handle.state() != HandleState::open);
}

PyObject* session_get_close_reason(PyObject* obj, void*) {
    auto* self = reinterpret_cast<SessionObject*>(obj);
    std::string reason;
    {
        std::lock_guard<std::mutex> lock(self->state->mu);
        if (self->state->handle.state() == HandleState::open) Py_RETURN_NONE;
        // Copied so that the Python string is made after the mutex is released.
        reason = self->state->close_reason;
    }
    // Library and system texts need not be UTF-8; surrogateescape keeps odd bytes in the str
    // instead of raising.
    return PyUnicode_DecodeUTF8(reason.data(), static_cast<Py_ssize_t>(reason.size()), "surrogateescape");
}

PyObject* session_repr(PyObject* obj) {
    auto* self = reinterpret_cast<SessionObject*>(obj);
    const bool closed = self->state->handle.state() != HandleState::open;
    return PyUnicode_FromFormat("<orvel._session.Session%s at %p>", closed ? " (closed)" : "", obj);
}

// The cast of bind_sasl by way of void (*)() only gets its three-argument form into the table;
// METH_KEYWORDS is what makes Python call it with keywords. Flag and signature must change
// together.
PyMethodDef lifetime_methods[] = {
    {"connect", session_connect, METH_NOARGS,
     "connect()\n\nOpens the connection (blocking, GIL released): the first URI that\n"
     "answers, with the TLS handshake for ldaps://. Raises CONNECT_ERROR\n"
     "saying what failed."},
    {"start_tls", session_start_tls, METH_NOARGS,
     "start_tls()\n\nStartTLS on the open connection (blocking, GIL released)."},
    {"bind_sasl", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(session_bind_sasl)),
     METH_VARARGS | METH_KEYWORDS,
     "bind_sasl(mechanism, *, user=None, password=None, authzid=None, realm=None,\n"
     "          controls=None)\n\n"
     "A SASL bind through Cyrus SASL, every prompt answered from the arguments\n"
     "(blocking, GIL released). Raises the class of a failed result."},
    {"close", session_close, METH_NOARGS,
     "close()\n\nUnbinds once the calls in flight have ended (they fail with\n"
     "LDAPError('connection closed')). Closing twice is harmless."},
    {"fileno", session_fileno, METH_NOARGS, "fileno() -> int\n\nThe connection's socket."},
    {"data_ready", session_data_ready, METH_NOARGS,
     "data_ready() -> bool\n\nWhether libldap already buffers received bytes, which a poll of\n"
     "fileno() would not show: ask before waiting on the descriptor."},
    {nullptr, nullptr, 0, nullptr},
};

// The null setters make both attributes read-only.
PyGetSetDef session_getset[] = {
    {"closed", session_get_closed, nullptr, "True once close() has begun or the connection was lost.", nullptr},
    {"close_reason", session_get_close_reason, nullptr,
     "None while open; 'closed' after close(), else what broke the connection.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Needs to live as long as the type: tp_methods and the method descriptors point into its storage.
// It must not grow after PyType_Ready, since a reallocation would leave those pointers dangling.
std::vector<PyMethodDef> all_methods;

}  // namespace

// Filled in add_session_type rather than by aggregate initialisation,
// which would list every slot.
PyTypeObject SessionType{};

bool add_session_type(PyObject* module) {
    try {
        for (PyMethodDef* table : {lifetime_methods, operation_methods, result_methods}) {
            // The end marker of each table is left out, or Python would stop reading at the end of
            // the first one; a single marker follows after the loop.
            for (PyMethodDef* m = table; m->ml_name; ++m) all_methods.push_back(*m);
        }
        all_methods.push_back(PyMethodDef{nullptr, nullptr, 0, nullptr});
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return false;
    }
    // The object starts out zeroed, with no references; this one is its own, as a static type is
    // never freed.
    Py_SET_REFCNT(&SessionType, 1);
    SessionType.tp_name = "orvel._session.Session";
    SessionType.tp_basicsize = sizeof(SessionObject);
    SessionType.tp_dealloc = session_dealloc;
    SessionType.tp_repr = session_repr;
    // Without the base-type flag Python code cannot subclass Session, and without the GC flag no
    // traverse function is needed.
    SessionType.tp_flags = Py_TPFLAGS_DEFAULT;
    SessionType.tp_doc =
        "Session(uri, *, follow_referrals=False, connect_timeout=None, tls=False,\n"
        "        ca_file=None, ca_dir=None, cert_file=None, key_file=None,\n"
        "        verify='demand', min_version=None)\n\n"
        "One LDAPv3 connection over libldap (see src/session/README.md). Making\n"
        "one sends nothing; connect() opens it. tls=True gives it a TLS context\n"
        "of its own with the other TLS arguments (verify: 'never', 'allow',\n"
        "'try', 'demand'; min_version '1.2' or '1.3'); the process-wide context\n"
        "is never used or changed.";
    SessionType.tp_weaklistoffset = offsetof(SessionObject, weakrefs);
    // Taken only after the last push_back, which may have moved the storage.
    SessionType.tp_methods = all_methods.data();
    SessionType.tp_getset = session_getset;
    SessionType.tp_new = session_new;
    if (PyType_Ready(&SessionType) < 0) return false;
    // PyModule_AddObject takes over a reference only when it succeeds, so one is added for it here
    // and dropped again on failure.
    Py_INCREF(&SessionType);
    if (PyModule_AddObject(module, "Session", reinterpret_cast<PyObject*>(&SessionType)) < 0) {
        Py_DECREF(&SessionType);
        return false;
    }
    return true;
}

}  // namespace orvel::session
