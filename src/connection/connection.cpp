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
    EntrySpans* spans = new (std::nothrow) EntrySpans;
    NameTable* names = new (std::nothrow) NameTable;
    LDAPObject* self = host_copy && spans && names ? PyObject_New(LDAPObject, &connection_type) : nullptr;
    if (!self) {
        free(host_copy);
        delete spans;
        delete names;
        if (!PyErr_Occurred()) PyErr_NoMemory();
        return nullptr;
    }
    new (&self->handle) Handle(handle);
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
    if (self->handle.state() != HandleState::closed) {
        // No thread can be inside a call: every running method holds a
        // reference to its object.
        LDAP* ld = self->handle.release();
        PyThreadState* state = PyEval_SaveThread();
        adapter::unbind(ld, nullptr);
        PyEval_RestoreThread(state);
    }
    self->handle.~Handle();
    self->fields.~Fields();
    free(self->host);
    adapter::free_ufn_settings(self->ufn);
    delete self->spans;
    delete self->names;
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
    if (self->handle.state() == HandleState::open) return 0;
    raise_invalid();
    return 1;
}

Call::Call(LDAPObject* self, HandleState expected) : self_(self) {
    // Called from this connection's own rebind function (or a finaliser
    // that runs inside a call): the lock is this thread's already.
    if (running_in_this_thread(self)) {
        raise_busy();
        return;
    }
    // The conversions before this point may have run Python code that
    // unbound the connection.
    if (self->handle.state() != expected) {
        raise_invalid();
        return;
    }
    call_.emplace(self->handle);
    if (self->handle.state() != expected) {
        // Another thread began to unbind the handle while this one waited.
        call_.reset();
        raise_invalid();
        return;
    }
    // Unbinding keeps the last operation's texts for the attributes.
    if (expected == HandleState::open) adapter::clear_error_texts(self->handle.ld());
}

Call::~Call() {
    if (!call_) return;
    call_->end();
    // Written with the GIL and the call lock held, so that it changes only
    // under both.
    if (self_->handle.state() != HandleState::closed) self_->fields.read_errors(self_->handle.ld());
}

PyObject* raise_call_error(Call& call) {
    const Outcome& outcome = call.outcome();
    ErrorParts parts;
    parts.reported = outcome.code;
    parts.matched = outcome.matched.get();
    parts.info = outcome.message.get();
    return raise_error(Api::classic, parts);
}

bool read_visible_errors(LDAPObject* self, adapter::Fields& errors) {
    if (self->handle.state() == HandleState::open) {
        if (IdleHandle idle{self}) return errors.read_errors(self->handle.ld());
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
    if (IdleHandle idle{self}) self->fields.read_errors(self->handle.ld());
    self->fields.read_settings(self->handle.ld());
    self->handle.set_state(HandleState::closing);

    adapter::Fields last;
    int rc;
    {
        Call call(self, HandleState::closing);
        if (!call) return nullptr;
        // The record is refreshed once no other call can change the handle
        // any more, and swapped in with the GIL back.
        rc = adapter::unbind(self->handle.release(), &last);
        call.end();
        self->fields.swap(last);
    }

    // The handle is gone with its error fields; report the code itself.
    if (rc == -1) return raise_result_code(rc);
    Py_RETURN_NONE;
}

}  // namespace orvel
