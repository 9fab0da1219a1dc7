// Control and extended-operation values that the Python layer builds and
// reads: server-side sorting (RFC 2891), simple paged results (RFC 2696)
// and password modify (RFC 3062).
#include "convert/control_values.h"

#include "adapter/v3.h"
#include "base/text.h"
#include "base/errors.h"

#include <climits>
#include <vector>

namespace orvel {

namespace {

namespace v3 = adapter::v3;

// Takes over a berval that liblber allocated.
struct OwnedValue {
    // Starts out empty so that the destructor has a defined value to free when an encoder or
    // decoder fails before filling it in.
    berval bv{0, nullptr};
    ~OwnedValue() { v3::berval_free(&bv); }
    PyObject* to_bytes() const {
        // Given a null pointer, PyBytes_FromStringAndSize leaves the contents uninitialised, so a
        // value without data is built from an empty string.
        return PyBytes_FromStringAndSize(bv.bv_val ? bv.bv_val : "", static_cast<Py_ssize_t>(bv.bv_len));
    }
};

// bytes_of has three outcomes: negative means an exception is already set and must be kept, 0
// means an unsuitable type for which the TypeError is raised here, and positive means out is
// filled.
bool value_arg(PyObject* obj, const char* name, Text& out) {
    const int found = bytes_of(obj, out);
    if (found < 0) return false;
    if (found == 0) {
        PyErr_Format(PyExc_TypeError, "%s must be bytes, not %.200s", name, Py_TYPE(obj)->tp_name);
        return false;
    }
    return true;
}

PyObject* sort_control_value(PyObject*, PyObject* keys_obj) {
    // Accepts any iterable, and the tuple keeps both the count and the keys fixed while the
    // converters below run.
    PyRef keys(PySequence_Tuple(keys_obj));
    if (!keys) return nullptr;
    const Py_ssize_t count = PyTuple_GET_SIZE(keys.get());
    if (count == 0) {
        PyErr_SetString(PyExc_ValueError, "a sort needs at least one key");
        return nullptr;
    }
    // These own the characters that the SortKey pointers refer to, so they must live until
    // encode_sort_keys returns. Each key takes two slots, the name at 2i and the rule at 2i + 1:
    // key 1 uses texts[2] and texts[3].
    std::vector<Text> texts;
    std::vector<v3::SortKey> sort_keys;
    try {
        texts.resize(static_cast<size_t>(count) * 2);
        sort_keys.resize(static_cast<size_t>(count));
    } catch (...) {
        // A C++ exception must not unwind into the interpreter's C frames, so a failed allocation
        // becomes a MemoryError here.
        return PyErr_NoMemory();
    }
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* key = PyTuple_GET_ITEM(keys.get(), i);
        int reverse = 0;
        PyObject *name, *rule;
        if (!PyTuple_Check(key) || !PyArg_ParseTuple(key, "OOp", &name, &rule, &reverse)) {
            // Whatever went wrong while unpacking, including an exception from the truth test of
            // reverse, is replaced by one message that describes the expected shape.
            PyErr_Clear();
            PyErr_SetString(PyExc_TypeError, "sort keys must be (name, rule or None, reverse) tuples");
            return nullptr;
        }
        Text& n = texts[2 * static_cast<size_t>(i)];
        Text& r = texts[2 * static_cast<size_t>(i) + 1];
        if (!text_converter(name, &n) || !text_or_none_converter(rule, &r)) return nullptr;
        if (n.size == 0) {
            PyErr_SetString(PyExc_ValueError, "a sort key needs an attribute name");
            return nullptr;
        }
        sort_keys[static_cast<size_t>(i)] = v3::SortKey{n.c_str, r.c_str, reverse != 0};
    }
    OwnedValue value;
    const int rc = v3::encode_sort_keys(sort_keys.data(), sort_keys.size(), &value.bv);
    if (rc != 0) return raise_code(Api::modern, rc);
    return value.to_bytes();
}

PyObject* paged_control_value(PyObject*, PyObject* args) {
    int size = 0;
    PyObject* cookie_obj;
    if (!PyArg_ParseTuple(args, "iO:paged_control_value", &size, &cookie_obj)) return nullptr;
    // Zero passes this check; only negative sizes are refused.
    if (size < 0) {
        PyErr_SetString(PyExc_ValueError, "page_size must be at least 0");
        return nullptr;
    }
    Text cookie;
    if (!value_arg(cookie_obj, "cookie", cookie)) return nullptr;
    OwnedValue value;
    const int rc = v3::encode_paged(size, cookie.c_str, static_cast<size_t>(cookie.size), &value.bv);
    if (rc != 0) return raise_code(Api::modern, rc);
    return value.to_bytes();
}

PyObject* parse_paged_control_value(PyObject*, PyObject* value_obj) {
    Text value;
    if (!value_arg(value_obj, "value", value)) return nullptr;
    int estimate = 0;
    OwnedValue cookie;
    const int rc = v3::decode_paged(value.c_str, static_cast<size_t>(value.size), &estimate, &cookie.bv);
    if (rc != 0) return raise_code(Api::modern, rc, "not a paged results response value");
    // N hands the new bytes object over to the tuple. If to_bytes failed, Py_BuildValue sees the
    // null and fails too, leaving the exception set.
    return Py_BuildValue("(iN)", estimate, cookie.to_bytes());
}

PyObject* parse_passwd_value(PyObject*, PyObject* value_obj) {
    if (value_obj == Py_None) Py_RETURN_NONE;
    Text value;
    if (!value_arg(value_obj, "value", value)) return nullptr;
    OwnedValue generated;
    const int rc = v3::decode_passwd(value.c_str, static_cast<size_t>(value.size), &generated.bv);
    if (rc != 0) return raise_code(Api::modern, rc, "not a password modify response value");
    // A null pointer gives None, while a non-null one of length 0 would give b"".
    if (!generated.bv.bv_val) Py_RETURN_NONE;
    PyObject* result = generated.to_bytes();
    // Wipes the C copy of the password before the destructor frees it; a plain memset just before
    // a free could be optimised away. This also runs when to_bytes failed, and the returned bytes
    // object keeps its own copy.
    explicit_bzero(generated.bv.bv_val, generated.bv.bv_len);
    return result;
}

}  // namespace

PyMethodDef value_functions[] = {
    {"sort_control_value", sort_control_value, METH_O,
     "sort_control_value(keys) -> bytes\n\nThe server-side sort request value for (name, rule or None, reverse)\n"
     "keys."},
    {"paged_control_value", paged_control_value, METH_VARARGS,
     "paged_control_value(size, cookie) -> bytes\n\nThe simple paged results request value."},
    {"parse_paged_control_value", parse_paged_control_value, METH_O,
     "parse_paged_control_value(value) -> (estimate, cookie)"},
    {"parse_passwd_value", parse_passwd_value, METH_O,
     "parse_passwd_value(value) -> bytes | None\n\nThe generated password of a password modify response."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace orvel
