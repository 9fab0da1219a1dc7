/*
 * Maps the Python method names of a connection to the functions that implement them.
 * connection_getattr scans the table linearly up to the entry with a null name, binds the first
 * match to the object, and builds __methods__ in table order. It tests the field names first, so
 * an entry named like a field, such as "error", could not be reached. Names that share a function
 * behave alike: unbind and unbind_s both run connection_unbind, whose argument errors say "unbind"
 * for either.
 */
#include "connection/methods.h"

namespace orvel {

namespace {

// The table's entry for a method of the connection type.
template <PyObject* (*F)(LDAPObject*, PyObject*)>
PyObject* method(PyObject* self, PyObject* args) {
    // F is a template argument, so each instantiation is a plain function with the exact signature
    // the table expects, and no function pointer needs casting. The object cast relies on
    // LDAPObject starting with PyObject_HEAD and on find_method binding entries to connections;
    // the type is not checked here.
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

    {"abandon", method<connection_abandon>, METH_VARARGS, abandon_doc},
    {"add", method<connection_add>, METH_VARARGS, add_doc},
    {"add_s", method<connection_add_s>, METH_VARARGS, add_doc},
    {"bind", method<connection_bind>, METH_VARARGS, bind_doc},
    {"bind_s", method<connection_bind_s>, METH_VARARGS, bind_doc},

    {"set_rebind_proc", method<connection_set_rebind_proc>, METH_VARARGS, set_rebind_proc_doc},

    {"simple_bind", method<connection_simple_bind>, METH_VARARGS, bind_doc},
    {"simple_bind_s", method<connection_simple_bind_s>, METH_VARARGS, bind_doc},
    {"compare", method<connection_compare>, METH_VARARGS, compare_doc},
    {"compare_s", method<connection_compare_s>, METH_VARARGS, compare_doc},
    {"delete", method<connection_delete>, METH_VARARGS, delete_doc},
    {"delete_s", method<connection_delete_s>, METH_VARARGS, delete_doc},
    {"modify", method<connection_modify>, METH_VARARGS, modify_doc},
    {"modify_s", method<connection_modify_s>, METH_VARARGS, modify_doc},
    {"modrdn", method<connection_modrdn>, METH_VARARGS, modrdn_doc},
    {"modrdn_s", method<connection_modrdn_s>, METH_VARARGS, modrdn_doc},

    {"result", method<connection_result>, METH_VARARGS, result_doc},

    {"search", method<connection_search>, METH_VARARGS, search_doc},
    {"search_s", method<connection_search_st>, METH_VARARGS, search_doc},
    {"search_st", method<connection_search_st>, METH_VARARGS, search_doc},

    {"ufn_search_s", method<connection_ufn_search_s>, METH_VARARGS, ufn_doc},
    {"ufn_setfilter", method<connection_ufn_setfilter>, METH_VARARGS, ufn_doc},
    {"ufn_setprefix", method<connection_ufn_setprefix>, METH_VARARGS, ufn_doc},
    {"url_search_s", method<connection_url_search_st>, METH_VARARGS, url_search_doc},
    {"url_search_st", method<connection_url_search_st>, METH_VARARGS, url_search_doc},

    {nullptr, nullptr, 0, nullptr},
};

}  // namespace orvel
