// Opening a session: connect, StartTLS and SASL binds, the calls that
// libldap can only make blocking.
#include "session/session.h"

#include "adapter/read_ahead.h"
#include "adapter/session.h"
#include "adapter/v3.h"
#include "convert/controls.h"
#include "session/errors.h"

#include <cerrno>
#include <mutex>

namespace orvel::session {

namespace {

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
PyObject* set_up_call(SessionObject* self, LDAP* ld, Failure failure, Call&& call) {
    int rc = 0, saved = 0;
    adapter::LibString matched, message;
    Py_BEGIN_ALLOW_THREADS
    std::lock_guard<std::mutex> lock(self->state->ld_mu);
    errno = 0;
    rc = call(ld);
    saved = errno;
    if (rc != 0) {
        matched = adapter::matched_dn(ld);
        message = adapter::diagnostic_message(ld);
    }
    Py_END_ALLOW_THREADS
    if (rc == 0) Py_RETURN_NONE;
    if (closing(self)) return raise_closed();
    if (failure == Failure::kConnect || (failure == Failure::kHandshake && rc < 0)) {
        return raise_connect_error(message.get(), rc, saved);
    }
    return raise_error(rc, matched.get(), message.get(), nullptr);
}

PyObject* session_connect(PyObject* obj, PyObject*) {
    auto* self = reinterpret_cast<SessionObject*>(obj);
    Use use(self);
    if (!use) return nullptr;
    return set_up_call(self, use.ld(), Failure::kConnect, [](LDAP* ld) {
        const int rc = adapter::v3::connect(ld);
        if (rc == 0) adapter::add_read_ahead(ld);
        return rc;
    });
}

PyObject* session_start_tls(PyObject* obj, PyObject*) {
    auto* self = reinterpret_cast<SessionObject*>(obj);
    Use use(self);
    if (!use) return nullptr;
    return set_up_call(self, use.ld(), Failure::kHandshake, [](LDAP* ld) { return adapter::v3::start_tls(ld); });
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
    auto* self = reinterpret_cast<SessionObject*>(obj);
    Use use(self);
    if (!use) return nullptr;
    adapter::v3::SaslSecrets secrets;
    secrets.user = user.c_str;
    secrets.password = password.c_str;
    secrets.password_size = static_cast<size_t>(password.size);
    secrets.authzid = authzid.c_str;
    secrets.realm = realm.c_str;
    return set_up_call(self, use.ld(), Failure::kServer, [&](LDAP* ld) {
        return adapter::v3::sasl_bind(ld, mechanism.c_str, secrets, controls.get());
    });
}

}  // namespace

PyMethodDef connect_methods[] = {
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
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace orvel::session
