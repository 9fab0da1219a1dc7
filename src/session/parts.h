// Python forms of the parts of a result message, shared by Session.result
// and the event loop's drain.
#pragma once

#include "adapter/v3.h"
#include "base/pyref.h"

namespace orvel::session {

// A str of library text, or None for none.
PyObject* text_or_none(const char* text);
// The bytes of a value, or None for none.
PyObject* bytes_or_none(const berval* value);
// A list of str of a null-terminated array of URLs (null: empty list).
PyObject* url_list(char** urls);
// The `final` tuple of Session.result:
// (msgtype, code, matched, info, referrals, controls, oid, value).
PyObject* final_to_python(int type, const adapter::v3::FinalResult& final_result);

}  // namespace orvel::session
