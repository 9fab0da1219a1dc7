// The module functions for DNs and LDAP URLs: dn2ufn, explode_dn and
// is_ldap_url.
#pragma once

#include "base/pyref.h"

namespace orvel {

extern const char dn2ufn_doc[];
extern const char explode_dn_doc[];
extern const char is_ldap_url_doc[];

PyObject* module_dn2ufn(PyObject* module, PyObject* args);
PyObject* module_explode_dn(PyObject* module, PyObject* args);
PyObject* module_is_ldap_url(PyObject* module, PyObject* args);

}  // namespace orvel
