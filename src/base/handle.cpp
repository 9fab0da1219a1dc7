/*
 * Carries a libldap call through the handoff between the GIL and the handle's lock. HandleCall
 * parks its thread state in the handle, where end() and Reentry find it to take the GIL back while
 * the lock stays held.
 */
#include "base/handle.h"

#include "adapter/session.h"

#include <pythread.h>

namespace orvel {

void Outcome::capture(LDAP* ld) noexcept {
    code = adapter::result_code(ld);
    matched = adapter::matched_dn(ld);
    message = adapter::diagnostic_message(ld);
}

LDAP* Handle::release() noexcept {
    LDAP* ld = ld_;
    ld_ = nullptr;
    set_state(HandleState::closed);
    return ld;
}

bool Handle::held_by_this_thread() const noexcept {
    return owner_.load(std::memory_order_relaxed) == PyThread_get_thread_ident();
}

HandleCall::HandleCall(Handle& handle) noexcept : handle_(handle) {
    // The GIL goes first: waiting for the lock with it held would deadlock against a holder whose
    // end() is waiting for the GIL.
    PyThreadState* state = PyEval_SaveThread();
    handle_.mu_.lock();
    handle_.owner_.store(PyThread_get_thread_ident(), std::memory_order_relaxed);
    handle_.saved_ = state;
}

void HandleCall::end() noexcept {
    if (PyThreadState* state = handle_.saved_) {
        // Null means the GIL is held again, which makes the destructor's second end() do nothing.
        handle_.saved_ = nullptr;
        PyEval_RestoreThread(state);
    }
}

HandleCall::~HandleCall() {
    end();
    handle_.owner_.store(0, std::memory_order_relaxed);
    handle_.mu_.unlock();
}

const Outcome& HandleCall::outcome() noexcept {
    if (!captured_ && handle_.ld_) {
        outcome_.capture(handle_.ld_);
        captured_ = true;
    }
    return outcome_;
}

HandleCall::Reentry::Reentry(Handle& handle) noexcept : handle_(handle), state_(handle.saved_) {
    if (state_) {
        handle_.saved_ = nullptr;
        PyEval_RestoreThread(state_);
    }
}

HandleCall::Reentry::~Reentry() {
    if (state_) handle_.saved_ = PyEval_SaveThread();
}

}  // namespace orvel
