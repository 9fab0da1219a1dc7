/*
 * Turns libldap result codes, and final results passed in from Python, into orvel exceptions. Most
 * routes fill an ErrorParts with the code, texts and lists they have and hand it to the base error
 * table for the modern API. C++ callers use the raise_ functions and pass their null straight on
 * to the interpreter, while error_of_final gives Python the exception object unraised. An
 * ErrorParts is filled with plain pointers, so the locals or the caller that own the texts and
 * lists must outlive the call that reads them.
 */
#include "session/errors.h"

#include "base/text.h"
#include "convert/controls.h"
#include "convert/sequence.h"

#include <climits>
#include <cstring>

namespace orvel::session {

namespace {

constexpr int kConnectError = -11;

}  // namespace

// When the import fails, the && stops before the null module is used, and the import's own
// exception stays set for the caller.
bool add_session_errors(PyObject* module) {
    PyRef orvel_module(PyImport_ImportModule("_orvel"));
    return orvel_module && adopt_module_errors(orvel_module.get(), module);
}

// Returns a new reference, or null with an exception set. The `referrals` array must end in a null
// pointer and stays the caller's: each string is converted into a Python list.
PyObject* make_error(int code, const char* matched, const char* info, char** referrals) {
    ErrorParts parts;
    parts.reported = code;
    parts.matched = matched;
    parts.info = info;
    PyRef urls;
    // A null array leaves the referrals out, while an array whose first element is null gives an
    // empty list.
    if (referrals) {
        urls.reset(PyList_New(0));
        if (!urls) return nullptr;
        for (char** url = referrals; *url; ++url) {
            PyRef text(text_to_python(*url));
            if (!text || PyList_Append(urls.get(), text.get()) < 0) return nullptr;
        }
        parts.referrals = urls.get();
    }
    return orvel::make_error(Api::modern, parts);
}

PyObject* raise_error(int code, const char* matched, const char* info, char** referrals) {
    PyObject* instance = make_error(code, matched, info, referrals);
    // With no instance, the exception that make_error left behind goes out instead.
    // PyErr_SetObject takes its own reference, so the one held here has to be dropped.
    if (instance) {
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(instance)), instance);
        Py_DECREF(instance);
    }
    return nullptr;
}

PyObject* raise_connect_error(int code, const char* info) {
    // Whatever libldap reported (server down, connect error, a TLS code),
    // the caller learns that the connection could not be made.
    ErrorParts parts;
    parts.reported = code;
    parts.info = info;
    parts.cls = class_for(Api::modern, kConnectError);
    return orvel::raise_error(Api::modern, parts);
}

// Sets the base class with a plain message and bypasses ErrorParts, since no result code stands
// behind a closed session.
PyObject* raise_closed() {
    PyErr_SetString(LDAPError, "connection closed");
    return nullptr;
}

namespace {

// error(result): the exception for a final result (an orvel.Result, or any
// tuple of at least its first five fields).
PyObject* error_of_final(PyObject*, PyObject* final_result) {
    // Only an exact int counts as a code: a bool or an IntEnum member falls through to the tuple
    // check and raises TypeError.
    if (PyLong_CheckExact(final_result)) {
        // a code alone: a failure of the client's own (a time-out), no answer
        int overflow = 0;
        const long code_only = PyLong_AsLongAndOverflow(final_result, &overflow);
        // Where long has 64 bits, 3000000000 converts without overflow but is above INT_MAX, so
        // both tests are needed before the cast to int.
        if (overflow || code_only < INT_MIN || code_only > INT_MAX) {
            PyErr_Format(PyExc_ValueError, "a result code fits in an int, not %R", final_result);
            return nullptr;
        }
        return make_error(static_cast<int>(code_only), nullptr, nullptr, nullptr);
    }
    // PyTuple_GET_ITEM checks no bounds, so the size must be known before fields 1 to 4 are read
    // below.
    if (!PyTuple_Check(final_result) || PyTuple_GET_SIZE(final_result) < 5) {
        PyErr_Format(PyExc_TypeError, "final must be a result tuple, not %.200s", Py_TYPE(final_result)->tp_name);
        return nullptr;
    }
    const long code = PyLong_AsLong(PyTuple_GET_ITEM(final_result, 1));
    // -1 is also a genuine code (SERVER_DOWN), so only a pending exception tells a failed
    // conversion from it.
    if (code == -1 && PyErr_Occurred()) return nullptr;
    Text matched, info;
    if (!text_or_none_converter(PyTuple_GET_ITEM(final_result, 2), &matched) ||
        !text_or_none_converter(PyTuple_GET_ITEM(final_result, 3), &info)) {
        return nullptr;
    }
    PyRef referrals;
    PyObject* refs = PyTuple_GET_ITEM(final_result, 4);
    // The exception gets a new list, so later changes to the sequence the caller passed do not
    // reach it. None leaves the pointer null.
    if (refs != Py_None) {
        PyRef copy(private_tuple(refs));
        if (!copy) return nullptr;
        referrals.reset(PySequence_List(copy.get()));
        if (!referrals) return nullptr;
    }
    PyRef controls;
    // The controls are an optional sixth field: a tuple of exactly five is treated as if it held
    // None there.
    PyObject* ctrls = PyTuple_GET_SIZE(final_result) > 5 ? PyTuple_GET_ITEM(final_result, 5) : Py_None;
    if (ctrls != Py_None) {
        PyRef copy(private_tuple(ctrls));
        if (!copy) return nullptr;
        controls.reset(PySequence_List(copy.get()));
        if (!controls) return nullptr;
    }
    ErrorParts parts;
    parts.reported = static_cast<int>(code);
    parts.matched = matched.c_str;
    parts.info = info.c_str;
    parts.referrals = referrals.get();
    parts.controls = controls.get();
    return orvel::make_error(Api::modern, parts);
}

PyObject* codes_of_classes(PyObject*, PyObject*) {
    return result_codes();
}

PyObject* control_type(PyObject*, PyObject* cls) {
    // The cast to PyTypeObject is valid only for a type, so PyType_Check has to come first. Plain
    // tuple passes as well, being a subtype of itself.
    if (!PyType_Check(cls) || !PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(cls), &PyTuple_Type)) {
        PyErr_Format(PyExc_TypeError, "the control type must be a tuple subclass, not %R", cls);
        return nullptr;
    }
    set_control_type(cls);
    Py_RETURN_NONE;
}

}  // namespace

PyMethodDef error_functions[] = {
    {"error", error_of_final, METH_O,
     "error(result) -> LDAPError\n\n"
     "The exception (not raised) for a final result of Session.result, or\n"
     "for a result code alone (libldap's own, such as -5, a time-out): the\n"
     "orvel class of its code, with the dictionary of desc, matched, info and\n"
     "referrals, and the attributes code, matched, info, referrals and\n"
     "controls."},
    {"result_codes", codes_of_classes, METH_NOARGS,
     "result_codes() -> dict\n\n"
     "{class name: result code as libldap reports it} for every exception\n"
     "class of a code (SERVER_DOWN -1, CONNECT_ERROR -11, NO_SUCH_OBJECT 32)."},
    {"set_control_type", control_type, METH_O,
     "set_control_type(cls)\n\n"
     "The tuple subclass (oid, value, critical) that every response control\n"
     "is handed out as from now on (orvel.Control)."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace orvel::session
