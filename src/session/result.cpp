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

constexpr int kClosed = INT_MIN;
// With referral chasing on, answers may come on sockets other than the one
// polled here; a waiter looks again at least this often (milliseconds).
constexpr int kReferralSlice = 50;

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
};

// What a failed read left in the handle, taken while the handle is held.
struct Failure {
    int code = 0;
    adapter::LibString message;
};

// One read of whatever has arrived, without blocking in libldap: the next
// message, or (`whole`) the complete answer as one chain. `buffered`, when
// given, says whether libldap still holds received bytes afterwards.
int read_once(SessionState& state, LDAP* ld, int msgid, bool whole, LDAPMessage** message, Failure& failure,
              bool* buffered = nullptr) {
    struct timeval zero = {0, 0};
    int rc;
    {
        std::lock_guard<std::mutex> lock(state.ld_mu);
        rc = whole ? v3::result_all(ld, msgid, &zero, message) : v3::result_one(ld, msgid, &zero, message);
        if (rc < 0) {
            failure.code = v3::result_code(ld);
            failure.message = adapter::diagnostic_message(ld);
        }
        if (buffered) *buffered = rc == 0 && v3::data_ready(ld);
    }
    wake_waiters(state);
    return rc;
}

// One message of `msgid`: its type, 0 when the deadline passed first, -1
// on failure, kClosed once close() has begun. Called without the GIL.
int wait_one(SessionState& state, LDAP* ld, int msgid, bool whole, const Deadline& deadline,
             LDAPMessage** message, Failure& failure) {
    const int fd = v3::descriptor(ld);
    for (;;) {
        std::uint64_t seen;
        {
            std::lock_guard<std::mutex> lock(state.mu);
            if (state.closing) return kClosed;
            seen = state.generation;
        }
        bool buffered = false;
        const int rc = read_once(state, ld, msgid, whole, message, failure, &buffered);
        if (rc != 0) return rc;
        if (deadline.passed()) return 0;
        if (buffered) continue;

        std::unique_lock<std::mutex> lock(state.mu);
        if (state.closing) return kClosed;
        // Our own read bumped the generation once; any other bump means a
        // read that may have queued our message.
        if (state.generation - seen > 1) continue;
        if (!state.polling) {
            state.polling = true;
            const bool slices = state.referrals;
            lock.unlock();
            int ms = deadline.remaining_ms();
            if (slices && (ms < 0 || ms > kReferralSlice)) ms = kReferralSlice;
            struct pollfd fds[2] = {{fd, POLLIN, 0}, {state.wake_fd, POLLIN, 0}};
            poll(fds, 2, ms);  // EINTR: just look again; a negative fd is skipped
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
        const std::uint64_t now = state.generation;
        auto woken = [&] { return state.closing || state.generation != now || !state.polling; };
        ++state.waiting;
        if (deadline.forever) {
            state.cv.wait(lock, woken);
        } else {
            state.cv.wait_until(lock, deadline.at, woken);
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

// Parses every message but the entries (which are walked with the GIL).
// False when memory ran out.
bool parse_all(SessionState& state, LDAP* ld, Received& got, bool detailed) {
    std::lock_guard<std::mutex> lock(state.ld_mu);
    for (size_t c = 0; c < got.chains.size(); ++c) {
        for (LDAPMessage* m = got.chains[c]; m; m = adapter::next_message(ld, m)) {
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
    LDAP* ld = use.ld();
    SessionState& state = *self->state;
    Received got;
    // A whole answer's entries are walked here, before the GIL is taken back.
    const Mapping mapping = lazy ? Mapping::kLazy : Mapping::kAttributes;
    EntrySpans spans;
    EntryConversion whole_entries(spans, state.names, mapping);
    Failure failure;
    int rc = 0;
    bool out_of_memory = false;
    // Waiting for the whole answer takes it from libldap as one chain, which
    // the entry conversion walks in one go.
    const bool whole = all && max_entries == 0;
    Py_BEGIN_ALLOW_THREADS
    try {
        got.chains.reserve(16);
    } catch (...) {
        out_of_memory = true;
    }
    LDAPMessage* message = nullptr;
    rc = out_of_memory ? 0 : wait_one(state, ld, msgid, whole, deadline, &message, failure);
    while (rc > 0) {
        try {
            got.chains.push_back(message);
        } catch (...) {
            adapter::msgfree(message);
            out_of_memory = true;
            break;
        }
        if (whole || is_final(rc)) break;
        if (max_entries > 0 && static_cast<Py_ssize_t>(got.chains.size()) >= max_entries) break;
        rc = all ? wait_one(state, ld, msgid, false, deadline, &message, failure)
                 : read_once(state, ld, msgid, false, &message, failure);
    }
    if (rc >= 0 && !out_of_memory && !parse_all(state, ld, got, detailed != 0)) out_of_memory = true;
    if (whole && rc >= 0 && !out_of_memory && got.chains.size() == 1) {
        // the walk may record a decoding failure in the handle's result code
        std::lock_guard<std::mutex> lock(state.ld_mu);
        whole_entries.start(ld, got.chains[0]);
        got.chains[0] = nullptr;
    }
    Py_END_ALLOW_THREADS
    if (out_of_memory) return PyErr_NoMemory();
    if (rc == kClosed || (rc < 0 && closing(self))) return raise_closed();
    if (rc < 0) return raise_error(failure.code, nullptr, failure.message.get(), nullptr);
    if (got.chains.empty()) Py_RETURN_NONE;

    PyRef items(PyList_New(0)), references(PyList_New(0));
    if (!items || !references) return nullptr;
    PyRef final_result = PyRef::borrow(Py_None);
    PyRef converted;
    Py_ssize_t next_entry = 0;
    size_t converted_chain = SIZE_MAX;
    for (auto& r : got.records) {
        if (r->parse_rc != 0) return raise_error(r->parse_rc, nullptr, nullptr, nullptr);
        if (r->type == v3::kSearchEntry) {
            if (converted_chain != r->chain) {
                // every entry of the chain at once; frees the chain
                if (whole_entries.chain()) {
                    converted.reset(whole_entries.finish());
                } else {
                    converted.reset(message_to_python(ld, std::exchange(got.chains[r->chain], nullptr), mapping));
                }
                if (!converted) return nullptr;
                converted_chain = r->chain;
                next_entry = 0;
            }
            if (next_entry >= PyList_GET_SIZE(converted.get())) continue;  // one the walk could not read
            PyObject* entry = PyList_GET_ITEM(converted.get(), next_entry++);
            if (!detailed) {
                if (PyList_Append(items.get(), entry) < 0) return nullptr;
                continue;
            }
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
