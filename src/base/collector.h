// Holds Python's cyclic garbage collector off while a batch of result
// objects is built.
#pragma once

#include "base/pyref.h"

namespace orvel {

// Every list, dict and tuple made counts toward the collector's next run,
// and each run of the oldest generation traverses the whole growing result
// again: at 100,000 entries that was more than a third of the conversion.
// The new objects hold only bytes, str and each other, so they cannot be
// part of a cycle before the caller has them; the run that is due happens at
// the first allocation after the batch, once. No Python code runs meanwhile
// (the GIL is held throughout), and a collector that was off stays off.
class CollectorPause {
public:
    CollectorPause(const CollectorPause&) = delete;
    CollectorPause& operator=(const CollectorPause&) = delete;
#if PY_VERSION_HEX >= 0x030A0000
    CollectorPause() : was_enabled_(PyGC_Disable()) {}
    ~CollectorPause() {
        if (was_enabled_) PyGC_Enable();
    }

private:
    int was_enabled_;
#else
    CollectorPause() = default;
#endif
};

// The modern API's result containers (an entry's tuple, its Attributes
// and their value lists) hold only bytes, str and each other, so the
// collector is told to leave them alone: a large result then costs no
// collector passes at all, however long it is kept or grows (streams,
// gathering on an event loop, threads waiting for the GIL). A dict given a
// container later is tracked again by Python itself; a value list made part
// of a reference cycle by its user (appended to itself, say) is not, and
// such a cycle is never reclaimed: the documented price.
inline void leave_to_refcounts(PyObject* container) noexcept {
    PyObject_GC_UnTrack(container);  // harmless on one not tracked (a dict of atoms)
}

}  // namespace orvel
