// Attribute name lists: None or a sequence of exact str/bytes names, handed
// to libldap as a null-terminated array that points at the names' own bytes.
#pragma once

#include "base/pyref.h"

namespace orvel {

struct StringList {
    char** array = nullptr;       // null for None
    PyObject** owners = nullptr;  // one reference per name, until freed
    Py_ssize_t size = 0;
};

// 1 with `list` filled; 0 with an exception set and `list` untouched.
int string_list_from_python(PyObject* obj, StringList* list);
// Frees the array and drops the references; an empty list is left alone.
void free_string_list(StringList* list);

// Frees on scope exit, for the call discipline's "free whatever happened".
struct StringListGuard {
    StringList list;
    StringListGuard() = default;
    StringListGuard(const StringListGuard&) = delete;
    StringListGuard& operator=(const StringListGuard&) = delete;
    ~StringListGuard() { free_string_list(&list); }
};

}  // namespace orvel
