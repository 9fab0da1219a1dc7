#include "session/parts.h"

#include "base/text.h"
#include "convert/controls.h"

namespace orvel::session {

PyObject* text_or_none(const char* text) {
    if (!text) Py_RETURN_NONE;
    return text_to_python(text);
}

PyObject* bytes_or_none(const berval* value) {
    if (!value) Py_RETURN_NONE;
    return PyBytes_FromStringAndSize(value->bv_val ? value->bv_val : "", static_cast<Py_ssize_t>(value->bv_len));
}

PyObject* url_list(char** urls) {
    PyRef list(PyList_New(0));
    if (!list) return nullptr;
    for (char** url = urls; url && *url; ++url) {
        PyRef text(text_to_python(*url));
        if (!text || PyList_Append(list.get(), text.get()) < 0) return nullptr;
    }
    return list.release();
}

PyObject* final_to_python(int type, const adapter::v3::FinalResult& final_result) {
    PyRef referrals;
    if (final_result.referrals) {
        referrals.reset(url_list(final_result.referrals));
        if (!referrals) return nullptr;
    } else {
        referrals = PyRef::borrow(Py_None);
    }
    return Py_BuildValue("(iiNNONNN)", type, final_result.code, text_or_none(final_result.matched),
                         text_or_none(final_result.info), referrals.get(),
                         controls_to_python(final_result.controls), text_or_none(final_result.oid),
                         bytes_or_none(final_result.value));
}

}  // namespace orvel::session
