// Reading answers: Session.result. Many threads may wait on one session at
// once, each for its own message id. libldap holds one lock over a whole
// ldap_result call, poll included, so a thread blocked there would hold up
// every other one; instead libldap is only ever asked with a zero timeout,
// and the waiting happens here: one waiter polls the socket, the others
// sleep until a read may have brought something for them.
#include "session/session.h"

#include "adapter/messages.h"
#include "adapter/session.h"
#include "adapter/v3.h"
#include "convert/controls.h"
#include "convert/entries.h"
#include "session/errors.h"
#include "session/parts.h"

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdint>
#include <new>
#include <cmath>
#include <memory>
#include <utility>
#include <vector>

namespace orvel::session {

namespace {

using Clock = std::chrono::steady_clock;
namespace v3 = adapter::v3;

constexpr int kClosed = INT_MIN;     // close() has begun, or the connection was lost
constexpr int kSlice = INT_MIN + 1;  // a slice of the wait ended: signals to look at
// With referral chasing on, answers may come on sockets other than the one
// polled here; a waiter looks again at least this often (milliseconds).
constexpr int kReferralSlice = 50;
// The main thread waits in slices of this long, so that a pending signal
// (Ctrl-C) is raised in time.
constexpr auto kSignalSlice = std::chrono::milliseconds(100);

struct Deadline {
    bool forever = true;
    Clock::time_point at{};
    bool passed() const { return !forever && Clock::now() >= at; }
    int remaining_ms() const {
        if (forever) return -1;
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(at - Clock::now()).count();
        if (left <= 0) return 0;
        return static_cast<int>(std::min<long long>((left + 999) / 1000, INT_MAX));
    }
    // The earlier of this and `other`.
    Deadline earlier(const Deadline& other) const {
        if (other.forever) return *this;
        if (forever || other.at < at) return other;
        return *this;
    }
};

bool is_open(SessionState& state) {
    return state.handle.state() == HandleState::open;
}

// One read of whatever has arrived, without blocking in libldap: the next
// message, or (`whole`) the complete answer as one chain. `buffered` says
// whether libldap still holds received bytes afterwards. With `probe` (the
// socket polled readable), a read that finds nothing looks whether the
// server closed the connection: libldap reads a socket only while one of
// its requests is pending there, so it never sees an idle connection end.
int read_once(SessionState& state, int msgid, bool whole, LDAPMessage** message, Outcome& failure,
              bool* buffered = nullptr, bool probe = false) {
    bool lost = false;
    Outcome read = state.handle.run_without_gil(
        [&](LDAP* ld) {
            struct timeval zero = {0, 0};
            const int rc = whole ? v3::result_all(ld, msgid, &zero, message) : v3::result_one(ld, msgid, &zero, message);
            const bool more = rc == 0 && v3::data_ready(ld);
            if (buffered) *buffered = more;
            if (rc == 0 && !more && probe) lost = lost_connection(state, ld, v3::descriptor(ld));
            return rc;
        },
        Handle::Capture::negative);
    wake_waiters(state);
    if (lost) return kClosed;
    if (read.rc < 0) failure = std::move(read);
    return read.rc;
}

// One message of `msgid`: its type, 0 when the deadline passed first, -1
// on failure, kClosed once the session is no longer open, kSlice when
// `slice` passed first. Called without the GIL.
int wait_one(SessionState& state, int msgid, bool whole, const Deadline& deadline, const Deadline& slice,
             LDAPMessage** message, Outcome& failure) {
    const int fd = state.handle.run_without_gil([](LDAP* h) { return v3::descriptor(h); }, Handle::Capture::never).rc;
    const Deadline until = deadline.earlier(slice);
    bool probe = false;
    for (;;) {
        std::uint64_t seen;
        HandleState current;
        {
            std::lock_guard<std::mutex> lock(state.mu);
            current = state.handle.state();
            seen = state.generation;
        }
        if (current == HandleState::broken) {
            // what libldap read before the end may still be queued
            const int rc = read_once(state, msgid, whole, message, failure);
            return rc > 0 ? rc : kClosed;
        }
        if (current != HandleState::open) return kClosed;
        bool buffered = false;
        const int rc = read_once(state, msgid, whole, message, failure, &buffered, probe);
        if (rc != 0) return rc;
        if (deadline.passed()) return 0;
        if (slice.passed()) return kSlice;
        if (buffered) continue;

        std::unique_lock<std::mutex> lock(state.mu);
        if (!is_open(state)) continue;  // looked at above
        // Our own read bumped the generation once; any other bump means a
        // read that may have queued our message.
        if (state.generation - seen > 1) continue;
        if (!state.polling) {
            state.polling = true;
            const bool slices = state.referrals;
            lock.unlock();
            int ms = until.remaining_ms();
            if (slices && (ms < 0 || ms > kReferralSlice)) ms = kReferralSlice;
            // a negative fd is skipped
            struct pollfd fds[2] = {{fd, POLLIN | POLLRDHUP, 0}, {state.wake_fd, POLLIN, 0}};
            poll(fds, 2, ms);  // EINTR: just look again
            // A whole answer still coming makes every read that takes part
            // of it look empty; its request is pending on this socket, so
            // libldap itself reads the end of the connection there (unless
            // chased referrals read other sockets too).
            probe = fds[0].revents != 0 && (!whole || slices);
            if (fds[1].revents & POLLIN) {
                uint64_t count;
                ssize_t n = read(state.wake_fd, &count, sizeof count);
                (void)n;
            }
            lock.lock();
            state.polling = false;
            ++state.generation;
            lock.unlock();
            state.cv.notify_all();
            continue;
        }
        probe = false;
        const std::uint64_t now = state.generation;
        auto woken = [&] { return !is_open(state) || state.generation != now || !state.polling; };
        ++state.waiting;
        if (until.forever) {
            state.cv.wait(lock, woken);
        } else {
            state.cv.wait_until(lock, until.at, woken);
        }
        --state.waiting;
    }
}

// One message read, with what its parts were parsed into while the handle
// was held.
struct Record : MessageParts {
    size_t chain = 0;  // which of the chains it belongs to
};

// The chains read (one message each, or one whole answer) and their
// records; frees whatever was not handed on.
struct Received {
    std::vector<LDAPMessage*> chains;
    std::vector<std::unique_ptr<Record>> records;
    Received() = default;
    Received(const Received&) = delete;
    Received& operator=(const Received&) = delete;
    ~Received() {
        for (LDAPMessage* chain : chains) adapter::msgfree(chain);
    }
};

// Parses every message but the entries (which the entry conversion walks),
// with the handle's lock held; entries get a record (for their controls)
// only when `detailed`. False when memory ran out.
bool parse_all(LDAP* ld, Received& got, bool detailed) {
    for (size_t c = 0; c < got.chains.size(); ++c) {
        for (LDAPMessage* m = got.chains[c]; m; m = adapter::next_message(ld, m)) {
            if (!detailed && adapter::msgtype(m) == v3::kSearchEntry) continue;
            Record* r = new (std::nothrow) Record;
            if (!r) return false;
            try {
                got.records.emplace_back(r);
            } catch (...) {
                delete r;
                return false;
            }
            r->chain = c;
            parse_message(ld, m, *r, detailed, detailed);
        }
    }
    return true;
}

// The messages of one call, read with the GIL released, in slices when
// the caller must look at signals between them.
struct Collector {
    SessionState& state;
    int msgid;
    bool whole;  // the whole answer as one chain
    bool all;
    Py_ssize_t max_entries;
    Deadline deadline;
    Received& got;
    Outcome failure;
    int rc = 0;
    bool out_of_memory = false;
    bool waiting = true;  // the next step waits for a message

    // True once done; false when `slice` passed first.
    bool run(const Deadline& slice) {
        for (;;) {
            LDAPMessage* message = nullptr;
            if (waiting) {
                rc = wait_one(state, msgid, whole, deadline, slice, &message, failure);
                if (rc == kSlice) return false;
            } else {
                rc = read_once(state, msgid, false, &message, failure);
            }
            if (rc <= 0) return true;
            try {
                got.chains.push_back(message);
            } catch (...) {
                adapter::msgfree(message);
                out_of_memory = true;
                return true;
            }
            if (whole || is_final(rc)) return true;
            if (max_entries > 0 && static_cast<Py_ssize_t>(got.chains.size()) >= max_entries) return true;
            waiting = all;
        }
    }
};

unsigned long main_thread = 0;

}  // namespace

bool note_main_thread() {
    PyRef threading(PyImport_ImportModule("threading"));
    PyRef thread(threading ? PyObject_CallMethod(threading.get(), "main_thread", nullptr) : nullptr);
    PyRef ident(thread ? PyObject_GetAttrString(thread.get(), "ident") : nullptr);
    if (!ident) return false;
    main_thread = PyLong_AsUnsignedLong(ident.get());
    return !PyErr_Occurred();
}

namespace {

PyObject* session_result(PyObject* obj, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"msgid", "timeout", "max_entries", "all", "detailed", "lazy", nullptr};
    int msgid = 0, all = 0, detailed = 0, lazy = 0;
    Py_ssize_t max_entries = 0;
    PyObject* timeout_obj = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "i|O$nppp:result", const_cast<char**>(keywords), &msgid,
                                     &timeout_obj, &max_entries, &all, &detailed, &lazy)) {
        return nullptr;
    }
    if (msgid < 1) {
        PyErr_Format(PyExc_ValueError, "msgid must be a message id (at least 1), not %d", msgid);
        return nullptr;
    }
    if (max_entries < 0) {
        PyErr_SetString(PyExc_ValueError, "max_entries must be at least 0 (0: no bound)");
        return nullptr;
    }
    Deadline deadline;
    if (timeout_obj != Py_None) {
        if (!PyLong_Check(timeout_obj) && !PyFloat_Check(timeout_obj)) {
            PyErr_Format(PyExc_TypeError, "timeout must be a number or None, not %.200s",
                         Py_TYPE(timeout_obj)->tp_name);
            return nullptr;
        }
        const double seconds = PyFloat_AsDouble(timeout_obj);
        if (seconds == -1 && PyErr_Occurred()) return nullptr;
        if (!(seconds >= 0)) {
            PyErr_SetString(PyExc_ValueError, "timeout must be at least 0 or None");
            return nullptr;
        }
        deadline.forever = false;
        const double capped = std::min(seconds, 1e8);
        deadline.at = Clock::now() + std::chrono::microseconds(static_cast<long long>(std::ceil(capped * 1e6)));
    }

    auto* self = reinterpret_cast<SessionObject*>(obj);
    Use use(self);
    if (!use) return nullptr;
    SessionState& state = *self->state;
    Received got;
    // Waiting for the whole answer takes it from libldap as one chain, which
    // the entry conversion walks in one go.
    Collector collect{state, msgid, all && max_entries == 0, all != 0, max_entries, deadline, got, {}};
    try {
        got.chains.reserve(16);
    } catch (...) {
        return PyErr_NoMemory();
    }
    // The main thread waits in slices and looks at signals in between; the
    // caller abandons the request when one raises.
    const bool slices = PyThread_get_thread_ident() == main_thread;
    for (;;) {
        Deadline slice;
        if (slices) {
            slice.forever = false;
            slice.at = Clock::now() + kSignalSlice;
        }
        bool done;
        {
            GilRelease nogil;
            done = collect.run(slice);
        }
        if (done) break;
        if (PyErr_CheckSignals() < 0) return nullptr;
    }
    const int rc = collect.rc;
    if (collect.out_of_memory) return PyErr_NoMemory();
    if (rc == kClosed || (rc < 0 && closing(self))) return raise_not_open(self);
    if (rc < 0) {
        note_failure(state, collect.failure.code, collect.failure.message.get());
        return raise_error(collect.failure.code, nullptr, collect.failure.message.get(), nullptr);
    }
    if (got.chains.empty()) Py_RETURN_NONE;

    // Every chain is parsed and its first batch of entries walked under the
    // handle's lock; the conversion takes the lock again for later batches.
    SpansLease spans(state);
    if (!spans.get()) return PyErr_NoMemory();
    EntryConversion entries(*spans.get(), state.names, Decoding::strict, lazy ? Mapping::kLazy : Mapping::kAttributes);
    bool parsed = false, taken = false;
    state.handle.run(
        [&](LDAP* handle) {
            parsed = parse_all(handle, got, detailed != 0);
            if (parsed) taken = entries.start(handle, got.chains.data(), got.chains.size(), &state.handle.mutex());
            return 0;
        },
        Handle::Capture::never);
    if (!parsed || !taken) return PyErr_NoMemory();
    got.chains.clear();  // the conversion's now

    PyRef references(PyList_New(0));
    if (!references) return nullptr;
    PyRef final_result = PyRef::borrow(Py_None);
    PyRef converted(entries.finish());
    if (!converted) return nullptr;
    // Without details the entries are the converted list itself.
    PyRef items(detailed ? PyRef(PyList_New(0)) : PyRef::borrow(converted.get()));
    if (!items) return nullptr;
    Py_ssize_t next_entry = 0;
    for (auto& r : got.records) {
        if (r->parse_rc != 0) return raise_error(r->parse_rc, nullptr, nullptr, nullptr);
        if (r->type == v3::kSearchEntry) {  // detailed only
            if (next_entry >= PyList_GET_SIZE(converted.get())) continue;
            PyObject* entry = PyList_GET_ITEM(converted.get(), next_entry++);
            PyRef item(make_record(*r, entry));
            if (!item || PyList_Append(items.get(), item.get()) < 0) return nullptr;
        } else if (r->type == v3::kSearchReference && !detailed) {
            PyRef urls(url_list(r->reference.urls));
            if (!urls) return nullptr;
            const Py_ssize_t end = PyList_GET_SIZE(references.get());
            if (PyList_SetSlice(references.get(), end, end, urls.get()) < 0) return nullptr;
        } else if (r->type == v3::kSearchReference || r->type == v3::kIntermediate) {
            if (!detailed) continue;  // only asked-for readers know what to make of intermediates
            PyRef item(make_record(*r, nullptr));
            if (!item || PyList_Append(items.get(), item.get()) < 0) return nullptr;
        } else {
            final_result.reset(final_to_python(r->type, r->final_result));
            if (!final_result) return nullptr;
        }
    }
    return Py_BuildValue("(OOO)", items.get(), references.get(), final_result.get());
}

}  // namespace

PyMethodDef result_methods[] = {
    {"result", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(session_result)),
     METH_VARARGS | METH_KEYWORDS,
     "result(msgid, timeout=None, *, max_entries=0, all=False, detailed=False, lazy=False)\n"
     "    -> None | (items, references, final)\n\n"
     "The answers of `msgid` that have arrived: waits (GIL released) until the\n"
     "first one comes or `timeout` seconds pass (None: no limit; 0: polls and\n"
     "returns at once). None when nothing came. Then takes what has arrived\n"
     "without waiting more (all=True: waits on until the final result), at\n"
     "most `max_entries` messages (0: no bound). With all=True and no bound,\n"
     "the answer comes whole or not at all: None when the time ran out first\n"
     "(what arrived stays for the next call).\n\n"
     "items: (dn, attrs) tuples (lazy=True: orvel.Entry objects, which decode\n"
     "on access; in records, (msgid, RES_SEARCH_ENTRY, entry, None, controls));\n"
     "with detailed=True, in arrival order, the\n"
     "records of drain(): (msgid, RES_SEARCH_ENTRY, dn, attrs, controls or\n"
     "None), (msgid, RES_SEARCH_REFERENCE, urls, None, controls or None) and\n"
     "(msgid, RES_INTERMEDIATE, oid, value, controls or None).\n"
     "references: continuation URLs (empty with detailed=True).\n"
     "final: None while more is to come, else a Result (msgtype, code,\n"
     "matched, info, referrals, controls, oid, value). A failed code is not\n"
     "raised: error(final) makes its exception."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace orvel::session
