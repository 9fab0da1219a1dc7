/*
 * Converts Python str and bytes arguments to C text and library text back to str. A Text points
 * into the object its `owner` holds, so the pointer lasts only as long as that reference. The
 * argument converters share convert_text, which for secrets also tracks whether a private copy was
 * made, so that the copy can be wiped.
 */
#include "base/text.h"

#include <cstring>

namespace orvel {

namespace {

// The UTF-8 form of a str. The str's own cached UTF-8 is used when the text
// encodes strictly (no copy for ASCII text); lone surrogates fall back to a
// surrogateescape encoding held in a new bytes object.
bool encode_str(PyObject* obj, Text& text) {
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(obj, &size);
    if (utf8) {
        text.owner = PyRef::borrow(obj);
        text.c_str = utf8;
        text.size = size;
        return true;
    }
    // Only an encoding failure has a fallback; an error such as MemoryError goes to the caller.
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) return false;
    PyErr_Clear();
    PyRef encoded(PyUnicode_AsEncodedString(obj, "utf-8", "surrogateescape"));
    if (!encoded) return false;
    text.c_str = PyBytes_AS_STRING(encoded.get());
    text.size = PyBytes_GET_SIZE(encoded.get());
    text.owner = std::move(encoded);
    return true;
}

// A str for a credential: never through the cached UTF-8 form, which
// would stay with the str object after the call.
bool encode_secret(PyObject* obj, Text& text, bool& copied) {
    if (PyUnicode_IS_ASCII(obj)) return encode_str(obj, text);  // its own bytes, nothing cached
    PyRef encoded(PyUnicode_AsEncodedString(obj, "utf-8", "surrogateescape"));
    if (!encoded) return false;
    text.c_str = PyBytes_AS_STRING(encoded.get());
    text.size = PyBytes_GET_SIZE(encoded.get());
    text.owner = std::move(encoded);
    copied = true;
    return true;
}

void wipe_copy(Text& text, bool copied) {
    PyObject* owner = text.owner.get();
    // Without `copied` the bytes belong to the caller's own object and must stay intact. The count
    // of one makes sure that nobody else still reads the copy.
    if (copied && owner && Py_REFCNT(owner) == 1) {
        explicit_bzero(PyBytes_AS_STRING(owner), static_cast<size_t>(PyBytes_GET_SIZE(owner)));
    }
}

// Returns 1, or 0 with an exception set, as PyArg_Parse converters must. The value is built in
// `result`, so a failure leaves `text` as it was.
int convert_text(PyObject* obj, Text& text, bool none_allowed, bool* secret_copied = nullptr) {
    if (none_allowed && obj == Py_None) {
        if (secret_copied) {
            wipe_copy(text, *secret_copied);
            *secret_copied = false;
        }
        text = Text{};
        return 1;
    }
    Text result;
    bool copied = false;
    if (PyUnicode_Check(obj)) {
        if (!(secret_copied ? encode_secret(obj, result, copied) : encode_str(obj, result))) return 0;
    } else if (PyBytes_Check(obj)) {
        result.owner = PyRef::borrow(obj);
        result.c_str = PyBytes_AS_STRING(obj);
        result.size = PyBytes_GET_SIZE(obj);
    } else {
        PyErr_Format(PyExc_TypeError, "expected str%s or bytes, not %.200s",
                     none_allowed ? ", None" : "", Py_TYPE(obj)->tp_name);
        return 0;
    }
    // C code would stop at the first null: a three-byte "a", null, "b" would be taken as "a".
    if (memchr(result.c_str, '\0', static_cast<size_t>(result.size))) {
        wipe_copy(result, copied);
        PyErr_SetString(PyExc_ValueError, "embedded null character");
        return 0;
    }
    if (secret_copied) {
        // Has to come before the assignment below, which releases the old owner.
        wipe_copy(text, *secret_copied);  // a converter run twice on one argument
        *secret_copied = copied;
    }
    text = std::move(result);
    return 1;
}

}  // namespace

int text_converter(PyObject* obj, void* text) {
    return convert_text(obj, *static_cast<Text*>(text), false);
}

int text_or_none_converter(PyObject* obj, void* text) {
    return convert_text(obj, *static_cast<Text*>(text), true);
}

SecretText::~SecretText() {
    wipe_copy(*this, copied);
}

int secret_converter(PyObject* obj, void* secret) {
    auto* s = static_cast<SecretText*>(secret);
    return convert_text(obj, *s, false, &s->copied);
}

int secret_or_none_converter(PyObject* obj, void* secret) {
    auto* s = static_cast<SecretText*>(secret);
    return convert_text(obj, *s, true, &s->copied);
}

// Returns 1 when converted, -1 with an exception set, and 0 without one for other types,
// subclasses of str and bytes included. Null bytes are let through, so `size` gives the length.
int bytes_of(PyObject* obj, Text& text) {
    if (PyBytes_CheckExact(obj)) {
        text.owner = PyRef::borrow(obj);
        text.c_str = PyBytes_AS_STRING(obj);
        text.size = PyBytes_GET_SIZE(obj);
        return 1;
    }
    if (PyUnicode_CheckExact(obj)) return encode_str(obj, text) ? 1 : -1;
    return 0;
}

// A byte that is not valid UTF-8 becomes a lone surrogate, 0xFF for example U+DCFF, which
// encode_str turns back into the same byte.
PyObject* text_to_python(const char* s, Py_ssize_t size) {
    return PyUnicode_DecodeUTF8(s, size, "surrogateescape");
}

PyObject* text_to_python(const char* s) {
    return text_to_python(s, static_cast<Py_ssize_t>(strlen(s)));
}

}  // namespace orvel
