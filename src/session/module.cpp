// orvel._session: the low-level LDAPv3 connection type and the helper
// functions that the orvel package builds its modern API on. It links the
// same adapter, base and conversion library as _orvel.
#include "convert/attributes.h"
#include "convert/entry.h"
#include "session/functions.h"

namespace orvel {

namespace {

PyModuleDef session_module_def = {
    PyModuleDef_HEAD_INIT,
    "orvel._session",
    "Low-level LDAPv3 connections over libldap (used by orvel.Connection and orvel.aio).",
    -1,
    nullptr,
    nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

}  // namespace orvel

PyMODINIT_FUNC PyInit__session() {
    orvel::PyRef module(PyModule_Create(&orvel::session_module_def));
    if (!module) return nullptr;
    if (!orvel::add_session_functions(module.get()) || !orvel::add_attributes_type(module.get()) ||
        !orvel::add_entry_type(module.get()))
        return nullptr;
    return module.release();
}
