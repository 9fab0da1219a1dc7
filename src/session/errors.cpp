#include "session/errors.h"

#include "adapter/session.h"
#include "adapter/v3.h"
#include "base/errors.h"
#include "base/text.h"

#include <cstring>

namespace orvel::session {

namespace {

struct NewCode {
    int code;
    const char* name;
};

constexpr int kConnectError = -11;
constexpr int kNoMemory = 90;

// Codes without a class in _orvel. CONNECT_ERROR (libldap's -11) derives
// from SERVER_DOWN, the class _orvel raises for it.
constexpr NewCode kNewCodes[] = {
    {10, "REFERRAL"},
    {11, "ADMINLIMIT_EXCEEDED"},
    {12, "UNAVAILABLE_CRITICAL_EXTENSION"},
    {13, "CONFIDENTIALITY_REQUIRED"},
    {14, "SASL_BIND_IN_PROGRESS"},
    {71, "AFFECTS_MULTIPLE_DSAS"},
    {76, "VLV_ERROR"},
    {118, "CANCELLED"},
    {119, "NO_SUCH_OPERATION"},
    {120, "TOO_LATE"},
    {121, "CANNOT_CANCEL"},
    {122, "ASSERTION_FAILED"},
    {123, "PROXIED_AUTHORIZATION_DENIED"},
    {4096, "SYNC_REFRESH_REQUIRED"},
    {kConnectError, "CONNECT_ERROR"},
    {-12, "NOT_SUPPORTED"},
    {-13, "CONTROL_NOT_FOUND"},
    {-14, "NO_RESULTS_RETURNED"},
    {-15, "MORE_RESULTS_TO_RETURN"},
    {-16, "CLIENT_LOOP"},
    {-17, "REFERRAL_LIMIT_EXCEEDED"},
};
constexpr size_t kNewCount = sizeof kNewCodes / sizeof kNewCodes[0];
PyObject* new_classes[kNewCount];

PyObject* class_for(int reported) {
    for (size_t i = 0; i < kNewCount; ++i) {
        if (kNewCodes[i].code == reported) return new_classes[i];
    }
    PyObject* cls = error_class(map_result_code(reported));
    return cls ? cls : LDAPError;
}

bool put_text(PyObject* dict, const char* key, const char* text) {
    PyRef value(text_to_python(text));
    return value && PyDict_SetItemString(dict, key, value.get()) == 0;
}

PyObject* raise_instance(PyObject* instance) {
    if (instance) {
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(instance)), instance);
        Py_DECREF(instance);
    }
    return nullptr;
}

}  // namespace

bool add_session_errors(PyObject* module) {
    PyRef orvel_module(PyImport_ImportModule("_orvel"));
    if (!orvel_module || !adopt_module_errors(orvel_module.get())) return false;
    char dotted[64];
    for (size_t i = 0; i < kNewCount; ++i) {
        PyObject* base = kNewCodes[i].code == kConnectError ? error_class(81) : LDAPError;
        snprintf(dotted, sizeof dotted, "orvel.%s", kNewCodes[i].name);
        PyObject* cls = PyErr_NewException(dotted, base, nullptr);
        if (!cls) return false;
        new_classes[i] = cls;  // the module's own reference
        Py_INCREF(cls);
        if (PyModule_AddObject(module, kNewCodes[i].name, cls) < 0) {
            Py_DECREF(cls);
            return false;
        }
    }
    return true;
}

PyObject* make_error(int code, const char* matched, const char* info, char** referrals) {
    if (map_result_code(code) == kNoMemory) return PyErr_NoMemory();
    PyRef dict(PyDict_New());
    if (!dict || !put_text(dict.get(), "desc", adapter::v3::err2string(code))) return nullptr;
    if (matched && *matched && !put_text(dict.get(), "matched", matched)) return nullptr;
    if (info && *info && !put_text(dict.get(), "info", info)) return nullptr;
    if (referrals) {
        PyRef urls(PyList_New(0));
        if (!urls) return nullptr;
        for (char** url = referrals; *url; ++url) {
            PyRef text(text_to_python(*url));
            if (!text || PyList_Append(urls.get(), text.get()) < 0) return nullptr;
        }
        if (PyDict_SetItemString(dict.get(), "referrals", urls.get()) < 0) return nullptr;
    }
    return PyObject_CallOneArg(class_for(code), dict.get());
}

PyObject* raise_error(int code, const char* matched, const char* info, char** referrals) {
    return raise_instance(make_error(code, matched, info, referrals));
}

PyObject* raise_handle_error(LDAP* ld) {
    const int code = adapter::result_code(ld);
    adapter::LibString matched = adapter::matched_dn(ld);
    adapter::LibString message = adapter::diagnostic_message(ld);
    return raise_error(code, matched.get(), message.get(), nullptr);
}

PyObject* raise_connect_error(int code, const char* info) {
    PyRef instance(make_error(code, nullptr, info, nullptr));
    if (!instance) return nullptr;
    // Whatever libldap reported (server down, connect error, a TLS code),
    // the caller learns that the connection could not be made.
    PyObject* cls = class_for(kConnectError);
    if (reinterpret_cast<PyObject*>(Py_TYPE(instance.get())) != cls) {
        PyRef args(PyObject_GetAttrString(instance.get(), "args"));
        if (!args) return nullptr;
        instance.reset(PyObject_Call(cls, args.get(), nullptr));
    }
    return raise_instance(instance.release());
}

PyObject* raise_closed() {
    PyErr_SetString(LDAPError, "connection closed");
    return nullptr;
}

namespace {

// error(final): the exception for a final result tuple
// (msgtype, code, matched, info, referrals, controls, oid, value).
PyObject* error_of_final(PyObject*, PyObject* final_result) {
    if (!PyTuple_Check(final_result) || PyTuple_GET_SIZE(final_result) < 5) {
        PyErr_Format(PyExc_TypeError, "final must be a result tuple, not %.200s", Py_TYPE(final_result)->tp_name);
        return nullptr;
    }
    const long code = PyLong_AsLong(PyTuple_GET_ITEM(final_result, 1));
    if (code == -1 && PyErr_Occurred()) return nullptr;
    Text matched, info;
    PyObject* m = PyTuple_GET_ITEM(final_result, 2);
    PyObject* i = PyTuple_GET_ITEM(final_result, 3);
    if (!text_or_none_converter(m, &matched) || !text_or_none_converter(i, &info)) return nullptr;
    PyObject* refs = PyTuple_GET_ITEM(final_result, 4);
    PyRef instance(make_error(static_cast<int>(code), matched.c_str, info.c_str, nullptr));
    if (!instance || refs == Py_None) return instance.release();
    PyRef args(PyObject_GetAttrString(instance.get(), "args"));
    if (!args) return nullptr;
    PyObject* dict = PyTuple_Size(args.get()) == 1 ? PyTuple_GET_ITEM(args.get(), 0) : nullptr;
    if (dict && PyDict_Check(dict)) {
        PyRef urls(PySequence_List(refs));
        if (!urls || PyDict_SetItemString(dict, "referrals", urls.get()) < 0) return nullptr;
    }
    return instance.release();
}

}  // namespace

PyMethodDef error_functions[] = {
    {"error", error_of_final, METH_O,
     "error(final) -> LDAPError\n\n"
     "The exception (not raised) for a final result tuple of Session.result:\n"
     "the orvel class of its code, with the dictionary of desc, matched, info\n"
     "and referrals."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace orvel::session
