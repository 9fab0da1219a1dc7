// The connection's fields as attributes, and its printable form.
//
// Reading and writing never wait for the call lock, yet must stay safe
// while another thread's call runs on the handle:
// - deref, timelimit, sizelimit and the two option flags go through
//   ldap_get_option/ldap_set_option, which take the handle's option mutex,
//   so they are read and written live at any time;
// - the error texts (and with them the result code) are different: libldap
//   replaces and frees them inside a running call under another of its
//   mutexes, so copying them then could read freed memory. They are read
//   from the handle only when the call lock is free this instant (held for
//   the read); otherwise the state that the last call left is shown,
//   which Call keeps in the object;
// - refhoplimit and lberoptions live in the object (libldap has no setting
//   for them);
// - once unbinding has begun, everything comes from the record that unbind
//   kept and the handle is not touched.
// A write converts its value first, which may run Python code (an
// __index__ that unbinds the connection); the state is checked again after
// that, just before the handle is touched.
#include "connection/methods.h"

#include "base/text.h"
#include "base/errors.h"

#include <climits>
#include <cstring>
#include <new>
#include <string>

namespace orvel {

namespace {

constexpr int kOptReferrals = 2;
constexpr int kOptRestart = 4;
// Largest lberoptions value: whatever the field's signed byte holds.
constexpr int kMaxLberOptions = 127;

PyObject* method_names() {
    PyRef names(PyList_New(0));
    if (!names) return nullptr;
    for (PyMethodDef* def = connection_methods; def->ml_name; ++def) {
        PyRef name(PyUnicode_FromString(def->ml_name));
        if (!name || PyList_Append(names.get(), name.get()) < 0) return nullptr;
    }
    return names.release();
}

// The method table's look-up: a bound method, or the list of names.
PyObject* find_method(PyObject* self, const char* name) {
    if (strcmp(name, "__methods__") == 0) return method_names();
    for (PyMethodDef* def = connection_methods; def->ml_name; ++def) {
        if (strcmp(name, def->ml_name) == 0) return PyCFunction_New(def, self);
    }
    return nullptr;
}

int set_failed(PyObject* type, const char* message) {
    PyErr_SetString(type, message);
    return -1;
}

PyObject* text_or_none(const char* text) {
    if (!text) Py_RETURN_NONE;
    return text_to_python(text);
}

// The settings and error state as this moment's reader may see them:
// copies read now, or the record kept once unbinding has begun.
class View {
public:
    explicit View(LDAPObject* self) : self_(self) {}
    View(const View&) = delete;
    View& operator=(const View&) = delete;

    // False with an exception set.
    bool read_settings() {
        if (self_->handle.state() != HandleState::open) return true;
        // libldap refuses an option only for a handle it no longer knows.
        if (!now_.read_settings(self_->handle.ld())) {
            raise_invalid();
            return false;
        }
        live_settings_ = true;
        return true;
    }
    bool read_errors() {
        if (self_->handle.state() != HandleState::open) return true;
        if (!read_visible_errors(self_, now_)) {
            PyErr_NoMemory();
            return false;
        }
        live_errors_ = true;
        return true;
    }
    const adapter::Fields& settings() const { return live_settings_ ? now_ : self_->fields; }
    const adapter::Fields& errors() const { return live_errors_ ? now_ : self_->fields; }
    int options() const {
        return (settings().referrals ? kOptReferrals : 0) | (settings().restart ? kOptRestart : 0);
    }

private:
    LDAPObject* self_;
    adapter::Fields now_;
    bool live_settings_ = false;
    bool live_errors_ = false;
};

// Which attribute a name is, in the order the names are tested.
enum class Field { lberoptions, deref, timelimit, sizelimit, errno_, error, matched, refhoplimit, options, valid, none };

Field field_named(const char* name) {
    static const struct {
        const char* name;
        Field field;
    } fields[] = {
        {"lberoptions", Field::lberoptions}, {"deref", Field::deref},
        {"timelimit", Field::timelimit},     {"sizelimit", Field::sizelimit},
        {"errno", Field::errno_},            {"error", Field::error},
        {"matched", Field::matched},         {"refhoplimit", Field::refhoplimit},
        {"options", Field::options},         {"valid", Field::valid},
    };
    for (const auto& entry : fields) {
        if (strcmp(name, entry.name) == 0) return entry.field;
    }
    return Field::none;
}

PyObject* read_field(LDAPObject* self, Field field) {
    View view(self);
    switch (field) {
    case Field::lberoptions:
        return PyLong_FromLong(static_cast<signed char>(self->lberoptions));
    case Field::refhoplimit:
        return PyLong_FromLong(self->refhoplimit);
    case Field::valid:
        return PyLong_FromLong(self->handle.state() != HandleState::closed);
    case Field::deref:
    case Field::timelimit:
    case Field::sizelimit:
    case Field::options:
        if (!view.read_settings()) return nullptr;
        return PyLong_FromLong(field == Field::deref       ? view.settings().deref
                               : field == Field::timelimit ? view.settings().timelimit
                               : field == Field::sizelimit ? view.settings().sizelimit
                                                           : view.options());
    case Field::errno_:
    case Field::error:
    case Field::matched:
        if (!view.read_errors()) return nullptr;
        if (field == Field::errno_) return PyLong_FromLong(map_result_code(view.errors().result_code));
        return text_or_none(field == Field::error ? view.errors().error : view.errors().matched);
    case Field::none:
        break;
    }
    return nullptr;
}

int set_options(LDAP* ld, int value) {
    bool referrals_before = false;
    if (!adapter::get_referrals(ld, referrals_before)) return -1;
    if (!adapter::set_referrals(ld, (value & kOptReferrals) != 0)) return -1;
    if (!adapter::set_restart(ld, (value & kOptRestart) != 0)) {
        adapter::set_referrals(ld, referrals_before);  // all or nothing
        return -1;
    }
    return 0;
}

const char* deref_name(int deref) {
    switch (deref) {
    case 0: return "DEREF_NEVER";
    case 1: return "DEREF_SEARCHING";
    case 2: return "DEREF_FINDING";
    case 3: return "DEREF_ALWAYS";
    default: return "*illegal*";
    }
}

void append_quoted_or_none(std::string& out, const char* text) {
    if (text) {
        out += '\'';
        out += text;
        out += '\'';
    } else {
        out += "None";
    }
}

}  // namespace

PyObject* connection_getattr(PyObject* obj, PyObject* name_obj) {
    const char* name = PyUnicode_Check(name_obj) ? PyUnicode_AsUTF8(name_obj) : nullptr;
    if (!name) return PyObject_GenericGetAttr(obj, name_obj);
    LDAPObject* self = reinterpret_cast<LDAPObject*>(obj);

    const Field field = field_named(name);
    if (field != Field::none) return read_field(self, field);

    if (PyObject* method = find_method(obj, name)) return method;
    if (PyErr_Occurred()) return nullptr;
    return PyObject_GenericGetAttr(obj, name_obj);
}

int connection_setattr(PyObject* obj, PyObject* name_obj, PyObject* value) {
    const char* name = PyUnicode_Check(name_obj) ? PyUnicode_AsUTF8(name_obj) : nullptr;
    if (!name) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "attribute name must be string");
        return -1;
    }
    LDAPObject* self = reinterpret_cast<LDAPObject*>(obj);

    for (const char* read_only : {"errno", "error", "valid", "matched"}) {
        if (strcmp(name, read_only) == 0) return set_failed(PyExc_AttributeError, "read-only attribute");
    }
    if (connection_not_valid(self)) return -1;

    int number = 0;
    if (!value || !PyArg_Parse(value, "i", &number)) {
        PyErr_Clear();
        return set_failed(PyExc_TypeError, "expected integer");
    }

    const Field field = field_named(name);
    int high = INT_MAX;
    switch (field) {
    case Field::lberoptions: high = kMaxLberOptions; break;
    case Field::options: high = kOptRestart; break;  // 0 to 4: not both flags
    case Field::deref:
    case Field::timelimit:
    case Field::sizelimit:
    case Field::refhoplimit: break;
    default: return set_failed(PyExc_NameError, "cannot set that field");
    }
    if (number < 0 || number > high) return set_failed(PyExc_ValueError, "value out of range");

    // The value's conversion may have unbound the connection. From here on
    // the GIL is held, so no unbind can begin before the write is done.
    if (connection_not_valid(self)) return -1;

    // The handle's options are set under libldap's option mutex, so this is
    // safe while another thread's call runs; that call may or may not see
    // the new value.
    LDAP* ld = self->handle.ld();
    bool done = true;
    switch (field) {
    case Field::lberoptions: self->lberoptions = static_cast<signed char>(number); break;
    case Field::refhoplimit: self->refhoplimit = number; break;
    case Field::deref: done = adapter::set_deref(ld, number); break;
    case Field::timelimit: done = adapter::set_timelimit(ld, number); break;
    case Field::sizelimit: done = adapter::set_sizelimit(ld, number); break;
    case Field::options: done = set_options(ld, number) == 0; break;
    default: break;
    }
    if (!done) {
        raise_invalid();  // libldap refuses an option only for a handle it no longer knows
        return -1;
    }
    return 0;
}

PyObject* connection_repr(PyObject* obj) {
    LDAPObject* self = reinterpret_cast<LDAPObject*>(obj);
    View view(self);
    if (!view.read_settings() || !view.read_errors()) return nullptr;
    const adapter::Fields& settings = view.settings();
    const adapter::Fields& errors = view.errors();

    // Composed at full length: error and matched texts of any size fit.
    try {
        std::string out = "<LDAP {lberoptions:";
        out += std::to_string(static_cast<signed char>(self->lberoptions));
        out += ", deref:";
        out += deref_name(settings.deref);
        out += ", timelimit:";
        out += std::to_string(settings.timelimit);
        if (settings.timelimit == 0) out += " (NO_LIMIT)";
        out += ", sizelimit:";
        out += std::to_string(settings.sizelimit);
        if (settings.sizelimit == 0) out += " (NO_LIMIT)";
        out += ", errno:";
        out += std::to_string(map_result_code(errors.result_code));
        out += ", error:";
        append_quoted_or_none(out, errors.error);
        out += ", matched:";
        append_quoted_or_none(out, errors.matched);
        out += ", refhoplimit:";
        out += std::to_string(self->refhoplimit);
        out += ", options:< ";
        if (view.options() & kOptReferrals) out += "OPT_REFERRALS ";
        if (view.options() & kOptRestart) out += "OPT_RESTART ";
        out += ">}>";
        return text_to_python(out.data(), static_cast<Py_ssize_t>(out.size()));
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
}

}  // namespace orvel
