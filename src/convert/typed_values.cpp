/*
 * Turns one LDAP attribute value, given as bytes and a size, into a new Python object of the type
 * its kind calls for. decode() is the way in: it checks the plain string kinds itself and hands
 * times, integers and UUIDs to the helpers above it. Null with a text in *why and no exception
 * means a malformed value; null with an exception set means the interpreter failed, so callers
 * have to tell the two apart. Both time parsers move one cursor, pos, through digits() and
 * time_zone() and end in make_datetime(). The datetime C API, the zones and the uuid class are
 * fetched on first use and then kept.
 */
#include "convert/typed_values.h"

#include <datetime.h>

#include <cstdint>
#include <string>
#include <unordered_map>

namespace orvel::typed {

// Indexed by the number of the Kind, so the entries must stay in the order of the enum. A kind
// added there without a name here would compile and leave a null pointer at the end.
const char* const kKindNames[kKindCount] = {
    "bytes", "utf8", "ia5", "printable", "numeric", "integer", "boolean", "generalized_time", "utc_time",
    "bit_string", "oid", "uuid", "dn",
};

namespace {

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }
inline bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Reads `count` digits at `pos` as a number; false when they are not all
// there.
bool digits(const char* s, std::size_t size, std::size_t& pos, int count, int& out) {
    // Callers keep pos at or below size, so this unsigned subtraction cannot wrap. With size 13
    // and pos 12, a two-digit field stops here.
    if (size - pos < static_cast<std::size_t>(count)) return false;
    int value = 0;
    for (int i = 0; i < count; ++i) {
        const char c = s[pos + static_cast<std::size_t>(i)];
        if (!is_digit(c)) return false;
        value = value * 10 + (c - '0');
    }
    // The cursor and the result change only on success; a failed call leaves both as they were.
    pos += static_cast<std::size_t>(count);
    out = value;
    return true;
}

// Lets a check report and leave in one return statement. Only the pointer is stored, so text has
// to outlive the call, as a string literal does.
PyObject* malformed(const char** why, const char* text) {
    *why = text;
    return nullptr;
}

// A malformed value when the interpreter refused the date (ValueError,
// OverflowError); any other failure stays raised.
PyObject* refused(const char** why, const char* text) {
    if (PyErr_ExceptionMatches(PyExc_ValueError) || PyErr_ExceptionMatches(PyExc_OverflowError)) {
        PyErr_Clear();
        *why = text;
    }
    return nullptr;
}

bool datetime_ready() {
    // PyDateTimeAPI starts out null in this source file, and the datetime macros below read
    // through it, so this has to run before zone(). A failed import leaves its exception set and
    // is tried again on the next call.
    if (!PyDateTimeAPI) PyDateTime_IMPORT;
    return PyDateTimeAPI != nullptr;
}

// A borrowed tzinfo for an offset in minutes east of UTC. The few offsets a
// directory uses are made once and kept.
PyObject* zone(int minutes) {
    if (minutes == 0) return PyDateTime_TimeZone_UTC;
    // Allocated and never deleted, so no destructor touches Python objects at process exit. The
    // map's reference is what keeps a borrowed tzinfo alive.
    static std::unordered_map<int, PyObject*>* zones = new std::unordered_map<int, PyObject*>();
    auto found = zones->find(minutes);
    if (found != zones->end()) return found->second;
    // The timedelta is normalised, so negative offsets work: -330 minutes is -19800 seconds, held
    // as -1 day and 66600 seconds.
    PyRef delta(PyDelta_FromDSU(0, minutes * 60, 0));
    if (!delta) return nullptr;
    PyObject* tz = PyTimeZone_FromOffset(delta.get());
    if (!tz) return nullptr;
    // A C++ exception must not pass through the interpreter's C frames. When the map could not
    // take the new tzinfo, its reference is dropped here.
    try {
        zones->emplace(minutes, tz);
    } catch (...) {
        Py_DECREF(tz);
        PyErr_NoMemory();
        return nullptr;
    }
    return tz;
}

// Z, or +hh[mm] / -hh[mm] (minutes required when `minutes_required`).
bool time_zone(const char* s, std::size_t size, std::size_t& pos, bool minutes_required, int& offset) {
    if (pos >= size) return false;
    const char sign = s[pos];
    if (sign == 'Z') {
        ++pos;
        offset = 0;
        return true;
    }
    if (sign != '+' && sign != '-') return false;
    ++pos;
    int hours = 0, minutes = 0;
    // The limits of 23 hours and 59 minutes keep the offset within 1439 minutes either way, under
    // the 24 hours a Python timezone demands.
    if (!digits(s, size, pos, 2, hours) || hours > 23) return false;
    // Where minutes are optional, whatever follows the hours must still be two digits: +02 gives
    // 120, +0230 gives 150 and +02x fails.
    if (pos < size || minutes_required) {
        if (!digits(s, size, pos, 2, minutes) || minutes > 59) return false;
    }
    // The sign covers the whole sum, so -0330 is -210 minutes and not -150.
    offset = (hours * 60 + minutes) * (sign == '-' ? -1 : 1);
    return true;
}

// extra_us is added to the given time and runs from zero to just under an hour. The callers have
// checked the range of each field but not the length of the month or the year, which are left to
// datetime.
PyObject* make_datetime(int year, int month, int day, int hour, int minute, int second, long long extra_us,
                        int offset, const char** why) {
    if (!datetime_ready()) return nullptr;
    // Reported before the constructor sees it, so the message can name the reason instead of a
    // general bad date.
    if (second == 60) return malformed(why, "a leap second, which datetime cannot hold");
    PyObject* tz = zone(offset);
    if (!tz) return nullptr;
    // Less than a second goes straight into the microsecond field; more has to be added as a
    // timedelta afterwards.
    const bool fits = extra_us < 1000000;
    PyRef value(PyDateTimeAPI->DateTime_FromDateAndTime(year, month, day, hour, minute, second,
                                                       fits ? static_cast<int>(extra_us) : 0, tz,
                                                       PyDateTimeAPI->DateTimeType));
    // February 31 and the year 0000 pass the callers' range checks and are turned down here.
    if (!value) return refused(why, "not a valid date or time");
    if (fits) return value.release();
    // a fraction of an hour or a minute
    PyRef delta(PyDelta_FromDSU(0, static_cast<int>(extra_us / 1000000), static_cast<int>(extra_us % 1000000)));
    if (!delta) return nullptr;
    PyObject* sum = PyNumber_Add(value.get(), delta.get());
    if (!sum) return refused(why, "out of the range of datetime");
    return sum;
}

// YYYYMMDDHH[MM[SS]][(.|,)fraction](Z|+hh[mm]|-hh[mm])
PyObject* generalized_time(const char* s, std::size_t size, const char** why) {
    const char* bad = "not a Generalized Time (YYYYMMDDHH[MM[SS]][.fraction]Z or +hhmm)";
    std::size_t pos = 0;
    int year, month, day, hour, minute = 0, second = 0;
    if (!digits(s, size, pos, 4, year) || !digits(s, size, pos, 2, month) || !digits(s, size, pos, 2, day) ||
        !digits(s, size, pos, 2, hour))
        return malformed(why, bad);
    // A fraction divides the smallest field that was given, so unit holds that field's length in
    // microseconds: an hour, then a minute or a second as more digits are read.
    long long unit = 3600LL * 1000000;
    if (pos < size && is_digit(s[pos])) {
        if (!digits(s, size, pos, 2, minute)) return malformed(why, bad);
        unit = 60LL * 1000000;
        if (pos < size && is_digit(s[pos])) {
            if (!digits(s, size, pos, 2, second)) return malformed(why, bad);
            unit = 1000000;
        }
    }
    // Second 60 is let through for make_datetime() to name as a leap second.
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60)
        return malformed(why, "not a valid date or time");
    long long extra_us = 0;
    if (pos < size && (s[pos] == '.' || s[pos] == ',')) {
        ++pos;
        const std::size_t start = pos;
        // The numerator stays below 10^18 and the unit is at most 3.6 * 10^9, so the product can
        // reach about 3.6 * 10^27, far past 64 bits.
        unsigned __int128 numerator = 0, denominator = 1;
        while (pos < size && is_digit(s[pos])) {
            // Digits after the eighteenth are still checked and skipped, but no longer change the
            // value.
            if (pos - start < 18) {
                numerator = numerator * 10 + static_cast<unsigned>(s[pos] - '0');
                denominator *= 10;
            }
            ++pos;
        }
        if (pos == start) return malformed(why, bad);
        // For 2024010112.25Z this is 25 * 3600000000 / 100 = 900000000 microseconds, so 12:15. The
        // division cuts off rather than rounds: .1234567 of a second gives 123456.
        extra_us = static_cast<long long>(numerator * static_cast<unsigned __int128>(unit) / denominator);
    }
    int offset = 0;
    // Nothing may follow the zone, and a time without a zone is malformed, so no naive datetime is
    // ever made.
    if (!time_zone(s, size, pos, false, offset) || pos != size) return malformed(why, bad);
    return make_datetime(year, month, day, hour, minute, second, extra_us, offset, why);
}

// YYMMDDHHMM[SS](Z|+hhmm|-hhmm); years 50-99 are 19xx, 00-49 20xx.
PyObject* utc_time(const char* s, std::size_t size, const char** why) {
    const char* bad = "not a UTC Time (YYMMDDHHMM[SS]Z or +hhmm)";
    std::size_t pos = 0;
    int year, month, day, hour, minute, second = 0;
    if (!digits(s, size, pos, 2, year) || !digits(s, size, pos, 2, month) || !digits(s, size, pos, 2, day) ||
        !digits(s, size, pos, 2, hour) || !digits(s, size, pos, 2, minute))
        return malformed(why, bad);
    // A digit at this place must begin a two-digit second; Z or a sign leaves the second at zero.
    if (pos < size && is_digit(s[pos]) && !digits(s, size, pos, 2, second)) return malformed(why, bad);
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60)
        return malformed(why, "not a valid date or time");
    int offset = 0;
    // Unlike in generalized_time(), the zone's minutes are required: +0200 is accepted and +02 is
    // not.
    if (!time_zone(s, size, pos, true, offset) || pos != size) return malformed(why, bad);
    year += year < 50 ? 2000 : 1900;
    return make_datetime(year, month, day, hour, minute, second, 0, offset, why);
}

// Leading zeros are accepted, so 007 gives 7. A plus sign or a space is refused.
PyObject* integer(const char* s, std::size_t size, const char** why) {
    const char* bad = "not an Integer";
    std::size_t pos = size > 0 && s[0] == '-' ? 1 : 0;
    // Catches both the empty value and a lone minus sign.
    if (pos == size) return malformed(why, bad);
    for (std::size_t i = pos; i < size; ++i)
        if (!is_digit(s[i])) return malformed(why, bad);
    // Eighteen digits stay below 10^18, well within a long long, so neither the loop nor the
    // negation can overflow. Longer values take the slower way through a string.
    if (size - pos <= 18) {
        long long value = 0;
        for (std::size_t i = pos; i < size; ++i) value = value * 10 + (s[i] - '0');
        return PyLong_FromLongLong(pos ? -value : value);
    }
    std::string copy;
    try {
        // PyLong_FromString reads up to a NUL, which a value given by pointer and size need not
        // have.
        copy.assign(s, size);
    } catch (...) {
        return PyErr_NoMemory();
    }
    // Only digits and a leading minus get this far, so a ValueError here is the interpreter's
    // limit on the length of integer strings.
    PyObject* value = PyLong_FromString(copy.c_str(), nullptr, 10);
    return value ? value : refused(why, "an Integer of more digits than the interpreter converts");
}

// Narrower than printable ASCII: the characters @, *, _ and & are among those refused.
bool is_printable(char c) {
    if (is_alpha(c) || is_digit(c)) return true;
    switch (c) {
        case '\'': case '(': case ')': case '+': case ',': case '-': case '.': case '=': case '/': case ':':
        case '?': case ' ':
            return true;
        default:
            return false;
    }
}

// number *( "." number ), or a descriptor: a letter, then letters, digits,
// hyphens (and the underscores some servers use).
bool is_oid(const char* s, std::size_t size) {
    if (size == 0) return false;
    if (is_digit(s[0])) {
        // True while inside a number. A dot is accepted only then, which rules out a leading dot
        // and two in a row.
        bool arc = false;
        int arcs = 0;
        for (std::size_t i = 0; i < size; ++i) {
            if (is_digit(s[i])) {
                if (!arc) ++arcs;
                arc = true;
            } else if (s[i] == '.' && arc) {
                arc = false;
            } else {
                return false;
            }
        }
        // 1.2.840 ends inside a number with three arcs and passes; "1." ends on a dot and "2" has
        // a single arc, so both fail.
        return arc && arcs >= 2;
    }
    if (!is_alpha(s[0])) return false;
    for (std::size_t i = 1; i < size; ++i)
        if (!is_alpha(s[i]) && !is_digit(s[i]) && s[i] != '-' && s[i] != '_') return false;
    return true;
}

// uuid.UUID and SafeUUID.unknown, looked up once.
struct UuidType {
    // type also serves as the ready flag, so it is set only once all the lookups have worked; a
    // failed attempt leaves the fields null and the next value tries again.
    PyObject* type = nullptr;
    PyObject* unknown = nullptr;
    PyObject* int_name = nullptr;
    PyObject* safe_name = nullptr;
    bool ready() {
        if (type) return true;
        PyRef module(PyImport_ImportModule("uuid"));
        if (!module) return false;
        PyRef cls(PyObject_GetAttrString(module.get(), "UUID"));
        PyRef safe(cls ? PyObject_GetAttrString(module.get(), "SafeUUID") : nullptr);
        PyRef unknown_value(safe ? PyObject_GetAttrString(safe.get(), "unknown") : nullptr);
        PyRef i(PyUnicode_InternFromString("int")), s(PyUnicode_InternFromString("is_safe"));
        if (!unknown_value || !i || !s) return false;
        if (!PyType_Check(cls.get())) {
            PyErr_SetString(PyExc_TypeError, "uuid.UUID is not a type");
            return false;
        }
        // The references move from the PyRefs into the fields and are held from then on.
        type = cls.release();
        unknown = unknown_value.release();
        int_name = i.release();
        safe_name = s.release();
        return true;
    }
};

inline int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// 8-4-4-4-12 hexadecimal digits. The instance is made as uuid.UUID makes
// its own (its attributes set through object's __setattr__), without
// running its Python __init__ for every value.
PyObject* uuid_value(const char* s, std::size_t size, const char** why) {
    const char* bad = "not a UUID (8-4-4-4-12 hexadecimal digits)";
    if (size != 36) return malformed(why, bad);
    // 36 characters less the four hyphens leave 32 digits, and one byte for the NUL that
    // PyLong_FromString needs.
    char digits_only[33];
    std::size_t n = 0;
    for (std::size_t i = 0; i < size; ++i) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (s[i] != '-') return malformed(why, bad);
        } else {
            if (hex_value(s[i]) < 0) return malformed(why, bad);
            digits_only[n++] = s[i];
        }
    }
    digits_only[n] = '\0';
    static UuidType* uuid = new UuidType();
    if (!uuid->ready()) return nullptr;
    PyRef number(PyLong_FromString(digits_only, nullptr, 16));
    if (!number) return nullptr;
    auto* type = reinterpret_cast<PyTypeObject*>(uuid->type);
    PyRef empty(PyTuple_New(0));
    if (!empty) return nullptr;
    PyRef value(PyBaseObject_Type.tp_new(type, empty.get(), nullptr));
    if (!value) return nullptr;
    // uuid.UUID refuses ordinary attribute assignment, so the generic setter is called directly.
    // If either fails, the PyRef drops the half-made instance.
    if (PyObject_GenericSetAttr(value.get(), uuid->int_name, number.get()) < 0 ||
        PyObject_GenericSetAttr(value.get(), uuid->safe_name, uuid->unknown) < 0)
        return nullptr;
    return value.release();
}

// Callers have already checked that the characters are ASCII, so the strict decoding is not
// expected to find a bad one.
PyObject* ascii(const char* s, std::size_t size) {
    return PyUnicode_DecodeASCII(s, static_cast<Py_ssize_t>(size), "strict");
}

}  // namespace

PyObject* decode(Kind kind, const char* s, std::size_t size, const char** why) {
    switch (kind) {
        case kBytes:
            return PyBytes_FromStringAndSize(s, static_cast<Py_ssize_t>(size));
        case kUtf8: {
            PyObject* text = PyUnicode_DecodeUTF8(s, static_cast<Py_ssize_t>(size), "strict");
            // Only a decoding error means a malformed value; running out of memory stays raised.
            if (!text && PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) {
                PyErr_Clear();
                *why = "not valid UTF-8";
            }
            return text;
        }
        case kIa5:
            for (std::size_t i = 0; i < size; ++i)
                if (static_cast<unsigned char>(s[i]) > 0x7f) return malformed(why, "not an IA5 String (ASCII)");
            return ascii(s, size);
        case kPrintable:
            // An empty value is refused here and for the Numeric String, while the IA5 String
            // above accepts one.
            if (size == 0) return malformed(why, "an empty Printable String");
            for (std::size_t i = 0; i < size; ++i)
                if (!is_printable(s[i])) return malformed(why, "not a Printable String");
            return ascii(s, size);
        case kNumeric:
            if (size == 0) return malformed(why, "an empty Numeric String");
            for (std::size_t i = 0; i < size; ++i)
                if (!is_digit(s[i]) && s[i] != ' ') return malformed(why, "not a Numeric String");
            return ascii(s, size);
        case kInteger:
            return integer(s, size, why);
        case kBoolean:
            // The size is compared first, so the comparison never reads past the value. Lower case
            // is not accepted.
            if (size == 4 && std::char_traits<char>::compare(s, "TRUE", 4) == 0) Py_RETURN_TRUE;
            if (size == 5 && std::char_traits<char>::compare(s, "FALSE", 5) == 0) Py_RETURN_FALSE;
            return malformed(why, "not a Boolean (TRUE or FALSE)");
        case kGeneralizedTime:
            return generalized_time(s, size, why);
        case kUtcTime:
            return utc_time(s, size, why);
        case kBitString: {
            // The shortest form is ''B, three characters, which gives an empty string.
            if (size < 3 || s[0] != '\'' || s[size - 2] != '\'' || s[size - 1] != 'B')
                return malformed(why, "not a Bit String ('0101'B)");
            for (std::size_t i = 1; i + 2 < size; ++i)
                if (s[i] != '0' && s[i] != '1') return malformed(why, "not a Bit String ('0101'B)");
            // Drops the opening quote and the closing quote with its B: '0101'B has size 7, and
            // the four characters from index 1 remain.
            return ascii(s + 1, size - 3);
        }
        case kOid:
            if (!is_oid(s, size)) return malformed(why, "not an OID (a numeric OID or a descriptor)");
            return ascii(s, size);
        case kUuid:
            return uuid_value(s, size, why);
        case kDn:
            // Only the NUL check is particular to a DN; bytes that are not UTF-8 get the message
            // of the kUtf8 case.
            if (std::char_traits<char>::find(s, size, '\0')) return malformed(why, "a DN with a NUL byte");
            return decode(kUtf8, s, size, why);
        case kKindCount:
            break;
    }
    // Reached for kKindCount and for numbers outside the enum. This is an error of the caller, so
    // it is raised and *why is left alone.
    PyErr_Format(PyExc_ValueError, "no value decoder %d", static_cast<int>(kind));
    return nullptr;
}

}  // namespace orvel::typed
