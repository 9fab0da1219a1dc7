/*
 * Implements the four bind methods of a connection. Two templates convert the arguments, check
 * that the connection is still open and hand the adapter request to library_call. The asynchronous
 * and _s forms differ only in the request, the format string and the outcome handler that their
 * thin wrappers supply.
 */
#include "adapter/update.h"
#include "connection/methods.h"
#include "connection/outcome.h"
#include "base/text.h"

namespace orvel {

const char bind_doc[] =
    "bind(who, cred, method) -> int\n"
    "bind_s(who, cred, method) -> None\n"
    "simple_bind(who, passwd) -> int\n"
    "simple_bind_s(who, passwd) -> None\n"
    "\tAuthenticates to the directory as who. A bind must be made before\n"
    "\tany other operation on the connection. bind and bind_s take the\n"
    "\tauthentication method, one of AUTH_SIMPLE, AUTH_KRBV41 or\n"
    "\tAUTH_KRBV42; cred is ignored for Kerberos. Kerberos works only if\n"
    "\tboth the LDAP library and this module were built with Kerberos\n"
    "\tsupport; this build has none, so those methods raise AUTH_UNKNOWN.\n"
    "\tsimple_bind and simple_bind_s bind with a password; either may be\n"
    "\tNone (both None bind anonymously). The asynchronous forms return\n"
    "\tthe message id of the request, whose outcome result() delivers.";

namespace {

// bind and bind_s: (who, cred, method) with `Request` the adapter call.
template <int (*Request)(LDAP*, const char*, const char*, int), typename Outcome>
PyObject* bind_with_method(LDAPObject* self, PyObject* args, const char* format, Outcome&& outcome) {
    Text who;
    SecretText cred;
    int method = 0;
    // Each O& consumes a converter and its target, so a caller's format must keep this order. If
    // method fails to convert after cred was encoded, the SecretText destructor still wipes that
    // copy.
    if (!PyArg_ParseTuple(args, format, text_converter, &who, secret_converter, &cred, &method)) return nullptr;
    // Checked after parsing, since converting the integer may run an __index__ that unbinds the
    // connection.
    if (connection_not_valid(self)) return nullptr;
    // The lambda refers to locals by reference, so the request has to run before this function
    // returns and who and cred release their text.
    return library_call(self, [&](LDAP* ld) { return Request(ld, who.c_str, cred.c_str, method); }, outcome);
}

// simple_bind and simple_bind_s: (who, passwd), either may be None.
template <int (*Request)(LDAP*, const char*, const char*), typename Outcome>
PyObject* bind_simple(LDAPObject* self, PyObject* args, const char* format, Outcome&& outcome) {
    Text who;
    SecretText passwd;
    // Unlike the converters in bind_with_method, these accept None, which an anonymous bind passes
    // for both.
    if (!PyArg_ParseTuple(args, format, text_or_none_converter, &who, secret_or_none_converter, &passwd)) {
        return nullptr;
    }
    if (connection_not_valid(self)) return nullptr;
    return library_call(self, [&](LDAP* ld) { return Request(ld, who.c_str, passwd.c_str); }, outcome);
}

}  // namespace

PyObject* connection_bind(LDAPObject* self, PyObject* args) {
    return bind_with_method<adapter::bind>(self, args, "O&O&i:bind", message_id_or_error);
}

PyObject* connection_bind_s(LDAPObject* self, PyObject* args) {
    return bind_with_method<adapter::bind_s>(self, args, "O&O&i:bind_s", none_or_error);
}

PyObject* connection_simple_bind(LDAPObject* self, PyObject* args) {
    return bind_simple<adapter::simple_bind>(self, args, "O&O&:simple_bind", message_id_or_error);
}

PyObject* connection_simple_bind_s(LDAPObject* self, PyObject* args) {
    return bind_simple<adapter::simple_bind_s>(self, args, "O&O&:simple_bind_s", none_or_error);
}

}  // namespace orvel
