// orvel._session: the low-level LDAPv3 connection type and the helper
// functions that the orvel package builds its modern API on. It links the
// same adapter, base and conversion library as _orvel.
#include "convert/attributes.h"
#include "convert/control_values.h"
#include "convert/dn.h"
#include "convert/entry.h"
#include "convert/sync_values.h"
#include "session/drain.h"
#include "session/errors.h"
#include "session/kerberos.h"
#include "session/parts.h"
#include "session/session.h"
#include "session/typed.h"

namespace orvel {

namespace {

// Each part of the extension contributes one table here.
PyMethodDef* const kTables[] = {
    session::error_functions,
    value_functions,
    dn_functions,
    sync_functions,
    session::drain_functions,
    session::typed_functions,
    session::kerberos_functions,
};

PyModuleDef session_module_def = {
    PyModuleDef_HEAD_INIT,
    "orvel._session",
    "Low-level LDAPv3 connections over libldap (used by orvel.Connection and orvel.aio).",
    -1,
    nullptr,
    nullptr, nullptr, nullptr, nullptr,
};

bool add_session_parts(PyObject* module) {
    if (!session::add_session_errors(module) || !session::add_result_type(module) ||
        !session::add_session_type(module) || !session::note_main_thread() || !add_attributes_type(module) ||
        !add_entry_type(module)) {
        return false;
    }
    for (PyMethodDef* table : kTables) {
        if (PyModule_AddFunctions(module, table) < 0) return false;
    }
    return true;
}

}  // namespace

}  // namespace orvel

PyMODINIT_FUNC PyInit__session() {
    orvel::PyRef module(PyModule_Create(&orvel::session_module_def));
    if (!module || !orvel::add_session_parts(module.get()) || !orvel::add_attributes_type(module.get())) {
        return nullptr;
    }
    return module.release();
}
