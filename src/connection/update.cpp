/*
 * Sends the requests that change or compare entries, and abandons outstanding ones. Each group of
 * methods shares a template that parses the arguments, checks the connection and passes a lambda
 * to library_call, which runs it without the GIL and then gives the return code to an outcome
 * function. The method picks the adapter function, the format and the outcome: message ids for the
 * plain names, None or a truth value for the _s names. An outcome has to match its adapter
 * function, because a nonzero code is an id for one and a failure for another.
 */
#include "adapter/codes.h"
#include "adapter/update.h"
#include "connection/methods.h"
#include "connection/outcome.h"
#include "convert/modlist.h"
#include "base/text.h"

#include <memory>

namespace orvel {

namespace {

// Lets unique_ptr release a modification list on every early return. A null pointer never reaches
// it, so a failed conversion needs no special case.
struct ModlistFree {
    void operator()(Modlist* mods) const { free_modlist(mods); }
};
using ModlistPtr = std::unique_ptr<Modlist, ModlistFree>;

// Selects tuples of the form (mod_type, mod_vals), without an operation.
constexpr int kAddForm = 1;
// Selects tuples of the form (mod_op, mod_type, mod_vals).
constexpr int kModifyForm = 0;

// The add and modify members: "sO" with the modification list converted
// in the form that `no_op` selects; `Request` is the adapter call.
template <int (*Request)(LDAP*, const char*, LDAPMod**), typename Outcome>
PyObject* modlist_request(LDAPObject* self, PyObject* args, const char* format, int no_op, Outcome&& outcome) {
    Text dn;
    PyObject* modlist = nullptr;
    if (!PyArg_ParseTuple(args, format, text_converter, &dn, &modlist)) return nullptr;
    if (connection_not_valid(self)) return nullptr;
    // Converted while the GIL is still held, since it reads Python objects. Null means that an
    // exception is already set.
    ModlistPtr mods(modlist_from_python(modlist, no_op));
    if (!mods) return nullptr;
    // Obtained from mods, so it is not to be used once mods is reset.
    LDAPMod** array = modlist_array(mods.get());
    // Both lambdas capture locals by reference. That holds because library_call runs them before
    // it returns and keeps neither. If the call cannot begin, neither runs and mods is freed by
    // its destructor.
    return library_call(self, [&](LDAP* ld) { return Request(ld, dn.c_str, array); },
                        [&](Call& call, int rc) {
                            mods.reset();  // released before the answer is looked at
                            return outcome(call, rc);
                        });
}

// compare (dn, attr, value).
template <int (*Request)(LDAP*, const char*, const char*, const char*), typename Outcome>
PyObject* compare_request(LDAPObject* self, PyObject* args, const char* format, Outcome&& outcome) {
    // All three must stay in scope until library_call returns, as the lambda reads their text
    // through references.
    Text dn, attr, value;
    if (!PyArg_ParseTuple(args, format, text_converter, &dn, text_converter, &attr, text_converter, &value)) {
        return nullptr;
    }
    if (connection_not_valid(self)) return nullptr;
    return library_call(self, [&](LDAP* ld) { return Request(ld, dn.c_str, attr.c_str, value.c_str); }, outcome);
}

// delete (dn).
template <int (*Request)(LDAP*, const char*), typename Outcome>
PyObject* delete_request(LDAPObject* self, PyObject* args, const char* format, Outcome&& outcome) {
    Text dn;
    if (!PyArg_ParseTuple(args, format, text_converter, &dn)) return nullptr;
    if (connection_not_valid(self)) return nullptr;
    return library_call(self, [&](LDAP* ld) { return Request(ld, dn.c_str); }, outcome);
}

// modrdn (dn, newrdn [,delold=1]).
template <int (*Request)(LDAP*, const char*, const char*, int), typename Outcome>
PyObject* modrdn_request(LDAPObject* self, PyObject* args, const char* format, Outcome&& outcome) {
    Text dn, newrdn;
    // The parser leaves this untouched when the argument is omitted, so the old RDN value is
    // removed by default.
    int delold = 1;
    if (!PyArg_ParseTuple(args, format, text_converter, &dn, text_converter, &newrdn, &delold)) return nullptr;
    if (connection_not_valid(self)) return nullptr;
    return library_call(self, [&](LDAP* ld) { return Request(ld, dn.c_str, newrdn.c_str, delold); }, outcome);
}

// compare_s answers true or false through the result code.
PyObject* truth_or_error(Call& call, int rc) {
    // Compare has two successful codes, both nonzero: 6 (true) gives 1 and 5 (false) gives 0.
    // none_or_error would raise for both. Every other code raises here, 0 included.
    if (rc == adapter::code::compare_true) return PyLong_FromLong(1);
    if (rc == adapter::code::compare_false) return PyLong_FromLong(0);
    return raise_call_error(call);
}

// For abandon, where only -1 is a failure. Any other return gives None and its value is dropped;
// none_or_error would raise for a return of 1.
PyObject* none_or_refusal(Call& call, int rc) {
    if (rc == -1) return raise_call_error(call);
    Py_RETURN_NONE;
}

}  // namespace

const char abandon_doc[] =
    "abandon(msgid) -> None\n"
    "\n"
    "\tAbandons the outstanding operation with the message id msgid, as an\n"
    "\tasynchronous method such as search() or modify() returned it. The\n"
    "\tresult of an abandoned operation will not be returned by a later\n"
    "\tcall to result().";

PyObject* connection_abandon(LDAPObject* self, PyObject* args) {
    int msgid = 0;
    // The id is required and has no default, so a call without one raises TypeError instead of
    // abandoning message 0.
    if (!PyArg_ParseTuple(args, "i:abandon", &msgid)) return nullptr;
    if (connection_not_valid(self)) return nullptr;
    return library_call(self, [&](LDAP* ld) { return adapter::abandon(ld, msgid); }, none_or_refusal);
}

const char add_doc[] =
    "add(dn, modlist) -> int\n"
    "\n"
    "\tAdds the entry dn with the attributes in modlist. This is like\n"
    "\tmodify(), except that the tuples of modlist carry no operation\n"
    "\tinteger: each is (mod_type, mod_vals). add_s() waits for the\n"
    "\tserver's answer and returns None.";

PyObject* connection_add(LDAPObject* self, PyObject* args) {
    // The form and the outcome must both fit the adapter function: kAddForm because these tuples
    // have no operation, message_id_or_error because the return is an id or -1.
    return modlist_request<adapter::add>(self, args, "O&O:add", kAddForm, message_id_or_error);
}

PyObject* connection_add_s(LDAPObject* self, PyObject* args) {
    // Here 0 is the only success. With message_id_or_error a server error code such as 68 would
    // come back as if it were a message id.
    return modlist_request<adapter::add_s>(self, args, "O&O:add_s", kAddForm, none_or_error);
}

const char compare_doc[] =
    "compare(dn, attr, value) -> int\n"
    "compare_s(dn, attr, value) -> int\n"
    "\n"
    "\tCompares the attribute attr of the entry dn with value. The\n"
    "\tsynchronous form returns 0 for false and 1 for true. The\n"
    "\tasynchronous form returns the message id of the request; its\n"
    "\tanswer is fetched with result(). value cannot contain NUL\n"
    "\tcharacters.";

PyObject* connection_compare(LDAPObject* self, PyObject* args) {
    // The id says only that the request was sent; whether the values match is learnt from
    // result().
    return compare_request<adapter::compare>(self, args, "O&O&O&:compare", message_id_or_error);
}

PyObject* connection_compare_s(LDAPObject* self, PyObject* args) {
    // The text after the colon in the format is the method name that Python puts in its argument
    // errors, so it differs between the two forms.
    return compare_request<adapter::compare_s>(self, args, "O&O&O&:compare_s", truth_or_error);
}

const char delete_doc[] =
    "delete(dn) -> int\n"
    "delete_s(dn) -> None\n"
    "\n"
    "\tDeletes the entry dn. The asynchronous form returns the message\n"
    "\tid of the request; its outcome comes from a later result().";

PyObject* connection_delete(LDAPObject* self, PyObject* args) {
    return delete_request<adapter::delete_entry>(self, args, "O&:delete", message_id_or_error);
}

PyObject* connection_delete_s(LDAPObject* self, PyObject* args) {
    return delete_request<adapter::delete_entry_s>(self, args, "O&:delete_s", none_or_error);
}

const char modify_doc[] =
    "modify(dn, modlist) -> int\n"
    "modify_s(dn, modlist) -> None\n"
    "\n"
    "\tModifies the entry dn. modlist is a list of tuples\n"
    "\t(mod_op, mod_type, mod_vals): mod_op is the operation, one of\n"
    "\tMOD_ADD, MOD_DELETE or MOD_REPLACE; mod_type is the attribute\n"
    "\tname; mod_vals is one string value or a list of string values\n"
    "\t(str or bytes). With MOD_DELETE, None for mod_vals removes all\n"
    "\tvalues of the attribute. The asynchronous form returns the\n"
    "\tmessage id of the request.";

PyObject* connection_modify(LDAPObject* self, PyObject* args) {
    // Passing kAddForm here would have the three-part tuples read as pairs.
    return modlist_request<adapter::modify>(self, args, "O&O:modify", kModifyForm, message_id_or_error);
}

PyObject* connection_modify_s(LDAPObject* self, PyObject* args) {
    return modlist_request<adapter::modify_s>(self, args, "O&O:modify_s", kModifyForm, none_or_error);
}

const char modrdn_doc[] =
    "modrdn(dn, newrdn [,delold=1]) -> int\n"
    "modrdn_s(dn, newrdn [,delold=1]) -> None\n"
    "\n"
    "\tRenames the entry dn: its RDN becomes newrdn. delold tells\n"
    "\twhether the old RDN value is removed from the entry (nonzero) or\n"
    "\tstays one of its attribute values (0). The asynchronous form\n"
    "\treturns the message id of the request. These methods correspond\n"
    "\tto the library's modrdn2 calls.";

PyObject* connection_modrdn(LDAPObject* self, PyObject* args) {
    // The "|" makes only delold optional; dn and newrdn must both be given.
    return modrdn_request<adapter::modrdn2>(self, args, "O&O&|i:modrdn", message_id_or_error);
}

PyObject* connection_modrdn_s(LDAPObject* self, PyObject* args) {
    // Waits for the answer, so the code is the outcome of the rename itself: 0 gives None,
    // anything else raises.
    return modrdn_request<adapter::modrdn2_s>(self, args, "O&O&|i:modrdn_s", none_or_error);
}

}  // namespace orvel
