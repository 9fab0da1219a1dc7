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
    new (&self->state) std::atomic<ConnectionState>(ConnectionState::open);
    self->call_lock = lock;
    new (&self->call_owner) std::atomic<unsigned long>(0);
    self->saved_thread_state = nullptr;
    self->refhoplimit = 5;
    self->lberoptions = 1;
    self->host = host_copy;
    self->port = port;
    self->ufn = nullptr;
    new (&self->fields) adapter::Fields();
    self->spans = spans;
    self->names = names;
    return reinterpret_cast<PyObject*>(self);
}

void free_connection_object(PyObject* obj) {
    LDAPObject* self = reinterpret_cast<LDAPObject*>(obj);
    // The rebind registration must never name a freed object.
    forget_rebind_registration(self);
    if (self->state.load() != ConnectionState::closed) {
        // No thread can be inside a call: every running method holds a
        // reference to its object.
        PyThreadState* state = PyEval_SaveThread();
        adapter::unbind(self->ldap, nullptr);
        PyEval_RestoreThread(state);
        self->state.store(ConnectionState::closed);
    }
    self->ldap = nullptr;
    self->fields.~Fields();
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

PyObject* raise_invalid() {
    PyErr_SetString(LDAPError, "LDAP connection invalid");
    return nullptr;
}

PyObject* raise_busy() {
    PyErr_SetString(LDAPError, "LDAP connection busy");
    return nullptr;
}

int connection_not_valid(LDAPObject* self) {
    if (self->state.load() == ConnectionState::open) return 0;
    raise_invalid();
    return 1;
}

Call::Call(LDAPObject* self, ConnectionState expected) : self_(self) {
    // Called from this connection's own rebind function (or a finaliser
    // that runs inside a call): the lock is this thread's already.
    if (running_in_this_thread(self)) {
        raise_busy();
        return;
    }
    // The conversions before this point may have run Python code that
    // unbound the connection.
    if (self->state.load() != expected) {
        raise_invalid();
        return;
    }
    PyThreadState* state = PyEval_SaveThread();
    PyThread_acquire_lock(self->call_lock, WAIT_LOCK);
    if (self->state.load(std::memory_order_acquire) != expected) {
        // Another thread began to unbind the handle while this one waited.
        PyThread_release_lock(self->call_lock);
        PyEval_RestoreThread(state);
        raise_invalid();
        return;
    }
    self->call_owner.store(PyThread_get_thread_ident(), std::memory_order_relaxed);
    self->saved_thread_state = state;
    held_ = true;
    // Unbinding keeps the last operation's texts for the attributes.
    if (expected == ConnectionState::open) adapter::clear_error_texts(self->ldap);
}

void Call::end() noexcept {
    if (PyThreadState* state = self_->saved_thread_state) {
        self_->saved_thread_state = nullptr;
        PyEval_RestoreThread(state);
    }
}

Call::~Call() {
    if (!held_) return;
    end();
    self_->call_owner.store(0, std::memory_order_relaxed);
    // Written with the GIL and the call lock held, so that it changes only
    // under both.
    if (self_->state.load() != ConnectionState::closed) self_->fields.read_errors(self_->ldap);
    PyThread_release_lock(self_->call_lock);
}

bool Call::running_in_this_thread(const LDAPObject* self) noexcept {
    return self->call_owner.load(std::memory_order_relaxed) == PyThread_get_thread_ident();
}

Call::Reentry::Reentry(LDAPObject* self) noexcept : self_(self), state_(self->saved_thread_state) {
    if (state_) {
        self_->saved_thread_state = nullptr;
        PyEval_RestoreThread(state_);
    }
}

Call::Reentry::~Reentry() {
    if (state_) self_->saved_thread_state = PyEval_SaveThread();
}

bool read_visible_errors(LDAPObject* self, adapter::Fields& errors) {
    if (self->state.load() == ConnectionState::open) {
        if (IdleHandle idle{self}) return errors.read_errors(self->ldap);
    }
    return errors.copy_errors(self->fields);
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
    // Refused before anything changes: called from this connection's own
    // rebind function, the handle stays in use.
    if (Call::running_in_this_thread(self)) return raise_busy();

    // From here on the attributes answer from `fields`, never from the
    // handle that is being released. Another thread's call may still run
    // on it: read only what can be read meanwhile (the settings are guarded
    // by libldap; the error texts only when no call runs, else the last
    // call's stay).
    if (IdleHandle idle{self}) self->fields.read_errors(self->ldap);
    self->fields.read_settings(self->ldap);
    self->state.store(ConnectionState::unbinding);

    adapter::Fields last;
    int rc;
    {
        Call call(self, ConnectionState::unbinding);
        if (!call) return nullptr;
        // The record is refreshed once no other call can change the handle
        // any more, and swapped in with the GIL back.
        rc = adapter::unbind(call.handle(), &last);
        self->state.store(ConnectionState::closed, std::memory_order_release);
        self->ldap = nullptr;
        call.end();
        self->fields.swap(last);
    }

    // The handle is gone with its error fields; report the code itself.
    if (rc == -1) return raise_result_code(rc);
    Py_RETURN_NONE;
}

}  // namespace orvel
