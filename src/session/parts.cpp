/*
 * Turns LDAP messages into Python values in two steps. parse_message sorts a message by type and
 * stores its pieces in a MessageParts; make_record then builds a tuple of five from them, or
 * raises if the parsing failed. A final result is packed into the Result type, which
 * add_result_type must have created first. The entry controls belong to the MessageParts, whose
 * destructor frees them, so it has to outlive the making of the record.
 */
#include "session/parts.h"

#include "adapter/messages.h"
#include "base/text.h"
#include "convert/controls.h"
#include "session/errors.h"

namespace orvel::session {

namespace v3 = adapter::v3;

PyObject* text_or_none(const char* text) {
    if (!text) Py_RETURN_NONE;
    return text_to_python(text);
}

PyObject* bytes_or_none(const berval* value) {
    if (!value) Py_RETURN_NONE;
    // A value that is present but has a null pointer gets an empty string as its source, since
    // CPython takes a null source as a request for uninitialised bytes.
    return PyBytes_FromStringAndSize(value->bv_val ? value->bv_val : "", static_cast<Py_ssize_t>(value->bv_len));
}

PyObject* url_list(char** urls) {
    PyRef list(PyList_New(0));
    if (!list) return nullptr;
    // A null array gives an empty list. The list takes its own reference to each text, so the
    // PyRef can drop its one at the end of each round.
    for (char** url = urls; url && *url; ++url) {
        PyRef text(text_to_python(*url));
        if (!text || PyList_Append(list.get(), text.get()) < 0) return nullptr;
    }
    return list.release();
}

namespace {

// Created once and kept for the life of the process; final_to_python needs it to be set.
PyTypeObject* result_type = nullptr;

PyStructSequence_Field result_fields[] = {
    {"msgtype", "the message type (RES_BIND, RES_SEARCH_RESULT, ...)"},
    {"code", "the result code"},
    {"matched", "the matched DN, or None"},
    {"info", "the server's diagnostic text, or None"},
    {"referrals", "the referral URLs, or None"},
    {"controls", "the response controls"},
    {"oid", "an extended result's OID, or None"},
    {"value", "an extended result's value, or None"},
    {nullptr, nullptr},
};

// The 8 is the number of fields in result_fields, and must match the items array and the loop in
// final_to_python, in the same order.
PyStructSequence_Desc result_desc = {
    "orvel.Result",
    "The final result of a request: (msgtype, code, matched, info, referrals,\n"
    "controls, oid, value). A failed code is not raised: error(result) makes\n"
    "its exception.",
    result_fields,
    8,
};

// None for an absent or empty control list: most messages carry none.
PyObject* controls_or_none(LDAPControl** controls) {
    if (!controls || !controls[0]) Py_RETURN_NONE;
    return controls_to_python(controls);
}

}  // namespace

bool add_result_type(PyObject* module) {
    if (!result_type) {
        result_type = PyStructSequence_NewType(&result_desc);
        if (!result_type) return false;
    }
    // PyModule_AddObject takes over a reference on success only. The extra one is for the module,
    // so result_type keeps its own, and on failure it is given back.
    Py_INCREF(result_type);
    if (PyModule_AddObject(module, "Result", reinterpret_cast<PyObject*>(result_type)) < 0) {
        Py_DECREF(result_type);
        return false;
    }
    return true;
}

PyObject* final_to_python(int type, const v3::FinalResult& final_result) {
    PyRef result(PyStructSequence_New(result_type));
    if (!result) return nullptr;
    PyObject* referrals = Py_None;
    if (final_result.referrals) {
        referrals = url_list(final_result.referrals);
    } else {
        Py_INCREF(Py_None);
    }
    PyObject* items[] = {
        PyLong_FromLong(type),
        PyLong_FromLong(final_result.code),
        text_or_none(final_result.matched),
        text_or_none(final_result.info),
        referrals,
        controls_to_python(final_result.controls),
        text_or_none(final_result.oid),
        bytes_or_none(final_result.value),
    };
    // The items are handed over one by one, and a null among them is replaced by None so that the
    // loop can go on and leave no item without an owner. The incomplete result is then released
    // and null returned, with the failed conversion's error still set.
    bool complete = true;
    for (Py_ssize_t i = 0; i < 8; ++i) {
        if (!items[i]) {
            complete = false;
            Py_INCREF(Py_None);
            items[i] = Py_None;
        }
        PyStructSequence_SetItem(result.get(), i, items[i]);
    }
    return complete ? result.release() : nullptr;
}

MessageParts::~MessageParts() {
    v3::controls_free(entry_controls);
}

// A type it does not know counts as final, which matches the default branch of parse_message.
bool is_final(int type) noexcept {
    return type != v3::kSearchEntry && type != v3::kSearchReference && type != v3::kIntermediate;
}

void parse_message(LDAP* ld, LDAPMessage* m, MessageParts& parts, bool entry_controls, bool intermediates) noexcept {
    parts.msgid = v3::message_id(m);
    parts.type = adapter::msgtype(m);
    switch (parts.type) {
    case v3::kSearchEntry:
        // The entry's names and values are not read here; make_record gets them ready-made as its
        // entry argument.
        if (entry_controls) parts.entry_controls = v3::entry_controls(ld, m);
        break;
    case v3::kSearchReference: parts.parse_rc = v3::parse_reference(ld, m, parts.reference); break;
    case v3::kIntermediate:
        if (intermediates) parts.parse_rc = v3::parse_intermediate(ld, m, parts.intermediate);
        break;
    default: parts.parse_rc = v3::parse_final(ld, m, parts.final_result); break;
    }
}

namespace {

// (msgid, type, a, b, controls): `a` and `b` borrowed, `controls` a new
// reference (null: failed, and so does the record). Made directly, as every
// entry of a stream gets one.
PyObject* entry_record(int msgid, int type, PyObject* a, PyObject* b, PyObject* controls) {
    // Takes over the reference at once, so that the early returns below release it.
    PyRef held(controls);
    if (!held) return nullptr;
    PyRef id(PyLong_FromLong(msgid)), kind(PyLong_FromLong(type));
    if (!id || !kind) return nullptr;
    PyObject* record = PyTuple_New(5);
    if (!record) return nullptr;
    // PyTuple_SET_ITEM takes over references, so the borrowed a and b need new ones. They are
    // added after the last step that can fail, which leaves nothing to undo.
    Py_INCREF(a);
    Py_INCREF(b);
    PyTuple_SET_ITEM(record, 0, id.release());
    PyTuple_SET_ITEM(record, 1, kind.release());
    PyTuple_SET_ITEM(record, 2, a);
    PyTuple_SET_ITEM(record, 3, b);
    PyTuple_SET_ITEM(record, 4, held.release());
    return record;
}

}  // namespace

// The entry is used for search entries alone: either one object, recorded with None after it, or a
// tuple whose first two items fill both places.
PyObject* make_record(const MessageParts& parts, PyObject* entry) {
    if (parts.parse_rc != 0) return raise_error(parts.parse_rc, nullptr, nullptr, nullptr);
    switch (parts.type) {
    case v3::kSearchEntry:
        if (!PyTuple_Check(entry))  // an orvel.Entry
            return entry_record(parts.msgid, parts.type, entry, Py_None, controls_or_none(parts.entry_controls));
        return entry_record(parts.msgid, parts.type, PyTuple_GET_ITEM(entry, 0), PyTuple_GET_ITEM(entry, 1),
                            controls_or_none(parts.entry_controls));
    case v3::kSearchReference:
        // "N" hands over a new reference and "O" adds one, as None needs. A null from one of the
        // conversions makes Py_BuildValue fail too, and the error already set is kept.
        return Py_BuildValue("(iiNON)", parts.msgid, parts.type, url_list(parts.reference.urls), Py_None,
                             controls_or_none(parts.reference.controls));
    case v3::kIntermediate:
        return Py_BuildValue("(iiNNN)", parts.msgid, parts.type, text_or_none(parts.intermediate.oid),
                             bytes_or_none(parts.intermediate.value), controls_or_none(parts.intermediate.controls));
    default:
        return Py_BuildValue("(iiNOO)", parts.msgid, parts.type, final_to_python(parts.type, parts.final_result),
                             Py_None, Py_None);
    }
}

}  // namespace orvel::session
