/*
 * Serves one LDAP entry as a Python object straight from its encoded bytes, turning a part into
 * Python objects when it is asked for. new_entry ties an entry to a byte buffer shared by its
 * batch and to a layout of offsets into it. Name lookups walk those bytes through each_attribute,
 * gather the attributes that match, build one list of values and keep it in the entry, so later
 * reads return the same list. Indexing by number, iteration, comparison, repr and pickling go
 * through the (dn, attrs) pair. add_entry_type must have run before the first new_entry, since it
 * fills in the type.
 */
#include "convert/entry.h"

#include "adapter/codes.h"
#include "base/collector.h"
#include "base/errors.h"
#include "base/text.h"
#include "convert/attributes.h"
#include "convert/ber_reader.h"

#include <cstddef>
#include <cstring>
#include <vector>

namespace orvel {

namespace {

// The buffer is set from creation on; the other pointers start null and fill as parts are read.
// first_name and first_values are set together, and values stays null until a second name is kept.
struct EntryObject {
    PyObject_HEAD
    PyObject* buffer;  // bytes: the batch's parts
    PyObject* dn;      // str once asked for
    // The attributes asked for, by their names as sent: the first one in
    // place (most readers want one or two), any others in a dict.
    PyObject* first_name;
    PyObject* first_values;
    PyObject* values;
    // Offset and sizes of the DN, the first attribute and the rest inside buffer, which lie back
    // to back in that order.
    EntryLayout layout;
};

// An unchecked cast: callers pass an object they already know to be an EntryObject.
EntryObject* as_entry(PyObject* obj) {
    return reinterpret_cast<EntryObject*>(obj);
}

// One attribute's name and its SET of values, in place.
struct Attribute {
    // Both pointers lead into the entry's buffer and own nothing, so they hold good only while the
    // entry keeps that buffer.
    const unsigned char* name;
    std::size_t name_size;
    const unsigned char* set;
    std::size_t set_size;
};

// Expects the contents of one attribute without its SEQUENCE header. Bytes left over after the SET
// count as broken, and `out` may be partly filled when this returns false.
bool read_attribute(const unsigned char* data, std::size_t size, Attribute& out) {
    BerReader reader{data, size};
    return reader.element(kBerOctetString, out.name, out.name_size) &&
           reader.element(kBerSet, out.set, out.set_size) && reader.left == 0;
}

// Calls `visit(const Attribute&)` for each attribute in order. False (no
// exception set) when a part cannot be read.
template <class Visit>
bool each_attribute(const EntryObject* self, Visit&& visit) {
    // A broken attribute is found only when the walk reaches it, so `visit` may have seen the
    // earlier ones before false comes back; callers then drop what they gathered. An exception
    // from `visit` passes through.
    const EntryLayout& l = self->layout;
    if (l.state == EntryLayout::kNoAttributes) return true;
    if (l.state == EntryLayout::kUnreadable) return false;
    // With offset 100, a DN of 20 bytes and a first attribute of 30, base is 120 and the rest
    // begins at 150.
    const auto* base = reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(self->buffer)) + l.offset + l.dn_size;
    Attribute attribute;
    if (!read_attribute(base, l.first_size, attribute)) return false;
    visit(attribute);
    // The first attribute is stored without its SEQUENCE header, but those in the rest still carry
    // theirs, so the header is taken off here before the same reader is used.
    for (BerReader rest{base + l.first_size, l.rest_size}; rest.left;) {
        const unsigned char* data;
        std::size_t size;
        if (!rest.element(kBerSequence, data, size) || !read_attribute(data, size, attribute)) return false;
        visit(attribute);
    }
    return true;
}

bool same_bytes(const unsigned char* a, std::size_t a_size, const unsigned char* b, std::size_t b_size) {
    return a_size == b_size && memcmp(a, b, a_size) == 0;
}

// Equal but for the case of ASCII letters (attribute descriptions are ASCII).
bool same_name(const unsigned char* a, std::size_t a_size, const unsigned char* b, std::size_t b_size) {
    if (a_size != b_size) return false;
    for (std::size_t i = 0; i < a_size; ++i) {
        unsigned char x = a[i], y = b[i];
        // Other bytes, including those of 0x80 and above, must match exactly; the result does not
        // depend on the locale.
        if (x >= 'A' && x <= 'Z') x += 'a' - 'A';
        if (y >= 'A' && y <= 'Z') y += 'a' - 'A';
        if (x != y) return false;
    }
    return true;
}

// Sets the exception and hands back raise_error's result, so that a caller can return it directly.
PyObject* decoding_error(const char* what) {
    ErrorParts parts;
    parts.reported = adapter::code::lib_decoding_error;
    parts.info = what;
    return raise_error(Api::modern, parts);
}

PyObject* unreadable() {
    return decoding_error("an attribute of the entry cannot be decoded");
}

// The attributes that make up one name's values (those spelt alike): a
// name is rarely sent more than once, so the first few need no allocation.
class Matches {
public:
    // May throw std::bad_alloc once the inline places are used up, which is why the walks that
    // fill a Matches sit inside a try.
    void push_back(const Attribute& a) {
        if (n_ < kInline) {
            inline_[n_] = a;
        } else {
            more_.push_back(a);
        }
        ++n_;
    }
    bool empty() const noexcept { return n_ == 0; }
    std::size_t size() const noexcept { return n_; }
    // The first four are inline, so index 5 is more_[1]. The index is not checked against size().
    const Attribute& operator[](std::size_t i) const noexcept { return i < kInline ? inline_[i] : more_[i - kInline]; }

private:
    static constexpr std::size_t kInline = 4;
    Attribute inline_[kInline];
    std::vector<Attribute> more_;
    std::size_t n_ = 0;
};

// Their values, in order, as one list.
PyObject* build_values(const Matches& matches) {
    // Two passes: the first counts the values and proves each one readable, the second fills a
    // list of exactly that size. Two matches with 2 and 3 values give one list of 5; an empty SET
    // adds nothing.
    Py_ssize_t count = 0;
    for (std::size_t k = 0; k < matches.size(); ++k) {
        const Attribute& a = matches[k];
        for (BerReader values{a.set, a.set_size}; values.left; ++count) {
            const unsigned char* v;
            std::size_t size;
            if (!values.element(kBerOctetString, v, size)) return unreadable();
        }
    }
    PyRef list(PyList_New(count));
    if (!list) return nullptr;
    Py_ssize_t i = 0;
    for (std::size_t k = 0; k < matches.size(); ++k) {
        const Attribute& a = matches[k];
        for (BerReader values{a.set, a.set_size}; values.left; ++i) {
            const unsigned char* v;
            std::size_t size;
            // The result needs no check: the counting pass has read these same bytes to their end.
            values.element(kBerOctetString, v, size);
            PyObject* bytes = PyBytes_FromStringAndSize(reinterpret_cast<const char*>(v), static_cast<Py_ssize_t>(size));
            // The places not yet filled are null, which a list's deallocation accepts, so the
            // half-filled list can simply be dropped.
            if (!bytes) return nullptr;
            PyList_SET_ITEM(list.get(), i, bytes);
        }
    }
    leave_to_refcounts(list.get());
    return list.release();
}

// The values of every attribute spelt exactly `name`.
PyObject* build_values(const EntryObject* self, const unsigned char* name, std::size_t name_size) {
    // Names differing in case are not merged here: for "cn", an attribute sent as "CN" is passed
    // over.
    Matches matches;
    try {
        if (!each_attribute(self, [&](const Attribute& a) {
                if (same_bytes(a.name, a.name_size, name, name_size)) matches.push_back(a);
            }))
            return unreadable();
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
    return build_values(matches);
}

// The bytes of a str key as the server would spell it; false (no
// exception) for a key that is no str.
bool key_bytes(PyObject* key, Text& text) {
    if (!PyUnicode_Check(key)) return false;
    // An ASCII str already holds its UTF-8 bytes, so they are used in place. Nothing is owned
    // then, and `key` has to outlive `text`.
    if (PyUnicode_IS_ASCII(key)) {
        text.c_str = static_cast<const char*>(PyUnicode_DATA(key));
        text.size = PyUnicode_GET_LENGTH(key);
        return true;
    }
    // surrogateescape turns U+DC80 to U+DCFF back into the raw bytes 0x80 to 0xFF. Any other lone
    // surrogate cannot be encoded, and such a key is treated as a name the entry does not have.
    text.owner.reset(PyUnicode_AsEncodedString(key, "utf-8", "surrogateescape"));
    if (!text.owner) {
        PyErr_Clear();
        return false;
    }
    text.c_str = PyBytes_AS_STRING(text.owner.get());
    text.size = PyBytes_GET_SIZE(text.owner.get());
    return true;
}

bool same_str(PyObject* a, PyObject* b) {
    return a == b || (PyUnicode_GET_LENGTH(a) == PyUnicode_GET_LENGTH(b) && PyUnicode_Compare(a, b) == 0);
}

// The cached list for the exact spelling `key` (an exact str; borrowed),
// or null.
PyObject* cached(const EntryObject* self, PyObject* key) {
    // Matches the exact spelling only. A list kept under "cn" is not found here for "CN"; lookup
    // first settles which spelling counts and then asks again.
    if (self->first_name && same_str(self->first_name, key)) return self->first_values;
    if (!self->values) return nullptr;
    PyObject* found = PyDict_GetItemWithError(self->values, key);
    if (!found) PyErr_Clear();
    return found;
}

// Keeps `list` under `key`; the one kept first wins. A new reference to it.
PyObject* keep(EntryObject* self, PyObject* key, PyObject* list) {
    // Looked up again so that one spelling never gets two lists: callers may hold on to the kept
    // list and must go on seeing the same object.
    if (PyObject* kept = cached(self, key)) {
        Py_INCREF(kept);
        return kept;
    }
    if (!self->first_name) {
        Py_INCREF(key);
        Py_INCREF(list);
        self->first_name = key;
        self->first_values = list;
        // A second reference for the caller; the one taken above belongs to the entry.
        Py_INCREF(list);
        return list;
    }
    if (!self->values) {
        self->values = PyDict_New();
        if (!self->values) return nullptr;
    }
    // PyDict_SetDefault returns a borrowed reference, or null with an exception set, hence the
    // XINCREF below.
    PyObject* kept = PyDict_SetDefault(self->values, key, list);
    Py_XINCREF(kept);
    return kept;
}

// The values of `key` (a new reference), found as Attributes finds it: the
// exact spelling first, then the first name equal but for case. Null
// without an exception when the entry has no such attribute.
PyObject* lookup(EntryObject* self, PyObject* key) {
    // A hit skips the walk altogether. An instance of a str subclass may compare in its own way,
    // so it goes by its bytes instead.
    if (PyUnicode_CheckExact(key)) {
        if (PyObject* hit = cached(self, key)) {
            Py_INCREF(hit);
            return hit;
        }
    }
    Text text;
    if (!key_bytes(key, text)) return nullptr;
    const auto* want = reinterpret_cast<const unsigned char*>(text.c_str);
    const auto want_size = static_cast<std::size_t>(text.size);
    // One walk: the attributes spelt exactly as asked, and those equal but
    // for case (of which the first one's spelling counts, as in Attributes).
    Matches exact, folded;
    try {
        if (!each_attribute(self, [&](const Attribute& a) {
                // Once an exact match is found, names equal but for case no longer matter and are
                // not gathered; those gathered before it are ignored below.
                if (same_bytes(a.name, a.name_size, want, want_size)) {
                    exact.push_back(a);
                } else if (exact.empty() && same_name(a.name, a.name_size, want, want_size)) {
                    folded.push_back(a);
                }
            }))
            return unreadable();
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
    if (exact.empty() && folded.empty()) return nullptr;
    const bool is_exact = !exact.empty();
    const unsigned char* spelling = is_exact ? want : folded[0].name;
    const std::size_t spelling_size = is_exact ? want_size : folded[0].name_size;
    // For "Cn" in an entry with "CN", "cn", "CN", all three are in folded. The first one's
    // spelling is "CN", so the first and third supply the values and "cn" is left out.
    if (!is_exact) {
        try {
            for (std::size_t k = 0; k < folded.size(); ++k)
                if (same_bytes(folded[k].name, folded[k].name_size, spelling, spelling_size)) exact.push_back(folded[k]);
        } catch (const std::bad_alloc&) {
            return PyErr_NoMemory();
        }
    }
    // The list is kept under the spelling the server sent. The caller's own str serves for that
    // when it matches exactly; otherwise a new one is decoded from the entry's bytes.
    PyRef name(is_exact && PyUnicode_CheckExact(key)
                   ? PyRef::borrow(key)
                   : PyRef(text_to_python(reinterpret_cast<const char*>(spelling), static_cast<Py_ssize_t>(spelling_size))));
    if (!name) return nullptr;
    // Asking for "CN" when "cn" is already kept misses the first check but hits here, so both
    // spellings give the same list.
    if (PyObject* hit = cached(self, name.get())) {
        Py_INCREF(hit);
        return hit;
    }
    PyRef list(build_values(exact));
    if (!list) return nullptr;
    return keep(self, name.get(), list.get());
}

struct Name {
    const unsigned char* data;
    std::size_t size;
};

// The distinct names in the order the server sent them. False with an
// exception set.
bool distinct_names(const EntryObject* self, std::vector<Name>& names) {
    // Names sent as "cn", "mail", "cn", "CN" give "cn", "mail", "CN": repeats collapse, while
    // spellings differing in case stay apart. The results point into the entry's buffer.
    try {
        if (!each_attribute(self, [&](const Attribute& a) {
                for (const Name& n : names)
                    if (same_bytes(n.data, n.size, a.name, a.name_size)) return;
                names.push_back(Name{a.name, a.name_size});
            })) {
            unreadable();
            return false;
        }
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return false;
    }
    return true;
}

PyObject* name_str(const Name& n) {
    return text_to_python(reinterpret_cast<const char*>(n.data), static_cast<Py_ssize_t>(n.size));
}

// An Attributes of every attribute, its lists those the entry keeps.
PyObject* to_attributes(EntryObject* self) {
    // The container is new on each call but the lists are shared: adding a key to it leaves the
    // entry alone, while changing a list shows in the entry too. A name not yet kept costs a
    // further walk over the attributes.
    std::vector<Name> names;
    if (!distinct_names(self, names)) return nullptr;
    PyRef attrs(new_attributes());
    if (!attrs) return nullptr;
    for (const Name& n : names) {
        PyRef key(name_str(n));
        if (!key) return nullptr;
        PyRef list = PyRef::borrow(cached(self, key.get()));
        if (!list) {
            PyRef built(build_values(self, n.data, n.size));
            if (!built) return nullptr;
            list.reset(keep(self, key.get(), built.get()));
            if (!list) return nullptr;
        }
        if (PyDict_SetItem(attrs.get(), key.get(), list.get()) < 0) return nullptr;
    }
    return attrs.release();
}

PyObject* entry_dn(EntryObject* self) {
    // Decoded once and kept. A failure leaves dn null, so the next access tries again. Unreadable
    // attributes do not affect it.
    if (!self->dn) {
        const EntryLayout& l = self->layout;
        self->dn = text_to_python(PyBytes_AS_STRING(self->buffer) + l.offset, static_cast<Py_ssize_t>(l.dn_size));
        if (!self->dn) return nullptr;
    }
    Py_INCREF(self->dn);
    return self->dn;
}

// -- the type -------------------------------------------------------------------

void entry_dealloc(PyObject* obj) {
    EntryObject* self = as_entry(obj);
    // The buffer is shared by the batch, so its memory goes when the last object referring to it
    // does.
    Py_XDECREF(self->buffer);
    Py_XDECREF(self->dn);
    Py_XDECREF(self->first_name);
    Py_XDECREF(self->first_values);
    Py_XDECREF(self->values);
    Py_TYPE(obj)->tp_free(obj);
}

PyObject* get_dn(PyObject* obj, void*) {
    return entry_dn(as_entry(obj));
}

PyObject* key_error(PyObject* key) {
    // The key is wrapped in a tuple because PyErr_SetObject would spread a tuple key over the
    // exception's arguments; KeyError always gets exactly one.
    PyRef args(PyTuple_Pack(1, key));
    if (args) PyErr_SetObject(PyExc_KeyError, args.get());
    return nullptr;
}

// entry[0] and entry[1] as the (dn, attrs) pair it stands for.
PyObject* pair_item(EntryObject* self, Py_ssize_t i) {
    // For entry[-1], i becomes 1 and gives the attributes; entry[-2] gives the DN.
    if (i < 0) i += 2;
    if (i == 0) return entry_dn(self);
    if (i == 1) return to_attributes(self);
    PyErr_SetString(PyExc_IndexError, "Entry index out of range (0: dn, 1: attrs)");
    return nullptr;
}

PyObject* entry_subscript(PyObject* obj, PyObject* key) {
    EntryObject* self = as_entry(obj);
    // Integers index the pair and any other key is taken as an attribute name. bool is an int in
    // Python, so entry[True] is entry[1].
    if (PyLong_Check(key)) {
        const Py_ssize_t i = PyLong_AsSsize_t(key);
        // -1 is also a valid index, so only a pending exception tells an integer too large for
        // Py_ssize_t from it.
        if (i == -1 && PyErr_Occurred()) return nullptr;
        return pair_item(self, i);
    }
    PyObject* values = lookup(self, key);
    if (values || PyErr_Occurred()) return values;
    return key_error(key);
}

PyObject* entry_item(PyObject* obj, Py_ssize_t i) {
    return pair_item(as_entry(obj), i);
}

int entry_contains(PyObject* obj, PyObject* key) {
    // Tests attribute names, not the two items that iteration yields. A hit also builds and keeps
    // the values, so reading them next costs no walk.
    PyRef values(lookup(as_entry(obj), key));
    if (values) return 1;
    return PyErr_Occurred() ? -1 : 0;
}

Py_ssize_t entry_length(PyObject*) {
    // The length of the pair, not the number of attributes; an entry without attributes is
    // therefore still true in a boolean test.
    return 2;
}

PyObject* entry_get(PyObject* obj, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs < 1 || nargs > 2) {
        PyErr_Format(PyExc_TypeError, "get expected 1 or 2 arguments, got %zd", nargs);
        return nullptr;
    }
    PyObject* values = lookup(as_entry(obj), args[0]);
    // The fallback stands in for a missing name alone; an entry that cannot be decoded raises. A
    // name that is no str counts as missing, so get(0) returns the fallback.
    if (values || PyErr_Occurred()) return values;
    PyObject* fallback = nargs > 1 ? args[1] : Py_None;
    Py_INCREF(fallback);
    return fallback;
}

PyObject* entry_keys(PyObject* obj, PyObject*) {
    std::vector<Name> names;
    if (!distinct_names(as_entry(obj), names)) return nullptr;
    PyRef list(PyList_New(static_cast<Py_ssize_t>(names.size())));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < names.size(); ++i) {
        PyObject* key = name_str(names[i]);
        if (!key) return nullptr;
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), key);
    }
    return list.release();
}

PyObject* entry_items(PyObject* obj, PyObject*) {
    PyRef attrs(to_attributes(as_entry(obj)));
    if (!attrs) return nullptr;
    return PyDict_Items(attrs.get());
}

PyObject* entry_to_dict(PyObject* obj, PyObject*) {
    return to_attributes(as_entry(obj));
}

PyObject* entry_pair(EntryObject* self) {
    PyRef dn(entry_dn(self));
    if (!dn) return nullptr;
    PyRef attrs(to_attributes(self));
    if (!attrs) return nullptr;
    return PyTuple_Pack(2, dn.get(), attrs.get());
}

PyObject* entry_iter(PyObject* obj) {
    // Both parts are made before the iterator exists, so `dn, attrs = entry` raises any decoding
    // error before the first item is given out.
    PyRef pair(entry_pair(as_entry(obj)));
    if (!pair) return nullptr;
    return PyObject_GetIter(pair.get());
}

PyObject* entry_repr(PyObject* obj) {
    PyRef pair(entry_pair(as_entry(obj)));
    if (!pair) return nullptr;
    return PyUnicode_FromFormat("orvel.Entry(%R, %R)", PyTuple_GET_ITEM(pair.get(), 0),
                                PyTuple_GET_ITEM(pair.get(), 1));
}

// Equal to another Entry or to a (dn, attrs) pair of equal parts.
PyObject* entry_richcompare(PyObject* obj, PyObject* other, int op) {
    // Ordering and other operand types are left to Python, which makes == with a tuple of three
    // items false instead of an error.
    if ((op != Py_EQ && op != Py_NE) ||
        !(PyObject_TypeCheck(other, &EntryType) || (PyTuple_Check(other) && PyTuple_GET_SIZE(other) == 2)))
        Py_RETURN_NOTIMPLEMENTED;
    PyRef mine(entry_pair(as_entry(obj)));
    if (!mine) return nullptr;
    // Both branches yield a new reference, so PyRef can own the result either way. With two tuples
    // in hand, the comparison below does not come back into this function.
    PyRef theirs(PyObject_TypeCheck(other, &EntryType) ? entry_pair(as_entry(other)) : PyRef::borrow(other).release());
    if (!theirs) return nullptr;
    return PyObject_RichCompare(mine.get(), theirs.get(), op);
}

PyObject* entry_reduce(PyObject* obj, PyObject*) {
    // pickled as the pair it stands for: the buffer is the batch's
    PyRef pair(entry_pair(as_entry(obj)));
    if (!pair) return nullptr;
    // The result is a call of tuple on the pair, so unpickling gives a plain tuple, not an Entry,
    // and does not need the Entry type.
    return Py_BuildValue("(O(O))", reinterpret_cast<PyObject*>(&PyTuple_Type), pair.get());
}

PyGetSetDef entry_getset[] = {
    {"dn", get_dn, nullptr, "The entry's distinguished name.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef entry_methods[] = {
    {"get", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(entry_get)), METH_FASTCALL,
     "get(name, default=None)\n\nThe values of the attribute `name`, whatever its case, or `default`."},
    {"keys", entry_keys, METH_NOARGS, "The attribute names, as the server sent them, in its order."},
    {"items", entry_items, METH_NOARGS, "(name, values) pairs of every attribute."},
    {"to_dict", entry_to_dict, METH_NOARGS, "The attributes as an orvel.Attributes (the lists are the entry's)."},
    {"__reduce__", entry_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// entry[...] goes through this table before the sequence one, so names and integers both reach
// entry_subscript. The null last slot makes item assignment and deletion fail with TypeError.
PyMappingMethods entry_mapping = {entry_length, entry_subscript, nullptr};
PySequenceMethods entry_sequence = {};

}  // namespace

PyTypeObject EntryType{};

bool add_entry_type(PyObject* module) {
    // The type is one static object for the process, so a second module initialisation skips the
    // setup and just adds it to the new module.
    if (!(EntryType.tp_flags & Py_TPFLAGS_READY)) {
        Py_SET_REFCNT(&EntryType, 1);
        EntryType.tp_name = "orvel.Entry";
        entry_sequence.sq_length = entry_length;
        entry_sequence.sq_item = entry_item;
        entry_sequence.sq_contains = entry_contains;
        EntryType.tp_basicsize = sizeof(EntryObject);
        // Without the base type flag Python code cannot subclass Entry, and without a tp_new it
        // cannot create one; entries come from new_entry.
        EntryType.tp_flags = Py_TPFLAGS_DEFAULT;
        EntryType.tp_doc =
            "A search entry that decodes on access (search(..., lazy=True)).\n\n"
            "entry.dn; entry[name], `name in entry` and entry.get(name) find an\n"
            "attribute whatever the case of its name and give its values as a\n"
            "list of bytes, made on first access and kept; keys(), items(),\n"
            "to_dict() (an orvel.Attributes). It unpacks, indexes and compares\n"
            "as the (dn, attrs) pair of the eager results. A part that cannot\n"
            "be decoded raises orvel.DECODING_ERROR when it is read.";
        EntryType.tp_dealloc = entry_dealloc;
        EntryType.tp_repr = entry_repr;
        EntryType.tp_as_mapping = &entry_mapping;
        EntryType.tp_as_sequence = &entry_sequence;
        // Equality looks at lists that can change, so an entry must not serve as a dict key or set
        // member.
        EntryType.tp_hash = PyObject_HashNotImplemented;
        EntryType.tp_iter = entry_iter;
        EntryType.tp_richcompare = entry_richcompare;
        EntryType.tp_methods = entry_methods;
        EntryType.tp_getset = entry_getset;
        if (PyType_Ready(&EntryType) < 0) return false;
    }
    // PyModule_AddObject takes over a reference only when it succeeds, so on failure it is given
    // back here.
    Py_INCREF(&EntryType);
    if (PyModule_AddObject(module, "Entry", reinterpret_cast<PyObject*>(&EntryType)) < 0) {
        Py_DECREF(&EntryType);
        return false;
    }
    return true;
}

PyObject* new_entry(PyObject* buffer, const EntryLayout& layout) {
    // PyObject_New leaves the fields after the object header unset, so all of them must be filled
    // before the entry can be used or released.
    EntryObject* self = PyObject_New(EntryObject, &EntryType);
    if (!self) return nullptr;
    // The caller keeps its own reference. `buffer` must be a bytes object and the layout must lie
    // within it; neither is checked here.
    Py_INCREF(buffer);
    self->buffer = buffer;
    self->dn = nullptr;
    self->first_name = nullptr;
    self->first_values = nullptr;
    self->values = nullptr;
    self->layout = layout;
    return reinterpret_cast<PyObject*>(self);
}

}  // namespace orvel
