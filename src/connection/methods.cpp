#include "connection/methods.h"

namespace orvel {

namespace {

template <PyObject* (*F)(LDAPObject*, PyObject*)>
PyObject* method(PyObject* self, PyObject* args) {
    return F(reinterpret_cast<LDAPObject*>(self), args);
}

}  // namespace

PyMethodDef connection_methods[] = {
    {"unbind", method<connection_unbind>, METH_VARARGS, unbind_doc},
    {"unbind_s", method<connection_unbind>, METH_VARARGS, unbind_doc},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace orvel
