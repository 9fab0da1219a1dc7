// parse_dn and format_dn: a DN's RDNs as lists of (type, value) tuples and
// back, through ldap_str2dn/ldap_dn2str in LDAPv3 form. String values are
// str (UTF-8, surrogateescape, so that any bytes survive); values that the
// DN carries in "#" hex form are instances of the bytes subclass that the
// caller names, holding their BER encoding.
#include "convert/dn.h"

#include "adapter/dn.h"
#include "base/text.h"
#include "convert/sequence.h"

#include <vector>

namespace orvel {

namespace {

PyObject* bytes_of_bv(const berval& bv) {
    return PyBytes_FromStringAndSize(bv.bv_val, static_cast<Py_ssize_t>(bv.bv_len));
}

// Builds the nested lists from the outside in, in the order in which the parsed DN gives its RDNs
// and AVAs. Any failure returns at once, and the PyRefs drop the partly filled lists.
PyObject* parse_dn(PyObject*, PyObject* args) {
    Text dn;
    PyObject* ber_type = nullptr;
    if (!PyArg_ParseTuple(args, "O&O:parse_dn", text_converter, &dn, &ber_type)) return nullptr;
    adapter::ParsedDn parsed;
    if (!parsed.parse(dn.c_str, static_cast<size_t>(dn.size))) {
        // Shows the object as the caller passed it, not the converted bytes.
        PyErr_Format(PyExc_ValueError, "not a valid DN: %R", PyTuple_GET_ITEM(args, 0));
        return nullptr;
    }
    const size_t rdns = parsed.rdn_count();
    PyRef result(PyList_New(static_cast<Py_ssize_t>(rdns)));
    if (!result) return nullptr;
    for (size_t i = 0; i < rdns; ++i) {
        const size_t n = parsed.ava_count(i);
        PyRef rdn(PyList_New(static_cast<Py_ssize_t>(n)));
        if (!rdn) return nullptr;
        for (size_t j = 0; j < n; ++j) {
            const adapter::DnAva ava = parsed.ava(i, j);
            PyRef type(text_to_python(ava.type.bv_val, static_cast<Py_ssize_t>(ava.type.bv_len)));
            if (!type) return nullptr;
            PyRef value;
            if (ava.binary) {
                PyRef raw(bytes_of_bv(ava.value));
                if (!raw) return nullptr;
                // ber_type is simply called with the encoding as bytes, so this may run Python
                // code and raise; whatever it returns becomes the value.
                value.reset(PyObject_CallOneArg(ber_type, raw.get()));
            } else {
                value.reset(text_to_python(ava.value.bv_val, static_cast<Py_ssize_t>(ava.value.bv_len)));
            }
            if (!value) return nullptr;
            // PyTuple_Pack takes references of its own, so type and value still release theirs,
            // while the pair itself is given to the list below.
            PyObject* pair = PyTuple_Pack(2, type.get(), value.get());
            if (!pair) return nullptr;
            PyList_SET_ITEM(rdn.get(), static_cast<Py_ssize_t>(j), pair);
        }
        PyList_SET_ITEM(result.get(), static_cast<Py_ssize_t>(i), rdn.release());
    }
    return result.release();
}

// An attribute type as RFC 4514 writes it: a name (letter, then letters,
// digits and hyphens) or a dotted OID.
bool valid_type(const char* s, Py_ssize_t n) {
    if (n <= 0) return false;
    const auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    // The first character decides the form: "cn-1" is checked as a name, whereas "1cn" is checked
    // as an OID and fails at the c.
    if (alpha(s[0])) {
        for (Py_ssize_t i = 1; i < n; ++i) {
            if (!alpha(s[i]) && !digit(s[i]) && s[i] != '-') return false;
        }
        return true;
    }
    bool after_dot = true;
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (s[i] == '.') {
            if (after_dot) return false;
            after_dot = true;
        } else if (digit(s[i])) {
            after_dot = false;
        } else {
            return false;
        }
    }
    return !after_dot;
}

// Works in three passes: copy and count the RDNs, check each AVA and fill one flat array with
// them, then cut that array into RDNs for libldap. Nothing reaches libldap until every AVA has
// passed its checks.
PyObject* format_dn(PyObject*, PyObject* args) {
    PyObject* rdns_arg = nullptr;
    PyObject* ber_type = nullptr;
    int pretty = 0;
    if (!PyArg_ParseTuple(args, "OOp:format_dn", &rdns_arg, &ber_type, &pretty)) return nullptr;
    // Private copies of the list and of every RDN: the checks below may run
    // Python code (a value's __class__), which may change the caller's lists.
    PyRef rdns(private_tuple(rdns_arg, "rdns must be a sequence of RDNs"));
    if (!rdns) return nullptr;
    const Py_ssize_t count = PyTuple_GET_SIZE(rdns.get());
    // The texts hold the bytes the AVAs point at until the string is made.
    std::vector<PyRef> rdn_seqs;
    std::vector<Text> texts;
    std::vector<adapter::DnAva> avas;
    std::vector<size_t> sizes;
    rdn_seqs.reserve(static_cast<size_t>(count));
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* rdn_obj = PyTuple_GET_ITEM(rdns.get(), i);
        // Strings are sequences too; without this test "cn" would be split into the items "c" and
        // "n" and fail later with a less useful message.
        if (PyUnicode_Check(rdn_obj) || PyBytes_Check(rdn_obj)) {
            PyErr_Format(PyExc_TypeError, "RDN %zd must be a list of (type, value) tuples, not %.50s", i,
                         Py_TYPE(rdn_obj)->tp_name);
            return nullptr;
        }
        PyRef rdn(private_tuple(rdn_obj, "an RDN must be a list of (type, value) tuples"));
        if (!rdn) return nullptr;
        const Py_ssize_t n = PyTuple_GET_SIZE(rdn.get());
        if (n == 0) {
            PyErr_Format(PyExc_ValueError, "RDN %zd is empty", i);
            return nullptr;
        }
        // Remembers the length of each RDN, from which both the totals and the final slices are
        // computed.
        sizes.push_back(static_cast<size_t>(n));
        rdn_seqs.push_back(std::move(rdn));
    }
    size_t total = 0;
    for (size_t n : sizes) total += n;
    // Both vectors get their final size before anything refers into them, since growing later
    // would move the elements. RDNs of 2 and 1 AVAs give 6 texts and 3 avas.
    texts.resize(total * 2);
    avas.resize(total);
    // Counts AVAs across all RDNs and is not reset for each one: with RDNs of 2 and 1 AVAs, the
    // only AVA of the second has k = 2 and uses texts[4] and texts[5].
    size_t k = 0;
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* rdn = rdn_seqs[static_cast<size_t>(i)].get();
        for (Py_ssize_t j = 0; j < PyTuple_GET_SIZE(rdn); ++j, ++k) {
            PyObject* pair = PyTuple_GET_ITEM(rdn, j);
            if (!PyTuple_Check(pair) || PyTuple_GET_SIZE(pair) != 2) {
                PyErr_Format(PyExc_TypeError, "RDN %zd: an AVA is a (type, value) tuple, not %.50s", i,
                             Py_TYPE(pair)->tp_name);
                return nullptr;
            }
            PyObject* type = PyTuple_GET_ITEM(pair, 0);
            PyObject* value = PyTuple_GET_ITEM(pair, 1);
            if (!PyUnicode_Check(type)) {
                PyErr_Format(PyExc_TypeError, "RDN %zd: attribute type must be str, not %.50s", i,
                             Py_TYPE(type)->tp_name);
                return nullptr;
            }
            Text& type_text = texts[2 * k];
            Text& value_text = texts[2 * k + 1];
            if (!text_converter(type, &type_text)) return nullptr;
            // Checked here so that a character with a meaning in DN syntax, such as "=" or ",",
            // cannot get into the result through the type.
            if (!valid_type(type_text.c_str, type_text.size)) {
                PyErr_Format(PyExc_ValueError, "RDN %zd: not an attribute type: %R", i, type);
                return nullptr;
            }
            int got = bytes_of(value, value_text);
            // A str that bytes_of does not take still goes through the text converter. Anything
            // else left at 0 must pass the bytes test below.
            if (got == 0 && PyUnicode_Check(value)) got = text_converter(value, &value_text) ? 1 : -1;
            if (got < 0) return nullptr;
            if (got == 0) {
                // Being an instance of ber_type is not enough, as the value must also be a bytes
                // object. A bytes object that is no ber_type is let through as a string value and
                // so has to be UTF-8.
                const int is_ber = PyObject_IsInstance(value, ber_type);
                if (is_ber < 0) return nullptr;
                if (!PyBytes_Check(value)) {
                    PyErr_Format(PyExc_TypeError, "RDN %zd: value of %R must be str or bytes, not %.50s", i, type,
                                 Py_TYPE(value)->tp_name);
                    return nullptr;
                }
                // Fills the Text by hand, as neither converter did, with the owner set so that the
                // bytes outlast this loop.
                value_text.owner = PyRef::borrow(value);
                value_text.c_str = PyBytes_AS_STRING(value);
                value_text.size = PyBytes_GET_SIZE(value);
                avas[k].binary = is_ber != 0;
            }
            avas[k].type = berval{static_cast<ber_len_t>(type_text.size), const_cast<char*>(type_text.c_str)};
            avas[k].value = berval{static_cast<ber_len_t>(value_text.size), const_cast<char*>(value_text.c_str)};
            // Only the BER form must have content; an empty string value is accepted.
            if (avas[k].binary && value_text.size == 0) {
                PyErr_Format(PyExc_ValueError, "RDN %zd: the BER value of %R is empty", i, type);
                return nullptr;
            }
            // The strict decode is a test only and its result is dropped. Bytes that parse_dn let
            // through by surrogateescape, such as a lone 0xff, are refused here unless they come
            // as a BER value.
            if (!avas[k].binary) {
                // libldap writes string values only when they are UTF-8
                PyRef check(PyUnicode_DecodeUTF8(value_text.c_str, value_text.size, "strict"));
                if (!check) {
                    // Replaces the decode error, which gives only a byte position, with one that
                    // names the RDN and the attribute type.
                    PyErr_Clear();
                    PyErr_Format(PyExc_ValueError,
                                 "RDN %zd: value of %R is not UTF-8 (libldap writes only UTF-8 string values)", i,
                                 type);
                    return nullptr;
                }
            }
        }
    }
    std::vector<adapter::DnRdn> parts(static_cast<size_t>(count));
    size_t start = 0;
    for (size_t i = 0; i < parts.size(); ++i) {
        // Each part points into the flat array without copying: sizes 2 and 1 give a part at
        // avas[0] with count 2 and a part at avas[2] with count 1. So avas must neither grow nor
        // go away before dn_to_string returns.
        parts[i].avas = avas.data() + start;
        parts[i].count = sizes[i];
        start += sizes[i];
    }
    adapter::LibString str = adapter::dn_to_string(parts.data(), parts.size(), pretty != 0);
    // Reached with input that passed the checks above, so the message speaks of the RDNs as a
    // whole and names no single one.
    if (!str) {
        PyErr_SetString(PyExc_ValueError, "libldap cannot write these RDNs as a DN");
        return nullptr;
    }
    return text_to_python(str.get());
}

}  // namespace

PyMethodDef dn_functions[] = {
    {"parse_dn", parse_dn, METH_VARARGS,
     "parse_dn(dn, ber_type) -> list of RDNs, each a list of (type, value) tuples."},
    {"format_dn", format_dn, METH_VARARGS, "format_dn(rdns, ber_type, pretty) -> str, the DN in LDAPv3 form."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace orvel
