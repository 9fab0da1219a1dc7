#include "connection/methods.h"

#include <cstring>

namespace orvel {

namespace {

PyObject* method_names() {
    PyRef names(PyList_New(0));
    if (!names) return nullptr;
    for (PyMethodDef* def = connection_methods; def->ml_name; ++def) {
        PyRef name(PyUnicode_FromString(def->ml_name));
        if (!name || PyList_Append(names.get(), name.get()) < 0) return nullptr;
    }
    return names.release();
}

// The method table's look-up: a bound method, or the list of names.
PyObject* find_method(PyObject* self, const char* name) {
    if (strcmp(name, "__methods__") == 0) return method_names();
    for (PyMethodDef* def = connection_methods; def->ml_name; ++def) {
        if (strcmp(name, def->ml_name) == 0) return PyCFunction_New(def, self);
    }
    return nullptr;
}

}  // namespace

PyObject* connection_getattr(PyObject* obj, PyObject* name_obj) {
    const char* name = PyUnicode_Check(name_obj) ? PyUnicode_AsUTF8(name_obj) : nullptr;
    if (!name) return PyObject_GenericGetAttr(obj, name_obj);
    LDAPObject* self = reinterpret_cast<LDAPObject*>(obj);

    if (strcmp(name, "valid") == 0) return PyLong_FromLong(self->valid);

    if (PyObject* method = find_method(obj, name)) return method;
    if (PyErr_Occurred()) return nullptr;
    return PyObject_GenericGetAttr(obj, name_obj);
}

}  // namespace orvel
