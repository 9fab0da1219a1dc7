// The message-level operations: each sends one request with its controls
// and returns the message id at once; Session.result reads the answer.
#include "session/session.h"

#include "adapter/read_ahead.h"
#include "adapter/session.h"
#include "adapter/v3.h"
#include "convert/attrlist.h"
#include "convert/controls.h"
#include "convert/modlist.h"
#include "convert/sequence.h"
#include "session/errors.h"

#include <climits>
#include <cstring>

namespace orvel::session {

namespace {

// The conversions' TypeError(message, object) with the argument named.
bool name_conversion_error(const char* name) {
    // An error other than TypeError is left as it was raised; a TypeError is replaced by one that
    // starts with the argument's name. Both paths return false with an error set, so a caller can
    // put the call before a comma and return nullptr.
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) return false;
    PyObject *type, *value, *trace;
    // Fetching clears the error indicator and hands over three owned references, which the PyRefs
    // below release. Normalizing comes before "args" is read, since the fetched value may not be
    // an exception instance yet.
    PyErr_Fetch(&type, &value, &trace);
    PyErr_NormalizeException(&type, &value, &trace);
    PyRef t(type), v(value), tb(trace);
    PyObject* message = nullptr;
    PyRef args(v ? PyObject_GetAttrString(v.get(), "args") : nullptr);
    if (args && PyTuple_Check(args.get()) && PyTuple_GET_SIZE(args.get()) > 0) {
        // Borrowed from args, which lives until the function returns. TypeError("expected bytes",
        // obj) with the name "attrs" becomes "attrs: expected bytes"; the object itself is dropped
        // from the message.
        message = PyTuple_GET_ITEM(args.get(), 0);
    }
    // Reading "args" can itself fail and set an error; that one is dropped here in favour of the
    // TypeError raised below.
    PyErr_Clear();
    if (message) {
        PyErr_Format(PyExc_TypeError, "%s: %S", name, message);
    } else {
        PyErr_Format(PyExc_TypeError, "%s: bad value", name);
    }
    return false;
}

// The record's text for a message: its repr, or its type's name when the
// repr fails.
PyRef shown(PyObject* obj) {
    // The result is null only when the fallback text cannot be made either, so the caller still
    // has to test it.
    PyRef repr(PyObject_Repr(obj));
    if (!repr) {
        PyErr_Clear();
        repr.reset(PyUnicode_FromFormat("a %.200s", Py_TYPE(obj)->tp_name));
    }
    return repr;
}

// The values of one record: bytes, str or a list of them. An add's value
// list must hold at least one value (libldap's own answer is a bare
// PARAM_ERROR).
bool check_values(PyObject* name, PyObject* values, const char* argument, bool needed) {
    // A lone bytes or str counts as one value, even an empty one, and None counts as no value. An
    // add with {"cn": []} or {"cn": None} therefore stops at the count test with ValueError, while
    // {"cn": b""} passes. A modify passes needed as false, and a count of zero is accepted. The
    // items inside a list are not looked at here.
    Py_ssize_t count = 1;
    if (PyList_Check(values)) {
        count = PyList_GET_SIZE(values);
    } else if (PyTuple_Check(values)) {
        count = PyTuple_GET_SIZE(values);
    } else if (values == Py_None) {
        count = 0;
    } else if (!PyBytes_Check(values) && !PyUnicode_Check(values)) {
        PyErr_Format(PyExc_TypeError, "%s: the values of %R must be bytes, str or a list of them, not %.200s",
                     argument, name, Py_TYPE(values)->tp_name);
        return false;
    }
    if (needed && count == 0) {
        PyErr_Format(PyExc_ValueError, "%s: %R has no value (an entry's attribute needs at least one)", argument,
                     name);
        return false;
    }
    return true;
}

// An add's (name, values) records, from our own copy of the mapping's items.
bool check_attributes(PyObject* records) {
    // A tuple's length cannot change and the caller holds the tuple throughout, so the bound and
    // the borrowed record pointers stay valid even if formatting an error message runs Python
    // code.
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(records); ++i) {
        PyObject* record = PyTuple_GET_ITEM(records, i);
        if (!PyTuple_Check(record) || PyTuple_GET_SIZE(record) != 2) continue;  // the conversion says why
        PyObject* name = PyTuple_GET_ITEM(record, 0);
        if (!PyUnicode_Check(name) && !PyBytes_Check(name)) continue;
        if (!check_values(name, PyTuple_GET_ITEM(record, 1), "attrs", true)) return false;
    }
    return true;
}

// Shared by the messages of check_changes and op_modify; both put the word "an" in front of it, so
// a new text has to read well after that.
constexpr const char kChangeForm[] = "(op, name, values) tuple, op one of MOD_ADD, MOD_DELETE, MOD_REPLACE";

// A modify's records, from our own copy of the list: each an (op, name,
// values) tuple with a known op.
bool check_changes(PyObject* records) {
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(records); ++i) {
        PyObject* record = PyTuple_GET_ITEM(records, i);
        bool good = PyTuple_Check(record) && PyTuple_GET_SIZE(record) == 3;
        if (good) {
            PyObject* op = PyTuple_GET_ITEM(record, 0);
            // For an int too big for long, PyLong_AsLong returns -1 and sets OverflowError. The
            // error is dropped and -1 fails the range test, so the caller gets the TypeError that
            // names the change. An op that is not an int becomes -1 too, with no error to drop.
            const long value = PyLong_Check(op) ? PyLong_AsLong(op) : -1;
            if (value == -1 && PyErr_Occurred()) PyErr_Clear();  // out of range
            // Bit 0x80 is masked off before the comparison, so ops 0 to 2 pass with or without it:
            // 0x81 gives 1 and passes, while 3 and 0x83 both give 3 and fail. The sign needs its
            // own test, because a negative value stays negative under the mask and would pass as
            // at most 2.
            good = value >= 0 && (value & ~0x80L) <= 2;
        }
        if (!good) {
            // The text is made before the TypeError is raised; if even that fails, the error set
            // by shown is the one the caller sees. The index in the message counts from 0.
            PyRef text(shown(record));
            if (!text) return false;
            PyErr_Format(PyExc_TypeError, "changes: change %zd must be an %s, not %U", i, kChangeForm, text.get());
            return false;
        }
        PyObject* name = PyTuple_GET_ITEM(record, 1);
        if (!PyUnicode_Check(name) && !PyBytes_Check(name)) continue;  // the conversion says why
        // The values may be missing here, as LDAP gives a meaning to a delete or a replace without
        // values: it removes the whole attribute.
        if (!check_values(name, PyTuple_GET_ITEM(record, 2), "changes", false)) return false;
    }
    return true;
}

// A numeric OID, as the protocol carries it: digits in dot-separated arcs.
bool numeric_oid(const char* s, Py_ssize_t n) {
    // True while the current arc has no digit yet, that is at the start and after each dot.
    // "1.3.6" passes; ".1" and "1..3" fail at a dot, and "1." and an empty text fail at the final
    // test. The loop goes by n and not by a terminator, so an embedded NUL is refused like a
    // letter. A single arc such as "2" passes.
    bool arc_empty = true;
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (s[i] == '.') {
            if (arc_empty) return false;
            arc_empty = true;
        } else if (s[i] >= '0' && s[i] <= '9') {
            arc_empty = false;
        } else {
            return false;
        }
    }
    return !arc_empty;
}

// Holds the converted modlist until the request has been sent, and frees it as well when the
// controls turn out to be bad and the operation returns early.
struct ModlistGuard {
    Modlist* mods = nullptr;
    ~ModlistGuard() { free_modlist(mods); }
};

// The socket is non-blocking for reads; a request is written whole, with
// the socket blocking for the length of its send (a close() shuts the
// socket down and ends the wait). Left half written, libldap would finish
// it only on a later read, and an abandon meanwhile would cut it short,
// leaving the server reading the next request as the rest of this one.
// An event loop's session keeps its sends non-blocking (the loop must not
// wait).
class BlockingSend {
public:
    // For an event loop's session ld_ is null, which turns both the constructor and the destructor
    // into no-ops. Otherwise the destructor makes the socket non-blocking again when the scope
    // ends, after a failed send too.
    BlockingSend(SessionState& state, LDAP* ld) noexcept : ld_(state.loop ? nullptr : ld) {
        if (ld_) adapter::set_nonblocking(ld_, false);
    }
    // A copy's destructor would make the socket non-blocking while the first object's send is
    // still going on.
    BlockingSend(const BlockingSend&) = delete;
    BlockingSend& operator=(const BlockingSend&) = delete;
    ~BlockingSend() {
        if (ld_) adapter::set_nonblocking(ld_, true);
    }

private:
    LDAP* ld_;
};

// A failed send: the session's own error, or "connection closed" when a
// close() has begun meanwhile.
PyObject* send_failed(SessionObject* self, const Outcome& outcome) {
    // Tested first, so that an error code caused by the shutdown of the socket is not passed to
    // note_failure as if the connection had failed by itself.
    if (closing(self)) return raise_closed();
    note_failure(*self->state, outcome.rc, outcome.message.get());
    return raise_error(outcome.rc, nullptr, outcome.message.get(), nullptr);
}

// Runs one request for the operations that return a message id. The callable gets the LDAP handle
// and the place for the id, and returns the result code. Callers convert their arguments first, so
// a bad argument is reported before the session is touched. Their lambdas capture locals by
// reference, which holds because the callable has finished when send returns.
template <typename Send>
PyObject* send(PyObject* obj, Send&& call) {
    auto* self = reinterpret_cast<SessionObject*>(obj);
    // Stays in scope until the function returns, so it also covers the use of self->state in
    // send_failed.
    Use use(self);
    if (!use) return nullptr;
    int msgid = -1;
    SessionState& state = *self->state;
    const Outcome sent = state.handle.run([&](LDAP* ld) {
        BlockingSend blocking(state, ld);
        const int rc = call(ld, &msgid);
        // Keeps the highest id sent so far, which op_abandon compares against. A failed send
        // leaves it as it was, and a lower id does not move it back.
        if (rc == 0 && msgid > state.last_msgid) state.last_msgid = msgid;
        return rc;
    });
    if (sent.rc != 0) return send_failed(self, sent);
    return PyLong_FromLong(msgid);
}

// Reads an int between low and INT_MAX, and writes out only on success. A bool passes the type
// test, being a subclass of int in Python, so True is read as 1.
bool int_arg(PyObject* obj, const char* name, int& out, int low) {
    if (!PyLong_Check(obj)) {
        PyErr_Format(PyExc_TypeError, "%s must be int, not %.200s", name, Py_TYPE(obj)->tp_name);
        return false;
    }
    const long value = PyLong_AsLong(obj);
    // -1 is both a possible value and the error mark, so the error indicator decides. An int too
    // big for long leaves here with OverflowError; one that fits long but not int gets the
    // ValueError below, and so does -1 when low is 0.
    if (value == -1 && PyErr_Occurred()) return false;
    if (value < low || value > INT_MAX) {
        PyErr_Format(PyExc_ValueError, "%s out of range: %ld", name, value);
        return false;
    }
    out = static_cast<int>(value);
    return true;
}

// Both dn and password may be None, which the true passed to their conversions allows. The
// conversions run from left to right and stop at the first failure, so the error raised is that of
// the first bad argument. The password travels with its length, in a SecretText and not in a Text.
PyObject* op_simple_bind(PyObject* obj, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"dn", "password", "controls", nullptr};
    PyObject *dn_obj = Py_None, *pw_obj = Py_None, *ctrl_obj = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|OO$O:simple_bind", const_cast<char**>(keywords), &dn_obj,
                                     &pw_obj, &ctrl_obj)) {
        return nullptr;
    }
    Text dn;
    SecretText password;
    RequestControls controls;
    if (!text_arg(dn_obj, "dn", dn, true) || !secret_arg(pw_obj, "password", password, true) ||
        !controls.assign(ctrl_obj, "controls")) {
        return nullptr;
    }
    return send(obj, [&](LDAP* ld, int* msgid) {
        return adapter::v3::simple_bind(ld, dn.c_str, password.c_str, static_cast<size_t>(password.size),
                                        controls.get(), msgid);
    });
}

// libldap reads each name up to its first NUL: a name holding one would
// ask for another attribute than the one given.
bool names_without_nul(const StringList& list) {
    // Compares the length Python knows with what strlen finds: "cn\0x" is 4 bytes long but strlen
    // stops at 2, so it is refused. This relies on owners[i] being the object whose text array[i]
    // points to. An empty list passes.
    for (Py_ssize_t i = 0; i < list.size; ++i) {
        PyObject* owner = list.owners[i];
        Py_ssize_t size = 0;
        if (PyBytes_Check(owner)) {
            size = PyBytes_GET_SIZE(owner);
        } else if (!PyUnicode_AsUTF8AndSize(owner, &size)) {
            return false;
        }
        if (std::strlen(list.array[i]) != static_cast<size_t>(size)) {
            PyErr_SetString(PyExc_ValueError, "attrs: embedded null character");
            return false;
        }
    }
    return true;
}

// Optional arguments come in two kinds. Scope, filter and the two limits stay null when not given,
// which keeps the defaults below; None given for scope or a limit is a TypeError. The attrs and
// controls start as None and go through their conversion either way.
PyObject* op_search(PyObject* obj, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"base", "scope", "filter", "attrs", "attrs_only", "size_limit",
                                     "time_limit", "controls", nullptr};
    PyObject *base_obj, *scope_obj = nullptr, *filter_obj = nullptr, *attrs_obj = Py_None;
    PyObject *size_obj = nullptr, *time_obj = nullptr, *ctrl_obj = Py_None;
    int attrs_only = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|OOO$pOOO:search", const_cast<char**>(keywords), &base_obj,
                                     &scope_obj, &filter_obj, &attrs_obj, &attrs_only, &size_obj, &time_obj,
                                     &ctrl_obj)) {
        return nullptr;
    }
    Text base, filter;
    int scope = 2, size_limit = 0, time_limit = 0;
    if (!text_arg(base_obj, "base", base, false)) return nullptr;
    if (scope_obj && !int_arg(scope_obj, "scope", scope, 0)) return nullptr;
    // int_arg has already refused negative numbers, so 0 to 3 go on to the request.
    if (scope > 3) {
        PyErr_Format(PyExc_ValueError, "scope must be SCOPE_BASE, SCOPE_ONELEVEL or SCOPE_SUBTREE, not %d", scope);
        return nullptr;
    }
    if (filter_obj && !text_arg(filter_obj, "filter", filter, true)) return nullptr;
    if (size_obj && !int_arg(size_obj, "size_limit", size_limit, 0)) return nullptr;
    if (time_obj && !int_arg(time_obj, "time_limit", time_limit, 0)) return nullptr;
    StringListGuard attrs;
    // The comma operator first lets name_conversion_error put the argument's name in the message,
    // then yields nullptr as the return value.
    if (!string_list_from_python(attrs_obj, &attrs.list)) return name_conversion_error("attrs"), nullptr;
    if (!names_without_nul(attrs.list)) return nullptr;
    RequestControls controls;
    if (!controls.assign(ctrl_obj, "controls")) return nullptr;
    // Chosen by the pointer, so the fallback applies whenever no filter text was stored. The
    // pointer borrows from filter, which outlives the send.
    const char* filter_text = filter.c_str ? filter.c_str : "(objectClass=*)";
    return send(obj, [&](LDAP* ld, int* msgid) {
        return adapter::v3::search(ld, base.c_str, scope, filter_text, attrs.list.array, attrs_only, controls.get(),
                                   time_limit, size_limit, msgid);
    });
}

PyObject* op_compare(PyObject* obj, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"dn", "attr", "value", "controls", nullptr};
    PyObject *dn_obj, *attr_obj, *value_obj, *ctrl_obj = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOO|$O:compare", const_cast<char**>(keywords), &dn_obj,
                                     &attr_obj, &value_obj, &ctrl_obj)) {
        return nullptr;
    }
    Text dn, attr, value;
    RequestControls controls;
    if (!text_arg(dn_obj, "dn", dn, false) || !text_arg(attr_obj, "attr", attr, false)) return nullptr;
    // A value may hold any bytes, NUL included.
    const int found = bytes_of(value_obj, value);
    // bytes_of has three outcomes: a negative number means that an error is already set, zero
    // leaves the wrong type for the caller to report, and otherwise value holds the bytes. The
    // length is passed on with them, as a NUL does not end the value.
    if (found < 0) return nullptr;
    if (found == 0) {
        PyErr_Format(PyExc_TypeError, "value must be bytes or str, not %.200s", Py_TYPE(value_obj)->tp_name);
        return nullptr;
    }
    if (!controls.assign(ctrl_obj, "controls")) return nullptr;
    return send(obj, [&](LDAP* ld, int* msgid) {
        return adapter::v3::compare(ld, dn.c_str, attr.c_str, value.c_str, static_cast<size_t>(value.size),
                                    controls.get(), msgid);
    });
}

PyObject* op_add(PyObject* obj, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"dn", "attrs", "controls", nullptr};
    PyObject *dn_obj, *attrs_obj, *ctrl_obj = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|$O:add", const_cast<char**>(keywords), &dn_obj, &attrs_obj,
                                     &ctrl_obj)) {
        return nullptr;
    }
    Text dn;
    RequestControls controls;
    if (!text_arg(dn_obj, "dn", dn, false)) return nullptr;
    PyRef items;
    // PyDict_Items reads a dict directly, so an items() overridden in a dict subclass is not
    // called. Other objects must have an items attribute as well, because PyMapping_Check is also
    // true for lists and strings.
    if (PyDict_Check(attrs_obj)) {
        items.reset(PyDict_Items(attrs_obj));
    } else if (PyMapping_Check(attrs_obj) && PyObject_HasAttrString(attrs_obj, "items")) {
        items.reset(PyMapping_Items(attrs_obj));
    } else {
        PyErr_Format(PyExc_TypeError, "attrs must be a mapping of names to values, not %.200s",
                     Py_TYPE(attrs_obj)->tp_name);
        return nullptr;
    }
    if (!items) return nullptr;
    // The check and the conversion both read this one tuple, so the records that were checked are
    // the ones converted, even if the caller's mapping changes in between.
    PyRef records(private_tuple(items.get()));
    if (!records || !check_attributes(records.get())) return nullptr;
    // Declared after records and so destroyed before it: the modlist is freed while the objects it
    // was built from are still held. Both outlive the send below.
    ModlistGuard mods;
    // The 1 selects an add's (name, values) records; op_modify passes 0 for its (op, name, values)
    // records. Swapping the flag would mismatch the shape checked just before.
    mods.mods = modlist_from_python(records.get(), 1);
    if (!mods.mods) return name_conversion_error("attrs"), nullptr;
    if (!controls.assign(ctrl_obj, "controls")) return nullptr;
    return send(obj, [&](LDAP* ld, int* msgid) {
        return adapter::v3::add(ld, dn.c_str, modlist_array(mods.mods), controls.get(), msgid);
    });
}

PyObject* op_modify(PyObject* obj, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"dn", "changes", "controls", nullptr};
    PyObject *dn_obj, *changes_obj, *ctrl_obj = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|$O:modify", const_cast<char**>(keywords), &dn_obj,
                                     &changes_obj, &ctrl_obj)) {
        return nullptr;
    }
    Text dn;
    RequestControls controls;
    if (!text_arg(dn_obj, "dn", dn, false)) return nullptr;
    // Strings and bytes are sequences too, and "abc" would be taken for three changes of one
    // letter each, so they are refused before the sequence test. That test turns away sets and
    // generators, so a caller has to build a list or tuple first.
    if (PyUnicode_Check(changes_obj) || PyBytes_Check(changes_obj) || PyDict_Check(changes_obj) ||
        !PySequence_Check(changes_obj)) {
        PyErr_Format(PyExc_TypeError, "changes must be a list of changes, each an %s; not %.200s", kChangeForm,
                     Py_TYPE(changes_obj)->tp_name);
        return nullptr;
    }
    PyRef records(private_tuple(changes_obj));
    if (!records || !check_changes(records.get())) return nullptr;
    ModlistGuard mods;
    mods.mods = modlist_from_python(records.get(), 0);
    if (!mods.mods) return name_conversion_error("changes"), nullptr;
    if (!controls.assign(ctrl_obj, "controls")) return nullptr;
    return send(obj, [&](LDAP* ld, int* msgid) {
        return adapter::v3::modify(ld, dn.c_str, modlist_array(mods.mods), controls.get(), msgid);
    });
}

// The false passed to text_arg makes the dn mandatory: None, which op_simple_bind accepts for its
// dn, is an error here.
PyObject* op_delete(PyObject* obj, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"dn", "controls", nullptr};
    PyObject *dn_obj, *ctrl_obj = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|$O:delete", const_cast<char**>(keywords), &dn_obj,
                                     &ctrl_obj)) {
        return nullptr;
    }
    Text dn;
    RequestControls controls;
    if (!text_arg(dn_obj, "dn", dn, false) || !controls.assign(ctrl_obj, "controls")) return nullptr;
    return send(obj, [&](LDAP* ld, int* msgid) { return adapter::v3::remove(ld, dn.c_str, controls.get(), msgid); });
}

PyObject* op_rename(PyObject* obj, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"dn", "new_rdn", "delete_old", "new_superior", "controls", nullptr};
    PyObject *dn_obj, *rdn_obj, *sup_obj = Py_None, *ctrl_obj = Py_None;
    // The "p" format stores its truth value through an int pointer, so this cannot be a bool; the
    // comparison with 0 in the lambda converts it. Starting at 1 means that the old RDN is deleted
    // unless the caller passes a false value.
    int delete_old = 1;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|$pOO:rename", const_cast<char**>(keywords), &dn_obj, &rdn_obj,
                                     &delete_old, &sup_obj, &ctrl_obj)) {
        return nullptr;
    }
    Text dn, rdn, superior;
    RequestControls controls;
    if (!text_arg(dn_obj, "dn", dn, false) || !text_arg(rdn_obj, "new_rdn", rdn, false) ||
        !text_arg(sup_obj, "new_superior", superior, true) || !controls.assign(ctrl_obj, "controls")) {
        return nullptr;
    }
    return send(obj, [&](LDAP* ld, int* msgid) {
        return adapter::v3::rename(ld, dn.c_str, rdn.c_str, superior.c_str, delete_old != 0, controls.get(), msgid);
    });
}

PyObject* op_extended(PyObject* obj, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"oid", "value", "controls", nullptr};
    PyObject *oid_obj, *value_obj = Py_None, *ctrl_obj = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|O$O:extended", const_cast<char**>(keywords), &oid_obj,
                                     &value_obj, &ctrl_obj)) {
        return nullptr;
    }
    Text oid, value;
    RequestControls controls;
    if (!text_arg(oid_obj, "oid", oid, false)) return nullptr;
    if (oid.size == 0) {
        // libldap asserts on it (the process aborts)
        PyErr_SetString(PyExc_ValueError, "oid must not be empty");
        return nullptr;
    }
    // This would refuse an empty text too; the test above gives that case its own message. A
    // symbolic name such as "whoami" fails at its first letter.
    if (!numeric_oid(oid.c_str, oid.size)) {
        PyErr_Format(PyExc_ValueError, "oid must be a numeric OID such as \"1.3.6.1.4.1.4203.1.11.3\", not %R",
                     oid_obj);
        return nullptr;
    }
    // None skips the conversion and leaves value as it was constructed, so a request without a
    // value does not pass through bytes_of as b"" does.
    if (value_obj != Py_None) {
        const int found = bytes_of(value_obj, value);
        if (found < 0) return nullptr;
        if (found == 0) {
            PyErr_Format(PyExc_TypeError, "value must be bytes or None, not %.200s", Py_TYPE(value_obj)->tp_name);
            return nullptr;
        }
    }
    if (!controls.assign(ctrl_obj, "controls")) return nullptr;
    return send(obj, [&](LDAP* ld, int* msgid) {
        return adapter::v3::extended(ld, oid.c_str, value.c_str, static_cast<size_t>(value.size), controls.get(),
                                     msgid);
    });
}

// The "$" stands first among the optional arguments, so all of them are keyword-only and passwd()
// without arguments is a valid call. Old and new are held as SecretText, and each text is passed
// on with its own length.
PyObject* op_passwd(PyObject* obj, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"user", "old", "new", "controls", nullptr};
    PyObject *user_obj = Py_None, *old_obj = Py_None, *new_obj = Py_None, *ctrl_obj = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|$OOOO:passwd", const_cast<char**>(keywords), &user_obj, &old_obj,
                                     &new_obj, &ctrl_obj)) {
        return nullptr;
    }
    Text user;
    SecretText old_pw, new_pw;
    RequestControls controls;
    if (!text_arg(user_obj, "user", user, true) || !secret_arg(old_obj, "old", old_pw, true) ||
        !secret_arg(new_obj, "new", new_pw, true) || !controls.assign(ctrl_obj, "controls")) {
        return nullptr;
    }
    return send(obj, [&](LDAP* ld, int* msgid) {
        return adapter::v3::passwd(ld, user.c_str, static_cast<size_t>(user.size), old_pw.c_str,
                                   static_cast<size_t>(old_pw.size), new_pw.c_str, static_cast<size_t>(new_pw.size),
                                   controls.get(), msgid);
    });
}

// Does not go through send: an abandon has no answer and so no message id to return, and the given
// id has to be checked before anything is written.
PyObject* op_abandon(PyObject* obj, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"msgid", "controls", nullptr};
    PyObject *id_obj, *ctrl_obj = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|$O:abandon", const_cast<char**>(keywords), &id_obj,
                                     &ctrl_obj)) {
        return nullptr;
    }
    int msgid = 0;
    RequestControls controls;
    if (!int_arg(id_obj, "msgid", msgid, 1) || !controls.assign(ctrl_obj, "controls")) return nullptr;
    auto* self = reinterpret_cast<SessionObject*>(obj);
    Use use(self);
    if (!use) return nullptr;
    bool unsent = false;
    SessionState& state = *self->state;
    const Outcome done = state.handle.run([&](LDAP* ld) {
        // Compared inside the same run call that would send the abandon, as send also updates
        // last_msgid inside one. With last_msgid at 7, 7 goes on and 8 is refused. The test knows
        // the highest id only, so the id of a request that was already answered passes.
        unsent = msgid > state.last_msgid;
        if (unsent) return 0;
        BlockingSend blocking(state, ld);
        return adapter::v3::abandon(ld, msgid, controls.get());
    });
    // Tested before the result code, because the callback returns 0 in this case and done would
    // look like a success.
    if (unsent) {
        PyErr_Format(PyExc_ValueError, "msgid %d was never sent on this session", msgid);
        return nullptr;
    }
    if (done.rc != 0) return send_failed(self, done);
    Py_RETURN_NONE;
}

// The method table stores a PyCFunction, which has two parameters, while these functions take
// three. CPython passes the third when the entry has METH_KEYWORDS, so an entry made with kw must
// carry that flag. The step through void (*)() avoids the compiler's warning about casts between
// unlike function types.
template <PyObject* (*F)(PyObject*, PyObject*, PyObject*)>
constexpr PyCFunction kw() {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(F));
}

}  // namespace

// The signatures in the docstrings repeat defaults that are set in the functions, such as search's
// filter and rename's delete_old, so the two have to change together. CPython finds the end of the
// table by the row of nulls.
PyMethodDef operation_methods[] = {
    {"simple_bind", kw<op_simple_bind>(), METH_VARARGS | METH_KEYWORDS,
     "simple_bind(dn=None, password=None, *, controls=None) -> msgid"},
    {"search", kw<op_search>(), METH_VARARGS | METH_KEYWORDS,
     "search(base, scope=SCOPE_SUBTREE, filter='(objectClass=*)', attrs=None, *,\n"
     "       attrs_only=False, size_limit=0, time_limit=0, controls=None) -> msgid"},
    {"compare", kw<op_compare>(), METH_VARARGS | METH_KEYWORDS,
     "compare(dn, attr, value, *, controls=None) -> msgid\n\n"
     "The final result's code is COMPARE_TRUE (6) or COMPARE_FALSE (5)."},
    {"add", kw<op_add>(), METH_VARARGS | METH_KEYWORDS,
     "add(dn, attrs, *, controls=None) -> msgid\n\nattrs: a mapping of names to a value or a list of values."},
    {"modify", kw<op_modify>(), METH_VARARGS | METH_KEYWORDS,
     "modify(dn, changes, *, controls=None) -> msgid\n\nchanges: (op, name, values) tuples (MOD_ADD, MOD_DELETE,\n"
     "MOD_REPLACE)."},
    {"delete", kw<op_delete>(), METH_VARARGS | METH_KEYWORDS, "delete(dn, *, controls=None) -> msgid"},
    {"rename", kw<op_rename>(), METH_VARARGS | METH_KEYWORDS,
     "rename(dn, new_rdn, *, delete_old=True, new_superior=None, controls=None) -> msgid"},
    {"extended", kw<op_extended>(), METH_VARARGS | METH_KEYWORDS,
     "extended(oid, value=None, *, controls=None) -> msgid"},
    {"passwd", kw<op_passwd>(), METH_VARARGS | METH_KEYWORDS,
     "passwd(*, user=None, old=None, new=None, controls=None) -> msgid\n\n"
     "RFC 3062 password modify; the final result's value holds a generated\n"
     "password (see parse_passwd_value)."},
    {"abandon", kw<op_abandon>(), METH_VARARGS | METH_KEYWORDS,
     "abandon(msgid, *, controls=None)\n\nAbandons the request; its answers that libldap still holds are\n"
     "dropped."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace orvel::session
