// Attribute values in their LDAP string encodings (RFC 4517) to Python
// objects: str, int, bool and timezone-aware datetime.
#pragma once

#include "base/pyref.h"

#include <cstddef>

namespace orvel::typed {

// The decoders by kind; the numbers are part of the Python interface
// (orvel.values reads their names from _session.value_kinds).
enum Kind : int {
    kBytes = 0,         // left as it is
    kUtf8 = 1,          // Directory String, Telephone Number, ...
    kIa5 = 2,           // IA5 String: ASCII
    kPrintable = 3,     // Printable String
    kNumeric = 4,       // Numeric String: digits and spaces
    kInteger = 5,       // int
    kBoolean = 6,       // TRUE / FALSE
    kGeneralizedTime = 7,
    kUtcTime = 8,
    kBitString = 9,     // '0101'B -> "0101"
    kOid = 10,          // numeric OID or descriptor
    kUuid = 11,         // RFC 4122 text form -> uuid.UUID
    kDn = 12,           // UTF-8 without NUL (RFC 4514 escapes it)
    kKindCount = 13,
};

extern const char* const kKindNames[kKindCount];

// A new reference to the decoded value. Null when the value is malformed:
// then `*why` says what is wrong and no exception is set, unless the
// interpreter itself failed (no memory), which leaves an exception set.
PyObject* decode(Kind kind, const char* data, std::size_t size, const char** why);

}  // namespace orvel::typed
