#include "convert/modlist.h"

#include "adapter/mod_records.h"
#include "base/errors.h"
#include "base/text.h"

#include <new>

namespace orvel {

// The array handed to libldap, and one reference to every object whose
// bytes a value points at: the caller's list may change (or a sequence may
// hand out fresh objects) while libldap reads the array without the GIL.
struct Modlist {
    LDAPMod** array = nullptr;  // null-terminated after the last record built
    PyObject** owners = nullptr;
    Py_ssize_t owner_count = 0;
    Py_ssize_t owner_capacity = 0;
};

namespace {

// Takes over the reference in `owner`.
bool hold(Modlist* mods, PyRef owner) {
    if (mods->owner_count == mods->owner_capacity) {
        const Py_ssize_t capacity = mods->owner_capacity ? 2 * mods->owner_capacity : 8;
        auto* grown = PyMem_Resize(mods->owners, PyObject*, static_cast<size_t>(capacity));
        if (!grown) {
            PyErr_NoMemory();
            return false;
        }
        mods->owners = grown;
        mods->owner_capacity = capacity;
    }
    mods->owners[mods->owner_count++] = owner.release();
    return true;
}

// Value `index` of `count` from the exact str or bytes `obj`; false with an
// exception set.
bool add_value(Modlist* mods, LDAPMod* mod, size_t count, size_t index, PyObject* obj) {
    Text bytes;
    const int found = bytes_of(obj, bytes);
    if (found < 0) return false;
    if (found == 0) {
        raise_type_error("expected a string in the list", obj);
        return false;
    }
    const char* data = bytes.c_str;
    const size_t size = static_cast<size_t>(bytes.size);
    if (!hold(mods, std::move(bytes.owner))) return false;
    adapter::set_mod_value(mod, count, index, data, size);
    return true;
}

bool add_values(Modlist* mods, LDAPMod* mod, PyObject* values) {
    if (values == Py_None) return true;
    if (PyBytes_CheckExact(values) || PyUnicode_CheckExact(values)) {
        // One value, never split into characters.
        if (!adapter::alloc_mod_values(mod, 1)) {
            PyErr_NoMemory();
            return false;
        }
        return add_value(mods, mod, 1, 0, values);
    }
    // Anything else (a number, a mapping, a set...) is a caller's mistake:
    // taking it as "no values" would delete every value of the attribute.
    if (!PySequence_Check(values)) {
        raise_type_error("expected a string, a list of strings or None", values);
        return false;
    }

    const Py_ssize_t count = PySequence_Size(values);
    if (count < 0) return false;
    if (!adapter::alloc_mod_values(mod, static_cast<size_t>(count))) {
        PyErr_NoMemory();
        return false;
    }
    for (Py_ssize_t j = 0; j < count; ++j) {
        PyRef item(PySequence_GetItem(values, j));
        if (!item) return false;
        if (!add_value(mods, mod, static_cast<size_t>(count), static_cast<size_t>(j), item.get())) {
            return false;
        }
    }
    return true;
}

// One record from one tuple, or null with an exception set (and nothing of
// the record left allocated).
LDAPMod* mod_from_python(Modlist* mods, PyObject* tuple, int no_op) {
    if (!PyTuple_Check(tuple)) {
        // The argument parser would call this an internal error.
        PyErr_Format(PyExc_TypeError, "expected a tuple, not %.200s", Py_TYPE(tuple)->tp_name);
        return nullptr;
    }
    int op = 0;
    Text type;
    PyObject* values = nullptr;
    const bool parsed = no_op ? PyArg_ParseTuple(tuple, "O&O", text_converter, &type, &values)
                              : PyArg_ParseTuple(tuple, "iO&O", &op, text_converter, &type, &values);
    if (!parsed) return nullptr;

    LDAPMod* mod = adapter::new_mod(op, type.c_str, static_cast<size_t>(type.size));
    if (!mod) {
        PyErr_NoMemory();
        return nullptr;
    }
    if (!add_values(mods, mod, values)) {
        // References already held for this record's values stay with the
        // structure and are dropped when it is freed.
        adapter::free_mod(mod);
        return nullptr;
    }
    return mod;
}

}  // namespace

Modlist* modlist_from_python(PyObject* modlist, int no_op) {
    if (!PySequence_Check(modlist)) {
        raise_type_error("expected list of tuples", modlist);
        return nullptr;
    }
    const Py_ssize_t count = PySequence_Size(modlist);
    if (count < 0) return nullptr;

    auto* mods = new (std::nothrow) Modlist;
    LDAPMod** array = mods ? PyMem_New(LDAPMod*, static_cast<size_t>(count) + 1) : nullptr;
    if (!array) {
        delete mods;
        PyErr_NoMemory();
        return nullptr;
    }
    mods->array = array;
    array[0] = nullptr;

    for (Py_ssize_t i = 0; i < count; ++i) {
        PyRef item(PySequence_GetItem(modlist, i));
        LDAPMod* mod = item ? mod_from_python(mods, item.get(), no_op) : nullptr;
        if (!mod) {
            free_modlist(mods);
            return nullptr;
        }
        array[i] = mod;
        array[i + 1] = nullptr;
    }
    return mods;
}

void free_modlist(Modlist* mods) {
    if (!mods) return;
    if (mods->array) {
        for (LDAPMod** slot = mods->array; *slot; ++slot) adapter::free_mod(*slot);
        PyMem_Free(mods->array);
    }
    for (Py_ssize_t i = 0; i < mods->owner_count; ++i) Py_DECREF(mods->owners[i]);
    PyMem_Free(mods->owners);
    delete mods;
}

LDAPMod** modlist_array(Modlist* mods) {
    return mods->array;
}

}  // namespace orvel
