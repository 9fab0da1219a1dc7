#include "connection/methods.h"

namespace orvel {

namespace {

template <PyObject* (*F)(LDAPObject*, PyObject*)>
PyObject* method(PyObject* self, PyObject* args) {
    return F(reinterpret_cast<LDAPObject*>(self), args);
}

}  // namespace

// Each entry goes in its documented place:
//   unbind unbind_s | abandon add add_s bind bind_s | set_rebind_proc |
//   simple_bind simple_bind_s compare compare_s delete delete_s modify
//   modify_s modrdn modrdn_s | result | search search_s search_st |
//   ufn_search_s ufn_setfilter ufn_setprefix | url_search_s url_search_st
PyMethodDef connection_methods[] = {
    {"unbind", method<connection_unbind>, METH_VARARGS, unbind_doc},
    {"unbind_s", method<connection_unbind>, METH_VARARGS, unbind_doc},

    {"result", method<connection_result>, METH_VARARGS, result_doc},

    {"search", method<connection_search>, METH_VARARGS, search_doc},
    {"search_s", method<connection_search_st>, METH_VARARGS, search_doc},
    {"search_st", method<connection_search_st>, METH_VARARGS, search_doc},

    {nullptr, nullptr, 0, nullptr},
};

}  // namespace orvel
