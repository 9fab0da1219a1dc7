/*
 * Four Python-callable functions, published through one method table: one encodes a Sync Request
 * value, and three decode Sync State, Sync Info and Sync Done values. A decoder views its
 * argument's bytes through a Buffer, has the adapter parse them into a C++ struct, then builds new
 * Python objects from that struct. Bytes the adapter rejects raise DECODING_ERROR, while an
 * argument that is not bytes-like raises TypeError. The functions share no mutable state, so they
 * can be called in any order.
 */
#include "convert/sync_values.h"

#include "adapter/codes.h"
#include "adapter/sync.h"
#include "base/errors.h"

namespace orvel {

namespace {

namespace sync = adapter::sync;

// DECODING_ERROR, with what was wrong as its "info".
PyObject* raise_decoding_error(const char* what) {
    return raise_code(Api::modern, adapter::code::lib_decoding_error, what);
}

// Returns a new reference, or null if the bytes cannot be allocated. A cookie that is present but
// empty becomes b"", which callers can tell apart from None.
PyObject* cookie_to_python(const sync::Cookie& cookie) {
    if (!cookie.present) Py_RETURN_NONE;
    return PyBytes_FromStringAndSize(cookie.value.data(), static_cast<Py_ssize_t>(cookie.value.size()));
}

// A read-only view of a bytes-like argument, released on every path.
struct Buffer {
    Py_buffer view{};
    // Set only once the view has been acquired, so the destructor does nothing after a failed
    // request or for a None cookie. Pass a Buffer by reference: a copy would release the same view
    // twice.
    bool held = false;
    ~Buffer() {
        if (held) PyBuffer_Release(&view);
    }
};

// Expects an unused `buffer`, since filling one twice would lose the first view without releasing
// it.
bool get_buffer(PyObject* obj, Buffer& buffer, const char* name) {
    if (!PyObject_CheckBuffer(obj)) {
        PyErr_Format(PyExc_TypeError, "%s must be a bytes-like object, not %.100s", name, Py_TYPE(obj)->tp_name);
        return false;
    }
    // PyBUF_SIMPLE demands one contiguous run of bytes, so `buf` and `len` alone describe the
    // data. A strided memoryview fails here with the exporter's own exception.
    if (PyObject_GetBuffer(obj, &buffer.view, PyBUF_SIMPLE) < 0) return false;
    buffer.held = true;
    return true;
}

PyObject* sync_request_value(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"mode", "cookie", "reload_hint", nullptr};
    int mode = 0;
    PyObject* cookie = Py_None;
    int reload_hint = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "i|Op:sync_request_value", const_cast<char**>(keywords),
                                     &mode, &cookie, &reload_hint)) {
        return nullptr;
    }
    // Mode 2, for example, stops here with ValueError and never reaches the encoder.
    if (mode != sync::kRefreshOnly && mode != sync::kRefreshAndPersist) {
        PyErr_Format(PyExc_ValueError, "mode must be 1 (refreshOnly) or 3 (refreshAndPersist), not %d", mode);
        return nullptr;
    }
    Buffer buffer;
    // None means no cookie, whereas b"" gives has_cookie true with length 0. The flag is passed to
    // the encoder separately because the length cannot show that difference.
    const bool has_cookie = cookie != Py_None;
    if (has_cookie && !get_buffer(cookie, buffer, "cookie")) return nullptr;
    std::string out;
    const bool ok = sync::encode_request(mode, has_cookie ? static_cast<const char*>(buffer.view.buf) : nullptr,
                                         has_cookie ? static_cast<std::size_t>(buffer.view.len) : 0, has_cookie,
                                         reload_hint != 0, out);
    if (!ok) return PyErr_NoMemory();
    return PyBytes_FromStringAndSize(out.data(), static_cast<Py_ssize_t>(out.size()));
}

PyObject* sync_state_value(PyObject*, PyObject* value) {
    Buffer buffer;
    if (!get_buffer(value, buffer, "value")) return nullptr;
    sync::StateValue state;
    if (!sync::decode_state(static_cast<const char*>(buffer.view.buf), static_cast<std::size_t>(buffer.view.len),
                            state)) {
        return raise_decoding_error("malformed Sync State control value");
    }
    PyRef cookie(cookie_to_python(state.cookie));
    if (!cookie) return nullptr;
    // "y#" takes an explicit length, so zero bytes inside the UUID are kept. "O" adds its own
    // reference to the cookie, and the PyRef still drops ours on return.
    return Py_BuildValue("iy#O", state.state, state.uuid.data(), static_cast<Py_ssize_t>(state.uuid.size()),
                         cookie.get());
}

// Indexed by info.kind, so the order must match the adapter's numbering: kind 2 gives
// "refreshPresent".
const char* const kInfoKinds[] = {"newcookie", "refreshDelete", "refreshPresent", "syncIdSet"};

PyObject* sync_info_value(PyObject*, PyObject* value) {
    Buffer buffer;
    if (!get_buffer(value, buffer, "value")) return nullptr;
    sync::InfoValue info;
    if (!sync::decode_info(static_cast<const char*>(buffer.view.buf), static_cast<std::size_t>(buffer.view.len),
                           info)) {
        return raise_decoding_error("malformed Sync Info message value");
    }
    PyRef cookie(cookie_to_python(info.cookie));
    if (!cookie) return nullptr;
    PyRef uuids(PyList_New(static_cast<Py_ssize_t>(info.uuids.size())));
    if (!uuids) return nullptr;
    for (std::size_t i = 0; i < info.uuids.size(); ++i) {
        PyObject* uuid = PyBytes_FromStringAndSize(info.uuids[i].data(), static_cast<Py_ssize_t>(info.uuids[i].size()));
        // The list's unfilled slots are still null, which its deallocation tolerates, so returning
        // midway frees the UUIDs already stored.
        if (!uuid) return nullptr;
        // Takes over the reference to `uuid`, so it must not be released here as well.
        PyList_SET_ITEM(uuids.get(), static_cast<Py_ssize_t>(i), uuid);
    }
    return Py_BuildValue("sOOO", kInfoKinds[info.kind], cookie.get(), info.flag ? Py_True : Py_False, uuids.get());
}

PyObject* sync_done_value(PyObject*, PyObject* value) {
    Buffer buffer;
    if (!get_buffer(value, buffer, "value")) return nullptr;
    sync::DoneValue done;
    if (!sync::decode_done(static_cast<const char*>(buffer.view.buf), static_cast<std::size_t>(buffer.view.len),
                           done)) {
        return raise_decoding_error("malformed Sync Done control value");
    }
    PyRef cookie(cookie_to_python(done.cookie));
    if (!cookie) return nullptr;
    return Py_BuildValue("OO", cookie.get(), done.refresh_deletes ? Py_True : Py_False);
}

}  // namespace

// The request function takes a third argument for keywords, hence the cast to PyCFunction;
// METH_KEYWORDS makes the interpreter call it with all three. The null entry ends the table.
PyMethodDef sync_functions[] = {
    {"sync_request_value", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(sync_request_value)),
     METH_VARARGS | METH_KEYWORDS,
     "sync_request_value(mode, cookie=None, reload_hint=False) -> bytes\n\n"
     "The value of an RFC 4533 Sync Request control: mode 1 (refreshOnly) or\n"
     "3 (refreshAndPersist), the cookie to resume from, the reload hint."},
    {"sync_state_value", sync_state_value, METH_O,
     "sync_state_value(value) -> (state, entry_uuid, cookie)\n\n"
     "Decodes a Sync State control value: state 0 present, 1 add, 2 modify,\n"
     "3 delete; the entry's 16-byte UUID; the cookie or None.\n"
     "A malformed value raises DECODING_ERROR."},
    {"sync_info_value", sync_info_value, METH_O,
     "sync_info_value(value) -> (kind, cookie, flag, uuids)\n\n"
     "Decodes a Sync Info intermediate message value. kind is \"newcookie\",\n"
     "\"refreshDelete\", \"refreshPresent\" or \"syncIdSet\"; cookie the cookie\n"
     "or None; flag refreshDone (the refresh kinds) or refreshDeletes\n"
     "(syncIdSet); uuids the 16-byte UUIDs of a syncIdSet.\n"
     "A malformed value raises DECODING_ERROR."},
    {"sync_done_value", sync_done_value, METH_O,
     "sync_done_value(value) -> (cookie, refresh_deletes)\n\n"
     "Decodes a Sync Done control value. A malformed value raises\n"
     "DECODING_ERROR."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace orvel
