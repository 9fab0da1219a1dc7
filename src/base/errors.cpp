#include "base/errors.h"

#include "adapter/codes.h"
#include "adapter/session.h"
#include "base/text.h"

#include <cstring>

namespace orvel {

PyObject* LDAPError = nullptr;

namespace {

constexpr int kErrorSlots = adapter::code::last_named + 1;
PyObject* error_objects[kErrorSlots];

struct NamedCode {
    int code;
    const char* name;
};

constexpr NamedCode kNamedCodes[] = {
    {0x00, "SUCCESS"},
    {0x01, "OPERATIONS_ERROR"},
    {0x02, "PROTOCOL_ERROR"},
    {0x03, "TIMELIMIT_EXCEEDED"},
    {0x04, "SIZELIMIT_EXCEEDED"},
    {0x05, "COMPARE_FALSE"},
    {0x06, "COMPARE_TRUE"},
    {0x07, "STRONG_AUTH_NOT_SUPPORTED"},
    {0x08, "STRONG_AUTH_REQUIRED"},
    {0x09, "PARTIAL_RESULTS"},
    {0x10, "NO_SUCH_ATTRIBUTE"},
    {0x11, "UNDEFINED_TYPE"},
    {0x12, "INAPPROPRIATE_MATCHING"},
    {0x13, "CONSTRAINT_VIOLATION"},
    {0x14, "TYPE_OR_VALUE_EXISTS"},
    {0x15, "INVALID_SYNTAX"},
    {0x20, "NO_SUCH_OBJECT"},
    {0x21, "ALIAS_PROBLEM"},
    {0x22, "INVALID_DN_SYNTAX"},
    {0x23, "IS_LEAF"},
    {0x24, "ALIAS_DEREF_PROBLEM"},
    {0x30, "INAPPROPRIATE_AUTH"},
    {0x31, "INVALID_CREDENTIALS"},
    {0x32, "INSUFFICIENT_ACCESS"},
    {0x33, "BUSY"},
    {0x34, "UNAVAILABLE"},
    {0x35, "UNWILLING_TO_PERFORM"},
    {0x36, "LOOP_DETECT"},
    {0x40, "NAMING_VIOLATION"},
    {0x41, "OBJECT_CLASS_VIOLATION"},
    {0x42, "NOT_ALLOWED_ON_NONLEAF"},
    {0x43, "NOT_ALLOWED_ON_RDN"},
    {0x44, "ALREADY_EXISTS"},
    {0x45, "NO_OBJECT_CLASS_MODS"},
    {0x46, "RESULTS_TOO_LARGE"},
    {0x50, "OTHER"},
    {0x51, "SERVER_DOWN"},
    {0x52, "LOCAL_ERROR"},
    {0x53, "ENCODING_ERROR"},
    {0x54, "DECODING_ERROR"},
    {0x55, "TIMEOUT"},
    {0x56, "AUTH_UNKNOWN"},
    {0x57, "FILTER_ERROR"},
    {0x58, "USER_CANCELLED"},
    {0x59, "PARAM_ERROR"},
    {0x5A, "NO_MEMORY"},
};

// Stores a string built from library text under `key`; a string that
// cannot be made leaves the key out.
void put_text(PyObject* dict, const char* key, const char* text) {
    PyRef value(text_to_python(text));
    if (!value || PyDict_SetItemString(dict, key, value.get()) < 0) PyErr_Clear();
}

}  // namespace

void add_module_errors(PyObject* dict) {
    LDAPError = PyErr_NewException("orvel.LDAPError", nullptr, nullptr);
    if (!LDAPError) return;
    PyDict_SetItemString(dict, "LDAPError", LDAPError);
    PyDict_SetItemString(dict, "error", LDAPError);

    char dotted[64];
    for (const NamedCode& named : kNamedCodes) {
        snprintf(dotted, sizeof dotted, "orvel.%s", named.name);
        PyObject* cls = PyErr_NewException(dotted, LDAPError, nullptr);
        if (!cls) return;
        error_objects[named.code] = cls;  // the module's own reference
        PyDict_SetItemString(dict, named.name, cls);
    }
}

bool adopt_module_errors(PyObject* orvel_module) {
    PyRef base(PyObject_GetAttrString(orvel_module, "LDAPError"));
    if (!base) return false;
    for (const NamedCode& named : kNamedCodes) {
        PyObject* cls = PyObject_GetAttrString(orvel_module, named.name);
        if (!cls) return false;
        Py_XSETREF(error_objects[named.code], cls);
    }
    Py_XSETREF(LDAPError, base.release());
    return true;
}

PyObject* error_class(int code) noexcept {
    return code >= 0 && code < kErrorSlots ? error_objects[code] : nullptr;
}

namespace {

// libldap's client-side codes and the table's codes they stand for.
constexpr struct {
    int reported;
    int code;
} kClientCodes[] = {
    {adapter::code::lib_server_down, adapter::code::server_down},
    {adapter::code::lib_connect_error, adapter::code::server_down},
    {adapter::code::lib_local_error, adapter::code::local_error},
    {adapter::code::lib_encoding_error, adapter::code::encoding_error},
    {adapter::code::lib_decoding_error, adapter::code::decoding_error},
    {adapter::code::lib_timeout, adapter::code::timeout},
    {adapter::code::lib_auth_unknown, adapter::code::auth_unknown},
    {adapter::code::lib_filter_error, adapter::code::filter_error},
    {adapter::code::lib_user_cancelled, adapter::code::user_cancelled},
    {adapter::code::lib_param_error, adapter::code::param_error},
    {adapter::code::lib_no_memory, adapter::code::no_memory},
};

}  // namespace

int map_result_code(int code) noexcept {
    for (const auto& client : kClientCodes) {
        if (client.reported == code) return client.code;
    }
    return code;
}

namespace {

PyObject* raise_for_code(int reported, const char* matched, const char* message) {
    const int code = map_result_code(reported);
    if (code == adapter::code::no_memory) {
        PyErr_NoMemory();
        return nullptr;
    }
    PyObject* cls = LDAPError;
    if (code >= 0 && code < kErrorSlots && error_objects[code]) cls = error_objects[code];

    PyRef info(PyDict_New());
    if (!info) return nullptr;
    put_text(info.get(), "desc", adapter::err2string(reported));
    if (matched && *matched) put_text(info.get(), "matched", matched);
    if (message && *message) put_text(info.get(), "info", message);
    PyErr_SetObject(cls, info.get());
    return nullptr;
}

}  // namespace

PyObject* raise_connection_error(LDAP* ld) {
    if (ld == nullptr) {
        PyErr_SetFromErrno(LDAPError);
        return nullptr;
    }
    const int reported = adapter::result_code(ld);
    adapter::LibString matched = adapter::matched_dn(ld);
    adapter::LibString message = adapter::diagnostic_message(ld);
    return raise_for_code(reported, matched.get(), message.get());
}

PyObject* raise_result_code(int reported) {
    return raise_for_code(reported, nullptr, nullptr);
}

PyObject* raise_type_error(const char* message, PyObject* obj) {
    PyRef value(Py_BuildValue("(sO)", message, obj));
    if (value) PyErr_SetObject(PyExc_TypeError, value.get());
    return nullptr;
}

}  // namespace orvel
