/*
 * Fills the module's dictionary with its integer constants, the result types and the author, and
 * builds the two dictionaries that translate between result type names and numbers. The tables are
 * stored one after the other, so their order here is the order in which Python lists the names. A
 * result type is stored under its own name as a string, and its number is found only through the
 * lookups. Failures are not returned: they stay pending as a Python exception for the caller to
 * check.
 */
#include "module/constants.h"

#include "connection/connection.h"

namespace orvel {

namespace {

// The module's own references; result() names result types through the
// very dictionary that Python code sees, even if the names are deleted.
PyObject* reverse_lookup = nullptr;
// Maps a result type's name to its number, the opposite of reverse_lookup.
PyObject* forward_lookup = nullptr;

struct IntConstant {
    const char* name;
    long value;
};

constexpr IntConstant kLeadingConstants[] = {
    {"PORT", 389},
    {"VERSION1", 1},
    {"VERSION2", 2},
    {"VERSION", 2},
    {"MAX_ATTR_LEN", 100},
    {"TAG_MESSAGE", 0x30},
    {"TAG_MSGID", 0x02},
    {"REQ_BIND", 0x60},
    {"REQ_UNBIND", 0x42},
    {"REQ_SEARCH", 0x63},
    {"REQ_MODIFY", 0x66},
    {"REQ_ADD", 0x68},
    {"REQ_DELETE", 0x4A},
    {"REQ_MODRDN", 0x6C},
    {"REQ_COMPARE", 0x6E},
    {"REQ_ABANDON", 0x50},
    {"REQ_UNBIND_30", 0x62},
    {"REQ_DELETE_30", 0x6A},
    {"REQ_ABANDON_30", 0x70},
};

// Kept apart from the other tables because these are stored as strings. The numbers become keys of
// _reverse, so they must differ from one another: a repeated one would replace the earlier name.
constexpr IntConstant kResultTypes[] = {
    {"RES_BIND", 0x61},
    {"RES_SEARCH_ENTRY", 0x64},
    {"RES_SEARCH_RESULT", 0x65},
    {"RES_MODIFY", 0x67},
    {"RES_ADD", 0x69},
    {"RES_DELETE", 0x6B},
    {"RES_MODRDN", 0x6D},
    {"RES_COMPARE", 0x6F},
};

// Stored as plain integers and not entered in the lookups, so values may repeat, as 0xA0 does.
constexpr IntConstant kTrailingConstants[] = {
    {"RES_ANY", -1},
    {"AUTH_NONE", 0x00},
    {"AUTH_SIMPLE", 0x80},
    {"AUTH_KRBV4", 0xFF},
    {"AUTH_KRBV41", 0x81},
    {"AUTH_KRBV42", 0x82},
    {"AUTH_SIMPLE_30", 0xA0},
    {"AUTH_KRBV41_30", 0xA1},
    {"AUTH_KRBV42_30", 0xA2},
    {"FILTER_AND", 0xA0},
    {"FILTER_OR", 0xA1},
    {"FILTER_NOT", 0xA2},
    {"FILTER_EQUALITY", 0xA3},
    {"FILTER_SUBSTRINGS", 0xA4},
    {"FILTER_GE", 0xA5},
    {"FILTER_LE", 0xA6},
    {"FILTER_PRESENT", 0x87},
    {"FILTER_APPROX", 0xA8},
    {"FILTER_PRESENT_30", 0xA7},
    {"SUBSTRING_INITIAL", 0x80},
    {"SUBSTRING_ANY", 0x81},
    {"SUBSTRING_FINAL", 0x82},
    {"SUBSTRING_INITIAL_30", 0xA0},
    {"SUBSTRING_ANY_30", 0xA1},
    {"SUBSTRING_FINAL_30", 0xA2},
    {"SCOPE_BASE", 0},
    {"SCOPE_ONELEVEL", 1},
    {"SCOPE_SUBTREE", 2},
    {"MOD_ADD", 0},
    {"MOD_DELETE", 1},
    {"MOD_REPLACE", 2},
    {"MOD_BVALUES", 0x80},
    {"DEFAULT_REFHOPLIMIT", 5},
    {"CACHE_BUCKETS", 31},
    {"CACHE_OPT_CACHENOERRS", 1},
    {"CACHE_OPT_CACHEALLERRS", 2},
    {"FILT_MAXSIZ", 1024},
    {"DEREF_NEVER", 0},
    {"DEREF_SEARCHING", 1},
    {"DEREF_FINDING", 2},
    {"DEREF_ALWAYS", 3},
    {"NO_LIMIT", 0},
    {"OPT_REFERRALS", 2},
    {"OPT_RESTART", 4},
    {"URL_ERR_NOTLDAP", 1},
    {"URL_ERR_NODN", 2},
    {"URL_ERR_BADSCOPE", 3},
    {"URL_ERR_MEM", 4},
};

constexpr const char kAuthor[] = ORVEL_AUTHOR;  // from pyproject.toml, by the build

// N is deduced from the table, so a table can grow without a count to keep up to date.
template <size_t N>
void add_int_constants(PyObject* dict, const IntConstant (&table)[N]) {
    for (const IntConstant& c : table) {
        PyRef value(PyLong_FromLong(c.value));
        if (!value) return;
        PyDict_SetItemString(dict, c.name, value.get());
    }
}

}  // namespace

void add_module_constants(PyObject* dict) {
    reverse_lookup = PyDict_New();
    forward_lookup = PyDict_New();
    if (!reverse_lookup || !forward_lookup) return;
    // The dictionary takes its own reference, so the two pointers above stay valid even when
    // Python code deletes _reverse or _forward.
    PyDict_SetItemString(dict, "_reverse", reverse_lookup);
    PyDict_SetItemString(dict, "_forward", forward_lookup);
    use_result_type_names(reverse_lookup);

    add_int_constants(dict, kLeadingConstants);

    PyRef zero(PyLong_FromLong(0));
    if (!zero) return;
    // Gives 0 an entry of its own, so looking it up yields None instead of a KeyError.
    PyDict_SetItem(reverse_lookup, zero.get(), Py_None);

    for (const IntConstant& type : kResultTypes) {
        PyRef number(PyLong_FromLong(type.value));
        PyRef name(PyUnicode_FromString(type.name));
        if (!number || !name) return;
        // For RES_BIND this makes the attribute RES_BIND equal to "RES_BIND", _reverse[0x61] equal
        // to "RES_BIND" and _forward["RES_BIND"] equal to 0x61.
        PyDict_SetItem(dict, name.get(), name.get());
        PyDict_SetItem(reverse_lookup, number.get(), name.get());
        PyDict_SetItem(forward_lookup, name.get(), number.get());
    }

    add_int_constants(dict, kTrailingConstants);

    PyRef author(PyUnicode_FromString(kAuthor));
    if (!author) return;
    PyDict_SetItemString(dict, "__author__", author.get());
}

}  // namespace orvel
