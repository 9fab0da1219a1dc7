// The connection object's methods and type slots, one file per concern.
#pragma once

#include "connection/connection.h"

namespace orvel {

// The method table, in its documented order.
extern PyMethodDef connection_methods[];

// Type slots (attributes.cpp).
PyObject* connection_getattr(PyObject* self, PyObject* name);
// As a setattro slot, this also handles deletion: Python passes a null value for "del
// connection.name". It answers 0 for success and -1 with an exception set.
int connection_setattr(PyObject* self, PyObject* name, PyObject* value);
PyObject* connection_repr(PyObject* self);

// connection.cpp
extern const char unbind_doc[];
// The methods from here on take LDAPObject* where PyCFunction has PyObject*, so their entries in
// the method table need a cast.
PyObject* connection_unbind(LDAPObject* self, PyObject* args);

// bind.cpp
extern const char bind_doc[];
PyObject* connection_bind(LDAPObject* self, PyObject* args);
PyObject* connection_bind_s(LDAPObject* self, PyObject* args);
PyObject* connection_simple_bind(LDAPObject* self, PyObject* args);
PyObject* connection_simple_bind_s(LDAPObject* self, PyObject* args);

// update.cpp
extern const char abandon_doc[];
extern const char add_doc[];
extern const char compare_doc[];
extern const char delete_doc[];
extern const char modify_doc[];
extern const char modrdn_doc[];
PyObject* connection_abandon(LDAPObject* self, PyObject* args);
// In this group the plain name sends the request and returns its message id, which result() takes;
// the _s name waits for the server's answer.
PyObject* connection_add(LDAPObject* self, PyObject* args);
PyObject* connection_add_s(LDAPObject* self, PyObject* args);
PyObject* connection_compare(LDAPObject* self, PyObject* args);
// Returns 1 or 0, unlike the other _s methods of this group, which return None.
PyObject* connection_compare_s(LDAPObject* self, PyObject* args);
PyObject* connection_delete(LDAPObject* self, PyObject* args);
PyObject* connection_delete_s(LDAPObject* self, PyObject* args);
PyObject* connection_modify(LDAPObject* self, PyObject* args);
PyObject* connection_modify_s(LDAPObject* self, PyObject* args);
PyObject* connection_modrdn(LDAPObject* self, PyObject* args);
PyObject* connection_modrdn_s(LDAPObject* self, PyObject* args);

// rebind.cpp
extern const char set_rebind_proc_doc[];
// The registration is one for the whole module: a function set on a second connection replaces the
// first one's, and None given on one connection also removes a function set on another.
PyObject* connection_set_rebind_proc(LDAPObject* self, PyObject* args);

// result.cpp
extern const char result_doc[];
PyObject* connection_result(LDAPObject* self, PyObject* args);

// search.cpp
extern const char search_doc[];
PyObject* connection_search(LDAPObject* self, PyObject* args);
// Serves search_s too, so both names accept the timeout argument.
PyObject* connection_search_st(LDAPObject* self, PyObject* args);

// ufn_search.cpp
extern const char ufn_doc[];
PyObject* connection_ufn_search_s(LDAPObject* self, PyObject* args);
PyObject* connection_ufn_setfilter(LDAPObject* self, PyObject* args);
PyObject* connection_ufn_setprefix(LDAPObject* self, PyObject* args);

// url_search.cpp
extern const char url_search_doc[];
PyObject* connection_url_search_st(LDAPObject* self, PyObject* args);

}  // namespace orvel
