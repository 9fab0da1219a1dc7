// Typed values of search results: decode_entries turns the bytes of each
// entry's values into the Python objects of their syntaxes, in place.
#include "session/typed.h"

#include "base/collector.h"
#include "convert/typed_values.h"

#include <string>
#include <utility>
#include <vector>

namespace orvel::session {

namespace {

constexpr long kEntryRecord = 0x64;  // RES_SEARCH_ENTRY, the kind of a drain record

// The decoder of each attribute name met in one call. The table maps
// lower-case names (and OIDs) to a kind number or a callable; names of one
// search are mostly the same str objects entry after entry, so each is
// looked up once.
class Decoders {
public:
    explicit Decoders(PyObject* table) : table_(table), cache_(PyDict_New()) {}
    bool ok() const { return static_cast<bool>(cache_); }

    // The decoder of the `position`-th attribute of an entry: entries of
    // one search mostly repeat the same name objects in the same order, so
    // the previous entry's name at that position is tried first.
    PyObject* at(std::size_t position, PyObject* name) {
        if (position < last_.size() && last_[position].first == name) return last_[position].second;
        PyObject* decoder = get(name);
        if (!decoder) return nullptr;
        try {
            if (position >= last_.size()) last_.resize(position + 1, {nullptr, nullptr});
        } catch (...) {
            return decoder;
        }
        // both stay alive in the cache (name as its key) until the call ends
        last_[position] = {name, decoder};
        return decoder;
    }

    // Borrowed: a kind (int), a callable, or None for "leave the bytes";
    // null with an exception set.
    PyObject* get(PyObject* name) {
        PyObject* found = PyDict_GetItemWithError(cache_.get(), name);
        if (found || PyErr_Occurred()) return found;
        PyRef resolved(resolve(name));
        if (!resolved) return nullptr;
        if (PyDict_SetItem(cache_.get(), name, resolved.get()) < 0) return nullptr;
        return resolved.get();  // the cache holds it
    }

private:
    PyObject* lookup(const std::string& key) {
        PyRef text(PyUnicode_DecodeUTF8(key.data(), static_cast<Py_ssize_t>(key.size()), "surrogateescape"));
        if (!text) return nullptr;
        PyObject* found = PyDict_GetItemWithError(table_, text.get());
        if (!found && !PyErr_Occurred()) found = Py_None;
        if (!found) return nullptr;
        Py_INCREF(found);
        return found;
    }

    PyObject* resolve(PyObject* name) {
        if (!PyUnicode_Check(name)) Py_RETURN_NONE;
        Py_ssize_t size = 0;
        const char* utf8 = PyUnicode_AsUTF8AndSize(name, &size);
        if (!utf8) {
            PyErr_Clear();  // a lone surrogate: no syntax has such a name
            Py_RETURN_NONE;
        }
        std::string key;
        try {
            key.assign(utf8, static_cast<std::size_t>(size));
        } catch (...) {
            return PyErr_NoMemory();
        }
        for (char& c : key)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        PyRef found(lookup(key));
        if (!found) return nullptr;
        // "userCertificate;binary", "member;range=0-1499": the type's own
        const std::size_t options = key.find(';');
        if (found.get() == Py_None && options != std::string::npos) found = PyRef(lookup(key.substr(0, options)));
        if (!found) return nullptr;
        PyObject* value = found.get();
        if (PyLong_Check(value)) {
            const long kind = PyLong_AsLong(value);
            if (kind < 0 || kind >= typed::kKindCount) {
                if (!PyErr_Occurred()) PyErr_Format(PyExc_ValueError, "no value decoder %ld", kind);
                return nullptr;
            }
        } else if (value != Py_None && !PyCallable_Check(value)) {
            PyErr_Format(PyExc_TypeError, "a decoder must be a kind number or a callable, not %.100s",
                         Py_TYPE(value)->tp_name);
            return nullptr;
        }
        return found.release();
    }

    PyObject* table_;
    PyRef cache_;
    std::vector<std::pair<PyObject*, PyObject*>> last_;
};

// Raises error_type(reason, attribute, dn, value), chained to the
// exception being handled when `cause` is set; returns false.
bool raise_decoding(PyObject* error_type, const char* reason, PyObject* name, PyObject* dn, PyObject* value,
                    PyObject* cause = nullptr) {
    PyRef error(PyObject_CallFunction(error_type, "sOOO", reason, name, dn, value));
    if (!error) return false;
    if (cause) {
        Py_INCREF(cause);
        PyException_SetCause(error.get(), cause);
    }
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.get())), error.get());
    return false;
}

// Decodes the values of one attribute; false with an exception set.
bool decode_values(PyObject* decoder, PyObject* name, PyObject* values, PyObject* dn, PyObject* error_type,
                   bool keep) {
    if (!PyList_Check(values)) {
        PyErr_Format(PyExc_TypeError, "the values of an attribute must be a list, not %.100s",
                     Py_TYPE(values)->tp_name);
        return false;
    }
    const bool native = PyLong_Check(decoder);
    const auto kind = native ? static_cast<typed::Kind>(PyLong_AsLong(decoder)) : typed::kBytes;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(values); ++i) {
        PyRef item = PyRef::borrow(PyList_GET_ITEM(values, i));
        if (!PyBytes_Check(item.get())) continue;  // decoded already
        PyRef decoded;
        if (native) {
            const char* why = nullptr;
            decoded = PyRef(typed::decode(kind, PyBytes_AS_STRING(item.get()),
                                          static_cast<std::size_t>(PyBytes_GET_SIZE(item.get())), &why));
            if (!decoded) {
                if (PyErr_Occurred()) return false;
                if (keep) continue;
                return raise_decoding(error_type, why, name, dn, item.get());
            }
        } else {
            decoded = PyRef(PyObject_CallOneArg(decoder, item.get()));
            if (!decoded) {
                if (!PyErr_ExceptionMatches(PyExc_ValueError)) return false;
                PyObject *type, *exc, *tb;
                PyErr_Fetch(&type, &exc, &tb);
                PyErr_NormalizeException(&type, &exc, &tb);
                PyRef type_ref(type), exc_ref(exc), tb_ref(tb);
                if (keep) continue;
                if (exc && tb) PyException_SetTraceback(exc, tb);
                PyRef text(PyObject_Str(exc));
                const char* reason = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
                if (!reason) return false;
                return raise_decoding(error_type, reason, name, dn, item.get(), exc);
            }
        }
        // a decoder may have changed the list meanwhile
        if (i < PyList_GET_SIZE(values) && PyList_GET_ITEM(values, i) == item.get())
            PyList_SetItem(values, i, decoded.release());
    }
    return true;
}

bool decode_entry(Decoders& decoders, PyObject* dn, PyObject* attrs, PyObject* error_type, bool keep) {
    if (!PyDict_Check(attrs)) {
        PyErr_Format(PyExc_TypeError, "an entry's attributes must be a dict, not %.100s", Py_TYPE(attrs)->tp_name);
        return false;
    }
    Py_ssize_t pos = 0;
    std::size_t position = 0;
    PyObject *name_b, *values_b;
    while (PyDict_Next(attrs, &pos, &name_b, &values_b)) {
        PyObject* decoder = decoders.at(position++, name_b);
        if (!decoder) return false;
        if (decoder == Py_None) continue;
        if (PyLong_Check(decoder) && PyLong_AsLong(decoder) == typed::kBytes) continue;
        PyRef name = PyRef::borrow(name_b), values = PyRef::borrow(values_b);
        if (!decode_values(decoder, name.get(), values.get(), dn, error_type, keep)) return false;
    }
    return true;
}

PyObject* decode_entries(PyObject*, PyObject* args) {
    PyObject *entries, *table, *error_type;
    int keep = 0;
    if (!PyArg_ParseTuple(args, "O!O!O|p:decode_entries", &PyList_Type, &entries, &PyDict_Type, &table,
                          &error_type, &keep))
        return nullptr;
    if (!PyCallable_Check(error_type)) {
        PyErr_SetString(PyExc_TypeError, "error_type must be callable");
        return nullptr;
    }
    PyRef table_ref = PyRef::borrow(table);
    // decoded values add objects (UUIDs among them) but no cycle: one
    // collector run after the call, not one every few hundred entries
    CollectorPause pause;
    Decoders decoders(table);
    if (!decoders.ok()) return nullptr;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(entries); ++i) {
        PyRef item = PyRef::borrow(PyList_GET_ITEM(entries, i));
        if (!PyTuple_Check(item.get())) continue;
        const Py_ssize_t size = PyTuple_GET_SIZE(item.get());
        PyObject *dn, *attrs;
        if (size == 2) {
            dn = PyTuple_GET_ITEM(item.get(), 0);
            attrs = PyTuple_GET_ITEM(item.get(), 1);
        } else if (size == 5 && PyLong_CheckExact(PyTuple_GET_ITEM(item.get(), 1)) &&
                   PyLong_AsLong(PyTuple_GET_ITEM(item.get(), 1)) == kEntryRecord) {
            dn = PyTuple_GET_ITEM(item.get(), 2);
            attrs = PyTuple_GET_ITEM(item.get(), 3);
        } else {
            continue;  // references, intermediate responses, final results
        }
        if (!decode_entry(decoders, dn, attrs, error_type, keep != 0)) return nullptr;
    }
    Py_RETURN_NONE;
}

PyObject* decode_value(PyObject*, PyObject* args) {
    int kind = 0;
    Py_buffer view;
    if (!PyArg_ParseTuple(args, "iy*:decode_value", &kind, &view)) return nullptr;
    struct Release {
        Py_buffer* v;
        ~Release() { PyBuffer_Release(v); }
    } release{&view};
    if (kind < 0 || kind >= typed::kKindCount) {
        PyErr_Format(PyExc_ValueError, "no value decoder %d", kind);
        return nullptr;
    }
    const char* why = nullptr;
    PyObject* value = typed::decode(static_cast<typed::Kind>(kind), static_cast<const char*>(view.buf),
                                    static_cast<std::size_t>(view.len), &why);
    if (!value && !PyErr_Occurred()) PyErr_SetString(PyExc_ValueError, why);
    return value;
}

PyObject* value_kinds(PyObject*, PyObject*) {
    PyRef kinds(PyDict_New());
    if (!kinds) return nullptr;
    for (int i = 0; i < typed::kKindCount; ++i) {
        PyRef number(PyLong_FromLong(i));
        if (!number || PyDict_SetItemString(kinds.get(), typed::kKindNames[i], number.get()) < 0) return nullptr;
    }
    return kinds.release();
}

}  // namespace

PyMethodDef typed_functions[] = {
    {"decode_entries", decode_entries, METH_VARARGS,
     "decode_entries(entries, table, error_type, keep=False) -> None\n\n"
     "Decodes in place the bytes values of every entry of a list of (dn, attrs)\n"
     "tuples or (msgid, 0x64, dn, attrs, controls) records. table maps lower-case\n"
     "attribute names to a kind number (value_kinds()) or a callable taking bytes.\n"
     "A malformed value raises error_type(reason, attribute, dn, value), or stays\n"
     "bytes when keep is true."},
    {"decode_value", decode_value, METH_VARARGS,
     "decode_value(kind, data) -> object\n\nOne value; ValueError says why a malformed one is refused."},
    {"value_kinds", value_kinds, METH_NOARGS, "value_kinds() -> dict\n\nThe kind numbers by name."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace orvel::session
