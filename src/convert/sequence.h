// A private copy of a caller's sequence. The caller's list may change while
// it is read (an item's __iter__, __class__ or __index__ can clear or grow
// it, and PySequence_Fast of a list is the list itself); a tuple of our own
// keeps both its length and its items alive for the whole conversion.
#pragma once

#include "base/pyref.h"

namespace orvel {

// A new tuple of the items of `obj`, or null with an exception set. With a
// `message`, an object that cannot be iterated raises TypeError(message), as
// PySequence_Fast does.
inline PyObject* private_tuple(PyObject* obj, const char* message = nullptr) {
    if (PyTuple_CheckExact(obj)) {
        Py_INCREF(obj);
        return obj;
    }
    if (PyList_CheckExact(obj)) return PyList_AsTuple(obj);
    PyRef iterator(PyObject_GetIter(obj));
    if (!iterator) {
        if (message && PyErr_ExceptionMatches(PyExc_TypeError)) PyErr_SetString(PyExc_TypeError, message);
        return nullptr;
    }
    // Item by item into a list that grows as they come: PySequence_Tuple
    // would size its tuple by the object's own __len__ or length hint,
    // which may claim billions of items.
    PyRef items(PyList_New(0));
    if (!items) return nullptr;
    while (PyObject* item = PyIter_Next(iterator.get())) {
        const int rc = PyList_Append(items.get(), item);
        Py_DECREF(item);
        if (rc < 0) return nullptr;
    }
    if (PyErr_Occurred()) return nullptr;
    return PyList_AsTuple(items.get());
}

}  // namespace orvel
