#include "connection/connection.h"

#include "adapter/ufn.h"
#include "connection/methods.h"
#include "connection/rebind.h"
#include "base/text.h"
#include "base/errors.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

namespace orvel {

namespace {

constexpr int kDefaultPort = 389;

PyObject* new_connection_object(LDAP* handle, const char* host, int port) {
    char* host_copy = strdup(host);
    PyThread_type_lock lock = PyThread_allocate_lock();
    EntrySpans* spans = new (std::nothrow) EntrySpans;
    NameTable* names = new (std::nothrow) NameTable;
    LDAPObject* self =
        host_copy && lock && spans && names ? PyObject_New(LDAPObject, &connection_type) : nullptr;
    if (!self) {
        free(host_copy);
        if (lock) PyThread_free_lock(lock);
        delete spans;
        delete names;
        if (!PyErr_Occurred()) PyErr_NoMemory();
        return nullptr;
    }
    self->ldap = handle;
    self->saved_thread_state = nullptr;
    self->valid = 1;
    self->call_lock = lock;
    new (&self->call_owner) std::atomic<unsigned long>(0);
    new (&self->closed) std::atomic<bool>(false);
    self->refhoplimit = 5;
    self->lberoptions = 1;
    self->host = host_copy;
    self->port = port;
    self->ufn = nullptr;
    self->snapshot = nullptr;
    self->last_errors = adapter::ErrorState{};
    self->spans = spans;
    self->names = names;
    return reinterpret_cast<PyObject*>(self);
}

void drop_snapshot(LDAPObject* self) {
    if (!self->snapshot) return;
    adapter::clear_snapshot(*self->snapshot);
    delete self->snapshot;
    self->snapshot = nullptr;
}

void free_connection_object(PyObject* obj) {
    LDAPObject* self = reinterpret_cast<LDAPObject*>(obj);
    // The rebind registration must never name a freed object.
    forget_rebind_registration(self);
    if (self->ldap) {
        if (self->valid) {
            // No thread can be inside a call: every running method holds a
            // reference to its object.
            PyThreadState* state = PyEval_SaveThread();
            adapter::unbind(self->ldap, nullptr);
            PyEval_RestoreThread(state);
            self->valid = 0;
        }
        self->ldap = nullptr;
    }
    drop_snapshot(self);
    adapter::clear_error_state(self->last_errors);
    free(self->host);
    adapter::free_ufn_settings(self->ufn);
    delete self->spans;
    delete self->names;
    PyThread_free_lock(self->call_lock);
    PyObject_Free(obj);
}

}  // namespace

PyTypeObject connection_type{};

bool ready_connection_type() {
    // Filled here rather than by aggregate initialisation, which would list
    // every unused slot.
    PyTypeObject& type = connection_type;
    Py_SET_REFCNT(&type, 1);
    type.tp_name = "_orvel.LDAP";
    type.tp_basicsize = sizeof(LDAPObject);
    type.tp_itemsize = 0;
    type.tp_dealloc = free_connection_object;
    type.tp_repr = connection_repr;
    type.tp_getattro = connection_getattr;
    type.tp_setattro = connection_setattr;
    type.tp_flags = Py_TPFLAGS_DEFAULT;
    return PyType_Ready(&type) == 0;
}

const char connection_open_doc[] =
    "open(host [,port=PORT]) -> LDAPObject\n"
    "\n"
    "\tOpens a new connection with an LDAP server, and returns an LDAP object\n"
    "\trepresentative of this.";

PyObject* connection_open(PyObject*, PyObject* args) {
    Text host;
    int port = 0;
    if (!PyArg_ParseTuple(args, "O&|i:open", text_converter, &host, &port)) return nullptr;
    if (port == 0) port = kDefaultPort;

    PyThreadState* state = PyEval_SaveThread();
    errno = 0;
    LDAP* handle = adapter::open(host.c_str, port);
    const int saved_errno = errno;
    PyEval_RestoreThread(state);

    if (!handle) {
        errno = saved_errno;
        return raise_connection_error(nullptr);
    }
    PyObject* self = new_connection_object(handle, host.c_str, port);
    if (!self) {
        state = PyEval_SaveThread();
        adapter::unbind(handle, nullptr);
        PyEval_RestoreThread(state);
    }
    return self;
}

int connection_not_valid(LDAPObject* self) {
    if (self->valid) return 0;
    PyErr_SetString(LDAPError, "LDAP connection invalid");
    return 1;
}

bool begin_library_call(LDAPObject* self) {
    const unsigned long me = PyThread_get_thread_ident();
    if (self->call_owner.load(std::memory_order_relaxed) == me) {
        PyErr_SetString(LDAPError, "LDAP connection busy");
        return false;
    }
    PyThreadState* state = PyEval_SaveThread();
    PyThread_acquire_lock(self->call_lock, WAIT_LOCK);
    if (self->closed.load(std::memory_order_acquire)) {
        // Another thread unbound the handle while this one waited.
        PyThread_release_lock(self->call_lock);
        PyEval_RestoreThread(state);
        PyErr_SetString(LDAPError, "LDAP connection invalid");
        return false;
    }
    self->call_owner.store(me, std::memory_order_relaxed);
    self->saved_thread_state = state;
    return true;
}

void end_library_call(LDAPObject* self) {
    PyThreadState* state = self->saved_thread_state;
    self->saved_thread_state = nullptr;
    PyEval_RestoreThread(state);
}

bool holds_call_lock(LDAPObject* self) {
    return self->call_owner.load(std::memory_order_relaxed) == PyThread_get_thread_ident();
}

void finish_library_call(LDAPObject* self) {
    if (!holds_call_lock(self)) return;
    self->call_owner.store(0, std::memory_order_relaxed);
    // The error state that the method leaves is kept for readers that find
    // the call lock taken later; written here with the GIL and the call
    // lock held, so that it changes only under both.
    if (!self->closed.load(std::memory_order_acquire)) {
        adapter::read_error_state(self->ldap, self->last_errors);
    }
    PyThread_release_lock(self->call_lock);
}

bool read_visible_errors(LDAPObject* self, adapter::ErrorState& state) {
    if (IdleHandle idle{self}) return adapter::read_error_state(self->ldap, state);
    return adapter::copy_error_state(self->last_errors, state);
}

const char unbind_doc[] =
    "unbind_s() -> None\n"
    "unbind() -> None\n"
    "\n"
    "\tThis call is used to unbind from the directory, terminate\n"
    "\tthe current association, and free resources. Once called, the\n"
    "\tconnection to the LDAP server is closed and the LDAP object\n"
    "\tis invalid. Further invocation of methods on the object will\n"
    "\tyield an exception.\n"
    "\n"
    "\tThe unbind and unbind_s methods are identical, and are\n"
    "\tsynchronous in nature";

PyObject* connection_unbind(LDAPObject* self, PyObject* args) {
    if (!PyArg_ParseTuple(args, ":unbind")) return nullptr;
    if (connection_not_valid(self)) return nullptr;

    // From here on attribute reads answer from the snapshot, never from the
    // handle that is being released; the snapshot is refreshed inside the
    // call, once no other thread's call can change the handle any more.
    auto* last = new (std::nothrow) adapter::Snapshot;
    if (!last) return PyErr_NoMemory();
    // Refused before the snapshot is made: called from this connection's
    // own rebind function, the handle stays in use.
    if (holds_call_lock(self)) {
        delete last;
        PyErr_SetString(LDAPError, "LDAP connection busy");
        return nullptr;
    }
    if (!self->snapshot) {
        self->snapshot = new (std::nothrow) adapter::Snapshot;
        if (!self->snapshot) {
            delete last;
            return PyErr_NoMemory();
        }
        // Another thread's call may still run on the handle: read only
        // what can be read meanwhile.
        adapter::Snapshot& snap = *self->snapshot;
        adapter::read_settings(self->ldap, snap);
        adapter::ErrorState errors;
        read_visible_errors(self, errors);
        snap.result_code = errors.result_code;
        snap.error = errors.error;
        snap.matched = errors.matched;
    }

    int rc;
    {
        LibraryCall call(self);
        if (!call) {
            delete last;
            return nullptr;
        }
        rc = adapter::unbind(self->ldap, last);
        self->closed.store(true, std::memory_order_release);
        call.end();
    }
    self->valid = 0;
    drop_snapshot(self);
    self->snapshot = last;

    // The handle is gone with its error fields; report the code itself.
    if (rc == -1) return raise_result_code(rc);
    Py_RETURN_NONE;
}

}  // namespace orvel
