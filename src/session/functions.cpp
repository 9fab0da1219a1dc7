/*
 * Fills the module in two stages, first the exceptions and types and then the function tables one
 * by one, stopping with false at the first step that fails.
 */
#include "session/functions.h"

#include "session/dn.h"
#include "session/drain.h"
#include "session/errors.h"
#include "session/parts.h"
#include "session/session.h"
#include "session/sync.h"
#include "session/values.h"

namespace orvel {

namespace {

// Each file of the extension contributes one table here.
PyMethodDef* const kTables[] = {
    session::error_functions,
    session::value_functions,
    dn_functions,
    sync_functions,
    session::drain_functions,
};

}  // namespace

bool add_session_functions(PyObject* module) {
    // The || chain runs left to right, so the exceptions are in place before either type is added.
    if (!session::add_session_errors(module) || !session::add_result_type(module) ||
        !session::add_session_type(module)) {
        return false;
    }
    for (PyMethodDef* table : kTables) {
        if (table && PyModule_AddFunctions(module, table) < 0) return false;
    }
    return true;
}

}  // namespace orvel
