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

PyObject* connection_bind(LDAPObject* self, PyObject* args) {
    Text who;
    SecretText cred;
    int method = 0;
    if (!PyArg_ParseTuple(args, "O&O&i:bind", text_converter, &who, secret_converter, &cred, &method)) {
        return nullptr;
    }
    if (connection_not_valid(self)) return nullptr;
    int rc = 0;
    if (!run_library_call(self, rc, [&] { return adapter::bind(self->ldap, who.c_str, cred.c_str, method); })) {
        return nullptr;
    }
    return message_id_or_error(self, rc);
}

PyObject* connection_bind_s(LDAPObject* self, PyObject* args) {
    Text who;
    SecretText cred;
    int method = 0;
    if (!PyArg_ParseTuple(args, "O&O&i:bind_s", text_converter, &who, secret_converter, &cred, &method)) {
        return nullptr;
    }
    if (connection_not_valid(self)) return nullptr;
    int rc = 0;
    if (!run_library_call(self, rc, [&] { return adapter::bind_s(self->ldap, who.c_str, cred.c_str, method); })) {
        return nullptr;
    }
    return none_or_error(self, rc);
}

PyObject* connection_simple_bind(LDAPObject* self, PyObject* args) {
    Text who;
    SecretText passwd;
    if (!PyArg_ParseTuple(args, "O&O&:simple_bind", text_or_none_converter, &who, secret_or_none_converter,
                          &passwd)) {
        return nullptr;
    }
    if (connection_not_valid(self)) return nullptr;
    int rc = 0;
    if (!run_library_call(self, rc, [&] { return adapter::simple_bind(self->ldap, who.c_str, passwd.c_str); })) {
        return nullptr;
    }
    return message_id_or_error(self, rc);
}

PyObject* connection_simple_bind_s(LDAPObject* self, PyObject* args) {
    Text who;
    SecretText passwd;
    if (!PyArg_ParseTuple(args, "O&O&:simple_bind_s", text_or_none_converter, &who, secret_or_none_converter,
                          &passwd)) {
        return nullptr;
    }
    if (connection_not_valid(self)) return nullptr;
    int rc = 0;
    if (!run_library_call(self, rc, [&] { return adapter::simple_bind_s(self->ldap, who.c_str, passwd.c_str); })) {
        return nullptr;
    }
    return none_or_error(self, rc);
}

}  // namespace orvel
