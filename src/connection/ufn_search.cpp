/*
 * Runs user-friendly-name searches and keeps the settings they depend on. The two setters change
 * the settings stored in the connection object, and each search copies them before it releases the
 * GIL, so a change made meanwhile shows only in the next search. The search itself follows the
 * pattern of search_st: one adapter call, the first entries walked before end(), the rest
 * converted afterwards.
 */
#include "connection/methods.h"
#include "connection/outcome.h"

#include "adapter/ufn.h"
#include "convert/attrlist.h"
#include "convert/entries.h"
#include "base/text.h"
#include "base/errors.h"

#include <cerrno>
#include <memory>

namespace orvel {

const char ufn_doc[] =
    "ufn_setfilter(filtername) -> None\n"
    "ufn_setprefix(prefix) -> None\n"
    "ufn_search_s(ufn, attrlist [,attrsonly=0])\n"
    "\n"
    "\tUser-friendly-name searches. ufn_search_s resolves a name such as\n"
    "\t\"Babs Jensen, Example, US\" (components separated by commas, most\n"
    "\tspecific first) and returns the entries it names, as search_s does.\n"
    "\tufn_setfilter loads the filter configuration file that says how\n"
    "\tcomponents are looked up; ufn_setprefix sets a name that is tried\n"
    "\tappended to every name first. Both settings belong to this\n"
    "\tconnection. The LDAP library's user-friendly-name functions,\n"
    "\twhich libldap no longer has, are provided by this module; its\n"
    "\tREADME describes the notation and the configuration file format.";

PyObject* connection_ufn_search_s(LDAPObject* self, PyObject* args) {
    Text ufn;
    // Required here, unlike in search_st: only attrsonly follows the "|" in the format.
    PyObject* attrlist = nullptr;
    int attrsonly = 0;
    if (!PyArg_ParseTuple(args, "O&O|i:ufn_search_s", text_converter, &ufn, &attrlist, &attrsonly)) {
        return nullptr;
    }
    if (connection_not_valid(self)) return nullptr;
    // The search runs without the GIL, while another thread may set a new
    // filter configuration or prefix: it works on a copy.
    std::unique_ptr<adapter::UfnSettings> settings = adapter::copy_ufn_settings(self->ufn);
    // A null copy is taken as lack of memory, and no library call has been started yet.
    if (!settings) return PyErr_NoMemory();

    StringListGuard attrs;
    // Needs the GIL, so it is done before the Call begins.
    if (!string_list_from_python(attrlist, &attrs.list)) return nullptr;
    LDAPMessage* res = nullptr;
    Call call(self);
    if (!call) return nullptr;
    // After the call, so that it goes first, while the call lock still
    // guards the connection's span arrays.
    EntryConversion conversion(*self->spans, *self->names);
    const int rc = adapter::ufn_search_s(call.handle(), *settings, ufn.c_str, attrs.list.array, attrsonly, &res);
    // Only a zero rc with a chain starts the conversion; entries_or_error handles the other cases.
    start_entries(call, rc, res, conversion);
    call.end();
    free_string_list(&attrs.list);
    return entries_or_error(call, rc, res, conversion);
}

PyObject* connection_ufn_setfilter(LDAPObject* self, PyObject* args) {
    Text filtername;
    if (!PyArg_ParseTuple(args, "O&:ufn_setfilter", text_converter, &filtername)) return nullptr;
    if (connection_not_valid(self)) return nullptr;
    // The answer is 0 or an errno value, not -1. It is stored in errno because
    // raise_connection_error is given no code, so nothing that could change errno may come between
    // the two.
    const int error = adapter::ufn_setfilter(&self->ufn, filtername.c_str);
    if (error != 0) {
        errno = error;
        return raise_connection_error(nullptr);
    }
    Py_RETURN_NONE;
}

PyObject* connection_ufn_setprefix(LDAPObject* self, PyObject* args) {
    Text prefix;
    if (!PyArg_ParseTuple(args, "O&:ufn_setprefix", text_converter, &prefix)) return nullptr;
    if (connection_not_valid(self)) return nullptr;
    // Lack of memory is the one failure reported here, so false becomes MemoryError.
    if (!adapter::ufn_setprefix(&self->ufn, prefix.c_str)) return PyErr_NoMemory();
    Py_RETURN_NONE;
}

}  // namespace orvel
