// One libldap handle and the one way every call on it runs.
//
// A Handle owns the LDAP*, the lock held around every libldap call on it
// and the connection's state. libldap keeps one result code, matched DN and
// diagnostic text per handle, written by any call without a lock of its
// own: a call's outcome is read into an Outcome of its own while the lock
// is still held, never read back later from the handle.
//
//     Outcome o = handle.run([&](LDAP* ld) { return adapter::...(ld, ...); });
//
// runs the call with the GIL released and the lock held. HandleCall holds
// the lock across more than one call and beyond the GIL's return (the
// classic module reads its results under it). The lock is only ever waited
// for with the GIL released. One exception: the event loop's reader
// (orvel._session.drain) runs with the GIL held and only tries the lock
// (try_hold), giving up at once when another thread holds it.
#pragma once

#include "adapter/types.h"
#include "base/pyref.h"

#include <atomic>
#include <cerrno>
#include <mutex>

namespace orvel {

// open: calls may run. closing: close or unbind has begun; nothing new may
// start. closed: the handle is gone. broken: the connection was lost; the
// handle stays until it is closed, and no new call starts on it (a wait in
// progress may still take what libldap had queued).
enum class HandleState : int { open, closing, closed, broken };

// What one call left: its return value, errno after it, and (when
// captured) the handle's result code, matched DN and diagnostic text.
struct Outcome {
    int rc = 0;
    int saved_errno = 0;
    int code = 0;
    adapter::LibString matched;
    adapter::LibString message;
    // Reads the handle's error state; the handle's lock must be held.
    void capture(LDAP* ld) noexcept;
};

class Handle {
public:
    explicit Handle(LDAP* ld = nullptr) noexcept : ld_(ld) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;

    LDAP* ld() const noexcept { return ld_; }
    // Takes the LDAP* a new connection made; the handle is open.
    void adopt(LDAP* ld) noexcept {
        ld_ = ld;
        set_state(HandleState::open);
    }
    // Hands the LDAP* over (for the unbind) and leaves the handle closed.
    LDAP* release() noexcept;

    HandleState state() const noexcept { return state_.load(std::memory_order_acquire); }
    void set_state(HandleState state) noexcept { state_.store(state, std::memory_order_release); }

    // True when this thread is inside a HandleCall on the handle.
    bool held_by_this_thread() const noexcept;

    // When a call's outcome takes the handle's error state: libldap's usual
    // failure (nonzero), a result call's (negative: positive values are
    // message types), or never.
    enum class Capture { nonzero, negative, never };

    // Runs `call(ld) -> int` with the GIL released and the lock held.
    template <typename Call>
    Outcome run(Call&& call, Capture capture = Capture::nonzero);
    // The same for a caller that has released the GIL itself (a wait's own
    // loop): only the lock is taken.
    template <typename Call>
    Outcome run_without_gil(Call&& call, Capture capture = Capture::nonzero);

    // The lock, for code that holds it across several steps with the GIL
    // released (a wait's loop, the later batches of an entry walk).
    std::mutex& mutex() noexcept { return mu_; }
    // With the GIL held: the lock when it is free at once (drain, reads of
    // the error state), else an empty lock; empty too in the thread that
    // holds it already.
    std::unique_lock<std::mutex> try_hold() noexcept {
        if (held_by_this_thread()) return std::unique_lock<std::mutex>();
        return std::unique_lock<std::mutex>(mu_, std::try_to_lock);
    }

private:
    friend class HandleCall;
    LDAP* ld_;
    std::mutex mu_;
    std::atomic<HandleState> state_{HandleState::open};
    std::atomic<unsigned long> owner_{0};  // the thread inside a HandleCall
    PyThreadState* saved_ = nullptr;       // its thread state while it runs without the GIL
};

// Releases the GIL for the length of a scope (the waits of Session.result,
// which take the handle's lock only around each libldap call).
class GilRelease {
public:
    GilRelease() noexcept : state_(PyEval_SaveThread()) {}
    GilRelease(const GilRelease&) = delete;
    GilRelease& operator=(const GilRelease&) = delete;
    ~GilRelease() { PyEval_RestoreThread(state_); }

private:
    PyThreadState* state_;
};

// Holds the handle's lock from construction to destruction: the GIL is
// released, then the lock taken; end() takes the GIL back with the lock
// still held, so that the results are read before another call can change
// the handle.
class HandleCall {
public:
    explicit HandleCall(Handle& handle) noexcept;
    HandleCall(const HandleCall&) = delete;
    HandleCall& operator=(const HandleCall&) = delete;
    ~HandleCall();

    LDAP* ld() const noexcept { return handle_.ld_; }
    // Retakes the GIL; the lock stays held.
    void end() noexcept;
    // The handle's error state, read once while the lock is held.
    const Outcome& outcome() noexcept;

    // Python code run from inside the call without the GIL (libldap's
    // rebind callback, in the calling thread): the GIL retaken from the
    // thread state that the call saved, and given back the same way.
    class Reentry {
    public:
        explicit Reentry(Handle& handle) noexcept;
        Reentry(const Reentry&) = delete;
        Reentry& operator=(const Reentry&) = delete;
        ~Reentry();

    private:
        Handle& handle_;
        PyThreadState* state_;
    };

private:
    Handle& handle_;
    bool captured_ = false;
    Outcome outcome_;
};

template <typename Call>
Outcome Handle::run_without_gil(Call&& call, Capture capture) {
    Outcome outcome;
    std::lock_guard<std::mutex> lock(mu_);
    errno = 0;
    outcome.rc = call(ld_);
    outcome.saved_errno = errno;
    if ((capture == Capture::nonzero && outcome.rc != 0) || (capture == Capture::negative && outcome.rc < 0)) {
        outcome.capture(ld_);
    }
    return outcome;
}

template <typename Call>
Outcome Handle::run(Call&& call, Capture capture) {
    GilRelease nogil;
    return run_without_gil(call, capture);
}

}  // namespace orvel
