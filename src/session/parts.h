// The Python forms of a result message, shared by Session.result and the
// event loop's drain: the Result of a final message and the one record
// shape of every message.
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

// Makes the orvel.Result type and adds it to `module` as Result.
bool add_result_type(PyObject* module);
// An orvel.Result: (msgtype, code, matched, info, referrals, controls, oid,
// value).
PyObject* final_to_python(int type, const adapter::v3::FinalResult& final_result);

// What one message was parsed into while the handle was held: everything
// but an entry's attributes, which the entry conversion walks.
struct MessageParts {
    int msgid = 0;
    int type = 0;
    int parse_rc = 0;
    LDAPControl** entry_controls = nullptr;
    adapter::v3::FinalResult final_result;
    adapter::v3::ReferenceParts reference;
    adapter::v3::IntermediateParts intermediate;
    MessageParts() = default;
    MessageParts(const MessageParts&) = delete;
    MessageParts& operator=(const MessageParts&) = delete;
    ~MessageParts();
};

// Whether a message type ends its request's answer.
bool is_final(int type) noexcept;

// Parses `m` into `parts` (with the handle's lock held). An entry's controls
// are read only when `entry_controls` (before the walk, which writes into
// the entry's bytes); intermediate messages are parsed only when
// `intermediates`.
void parse_message(LDAP* ld, LDAPMessage* m, MessageParts& parts, bool entry_controls, bool intermediates) noexcept;

// The record of one message, (msgid, kind, a, b, controls):
//   entry        (msgid, 0x64, dn, attrs, controls or None)
//   reference    (msgid, 0x73, urls, None, controls or None)
//   intermediate (msgid, 0x79, oid, value, controls or None)
//   final        (msgid, msgtype, Result, None, None)
// `entry` is the (dn, attrs) tuple of an entry's conversion (borrowed),
// null for the other kinds. A failed parse raises its code.
PyObject* make_record(const MessageParts& parts, PyObject* entry);

}  // namespace orvel::session
