// Timeouts in seconds: 0.0 or more limits the wait, negative or NaN means
// none (a null timeval).
#pragma once

#include <sys/time.h>

namespace orvel {

void seconds_to_timeval(double seconds, struct timeval* tv);

// The timeval to pass to libldap for `seconds`: `storage` filled, or null.
inline struct timeval* timeout_or_null(double seconds, struct timeval* storage) {
    if (!(seconds >= 0.0)) return nullptr;
    seconds_to_timeval(seconds, storage);
    return storage;
}

}  // namespace orvel
