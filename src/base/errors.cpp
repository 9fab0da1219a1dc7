/*
 * Turns libldap result codes into Python exceptions. A constant table describes the classes and a
 * parallel array holds the class objects, which add_module_errors creates for the classic module
 * and adopt_module_errors takes over and extends for another extension. One of the two has to
 * succeed before anything is raised, because lookups end at LDAPError, which is null until then.
 * Errors for a code pass through raise_error to make_error, which picks the class, builds the
 * dictionary and, for the modern API, sets attributes as well.
 */
#include "base/errors.h"

#include "adapter/codes.h"
#include "adapter/session.h"
#include "base/text.h"

#include <cstdio>

namespace orvel {

PyObject* LDAPError = nullptr;

namespace {

// One class per row. `code` is the table's number (libldap's client-side
// codes are reported negative and stand for 81..90 in it), `reported` the
// code as libldap gives it. `classic`: _orvel's dictionary carries the
// class; the rows are in the order of that dictionary. A class _orvel lacks
// derives from the classic class of its `code` where there is one
// (CONNECT_ERROR from SERVER_DOWN), else from LDAPError.
struct Row {
    // Not unique: SERVER_DOWN and CONNECT_ERROR share one value, so a search by this field also
    // has to test `classic`.
    int code;
    // Differs from `code` only in rows for client-side errors. Modern lookups compare this field,
    // which keeps CONNECT_ERROR apart from SERVER_DOWN.
    int reported;
    const char* name;
    bool classic;
};

// A row's index is also its index in `classes`, so both are always walked together. Rows such as
// -12 carry the same negative number twice: map_result_code leaves them unchanged, no classic row
// matches, and the classic API raises plain LDAPError for them.
constexpr Row kRows[] = {
    {0x00, 0x00, "SUCCESS", true},
    {0x01, 0x01, "OPERATIONS_ERROR", true},
    {0x02, 0x02, "PROTOCOL_ERROR", true},
    {0x03, 0x03, "TIMELIMIT_EXCEEDED", true},
    {0x04, 0x04, "SIZELIMIT_EXCEEDED", true},
    {0x05, 0x05, "COMPARE_FALSE", true},
    {0x06, 0x06, "COMPARE_TRUE", true},
    {0x07, 0x07, "STRONG_AUTH_NOT_SUPPORTED", true},
    {0x08, 0x08, "STRONG_AUTH_REQUIRED", true},
    {0x09, 0x09, "PARTIAL_RESULTS", true},
    {0x0A, 0x0A, "REFERRAL", false},
    {0x0B, 0x0B, "ADMINLIMIT_EXCEEDED", false},
    {0x0C, 0x0C, "UNAVAILABLE_CRITICAL_EXTENSION", false},
    {0x0D, 0x0D, "CONFIDENTIALITY_REQUIRED", false},
    {0x0E, 0x0E, "SASL_BIND_IN_PROGRESS", false},
    {0x10, 0x10, "NO_SUCH_ATTRIBUTE", true},
    {0x11, 0x11, "UNDEFINED_TYPE", true},
    {0x12, 0x12, "INAPPROPRIATE_MATCHING", true},
    {0x13, 0x13, "CONSTRAINT_VIOLATION", true},
    {0x14, 0x14, "TYPE_OR_VALUE_EXISTS", true},
    {0x15, 0x15, "INVALID_SYNTAX", true},
    {0x20, 0x20, "NO_SUCH_OBJECT", true},
    {0x21, 0x21, "ALIAS_PROBLEM", true},
    {0x22, 0x22, "INVALID_DN_SYNTAX", true},
    {0x23, 0x23, "IS_LEAF", true},
    {0x24, 0x24, "ALIAS_DEREF_PROBLEM", true},
    {0x30, 0x30, "INAPPROPRIATE_AUTH", true},
    {0x31, 0x31, "INVALID_CREDENTIALS", true},
    {0x32, 0x32, "INSUFFICIENT_ACCESS", true},
    {0x33, 0x33, "BUSY", true},
    {0x34, 0x34, "UNAVAILABLE", true},
    {0x35, 0x35, "UNWILLING_TO_PERFORM", true},
    {0x36, 0x36, "LOOP_DETECT", true},
    {0x40, 0x40, "NAMING_VIOLATION", true},
    {0x41, 0x41, "OBJECT_CLASS_VIOLATION", true},
    {0x42, 0x42, "NOT_ALLOWED_ON_NONLEAF", true},
    {0x43, 0x43, "NOT_ALLOWED_ON_RDN", true},
    {0x44, 0x44, "ALREADY_EXISTS", true},
    {0x45, 0x45, "NO_OBJECT_CLASS_MODS", true},
    {0x46, 0x46, "RESULTS_TOO_LARGE", true},
    {0x47, 0x47, "AFFECTS_MULTIPLE_DSAS", false},
    {0x4C, 0x4C, "VLV_ERROR", false},
    {0x50, 0x50, "OTHER", true},
    {adapter::code::server_down, adapter::code::lib_server_down, "SERVER_DOWN", true},
    {adapter::code::local_error, adapter::code::lib_local_error, "LOCAL_ERROR", true},
    {adapter::code::encoding_error, adapter::code::lib_encoding_error, "ENCODING_ERROR", true},
    {adapter::code::decoding_error, adapter::code::lib_decoding_error, "DECODING_ERROR", true},
    {adapter::code::timeout, adapter::code::lib_timeout, "TIMEOUT", true},
    {adapter::code::auth_unknown, adapter::code::lib_auth_unknown, "AUTH_UNKNOWN", true},
    {adapter::code::filter_error, adapter::code::lib_filter_error, "FILTER_ERROR", true},
    {adapter::code::user_cancelled, adapter::code::lib_user_cancelled, "USER_CANCELLED", true},
    {adapter::code::param_error, adapter::code::lib_param_error, "PARAM_ERROR", true},
    {adapter::code::no_memory, adapter::code::lib_no_memory, "NO_MEMORY", true},
    {0x76, 0x76, "CANCELLED", false},
    {0x77, 0x77, "NO_SUCH_OPERATION", false},
    {0x78, 0x78, "TOO_LATE", false},
    {0x79, 0x79, "CANNOT_CANCEL", false},
    {0x7A, 0x7A, "ASSERTION_FAILED", false},
    {0x7B, 0x7B, "PROXIED_AUTHORIZATION_DENIED", false},
    {0x1000, 0x1000, "SYNC_REFRESH_REQUIRED", false},
    {adapter::code::server_down, adapter::code::lib_connect_error, "CONNECT_ERROR", false},
    {-12, -12, "NOT_SUPPORTED", false},
    {-13, -13, "CONTROL_NOT_FOUND", false},
    {-14, -14, "NO_RESULTS_RETURNED", false},
    {-15, -15, "MORE_RESULTS_TO_RETURN", false},
    {-16, -16, "CLIENT_LOOP", false},
    {-17, -17, "REFERRAL_LIMIT_EXCEEDED", false},
};
constexpr size_t kRowCount = sizeof kRows / sizeof kRows[0];
// Slot i belongs to kRows[i]. Static storage starts every slot at null, which the lookups read as
// "not made"; after add_module_errors alone, the slots of nonclassic rows are still null.
PyObject* classes[kRowCount];  // each the module's own reference

// The classic class of a table code, borrowed; null when there is none.
PyObject* classic_class(int code) noexcept {
    for (size_t i = 0; i < kRowCount; ++i) {
        if (kRows[i].classic && kRows[i].code == code) return classes[i];
    }
    return nullptr;
}

// Returns a new reference, or null with an exception set. PyErr_NewException needs a dotted name
// and takes the part before the last dot as __module__, so these classes show up under orvel
// whichever extension makes them. The longest name in the table gives 36 characters, well within
// the buffer.
PyObject* new_class(const char* name, PyObject* base) {
    char dotted[64];
    snprintf(dotted, sizeof dotted, "orvel.%s", name);
    return PyErr_NewException(dotted, base, nullptr);
}

// A str of library text, or null (no exception) when there is none or it
// cannot be made: the key is then left out.
PyObject* text_or_null(const char* text) {
    if (!text || !*text) return nullptr;
    PyObject* value = text_to_python(text);
    // make_error goes on calling Python after a text is dropped, and must not do so with an
    // exception pending.
    if (!value) PyErr_Clear();
    return value;
}

// A null value becomes None, so a modern exception has the attribute even when the server sent
// nothing. The caller keeps its own reference to `value`.
bool set_attribute(PyObject* instance, const char* name, PyObject* value) {
    return PyObject_SetAttrString(instance, name, value ? value : Py_None) == 0;
}

}  // namespace

// Returns nothing, so a failure to make a class shows only as the pending Python exception.
// LDAPError comes first because the other classes derive from it. PyDict_SetItemString takes its
// own reference, which leaves the one from PyErr_NewException to LDAPError and `classes`.
void add_module_errors(PyObject* dict) {
    LDAPError = PyErr_NewException("orvel.LDAPError", nullptr, nullptr);
    if (!LDAPError) return;
    PyDict_SetItemString(dict, "LDAPError", LDAPError);
    PyDict_SetItemString(dict, "error", LDAPError);
    for (size_t i = 0; i < kRowCount; ++i) {
        if (!kRows[i].classic) continue;
        PyObject* cls = new_class(kRows[i].name, LDAPError);
        if (!cls) return;
        classes[i] = cls;
        PyDict_SetItemString(dict, kRows[i].name, cls);
    }
}

// Works in two passes: the classic classes have to be in place before the second pass can look up
// parents among them. `base` replaces LDAPError only once every classic class has been found.
bool adopt_module_errors(PyObject* orvel_module, PyObject* module) {
    PyRef base(PyObject_GetAttrString(orvel_module, "LDAPError"));
    if (!base) return false;
    for (size_t i = 0; i < kRowCount; ++i) {
        if (!kRows[i].classic) continue;
        PyObject* cls = PyObject_GetAttrString(orvel_module, kRows[i].name);
        if (!cls) return false;
        // The macro stores the new class before it releases the old one, so the slot never points
        // at a freed object, and a null slot is accepted.
        Py_XSETREF(classes[i], cls);
    }
    Py_XSETREF(LDAPError, base.release());
    for (size_t i = 0; i < kRowCount; ++i) {
        if (kRows[i].classic || classes[i]) continue;
        // CONNECT_ERROR carries the code of SERVER_DOWN and so derives from it: an except clause
        // for SERVER_DOWN catches both. REFERRAL (0x0A) has no classic row and derives from
        // LDAPError directly.
        PyObject* parent = classic_class(kRows[i].code);
        PyObject* cls = new_class(kRows[i].name, parent ? parent : LDAPError);
        if (!cls) return false;
        classes[i] = cls;
        // PyModule_AddObject takes over a reference only when it succeeds. This extra one is for
        // the module, so the slot keeps its own, and the failure path has to drop it again.
        Py_INCREF(cls);
        if (PyModule_AddObject(module, kRows[i].name, cls) < 0) {
            Py_DECREF(cls);
            return false;
        }
    }
    return true;
}

// For -11 the modern API finds CONNECT_ERROR by its reported code, while the classic API first
// maps -11 to the shared table code and gets SERVER_DOWN. A modern lookup without a match, or with
// an empty slot, falls through to the classic one.
PyObject* class_for(Api api, int reported) noexcept {
    if (api == Api::modern) {
        for (size_t i = 0; i < kRowCount; ++i) {
            if (kRows[i].reported == reported && classes[i]) return classes[i];
        }
    }
    PyObject* cls = classic_class(map_result_code(reported));
    return cls ? cls : LDAPError;
}

int map_result_code(int code) noexcept {
    // Server codes and codes already mapped pass through, so mapping twice gives the same result
    // as mapping once.
    if (code >= 0) return code;
    for (const Row& row : kRows) {
        if (row.reported == code) return row.code;
    }
    return code;
}

PyObject* result_codes() {
    PyRef codes(PyDict_New());
    if (!codes) return nullptr;
    for (const Row& row : kRows) {
        // Uses the reported code because `code` would give SERVER_DOWN and CONNECT_ERROR the same
        // number. The dictionary takes its own reference, and `value` drops this one on each turn.
        PyRef value(PyLong_FromLong(row.reported));
        if (!value || PyDict_SetItemString(codes.get(), row.name, value.get()) < 0) return nullptr;
    }
    return codes.release();
}

PyObject* make_error(Api api, const ErrorParts& parts) {
    // Tested before anything is allocated, and ahead of `parts.cls`, which therefore has no effect
    // here. Mapping first lets the negative and the positive form of the code both match.
    if (map_result_code(parts.reported) == adapter::code::no_memory) return PyErr_NoMemory();
    PyRef dict(PyDict_New());
    if (!dict) return nullptr;
    PyRef desc(text_or_null(adapter::err2string(parts.reported)));
    PyRef matched(text_or_null(parts.matched));
    PyRef info(text_or_null(parts.info));
    if (desc && PyDict_SetItemString(dict.get(), "desc", desc.get()) < 0) return nullptr;
    if (matched && PyDict_SetItemString(dict.get(), "matched", matched.get()) < 0) return nullptr;
    if (info && PyDict_SetItemString(dict.get(), "info", info.get()) < 0) return nullptr;
    if (parts.referrals && PyDict_SetItemString(dict.get(), "referrals", parts.referrals) < 0) return nullptr;
    PyObject* cls = parts.cls ? parts.cls : class_for(api, parts.reported);
    PyRef instance(PyObject_CallOneArg(cls, dict.get()));
    // A classic exception is complete here, with the dictionary as its only argument. A null
    // instance leaves with the exception its constructor raised.
    if (!instance || api == Api::classic) return instance.release();
    // The unmapped code, so .code agrees with result_codes(): -11 stays -11.
    PyRef code(PyLong_FromLong(parts.reported));
    // Each exception without controls gets a new list, so changing one does not show up in
    // another. A list from the caller is shared, with a reference added.
    PyRef controls(parts.controls ? PyRef::borrow(parts.controls) : PyRef(PyList_New(0)));
    if (!code || !controls || !set_attribute(instance.get(), "code", code.get()) ||
        !set_attribute(instance.get(), "matched", matched.get()) ||
        !set_attribute(instance.get(), "info", info.get()) ||
        !set_attribute(instance.get(), "referrals", parts.referrals) ||
        !set_attribute(instance.get(), "controls", controls.get())) {
        return nullptr;
    }
    return instance.release();
}

PyObject* raise_error(Api api, const ErrorParts& parts) {
    PyObject* instance = make_error(api, parts);
    if (instance) {
        // PyErr_SetObject takes its own references, so the instance is released afterwards. When
        // make_error returned null, the exception it left pending, such as MemoryError, is the one
        // the caller sees.
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(instance)), instance);
        Py_DECREF(instance);
    }
    return nullptr;
}

PyObject* raise_code(Api api, int reported, const char* info) {
    ErrorParts parts;
    parts.reported = reported;
    parts.info = info;
    return raise_error(api, parts);
}

PyObject* raise_connection_error(LDAP* ld) {
    if (ld == nullptr) {
        // Reads errno, so nothing that may change it can run between the failed call and this
        // point. The arguments are then the error number and its text, not a dictionary.
        PyErr_SetFromErrno(LDAPError);
        return nullptr;
    }
    ErrorParts parts;
    parts.reported = adapter::result_code(ld);
    // ErrorParts only borrows its texts; these two locals keep them alive until raise_error has
    // copied them into Python strings.
    adapter::LibString matched = adapter::matched_dn(ld);
    adapter::LibString message = adapter::diagnostic_message(ld);
    parts.matched = matched.get();
    parts.info = message.get();
    return raise_error(Api::classic, parts);
}

PyObject* raise_result_code(int reported) {
    ErrorParts parts;
    parts.reported = reported;
    return raise_error(Api::classic, parts);
}

PyObject* raise_type_error(const char* message, PyObject* obj) {
    // The tuple becomes the exception's args: args[0] is the message and args[1] the object. If it
    // cannot be built, that error stays pending instead.
    PyRef value(Py_BuildValue("(sO)", message, obj));
    if (value) PyErr_SetObject(PyExc_TypeError, value.get());
    return nullptr;
}

}  // namespace orvel
