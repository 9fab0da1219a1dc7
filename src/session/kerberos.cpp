// Kerberos binds on a Session with credentials of the caller's choice (a
// credential cache, or a client keytab), without the process-wide
// settings (KRB5CCNAME, gss_krb5_ccache_name) that every other connection
// would see; the per-handle SASL options they need; and what protects a
// connection, for the helpers that must not send a password in the clear.
#include "session/kerberos.h"

#include "adapter/gssapi.h"
#include "adapter/session.h"
#include "convert/controls.h"
#include "session/errors.h"
#include "session/session.h"

#include <cstring>
#include <string>
#include <utility>

namespace orvel::session {

namespace {

namespace gss = adapter::gssapi;

// Returns the same object as a borrowed pointer, or null with TypeError set. Subclasses of Session
// pass too. The functions here parse the session as a plain object, so this check must come before
// its state is touched.
SessionObject* session_arg(PyObject* obj) {
    if (!PyObject_TypeCheck(obj, &SessionType)) {
        PyErr_Format(PyExc_TypeError, "session must be an orvel._session.Session, not %.200s", Py_TYPE(obj)->tp_name);
        return nullptr;
    }
    return reinterpret_cast<SessionObject*>(obj);
}

// The texts are literals, so nobody frees them. The default also covers kNone, which is what
// bind_gssapi starts from: a failure that sets no particular problem still gets a sentence.
const char* problem_text(gss::CredentialProblem problem) {
    switch (problem) {
    case gss::CredentialProblem::kNoTicket: return "no Kerberos ticket in the credential cache";
    case gss::CredentialProblem::kExpired: return "the Kerberos ticket has expired";
    case gss::CredentialProblem::kKeytab: return "the keytab cannot be used";
    case gss::CredentialProblem::kPrincipal: return "the principal name is not usable";
    default: return "no Kerberos credentials";
    }
}

// What libldap's SASL text (Cyrus and GSS-API's messages) means, said first.
struct Meaning {
    // Looked for with strstr, so it may stand anywhere in the message but must match in case; that
    // is why "Key table" and "keytab" each have a row.
    const char* needle;
    const char* meaning;
};
constexpr Meaning kMeanings[] = {
    {"not found in Kerberos database", "unknown service principal"},
    {"Server not found", "unknown service principal"},
    {"Clock skew too great", "clock skew between this host and the KDC is too great"},
    {"No Kerberos credentials available", "no Kerberos ticket in the credential cache"},
    {"Ticket expired", "the Kerberos ticket has expired"},
    {"Key table", "the keytab cannot be used"},
    {"keytab", "the keytab cannot be used"},
    {"Cannot contact any KDC", "no KDC answers for the realm"},
    {"Cannot find KDC", "no KDC is configured for the realm"},
    {"Client not found in Kerberos database", "unknown client principal"},
    {"does not specify default realm",
     "no realm for the service host (map it in [domain_realm]; or, when libldap asked for the host's canonical "
     "name, connect with sasl_nocanon=True to use the address as written)"},
    {"Preauthentication failed", "wrong password or key for the client principal"},
};

// Works in two stages, getting the credentials and then binding with them, and `acquired` records
// which stage failed. A failure of the first is reported as LOCAL_ERROR with the credential
// problem, one of the second with the bind's own code and text.
PyObject* bind_gssapi(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"session", "mechanism", "ccache", "keytab", "principal", "authzid",
                                     "controls", nullptr};
    PyObject *session_obj, *mech_obj, *ccache_obj = Py_None, *keytab_obj = Py_None, *principal_obj = Py_None;
    PyObject *authz_obj = Py_None, *ctrl_obj = Py_None;
    // Everything after the $ is keyword-only, so a call such as bind_gssapi(s, "GSSAPI", "cache")
    // is refused instead of taking the third value for a cache name.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|$OOOOO:bind_gssapi", const_cast<char**>(keywords),
                                     &session_obj, &mech_obj, &ccache_obj, &keytab_obj, &principal_obj, &authz_obj,
                                     &ctrl_obj)) {
        return nullptr;
    }
    SessionObject* self = session_arg(session_obj);
    if (!self) return nullptr;
    Text mechanism, ccache, keytab, principal, authzid;
    RequestControls controls;
    // The last argument of text_arg is true for the parameters that default to None and false for
    // the mechanism, which the caller must give.
    if (!text_arg(mech_obj, "mechanism", mechanism, false) || !text_arg(ccache_obj, "ccache", ccache, true) ||
        !text_arg(keytab_obj, "keytab", keytab, true) || !text_arg(principal_obj, "principal", principal, true) ||
        !text_arg(authz_obj, "authzid", authzid, true) || !controls.assign(ctrl_obj, "controls")) {
        return nullptr;
    }
    Use use(self);
    if (!use) return nullptr;
    // Declared outside the block below so that the credentials live until the bind has finished,
    // and the texts until the error is built.
    gss::Credentials creds;
    gss::CredentialProblem problem = gss::CredentialProblem::kNone;
    std::string gss_text, info;
    bool acquired = false;
    int rc = 0;
    adapter::LibString matched, message;
    {
        // Both stages may wait on the network, so other Python threads run meanwhile. Nothing in
        // this block may touch a Python object or set an exception; failures are carried out in
        // plain variables.
        GilRelease nogil;
        // Runs before the handle is taken, so a slow credential look-up does not keep other calls
        // off the connection.
        acquired = gss::acquire(ccache.c_str, keytab.c_str, principal.c_str, creds, problem, gss_text);
        if (acquired) {
            Outcome outcome = self->state->handle.run_without_gil(
                [&](LDAP* ld) { return gss::sasl_bind(ld, mechanism.c_str, creds, authzid.c_str, controls.get()); });
            rc = outcome.rc;
            matched = std::move(outcome.matched);
            message = std::move(outcome.message);
        }
    }
    if (acquired && rc == 0) Py_RETURN_NONE;
    // Asked before the failure is put into words: when the session is being closed, the caller is
    // told so instead of getting whatever error the interrupted bind ended with.
    if (closing(self)) return raise_closed();
    // Building the strings can throw, and a C++ exception must not pass through the interpreter's
    // C frames, so it becomes a MemoryError here.
    try {
        if (!acquired) {
            rc = -2;  // LDAP_LOCAL_ERROR: nothing was sent
            info = problem_text(problem);
            if (!gss_text.empty()) info += ": " + gss_text;
        } else {
            // The original text is kept after its meaning: a message holding "Ticket expired"
            // becomes "the Kerberos ticket has expired: " and then the message. Text that matches
            // no row is passed on as it is, and an empty one is replaced by a general sentence.
            const char* text = message ? message.get() : "";
            for (const Meaning& m : kMeanings) {
                if (strstr(text, m.needle)) {
                    info = std::string(m.meaning) + ": ";
                    break;
                }
            }
            info += *text ? text : "the SASL mechanism did not take the given credentials";
        }
    } catch (...) {
        return PyErr_NoMemory();
    }
    return raise_error(rc, matched.get(), info.c_str(), nullptr);
}

// The p format takes any object by its truth value, so `on` need not be a bool.
PyObject* set_sasl_nocanon(PyObject*, PyObject* args) {
    PyObject* session_obj;
    int on = 0;
    if (!PyArg_ParseTuple(args, "Op:set_sasl_nocanon", &session_obj, &on)) return nullptr;
    SessionObject* self = session_arg(session_obj);
    if (!self) return nullptr;
    Use use(self);
    if (!use) return nullptr;
    const int rc = self->state->handle.run([&](LDAP* ld) { return gss::set_nocanon(ld, on != 0); }).rc;
    // Whatever the non-zero value was, the caller sees -2 (LOCAL_ERROR): the option is set on this
    // side and no server answer is involved.
    if (rc != 0) return raise_error(-2, nullptr, "cannot set LDAP_OPT_X_SASL_NOCANON", nullptr);
    Py_RETURN_NONE;
}

PyObject* protection(PyObject*, PyObject* session_obj) {
    SessionObject* self = session_arg(session_obj);
    if (!self) return nullptr;
    Use use(self);
    if (!use) return nullptr;
    // Both start at "no protection", so a value that the query leaves unwritten never reads as a
    // protected connection.
    bool tls = false;
    int ssf = 0;
    self->state->handle.run([&](LDAP* ld) {
        gss::protection(ld, &tls, &ssf);
        return 0;
    });
    // N hands the new reference to the bool over to the tuple; with O it would be leaked.
    return Py_BuildValue("(Ni)", PyBool_FromLong(tls), ssf);
}

}  // namespace

// bind_gssapi takes a third argument, kwargs, so its flags must include METH_KEYWORDS for the
// interpreter to call it with three. The cast by way of void (*)() avoids the compiler's warning
// about mismatched function types. The null row ends the table.
PyMethodDef kerberos_functions[] = {
    {"bind_gssapi", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(bind_gssapi)),
     METH_VARARGS | METH_KEYWORDS,
     "bind_gssapi(session, mechanism, *, ccache=None, keytab=None, principal=None,\n"
     "            authzid=None, controls=None)\n\n"
     "A GSSAPI or GSS-SPNEGO bind with the credentials of `ccache` (a cache\n"
     "name; None: the default cache) or of the client keytab `keytab`, handed\n"
     "to this connection alone (blocking, GIL released). Raises LOCAL_ERROR\n"
     "saying what is missing when no credentials can be had, else the class\n"
     "of the failed bind, its info saying what the SASL text means."},
    {"set_sasl_nocanon", set_sasl_nocanon, METH_VARARGS,
     "set_sasl_nocanon(session, on)\n\nLDAP_OPT_X_SASL_NOCANON on this connection: SASL binds name the\n"
     "service host as the URI writes it, without a resolver look-up."},
    {"protection", protection, METH_O,
     "protection(session) -> (tls, sasl_ssf)\n\nWhether TLS is in place, and the strength of the SASL security\n"
     "layer (0: none, 1: integrity only, above: sealed)."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace orvel::session
