#include "convert/attrlist.h"

#include "base/errors.h"
#include "base/text.h"

#include <cstdint>

namespace orvel {

namespace {

// The array and its owners in one block: n + 1 name pointers, then n
// references.
bool allocate(Py_ssize_t n, StringList& list) {
    const size_t count = static_cast<size_t>(n);
    if (count > (SIZE_MAX / 2 - 1) / sizeof(void*)) return false;
    void* block = PyMem_Malloc((2 * count + 1) * sizeof(void*));
    if (!block) return false;
    list.array = static_cast<char**>(block);
    list.owners = reinterpret_cast<PyObject**>(list.array + count + 1);
    list.size = 0;
    return true;
}

}  // namespace

int string_list_from_python(PyObject* obj, StringList* out) {
    if (obj == Py_None) {
        *out = StringList{};
        return 1;
    }
    // A lone name is a sequence too; taking it character by character would
    // ask for attributes nobody meant.
    if (PyUnicode_CheckExact(obj) || PyBytes_CheckExact(obj)) {
        raise_type_error("expected *list* of strings, not a string", obj);
        return 0;
    }
    if (!PySequence_Check(obj)) {
        raise_type_error("expected list of strings or None", obj);
        return 0;
    }
    const Py_ssize_t n = PySequence_Size(obj);
    if (n < 0) return 0;

    StringList list;
    if (!allocate(n, list)) {
        PyErr_NoMemory();
        return 0;
    }
    for (Py_ssize_t i = 0; i < n; ++i) {
        list.array[i] = nullptr;
        PyRef item(PySequence_GetItem(obj, i));
        Text name;
        const int found = item ? bytes_of(item.get(), name) : -1;
        if (found <= 0) {
            if (found == 0) raise_type_error("expected string in list", item.get());
            free_string_list(&list);
            return 0;
        }
        // The object whose bytes the array points at (the str itself, or
        // the bytes it was encoded into) stays alive until the list is freed.
        list.array[i] = const_cast<char*>(name.c_str);
        list.owners[i] = name.owner.release();
        list.size = i + 1;
    }
    list.array[n] = nullptr;
    *out = list;
    return 1;
}

void free_string_list(StringList* list) {
    if (!list->array) return;
    for (Py_ssize_t i = 0; i < list->size; ++i) Py_DECREF(list->owners[i]);
    PyMem_Free(list->array);
    *list = StringList{};
}

}  // namespace orvel
