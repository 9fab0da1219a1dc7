// orvel.Entry: a search entry that decodes on access. It holds a reference
// to the bytes object its batch of entries was copied into and where its
// own parts lie there; the DN and each attribute's values are made the
// first time they are asked for, and kept. The attributes are walked with
// the same bounds-checked reader as the eager conversion, on every access
// that needs them, so a malformed part raises DECODING_ERROR then.
//
// It holds only bytes, str, lists of bytes and a plain dict of them, so the
// cyclic collector does not track it (an entry put into one of its own
// value lists would make a cycle that is never collected).
#pragma once

#include "base/pyref.h"

#include <cstdint>

namespace orvel {

extern PyTypeObject EntryType;

// Where one entry lies in its batch's buffer: the DN, then the contents of
// the first attribute's SEQUENCE, then the encoded attributes after it.
struct EntryLayout {
    enum State : uint8_t { kNoAttributes, kAttributes, kUnreadable };
    uint32_t offset;
    uint32_t dn_size;
    uint32_t first_size;
    uint32_t rest_size;
    State state;
};

// Readies the type (once per process) and adds it to `module` as "Entry".
// False with an exception set.
bool add_entry_type(PyObject* module);

// A new Entry over `buffer` (a bytes object); the type must be ready.
PyObject* new_entry(PyObject* buffer, const EntryLayout& layout);

}  // namespace orvel
