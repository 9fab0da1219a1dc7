// orvel.aio reads one session from one event loop: a single reader takes
// every message that has arrived (LDAP_RES_ANY, zero timeout) and hands
// each to the task waiting for its message id. A call takes at most
// `max_messages`, so that a large answer is converted in slices with the
// loop running in between.
#include "session/drain.h"

#include "adapter/messages.h"
#include "adapter/codes.h"
#include "adapter/read_ahead.h"
#include "adapter/session.h"
#include "adapter/v3.h"
#include "base/collector.h"
#include "base/text.h"
#include "convert/controls.h"
#include "convert/entries.h"
#include "session/errors.h"
#include "session/parts.h"
#include "session/session.h"

#include <mutex>
#include <utility>

#include <time.h>

namespace orvel::session {

namespace {

namespace v3 = adapter::v3;

constexpr int kAnyMessage = -1;  // LDAP_RES_ANY

// How the entries of `msgid` are made: orvel.Entry when it is in the set
// `lazy` (or null), else Attributes. False with an exception set.
bool mapping_for(PyObject* lazy, int msgid, Mapping& mapping) {
    mapping = Mapping::kAttributes;
    if (!lazy || !PySet_GET_SIZE(lazy)) return true;
    PyRef id(PyLong_FromLong(msgid));
    if (!id) return false;
    const int found = PySet_Contains(lazy, id.get());
    if (found < 0) return false;
    if (found) mapping = Mapping::kLazy;
    return true;
}

// The record of one message (parts.h's make_record); `m` stays the caller's.
// An entry that cannot be decoded ends its search: the record is a final
// result with DECODING_ERROR, and the rest of the search is abandoned.
// The entries of message ids in `lazy` (a set, or null) become orvel.Entry.
// The session's name table and the call's spans serve every message.
PyObject* record(LDAP* ld, LDAPMessage* m, PyObject* lazy, EntrySpans& spans, NameTable& names) {
    MessageParts parts;
    parse_message(ld, m, parts, true, true);  // an entry's controls before the walk writes into it
    if (parts.type != v3::kSearchEntry) return make_record(parts, nullptr);
    Mapping mapping;
    if (!mapping_for(lazy, parts.msgid, mapping)) return nullptr;
    PyRef converted(entry_to_python(ld, m, spans, names, mapping));
    if (!converted) {
        if (!PyErr_ExceptionMatches(LDAPError)) return nullptr;
        PyErr_Clear();
        v3::abandon(ld, parts.msgid, nullptr);
        MessageParts failed;
        failed.msgid = parts.msgid;
        failed.type = v3::kSearchResult;
        failed.final_result.code = adapter::code::lib_decoding_error;
        return make_record(failed, nullptr);
    }
    return make_record(parts, converted.get());
}

double now() noexcept {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Where the entries of one message id go when the caller gave it a list
// in `sinks`: looked up once per run of messages of the same id.
class Sinks {
public:
    explicit Sinks(PyObject* sinks) : sinks_(sinks) {}
    // The list for `msgid` (borrowed), null for none; false on failure.
    bool find(int msgid, PyObject*& list) {
        list = nullptr;
        if (!sinks_ || PyDict_GET_SIZE(sinks_) == 0) return true;
        if (msgid == last_id_) {
            list = last_;
            return true;
        }
        PyRef id(PyLong_FromLong(msgid));
        if (!id) return false;
        PyObject* found = PyDict_GetItemWithError(sinks_, id.get());
        if (!found && PyErr_Occurred()) return false;
        if (found && !PyList_Check(found)) {
            PyErr_Format(PyExc_TypeError, "sinks must map message ids to lists, not to %.200s",
                         Py_TYPE(found)->tp_name);
            return false;
        }
        last_id_ = msgid;
        last_ = list = found;
        return true;
    }

private:
    PyObject* sinks_;
    int last_id_ = -1;
    PyObject* last_ = nullptr;  // borrowed: the dict holds it during the call
};

// An entry of a message id that has a sink: its (dn, attrs) tuple or
// orvel.Entry goes straight into the list, without a record. False with an
// exception set; `failed` set (and no exception) when the entry could not
// be decoded: its search ends as record() ends it.
bool to_sink(LDAP* ld, LDAPMessage* m, PyObject* list, PyObject* lazy, EntrySpans& spans, NameTable& names,
             int msgid, bool& failed) {
    failed = false;
    Mapping mapping;
    if (!mapping_for(lazy, msgid, mapping)) return false;
    PyRef entry(entry_to_python(ld, adapter::first_entry(ld, m), spans, names, mapping));
    if (!entry) {
        if (!PyErr_ExceptionMatches(LDAPError)) return false;
        PyErr_Clear();
        failed = true;
        return true;
    }
    return PyList_Append(list, entry.get()) == 0;
}

PyObject* drain(PyObject*, PyObject* args) {
    PyObject* obj = nullptr;
    Py_ssize_t max_messages = 0;
    double budget = 0.002;
    PyObject* lazy = nullptr;
    PyObject* sinks_arg = nullptr;
    if (!PyArg_ParseTuple(args, "O!n|dOO:drain", &SessionType, &obj, &max_messages, &budget, &lazy, &sinks_arg))
        return nullptr;
    if (lazy == Py_None) lazy = nullptr;
    if (lazy && !PyAnySet_Check(lazy)) {
        PyErr_Format(PyExc_TypeError, "lazy must be a set of message ids or None, not %.200s", Py_TYPE(lazy)->tp_name);
        return nullptr;
    }
    if (sinks_arg == Py_None) sinks_arg = nullptr;
    if (sinks_arg && !PyDict_Check(sinks_arg)) {
        PyErr_Format(PyExc_TypeError, "sinks must be a dict of message ids to lists or None, not %.200s",
                     Py_TYPE(sinks_arg)->tp_name);
        return nullptr;
    }
    Sinks sinks(sinks_arg);
    if (max_messages < 1) {
        PyErr_SetString(PyExc_ValueError, "max_messages must be at least 1");
        return nullptr;
    }
    if (!(budget > 0)) {
        PyErr_SetString(PyExc_ValueError, "budget must be above 0 seconds");
        return nullptr;
    }
    auto* self = reinterpret_cast<SessionObject*>(obj);
    Use use(self);
    if (!use) return nullptr;
    LDAP* ld = use.ld();
    SessionState& state = *self->state;
    // The handle's lock, as for every libldap call on it, but never waited
    // for with the GIL held (base/handle.h's one exception): its holder may
    // be a blocking set-up call in a worker thread. None tells the caller
    // to look again shortly.
    std::unique_lock<std::mutex> handle = state.handle.try_hold();
    if (!handle.owns_lock()) Py_RETURN_NONE;
    PyRef records(PyList_New(0));
    if (!records) return nullptr;
    // Each message is read and converted before the next, and the call
    // ends once `budget` seconds have gone, however cold the process: the
    // loop that called it gets its turn. A zero-timeout read does not
    // block, so the GIL stays held (letting it go and taking it back per
    // message would cost more than the read).
    const double until = now() + budget;
    CollectorPause pause;  // one collector run per slice, not every few entries
    SpansLease spans(state);
    if (!spans.get()) return PyErr_NoMemory();
    int rc = 0;
    bool buffered = false;
    Py_ssize_t n = 0;
    Py_ssize_t taken = 0;  // messages read
    for (; n < max_messages; ++n) {
        struct timeval zero = {0, 0};
        LDAPMessage* message = nullptr;
        rc = v3::result_one(ld, kAnyMessage, &zero, &message);
        // Bytes held in libldap's buffers (read ahead, or TLS records
        // already taken off the socket) never show in a poll of the
        // descriptor: read on while there are some.
        if (rc == 0 && v3::data_ready(ld)) {
            if (now() < until) continue;
            buffered = true;  // the slice is over with bytes still held
        }
        if (rc <= 0) break;
        ++taken;
        adapter::Chain owned(message);
        PyObject* sink = nullptr;
        if (rc == v3::kSearchEntry) {
            const int id = v3::message_id(message);
            bool failed = false;
            if (!sinks.find(id, sink) ||
                (sink && !to_sink(ld, message, sink, lazy, *spans.get(), state.names, id, failed))) {
                wake_waiters(state);
                return nullptr;
            }
            if (sink && !failed) {
                if (now() >= until) break;
                continue;
            }
        }
        PyRef item(record(ld, message, lazy, *spans.get(), state.names));
        if (!item || PyList_Append(records.get(), item.get()) < 0) {
            wake_waiters(state);
            return nullptr;
        }
        if (now() >= until) break;
    }
    Outcome failure;
    if (rc < 0) failure.capture(ld);
    // Woken by a readable socket yet nothing read: the server may have
    // closed an idle connection, which libldap never reads.
    const bool lost = rc == 0 && n == 0 && lost_connection(state, ld, v3::descriptor(ld));
    handle.unlock();
    wake_waiters(state);
    if (lost) return raise_not_open(self);
    // Nothing whole yet but bytes no poll will show: look again shortly, as
    // when the handle is busy.
    if (buffered && taken == 0) Py_RETURN_NONE;
    // Messages read before a failure are handed over first; the failure
    // shows up again at the next call.
    if (rc < 0 && taken == 0) {
        if (closing(self)) return raise_closed();
        note_failure(state, failure.code, failure.message.get());
        return raise_error(failure.code, nullptr, failure.message.get(), nullptr);
    }
    if (rc < 0) note_failure(state, failure.code, failure.message.get());
    if (sinks_arg) return Py_BuildValue("(Nn)", records.release(), taken);
    return records.release();
}

PyObject* loop_mode(PyObject*, PyObject* args) {
    PyObject* obj = nullptr;
    Py_ssize_t size = 0;
    if (!PyArg_ParseTuple(args, "O!n:loop_mode", &SessionType, &obj, &size)) return nullptr;
    if (size < 1 || size > (1 << 24)) {
        PyErr_SetString(PyExc_ValueError, "size must be between 1 and 16 MiB");
        return nullptr;
    }
    auto* self = reinterpret_cast<SessionObject*>(obj);
    Use use(self);
    if (!use) return nullptr;
    bool nonblocking = false, buffered = false;
    SessionState& state = *self->state;
    state.handle.run([&](LDAP* ld) {
        nonblocking = adapter::set_nonblocking(ld);
        if (nonblocking) {
            state.loop = true;
            buffered = adapter::add_read_ahead(ld, static_cast<std::size_t>(size));
        } else if (v3::descriptor(ld) < 0) {
            // libldap dropped the connection after a failed read: there is
            // no socket left to change
            mark_broken(state, "server down: the connection is gone");
        }
        return 0;
    }, Handle::Capture::never);
    if (!nonblocking) {
        if (closing(self)) return raise_closed();
        if (state.handle.state() == HandleState::broken) return raise_not_open(self);
        return raise_error(adapter::code::lib_server_down, nullptr, "the connection's socket cannot be made non-blocking",
                           nullptr);
    }
    return PyBool_FromLong(buffered);
}

}  // namespace

PyMethodDef drain_functions[] = {
    {"drain", drain, METH_VARARGS,
     "drain(session, max_messages, budget=0.002, lazy=None, sinks=None) -> list\n\n"
     "Every answer that has arrived on the session, for any message id, at\n"
     "most max_messages of them and no more than `budget` seconds' worth,\n"
     "without waiting (an empty list when none has; None when another\n"
     "thread holds the handle, or libldap holds bytes of a message that a poll\n"
     "of the socket cannot show: look again shortly). Each is a record\n"
     "(msgid, kind, a, b, controls): (msgid, RES_SEARCH_ENTRY, dn, attrs,\n"
     "controls or None), (msgid, RES_SEARCH_REFERENCE, urls, None, controls or\n"
     "None), (msgid, RES_INTERMEDIATE, oid, value, controls or None) or, for a\n"
     "final result, (msgid, msgtype, Result, None, None). The entries of the message\n"
     "ids in the set `lazy` come as (msgid, RES_SEARCH_ENTRY, orvel.Entry, None,\n"
     "controls or None). The entries of the message ids in the dict `sinks`\n"
     "(msgid -> list) are appended to their list as (dn, attrs) tuples or\n"
     "orvel.Entry objects, without a record (nor their controls); an entry\n"
     "that cannot be decoded ends its search with a DECODING_ERROR final\n"
     "record as usual; with `sinks` given, the call returns (records, number\n"
     "of messages read) instead of the list. For one reader per session (an\n"
     "event loop's): it takes answers that a thread in Session.result waits for."},
    {"loop_mode", loop_mode, METH_VARARGS,
     "loop_mode(session, read_ahead) -> bool\n\n"
     "Readies the session for an event loop: its socket becomes non-blocking\n"
     "(a read that finds part of a message returns at once; libldap keeps\n"
     "the part) and gets libldap's read-ahead buffer of `read_ahead` bytes,\n"
     "once (answers are read in large chunks). Returns whether the buffer\n"
     "is in place. Bytes held there do not show in a poll of the\n"
     "descriptor: drain() looks at them first."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace orvel::session
