// Text arguments: str (UTF-8, surrogateescape) or bytes, read in place.
#pragma once

#include "base/pyref.h"

namespace orvel {

// A C string borrowed from a Python object for the length of one call. The
// object whose bytes `c_str` points at is held by `owner`.
struct Text {
    PyRef owner;
    const char* c_str = nullptr;
    Py_ssize_t size = 0;
};

// PyArg_ParseTuple converters ("O&") for the "s" and "z" arguments. A str
// is encoded once; an embedded NUL raises ValueError like the parser's own.
int text_converter(PyObject* obj, void* text);
int text_or_none_converter(PyObject* obj, void* text);

// A password or other credential argument, read like Text except that no
// copy of it outlives the call: an ASCII str is read in place (and gets no
// cached UTF-8 form), any other str is encoded into a bytes object of its
// own, which is wiped when the SecretText goes.
struct SecretText : Text {
    bool copied = false;
    SecretText() = default;
    SecretText(const SecretText&) = delete;
    SecretText& operator=(const SecretText&) = delete;
    ~SecretText();
};
int secret_converter(PyObject* obj, void* secret);
int secret_or_none_converter(PyObject* obj, void* secret);

// The bytes of an exact str or bytes object, for values that may hold NUL
// bytes. Returns 1 with `text` set, 0 (no exception) for any other type,
// -1 with an exception set when a str cannot be encoded.
int bytes_of(PyObject* obj, Text& text);

// A new str decoded from library text (UTF-8, surrogateescape).
PyObject* text_to_python(const char* s, Py_ssize_t size);
PyObject* text_to_python(const char* s);

}  // namespace orvel
