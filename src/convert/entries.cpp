#include "convert/entries.h"

#include "adapter/messages.h"
#include "base/text.h"
#include "base/errors.h"

#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

namespace orvel {

namespace {

// The str objects of the attribute names met so far in one result. Entries
// of one search mostly carry the same names in the same order, so the name
// at the same position of the previous entry is tried first, then the other
// names; only a name not seen yet is decoded. Names are compared as the
// exact bytes the server sent (no case folding), which stay in place until
// the chain is freed.
class NameCache {
public:
    NameCache() = default;
    NameCache(const NameCache&) = delete;
    NameCache& operator=(const NameCache&) = delete;
    ~NameCache() {
        for (Slot& slot : slots_) Py_DECREF(slot.str);
    }

    // A new reference to the str for `name`, the `position`-th attribute of
    // the current entry; null with an exception set.
    PyObject* get(size_t position, const berval& name) {
        if (position < order_.size()) {
            const Slot& hint = slots_[order_[position]];
            if (matches(hint, name)) return new_ref(hint.str);
        }
        size_t index = find(name);
        if (index == kNone) {
            PyObject* str = text_to_python(name.bv_val, static_cast<Py_ssize_t>(name.bv_len));
            if (!str || slots_.size() >= kMaxNames) return str;  // too many to search: not kept
            if (!remember(str, name)) return nullptr;
            index = slots_.size() - 1;
        }
        if (!note_position(position, index)) return nullptr;
        return new_ref(slots_[index].str);
    }

private:
    struct Slot {
        PyObject* str;
        const char* bytes;
        size_t size;
    };
    static constexpr size_t kNone = SIZE_MAX;
    static constexpr size_t kMaxNames = 256;

    static bool matches(const Slot& slot, const berval& name) {
        return slot.size == name.bv_len && memcmp(slot.bytes, name.bv_val, name.bv_len) == 0;
    }
    static PyObject* new_ref(PyObject* obj) {
        Py_INCREF(obj);
        return obj;
    }

    size_t find(const berval& name) const {
        for (size_t i = 0; i < slots_.size(); ++i) {
            if (matches(slots_[i], name)) return i;
        }
        return kNone;
    }

    bool remember(PyObject* str, const berval& name) {
        try {
            slots_.push_back(Slot{str, name.bv_val, name.bv_len});
            return true;
        } catch (const std::bad_alloc&) {
            Py_DECREF(str);
            PyErr_NoMemory();
            return false;
        }
    }

    bool note_position(size_t position, size_t index) {
        if (position >= kMaxNames) return true;
        try {
            if (position >= order_.size()) order_.resize(position + 1, static_cast<uint32_t>(index));
            order_[position] = static_cast<uint32_t>(index);
            return true;
        } catch (const std::bad_alloc&) {
            PyErr_NoMemory();
            return false;
        }
    }

    std::vector<Slot> slots_;
    std::vector<uint32_t> order_;  // slot of each position of the last entry
};

// A new list holding one bytes object per value, each copied once from the
// message.
PyObject* values_to_list(const berval* values) {
    Py_ssize_t count = 0;
    if (values) {
        while (values[count].bv_val) ++count;
    }
    PyRef list(PyList_New(count));
    if (!list) return nullptr;
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* value = PyBytes_FromStringAndSize(values[i].bv_val,
                                                    static_cast<Py_ssize_t>(values[i].bv_len));
        if (!value) return nullptr;
        PyList_SET_ITEM(list.get(), i, value);
    }
    return list.release();
}

// Stores the values under `name`; a name met again in the same entry keeps
// its one list, and the later values follow the earlier ones.
bool add_attribute(PyObject* attrs, PyObject* name, PyObject* values) {
    PyObject* list = PyDict_SetDefault(attrs, name, values);
    if (!list) return false;
    if (list == values) return true;
    const Py_ssize_t end = PyList_GET_SIZE(list);
    return PyList_SetSlice(list, end, end, values) == 0;
}

// Holds the cyclic garbage collector off while a result is built. Every
// list, dict and tuple made counts toward its next run, and each run of the
// oldest generation traverses the whole growing result again: at 100,000
// entries that was more than a third of the conversion. The new objects hold
// only bytes, str and each other, so they cannot be part of a cycle before
// the caller has them; the run that is due happens at the first allocation
// after the conversion, once. No Python code runs meanwhile (the GIL is held
// throughout), and a collector that was off stays off.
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

// The (dn, attrs) tuple of one entry, or null with an exception set.
PyObject* entry_to_python(LDAP* ld, LDAPMessage* entry, NameCache& names) {
    BerElement* raw_ber = nullptr;
    berval dn{};
    if (adapter::get_dn_ber(ld, entry, &raw_ber, &dn) != 0) return raise_connection_error(ld);
    adapter::AttributeWalk ber(raw_ber);

    PyRef dn_str(text_to_python(dn.bv_val, static_cast<Py_ssize_t>(dn.bv_len)));
    if (!dn_str) return nullptr;
    PyRef attrs(PyDict_New());
    if (!attrs) return nullptr;

    for (size_t position = 0;; ++position) {
        berval name{};
        berval* raw_values = nullptr;
        // A decoding failure ends the walk; the entry keeps what it has.
        // libldap has already released a values array it began for it.
        if (adapter::get_attribute_ber(ld, entry, ber.get(), &name, &raw_values) != 0) break;
        adapter::Values values(raw_values);
        if (!name.bv_val) break;

        PyRef key(names.get(position, name));
        if (!key) return nullptr;
        PyRef list(values_to_list(values.get()));
        if (!list) return nullptr;
        values.reset();
        if (!add_attribute(attrs.get(), key.get(), list.get())) return nullptr;
    }

    PyObject* tuple = PyTuple_New(2);
    if (!tuple) return nullptr;
    PyTuple_SET_ITEM(tuple, 0, dn_str.release());
    PyTuple_SET_ITEM(tuple, 1, attrs.release());
    return tuple;
}

}  // namespace

PyObject* message_to_python(LDAP* ld, LDAPMessage* chain) {
    adapter::Chain owned(chain);
    CollectorPause pause;
    PyRef result(PyList_New(0));
    if (!result) return nullptr;

    NameCache names;
    for (LDAPMessage* entry = adapter::first_entry(ld, chain); entry;
         entry = adapter::next_entry(ld, entry)) {
        PyRef tuple(entry_to_python(ld, entry, names));
        if (!tuple) return nullptr;
        if (PyList_Append(result.get(), tuple.get()) < 0) return nullptr;
    }
    return result.release();
}

}  // namespace orvel
