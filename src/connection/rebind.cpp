// set_rebind_proc and the procedure libldap calls while it follows a
// referral: it asks the registered Python function for (who, cred, method)
// and binds on the referred connection with them.
#include "connection/rebind.h"

#include "adapter/codes.h"
#include "adapter/rebind.h"
#include "connection/methods.h"
#include "base/text.h"
#include "base/errors.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

namespace orvel {

namespace {

// Codes handed back to libldap; any nonzero one fails the referral.
constexpr int kSuccess = adapter::code::success;
constexpr int kFunctionFailed = adapter::code::operations_error;
constexpr int kNoMemory = adapter::code::no_memory;
constexpr int kRefused = adapter::code::other;  // no registration serves this handle

// One registration for the whole module: the function (a reference of its
// own) and the connection it serves (not kept alive; emptied when that
// object is freed). The callback reads it without the GIL, so both are
// changed together under this lock. Python references are dropped only
// after the lock is released: a finalizer must not run while it is held.
std::mutex registration_lock;
PyObject* rebind_function = nullptr;
LDAPObject* rebind_callback_ld = nullptr;

// Swaps in a new registration; returns the previous function's reference.
PyRef replace_registration(PyObject* function, LDAPObject* connection) {
    std::lock_guard<std::mutex> guard(registration_lock);
    PyRef previous(rebind_function);
    rebind_function = function;
    rebind_callback_ld = connection;
    return previous;
}

void wipe(char* p, size_t size) noexcept {
    if (p) explicit_bzero(p, size);
}

// Copies of the DN and the credentials for the bind; wiped, then freed.
struct Credentials {
    char* who = nullptr;
    size_t who_size = 0;
    char* cred = nullptr;
    size_t cred_size = 0;

    Credentials() = default;
    Credentials(const Credentials&) = delete;
    Credentials& operator=(const Credentials&) = delete;
    ~Credentials() { clear(); }

    void clear() noexcept {
        wipe(who, who_size);
        wipe(cred, cred_size);
        free(who);
        free(cred);
        who = cred = nullptr;
        who_size = cred_size = 0;
    }

    static char* copy(const Text& text, size_t& size) noexcept {
        size = static_cast<size_t>(text.size) + 1;
        char* p = static_cast<char*>(malloc(size));
        if (p) memcpy(p, text.c_str, size);  // Text is NUL-terminated
        return p;
    }

    bool assign(const Text& who_text, const Text& cred_text) noexcept {
        who = copy(who_text, who_size);
        cred = copy(cred_text, cred_size);
        if (who && cred) return true;
        clear();
        return false;
    }
};

// Parsed as "ssi" would be, with text arguments read as everywhere else.
constexpr char kResultFormat[] = "O&O&i;rebind function must return (who, cred, method)";
const char* const kBadResult = kResultFormat + 6;

// The Python side: calls the function registered for `r` with `r` and
// copies its answer. Runs with the GIL retaken from `r`; a Python error is
// printed and cleared here.
int ask_function(LDAPObject* r, Credentials& creds, int& method) {
    Call::Reentry python(r->handle);
    PyRef function;
    {
        std::lock_guard<std::mutex> guard(registration_lock);
        if (rebind_callback_ld == r) function = PyRef::borrow(rebind_function);
    }
    if (!function) return kRefused;  // emptied or moved on meanwhile

    PyRef result(PyObject_CallOneArg(function.get(), reinterpret_cast<PyObject*>(r)));
    if (!result) {
        PyErr_Print();
        return kFunctionFailed;
    }
    // The argument parser takes only a tuple (anything else would be its
    // internal-error SystemError).
    if (!PyTuple_Check(result.get())) {
        PyErr_SetString(PyExc_TypeError, kBadResult);
        PyErr_Print();
        return kFunctionFailed;
    }
    Text who;
    SecretText cred;
    if (!PyArg_ParseTuple(result.get(), kResultFormat, text_converter, &who, secret_converter, &cred, &method)) {
        PyErr_Print();
        return kFunctionFailed;
    }
    return creds.assign(who, cred) ? kSuccess : kNoMemory;
}

// libldap's rebind procedure, called without the GIL in the thread whose
// call is following the referral.
int rebind_callback(LDAP* ld, const char*, ber_tag_t, ber_int_t, void*) {
    LDAPObject* r;
    {
        std::lock_guard<std::mutex> guard(registration_lock);
        r = rebind_callback_ld;
        // Served only for the registered connection's own handle, and only
        // inside a call that this thread makes on it: then the object is
        // alive (the calling method holds a reference) and the thread
        // state saved in it is this thread's.
        if (!r || !Call::running_in_this_thread(r) || r->handle.ld() != ld ||
            r->handle.state() == HandleState::closed) {
            return kRefused;
        }
    }
    Credentials creds;
    int method = 0;
    const int code = ask_function(r, creds, method);
    if (code != kSuccess) return code;
    return adapter::rebind_bind(ld, creds.who, creds.cred, method);
}

}  // namespace

void forget_rebind_registration(LDAPObject* self) {
    PyRef previous;
    {
        std::lock_guard<std::mutex> guard(registration_lock);
        if (rebind_callback_ld != self) return;
        previous = PyRef(rebind_function);
        rebind_function = nullptr;
        rebind_callback_ld = nullptr;
    }
}

const char set_rebind_proc_doc[] =
    "set_rebind_proc(func) -> None\n"
    "\n"
    "\tIf a referral is returned from the server, automatic re-binding\n"
    "\tcan be achieved by providing a function that accepts as an\n"
    "\targument the LDAP connection object, and returns the tuple\n"
    "\t(who, cred, method).\n"
    "\n"
    "\tPassing None instead of a function disables automatic rebinding.\n"
    "\tOnly one rebinding function is supported at any one time.\n"
    "\n"
    "\tThis method works only when the module and the LDAP library\n"
    "\twere built with support for it.";

PyObject* connection_set_rebind_proc(LDAPObject* self, PyObject* args) {
    PyObject* func;
    if (!PyArg_ParseTuple(args, "O:set_rebind_proc", &func)) return nullptr;
    if (connection_not_valid(self)) return nullptr;
    if (func != Py_None && Py_TYPE(func) != &PyFunction_Type) {
        PyErr_SetString(PyExc_TypeError, "expected function or None");
        return nullptr;
    }
    // libldap refuses the setting only for a handle it no longer knows.
    if (!adapter::set_rebind_proc(self->handle.ld(), func == Py_None ? nullptr : rebind_callback, nullptr)) {
        return raise_invalid();
    }
    if (func == Py_None) {
        replace_registration(nullptr, nullptr);
        Py_RETURN_NONE;
    }
    Py_INCREF(func);
    replace_registration(func, self);
    Py_RETURN_NONE;
}

}  // namespace orvel
