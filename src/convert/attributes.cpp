#include "convert/attributes.h"

namespace orvel {

namespace {

PyObject* empty_tuple = nullptr;  // the arguments of dict's tp_new

PyObject* new_ref(PyObject* obj) {
    Py_INCREF(obj);
    return obj;
}

// Equal but for the case of ASCII letters; other characters compare as they
// are.
bool same_name(PyObject* a, PyObject* b) {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(a);
    if (PyUnicode_GET_LENGTH(b) != n) return false;
    const int kind_a = PyUnicode_KIND(a), kind_b = PyUnicode_KIND(b);
    const void* data_a = PyUnicode_DATA(a);
    const void* data_b = PyUnicode_DATA(b);
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 x = PyUnicode_READ(kind_a, data_a, i);
        Py_UCS4 y = PyUnicode_READ(kind_b, data_b, i);
        if (x == y) continue;
        if (x >= 'A' && x <= 'Z') x += 'a' - 'A';
        if (y >= 'A' && y <= 'Z') y += 'a' - 'A';
        if (x != y) return false;
    }
    return true;
}

// The value under `key` (borrowed): the exact key first, then any str key
// that differs only in case. Null without an exception when there is none,
// null with one when the key cannot be hashed.
PyObject* find(PyObject* self, PyObject* key) {
    PyObject* value = PyDict_GetItemWithError(self, key);
    if (value || PyErr_Occurred() || !PyUnicode_Check(key)) return value;
    Py_ssize_t pos = 0;
    PyObject *name, *found;
    // The walk runs no Python code: the dict cannot change under it.
    while (PyDict_Next(self, &pos, &name, &found)) {
        if (PyUnicode_Check(name) && same_name(name, key)) return found;
    }
    return nullptr;
}

PyObject* attributes_subscript(PyObject* self, PyObject* key) {
    PyObject* value = find(self, key);
    if (value) return new_ref(value);
    if (!PyErr_Occurred()) {
        PyRef args(PyTuple_Pack(1, key));
        if (args) PyErr_SetObject(PyExc_KeyError, args.get());
    }
    return nullptr;
}

int attributes_contains(PyObject* self, PyObject* key) {
    if (find(self, key)) return 1;
    return PyErr_Occurred() ? -1 : 0;
}

PyObject* attributes_get(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs < 1 || nargs > 2) {
        PyErr_Format(PyExc_TypeError, "get expected 1 or 2 arguments, got %zd", nargs);
        return nullptr;
    }
    PyObject* value = find(self, args[0]);
    if (value) return new_ref(value);
    if (PyErr_Occurred()) return nullptr;
    return new_ref(nargs > 1 ? args[1] : Py_None);
}

PyObject* attributes_copy(PyObject* self, PyObject*) {
    PyRef copy(PyObject_CallObject(reinterpret_cast<PyObject*>(Py_TYPE(self)), nullptr));
    if (!copy || PyDict_Update(copy.get(), self) < 0) return nullptr;
    return copy.release();
}

// A static type is not one that pickle's older protocols can rebuild by
// themselves: the type and a plain dict of the items.
PyObject* attributes_reduce(PyObject* self, PyObject*) {
    PyRef items(PyDict_Copy(self));
    if (!items) return nullptr;
    return Py_BuildValue("(O(O))", reinterpret_cast<PyObject*>(Py_TYPE(self)), items.get());
}

PyMappingMethods attributes_mapping = {
    nullptr,               // mp_length: dict's
    attributes_subscript,  // mp_subscript
    nullptr,               // mp_ass_subscript: dict's
};

PySequenceMethods attributes_sequence = {};

PyMethodDef attributes_methods[] = {
    {"get", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(attributes_get)), METH_FASTCALL,
     "get(name, default=None)\n\nThe values of the attribute `name`, whatever its case, or `default`."},
    {"copy", attributes_copy, METH_NOARGS, "A shallow copy, an Attributes too."},
    {"__reduce__", attributes_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyTypeObject AttributesType = {
    PyVarObject_HEAD_INIT(nullptr, 0)
    "orvel.Attributes",  // tp_name
};

bool add_attributes_type(PyObject* module) {
    if (!(AttributesType.tp_flags & Py_TPFLAGS_READY)) {
        attributes_sequence.sq_contains = attributes_contains;
        AttributesType.tp_basicsize = sizeof(PyDictObject);
        AttributesType.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE;
        AttributesType.tp_doc =
            "An entry's attributes: a dict of names to lists of values whose\n"
            "[], `in` and get() find a name whatever its case (cn, CN and cN are\n"
            "one attribute). Iteration, repr and comparison keep the names as\n"
            "the server sent them.";
        AttributesType.tp_as_mapping = &attributes_mapping;
        AttributesType.tp_as_sequence = &attributes_sequence;
        AttributesType.tp_methods = attributes_methods;
        AttributesType.tp_base = &PyDict_Type;
        empty_tuple = PyTuple_New(0);
        if (!empty_tuple || PyType_Ready(&AttributesType) < 0) return false;
    }
    Py_INCREF(&AttributesType);
    if (PyModule_AddObject(module, "Attributes", reinterpret_cast<PyObject*>(&AttributesType)) < 0) {
        Py_DECREF(&AttributesType);
        return false;
    }
    return true;
}

PyObject* new_attributes() {
    return PyDict_Type.tp_new(&AttributesType, empty_tuple, nullptr);
}

}  // namespace orvel
