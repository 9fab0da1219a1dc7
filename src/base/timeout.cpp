#include "base/timeout.h"

#include <cmath>
#include <limits>

namespace orvel {

void seconds_to_timeval(double seconds, struct timeval* tv) {
    // Beyond the range of tv_sec (infinity included) the conversions below
    // would be undefined; such a wait has no practical end anyway.
    using Seconds = decltype(tv->tv_sec);
    constexpr double kRange = static_cast<double>(std::numeric_limits<Seconds>::max());
    if (!(fabs(seconds) < kRange)) {
        tv->tv_sec = seconds < 0.0 ? std::numeric_limits<Seconds>::min()
                                   : std::numeric_limits<Seconds>::max();
        tv->tv_usec = 0;
        return;
    }
    // Truncated, never rounded up to a full second: 3.9999999 is 3 s and
    // 999999 us.
    tv->tv_usec = static_cast<int>(fmod(seconds, 1.0) * 1000000.0);
    tv->tv_sec = static_cast<Seconds>(floor(seconds));
}

}  // namespace orvel
