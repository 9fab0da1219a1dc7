/*
 * Converts controls in both directions between Python tuples and libldap's arrays. For requests,
 * assign copies the caller's sequence into a private tuple, fills a libldap array from it and
 * keeps the Python objects that own the bytes, so array and owners share the lifetime of one
 * RequestControls. For responses, controls_to_python builds a tuple per control and rebuilds it as
 * the process-wide control type if set_control_type has been called.
 */
#include "convert/controls.h"

#include "base/text.h"
#include "convert/sequence.h"

#include <cstring>
#include <new>

namespace orvel {

namespace {

// The result is false in every case, so that assign can raise and return in one statement.
bool bad_control(const char* argument, PyObject* item) {
    PyErr_Format(PyExc_TypeError,
                 "%s must be a sequence of (oid, value, critical) controls, not one of %.200s",
                 argument, Py_TYPE(item)->tp_name);
    return false;
}

}  // namespace

// Call this once on a new object, since neither array_ nor owners_ is cleared first. None and an
// empty sequence both succeed and leave get() null.
bool RequestControls::assign(PyObject* obj, const char* argument) {
    if (obj == Py_None) return true;
    if (PyUnicode_Check(obj) || PyBytes_Check(obj) || !PySequence_Check(obj)) {
        PyErr_Format(PyExc_TypeError, "%s must be a sequence of controls, not %.200s", argument,
                     Py_TYPE(obj)->tp_name);
        return false;
    }
    PyRef items(private_tuple(obj));
    if (!items) return false;
    const Py_ssize_t count = PyTuple_GET_SIZE(items.get());
    if (count == 0) return true;
    LDAPControl** array = adapter::v3::new_request_controls(static_cast<size_t>(count));
    if (!array) {
        PyErr_NoMemory();
        return false;
    }
    // Stored before any later step can fail, so that the destructor frees the array on each of the
    // early returns below.
    array_ = array;
    try {
        // Room for the tuple plus an oid and a value owner per control, 7 slots for 3 controls.
        // With that reserved, no push_back below has to allocate, so none can throw.
        owners_.reserve(static_cast<size_t>(count) * 2 + 1);
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return false;
    }
    // The items below are borrowed from this tuple, which keeps them alive even if a truth test
    // runs Python code that changes the caller's sequence.
    owners_.push_back(std::move(items));
    PyObject* tuple = owners_.back().get();
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* item = PyTuple_GET_ITEM(tuple, i);
        if (!PyTuple_Check(item) || PyTuple_GET_SIZE(item) < 2 || PyTuple_GET_SIZE(item) > 3) {
            return bad_control(argument, item);
        }
        Text oid;
        if (!text_converter(PyTuple_GET_ITEM(item, 0), &oid)) {
            // Only a wrong type is reworded to name the argument; other exceptions from the
            // converter reach the caller unchanged.
            if (PyErr_ExceptionMatches(PyExc_TypeError)) {
                PyErr_Clear();
                PyErr_Format(PyExc_TypeError, "the oid of a control in %s must be str, not %.200s", argument,
                             Py_TYPE(PyTuple_GET_ITEM(item, 0))->tp_name);
            }
            return false;
        }
        PyObject* raw_value = PyTuple_GET_ITEM(item, 1);
        Text value;
        if (raw_value != Py_None) {
            const int found = bytes_of(raw_value, value);
            if (found < 0) return false;
            if (found == 0) {
                PyErr_Format(PyExc_TypeError, "the value of a control in %s must be bytes or None, not %.200s",
                             argument, Py_TYPE(raw_value)->tp_name);
                return false;
            }
        }
        bool critical = false;
        if (PyTuple_GET_SIZE(item) == 3) {
            // May run a Python __bool__ or __len__, which can raise. A tuple of two items is not
            // critical.
            const int truth = PyObject_IsTrue(PyTuple_GET_ITEM(item, 2));
            if (truth < 0) return false;
            critical = truth != 0;
        }
        const char* bytes = value.size > 0 ? value.c_str : nullptr;
        adapter::v3::set_request_control(array_, static_cast<size_t>(i), oid.c_str, bytes,
                                         static_cast<size_t>(value.size), critical);
        // Moving the reference does not move the object, so the pointers just stored in the array
        // stay valid after oid and value go out of scope.
        owners_.push_back(std::move(oid.owner));
        if (value.owner) owners_.push_back(std::move(value.owner));
    }
    return true;
}

namespace {

PyObject* control_type = nullptr;

}  // namespace

// cls must be a tuple subclass, because controls_to_python passes it to tuple's tp_new. Taking the
// new reference before dropping the old one keeps the type alive when the same class is set twice.
void set_control_type(PyObject* cls) noexcept {
    Py_INCREF(cls);
    Py_XSETREF(control_type, cls);
}

PyObject* controls_to_python(LDAPControl** controls) {
    const size_t count = adapter::v3::control_count(controls);
    PyRef list(PyList_New(static_cast<Py_ssize_t>(count)));
    if (!list) return nullptr;
    for (size_t i = 0; i < count; ++i) {
        const char* oid = nullptr;
        const berval* value = nullptr;
        bool critical = false;
        adapter::v3::control_at(controls, i, &oid, &value, &critical);
        // y# turns a null pointer into None, so a control without a value passes an empty string
        // and length 0 to get b"". N gives the oid string to the tuple.
        PyObject* item = Py_BuildValue("(Ny#O)", text_to_python(oid ? oid : ""),
                                       value ? value->bv_val : "",
                                       static_cast<Py_ssize_t>(value ? value->bv_len : 0),
                                       critical ? Py_True : Py_False);
        if (!item) return nullptr;
        if (control_type) {
            // tuple.__new__ of the subclass, as a NamedTuple's own __new__ does
            PyRef fields(item);
            // tuple's tp_new takes a single iterable, so the three fields are wrapped once more,
            // as ((oid, value, critical),).
            PyRef args(PyTuple_Pack(1, fields.get()));
            if (!args) return nullptr;
            item = PyTuple_Type.tp_new(reinterpret_cast<PyTypeObject*>(control_type), args.get(), nullptr);
            if (!item) return nullptr;
        }
        // Takes over the reference to item. Slots not yet reached are null, which the list's
        // deallocation tolerates on an early return.
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
    }
    return list.release();
}

}  // namespace orvel
