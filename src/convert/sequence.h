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
    if (!message) return PySequence_Tuple(obj);
    PyRef iterator(PyObject_GetIter(obj));
    if (!iterator) {
        if (PyErr_ExceptionMatches(PyExc_TypeError)) PyErr_SetString(PyExc_TypeError, message);
        return nullptr;
    }
    return PySequence_Tuple(iterator.get());
}

}  // namespace orvel
