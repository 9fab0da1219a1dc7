// Opening a session: connect, StartTLS and SASL binds, the calls that
// libldap can only make blocking.
#include "session/session.h"

#include "adapter/connect.h"
#include "adapter/read_ahead.h"
#include "adapter/session.h"
#include "adapter/v3.h"
#include "convert/controls.h"
#include "session/errors.h"
#include "session/parts.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include <strings.h>

namespace orvel::session {

namespace {

// A deadline argument: a time.monotonic() value, or None (-1: the
// session's connect_timeout from now, when it has one).
bool deadline_arg(PyObject* obj, double& out) {
    // -1 stands for no deadline given. It cannot be confused with a caller's value, because
    // negative numbers are refused below.
    out = -1;
    if (!obj || obj == Py_None) return true;
    if (!PyLong_Check(obj) && !PyFloat_Check(obj)) {
        PyErr_Format(PyExc_TypeError, "deadline must be a number or None, not %.200s", Py_TYPE(obj)->tp_name);
        return false;
    }
    out = PyFloat_AsDouble(obj);
    // -1 is also how PyFloat_AsDouble reports failure, such as an int too large for a double, so
    // only a pending exception tells the two apart.
    if (out == -1 && PyErr_Occurred()) return false;
    // Written as a negation so that NaN, for which every comparison is false, is refused along
    // with negative numbers.
    if (!(out >= 0)) {
        PyErr_SetString(PyExc_ValueError, "deadline must be a time.monotonic() value");
        return false;
    }
    return true;
}

// Three significant digits without trailing zeros: 2.5 gives "2.5 s" and 10 gives "10 s".
std::string seconds(double limit) {
    char text[32];
    snprintf(text, sizeof text, "%.3g s", limit);
    return text;
}

// Compared with the diagnostic text as a whole. This text alone leads to the certificate being
// examined and to certificate_info().
constexpr const char* kUnverified = "(unknown error code)";

// What the certificate showed, when it could be read.
std::string certificate_info(const adapter::v3::CertificateFindings& findings) {
    std::string info = "TLS handshake failed: the server's certificate did not verify";
    // With nothing read from the certificate, the message can only list the possible reasons.
    if (!findings.examined) {
        return info + " (its issuer is not a trusted CA, it is for another host name, or it has expired or "
                      "is not yet valid)";
    }
    std::string found;
    // Several findings can hold at once and are joined with semicolons, as in "it has expired"
    // after a wrong host name.
    if (findings.other_host) found = std::string("it is not for the host name ") + findings.host;
    if (findings.expired) found += std::string(found.empty() ? "" : "; ") + "it has expired";
    if (findings.not_yet_valid) found += std::string(found.empty() ? "" : "; ") + "it is not valid yet";
    // Reached by elimination: the host name and the dates raised no objection, which leaves the
    // issuer.
    if (found.empty()) found = "its issuer is not a trusted CA";
    return info + ": " + found;
}

// What a failed TLS handshake says. libldap 2.5 with GnuTLS checks the
// certificate (chain, dates, host name) inside the handshake and keeps
// which check failed to its debug log: the handle only gets GnuTLS's
// "(unknown error code)", and the certificate is examined afresh. Other
// failures come with GnuTLS's text.
std::string handshake_info(const adapter::v3::SetupReport& report, const char* diagnostic, bool after_start_tls,
                           const adapter::v3::CertificateFindings& findings) {
    const char* text = diagnostic ? diagnostic : "";
    // The time-out is tested first, so that whatever text the handle holds cannot hide it.
    if (report.timed_out) {
        return std::string(after_start_tls ? "the TLS handshake after StartTLS timed out"
                                           : "the TLS handshake timed out") +
               ": the server took the connection but did not answer within " + seconds(report.limit);
    }
    if (strcmp(text, kUnverified) == 0) return certificate_info(findings);
    if (*text) {
        std::string info = std::string("TLS handshake failed: ") + text;
        // A plain LDAP server closes on a ClientHello, or answers in LDAP.
        if (!after_start_tls && (strstr(text, "non-properly terminated") || strstr(text, "unexpected TLS packet") ||
                                 strstr(text, "unexpected length"))) {
            info += " (the port seems to speak plain LDAP: use ldap:// with start_tls=True)";
        }
        return info;
    }
    // ENOTCONN is treated as no information, as in connect_info(), and falls through to the closed
    // connection below.
    if (report.saved_errno && report.saved_errno != ENOTCONN) {
        return std::string("TLS handshake failed: ") + strerror(report.saved_errno);
    }
    return "TLS handshake failed: the server closed the connection";
}

std::string connect_info(const adapter::v3::SetupReport& report, const char* diagnostic,
                         const adapter::v3::CertificateFindings& findings) {
    using adapter::v3::Stage;
    // The stage decides first: once the handshake has begun, the server was reached, and a message
    // about reaching it would mislead.
    if (report.stage == Stage::kHandshake) return handshake_info(report, diagnostic, false, findings);
    if (report.timed_out) {
        return "timed out: nothing accepted the connection within " + seconds(report.limit);
    }
    // Nothing accepted the connection: libldap leaves errno at ENOTCONN
    // for a refused port.
    if (report.saved_errno && report.saved_errno != ENOTCONN) return strerror(report.saved_errno);
    return "cannot reach the server: connection refused or no route to it";
}

// Goes from the most telling sign to the least: a failed handshake, an answer in TLS, an early
// close, a time-out, and only then the library's own error text. An early close or a TLS answer
// points to the wrong kind of port, which the bare code would not show.
std::string start_tls_info(const adapter::v3::SetupReport& report, const char* diagnostic,
                           const adapter::v3::CertificateFindings& findings) {
    using adapter::v3::Stage;
    if (report.stage == Stage::kHandshake) return handshake_info(report, diagnostic, true, findings);
    if (report.tls_answer) return "the server answered StartTLS in TLS: the port speaks TLS (use ldaps://)";
    if (report.closed_early) {
        return "the server closed the connection on StartTLS: the port seems to speak TLS (use ldaps://)";
    }
    if (report.timed_out) return "StartTLS timed out: the server did not answer within " + seconds(report.limit);
    std::string info = std::string("StartTLS failed: ") + adapter::err2string(report.rc);
    // The diagnostic text is added in brackets only when there is one, so the message never ends
    // in an empty pair.
    if (diagnostic && *diagnostic) info = info + " (" + diagnostic + ")";
    return info;
}

// Which call is being made. It selects the wording of a failure and whether it becomes a
// CONNECT_ERROR.
enum class Kind { kConnect, kStartTls, kBind };

// Runs one blocking set-up call on the handle, with the GIL released and the
// handle's lock held, and reports it: None, "connection closed" once close()
// has begun, or the exception of its failure: CONNECT_ERROR saying what
// failed for connect and for StartTLS failures of libldap's own (negative)
// codes; the server's code otherwise, its text kept.
template <typename Call>
PyObject* set_up_call(SessionObject* self, LDAP* ld, Kind kind, Call&& call) {
    // Both are filled in by the function that runs under the lock and are read only after run()
    // has returned.
    adapter::v3::SetupReport report;
    adapter::v3::CertificateFindings findings;
    (void)ld;
    Outcome outcome = self->state->handle.run([&](LDAP* handle) {
        call(handle, report);
        if (report.rc != 0) {
            // Read while the lock is still held, before another call on the handle can replace the
            // text.
            adapter::LibString text = adapter::diagnostic_message(handle);
            if (kind != Kind::kBind && report.stage == adapter::v3::Stage::kHandshake && text &&
                strcmp(text.get(), kUnverified) == 0) {
                // Done only when the library gave no usable reason. It is passed the deadline of
                // the call itself, so the examination has the same limit to work to.
                adapter::v3::examine_certificate(handle, kind == Kind::kStartTls, report.deadline, findings);
            }
        }
        return report.rc;
    });
    const adapter::LibString& matched = outcome.matched;
    const adapter::LibString& message = outcome.message;
    // Success is tested before closing(), so a call that finished is reported as done even if
    // close() began meanwhile. A failure during close() is reported as the closing, since its own
    // code would then say little.
    if (report.rc == 0) Py_RETURN_NONE;
    if (closing(self)) return raise_closed();
    constexpr int kTimeout = -5;  // LDAP_TIMEOUT
    // A time-out noted in the report replaces whatever code the library returned. Being negative,
    // it also sends a StartTLS time-out to the CONNECT_ERROR branch.
    const int code = report.timed_out ? kTimeout : report.rc;
    std::string info;
    try {
        if (kind == Kind::kConnect) return raise_connect_error(code, connect_info(report, message.get(), findings).c_str());
        if (kind == Kind::kStartTls) {
            // Negative codes come from libldap itself. A positive one is the server's answer, and
            // goes on to raise_error() with the server's text added.
            if (code < 0) return raise_connect_error(code, start_tls_info(report, message.get(), findings).c_str());
            info = "the server refused StartTLS";
            if (message && *message.get()) info = info + ": " + message.get();
        } else if (report.timed_out) {
            info = "the SASL bind timed out: no answer within " + seconds(report.limit);
        } else if (message) {
            info = message.get();
        }
    } catch (const std::bad_alloc&) {
        // Building the messages can run out of memory, and the C++ exception must not reach the
        // interpreter.
        return PyErr_NoMemory();
    }
    // An empty text is passed as null, so that no message is told apart from an empty one.
    return raise_error(code, matched.get(), info.empty() ? nullptr : info.c_str(), nullptr);
}

// connect() and start_tls(), whose one argument is the deadline.
PyObject* opening_step(PyObject* obj, PyObject* args, PyObject* kwargs, Kind kind) {
    static const char* keywords[] = {"deadline", nullptr};
    PyObject* deadline_obj = Py_None;
    // The $ makes deadline a keyword-only argument, and the name after the colon is the one shown
    // in argument errors.
    const char* format = kind == Kind::kConnect ? "|$O:connect" : "|$O:start_tls";
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(keywords), &deadline_obj)) {
        return nullptr;
    }
    double deadline;
    // Checked before the session is touched, so a bad argument is reported whatever state the
    // session is in.
    if (!deadline_arg(deadline_obj, deadline)) return nullptr;
    auto* self = reinterpret_cast<SessionObject*>(obj);
    // Held until the function returns, and so for the whole of the blocking call. When it cannot
    // be had, the function returns null without starting the call.
    Use use(self);
    if (!use) return nullptr;
    return set_up_call(self, use.ld(), kind, [&](LDAP* ld, adapter::v3::SetupReport& report) {
        if (kind == Kind::kStartTls) {
            adapter::v3::start_tls(ld, deadline, report);
        } else if (adapter::v3::connect(ld, deadline, report) == 0) {
            // Added only after a successful connect and before the socket becomes non-blocking.
            // start_tls() works on a connection that has already been through this step.
            adapter::add_read_ahead(ld);
            // a partial answer never holds the handle's lock over a read
            adapter::set_nonblocking(ld);
        }
    });
}

PyObject* session_connect(PyObject* obj, PyObject* args, PyObject* kwargs) {
    return opening_step(obj, args, kwargs, Kind::kConnect);
}

PyObject* session_start_tls(PyObject* obj, PyObject* args, PyObject* kwargs) {
    return opening_step(obj, args, kwargs, Kind::kStartTls);
}

// The mechanisms that authenticate a name: without one the bind would go
// out with an empty name, for the server to refuse.
bool sasl_needs_user(const char* mechanism) {
    // Compared without regard to case, so "plain" counts too. Mechanisms not listed, such as
    // EXTERNAL and GSSAPI, can take the identity from elsewhere and pass without a user.
    static const char* const kNamed[] = {"PLAIN", "LOGIN", "CRAM-MD5", "DIGEST-MD5", "NTLM", "OTP", "SRP"};
    for (const char* named : kNamed) {
        if (strcasecmp(mechanism, named) == 0) return true;
    }
    // The prefix covers the whole family, for example SCRAM-SHA-256, whatever the hash.
    return strncasecmp(mechanism, "SCRAM-", 6) == 0;
}

PyObject* session_bind_sasl(PyObject* obj, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"mechanism", "user", "password", "authzid", "realm", "controls", "deadline",
                                     nullptr};
    PyObject *mech_obj, *user_obj = Py_None, *pw_obj = Py_None, *authz_obj = Py_None, *realm_obj = Py_None;
    PyObject *ctrl_obj = Py_None, *deadline_obj = Py_None;
    // Only the mechanism may be given by position; the rest are keywords and default to None.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|$OOOOOO:bind_sasl", const_cast<char**>(keywords), &mech_obj,
                                     &user_obj, &pw_obj, &authz_obj, &realm_obj, &ctrl_obj, &deadline_obj)) {
        return nullptr;
    }
    double deadline;
    if (!deadline_arg(deadline_obj, deadline)) return nullptr;
    // These own the converted arguments. They are declared in this function because secrets below
    // only points into them, and they have to last until the bind has finished.
    Text mechanism, user, authzid, realm;
    SecretText password;
    RequestControls controls;
    // The conversions stop at the first failure. The mechanism is the one text passed with false
    // as its last argument; the others may be left out and then stay null.
    if (!text_arg(mech_obj, "mechanism", mechanism, false) || !text_arg(user_obj, "user", user, true) ||
        !secret_arg(pw_obj, "password", password, true) || !text_arg(authz_obj, "authzid", authzid, true) ||
        !text_arg(realm_obj, "realm", realm, true) || !controls.assign(ctrl_obj, "controls")) {
        return nullptr;
    }
    // Raised before anything is sent, so the caller gets a ValueError naming the missing argument
    // instead of a refusal from the server.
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
    // The length travels with the pointer, so the password's end does not have to be found by its
    // NUL.
    secrets.password_size = static_cast<size_t>(password.size);
    secrets.authzid = authzid.c_str;
    secrets.realm = realm.c_str;
    // The bind's Result carries the response controls of its last answer.
    adapter::v3::FinalResult outcome;
    // On success this holds None and only says that no exception was raised; the controls arrive
    // through outcome, which the function fills while the handle is locked.
    PyRef done(set_up_call(self, use.ld(), Kind::kBind, [&](LDAP* ld, adapter::v3::SetupReport& report) {
        adapter::v3::sasl_bind(ld, mechanism.c_str, secrets, controls.get(), deadline, report, &outcome.controls);
    }));
    if (!done) return nullptr;
    // Reached only after a successful bind, since a failed one has raised its exception above.
    return final_to_python(adapter::v3::kBindResult, outcome);
}

}  // namespace

// The functions take a third argument for keywords, which PyCFunction does not describe. The cast
// through a plain function type avoids a compiler warning, and METH_KEYWORDS makes the interpreter
// call them with all three, so the flag and the signature must stay in step.
PyMethodDef connect_methods[] = {
    {"connect", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(session_connect)),
     METH_VARARGS | METH_KEYWORDS,
     "connect(*, deadline=None)\n\nOpens the connection (blocking, GIL released): the first URI that\n"
     "answers, with the TLS handshake for ldaps://. Raises CONNECT_ERROR\n"
     "saying what failed. deadline: a time.monotonic() value by which it\n"
     "gives up; None: connect_timeout from now."},
    {"start_tls", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(session_start_tls)),
     METH_VARARGS | METH_KEYWORDS,
     "start_tls(*, deadline=None)\n\nStartTLS on the open connection (blocking, GIL released), until\n"
     "the deadline at most (as for connect)."},
    {"bind_sasl", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(session_bind_sasl)),
     METH_VARARGS | METH_KEYWORDS,
     "bind_sasl(mechanism, *, user=None, password=None, authzid=None, realm=None,\n"
     "          controls=None, deadline=None)\n\n"
     "A SASL bind through Cyrus SASL, every prompt answered from the arguments\n"
     "(blocking, GIL released), until the deadline at most (as for connect).\n"
     "Raises the class of a failed result."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace orvel::session
