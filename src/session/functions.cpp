#include "session/functions.h"

#include "session/sync.h"

namespace orvel {

namespace {

// Each file of the extension contributes one table here.
PyMethodDef* const kTables[] = {
    sync_functions,
};

}  // namespace

bool add_session_functions(PyObject* module) {
    for (PyMethodDef* table : kTables) {
        if (table && PyModule_AddFunctions(module, table) < 0) return false;
    }
    return true;
}

}  // namespace orvel
