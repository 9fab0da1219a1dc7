// The module's entry point and its function table.
#include "adapter/session.h"
#include "connection/connection.h"
#include "module/constants.h"
#include "module/dn_utils.h"
#include "base/errors.h"

namespace orvel {

namespace {

// Must have static storage: the function objects made from it keep pointers to these entries. The
// null entry at the end stops the loop in add_module_functions().
PyMethodDef module_functions[] = {
    {"open", connection_open, METH_VARARGS, connection_open_doc},
    {"dn2ufn", module_dn2ufn, METH_VARARGS, dn2ufn_doc},
    {"explode_dn", module_explode_dn, METH_VARARGS, explode_dn_doc},
    {"is_ldap_url", module_is_ldap_url, METH_VARARGS, is_ldap_url_doc},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "_orvel",
    nullptr,  // no docstring
    -1,       // module-wide state, single-phase initialisation
    nullptr,  // functions are stored into the dictionary in their order
    nullptr, nullptr, nullptr, nullptr,
};

// On failure the exception simply stays set, and init_module() looks for it before the next step.
void add_module_version(PyObject* dict) {
    PyRef version(PyUnicode_FromString(ORVEL_VERSION));
    if (version) PyDict_SetItemString(dict, "__version__", version.get());
}

void add_module_functions(PyObject* dict, PyMethodDef* table) {
    for (PyMethodDef* def = table; def->ml_meth; ++def) {
        // No self object is bound, so the functions get null as their first argument.
        PyRef function(PyCFunction_New(def, nullptr));
        if (!function) return;
        PyDict_SetItemString(dict, def->ml_name, function.get());
    }
}

PyObject* init_module() {
    // The type and the library are made ready before the module exists, so a failure here leaves
    // no module to undo.
    if (!ready_connection_type()) return nullptr;
    if (!adapter::initialize()) {
        PyErr_SetString(PyExc_RuntimeError, "libldap could not be initialised");
        return nullptr;
    }
    PyRef module(PyModule_Create(&module_def));
    if (!module) return nullptr;
    // Borrowed from the module, so it is not released here.
    PyObject* dict = PyModule_GetDict(module.get());

    // Each step leaves its failure pending and stores nothing after it.
    add_module_version(dict);
    if (!PyErr_Occurred()) add_module_constants(dict);
    if (!PyErr_Occurred()) add_module_errors(dict);
    if (!PyErr_Occurred()) add_module_functions(dict, module_functions);
    if (PyErr_Occurred()) return nullptr;
    return module.release();
}

}  // namespace

}  // namespace orvel

// Any failure reaches Python as an ImportError whose cause is the original exception.
PyMODINIT_FUNC PyInit__orvel() {
    PyObject* module = orvel::init_module();
    if (module) return module;

    // raise ImportError(...) from the error that stopped the set-up
    PyObject *type, *cause, *traceback;
    // Takes the pending exception out of the interpreter, which makes room for the ImportError and
    // passes the three references to this function.
    PyErr_Fetch(&type, &cause, &traceback);
    PyErr_NormalizeException(&type, &cause, &traceback);
    // Normalising does not attach the traceback to the exception object, so it would be lost once
    // the original is only a cause.
    if (cause && traceback) PyException_SetTraceback(cause, traceback);
    Py_XDECREF(type);
    Py_XDECREF(traceback);

    PyErr_SetString(PyExc_ImportError, "can't initialize module _orvel");
    PyObject *itype, *error, *itraceback;
    PyErr_Fetch(&itype, &error, &itraceback);
    PyErr_NormalizeException(&itype, &error, &itraceback);
    if (error && cause) {
        // The two calls below take one reference each and the fetch gave only one, so a second is
        // added.
        Py_INCREF(cause);
        PyException_SetContext(error, cause);  // steals
        PyException_SetCause(error, cause);    // steals
    } else {
        Py_XDECREF(cause);
    }
    // Takes over all three references, so nothing is left to release.
    PyErr_Restore(itype, error, itraceback);
    return nullptr;
}
