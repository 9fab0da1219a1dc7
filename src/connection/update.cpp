#include "adapter/update.h"
#include "connection/methods.h"
#include "connection/outcome.h"
#include "convert/modlist.h"
#include "base/text.h"

#include <memory>

namespace orvel {

namespace {

struct ModlistFree {
    void operator()(Modlist* mods) const { free_modlist(mods); }
};
using ModlistPtr = std::unique_ptr<Modlist, ModlistFree>;

constexpr int kCompareFalse = 5;
constexpr int kCompareTrue = 6;

// The add and modify members: "sO" with the modification list converted
// in the form that `no_op` selects; `Request` is the adapter call.
template <int (*Request)(LDAP*, const char*, LDAPMod**)>
bool run_modlist_request(LDAPObject* self, PyObject* args, const char* format, int no_op, int& rc) {
    Text dn;
    PyObject* modlist = nullptr;
    if (!PyArg_ParseTuple(args, format, text_converter, &dn, &modlist)) return false;
    if (connection_not_valid(self)) return false;
    ModlistPtr mods(modlist_from_python(modlist, no_op));
    if (!mods) return false;
    LDAPMod** array = modlist_array(mods.get());
    if (!run_library_call(self, rc, [&] { return Request(self->ldap, dn.c_str, array); })) return false;
    mods.reset();  // released before the answer is looked at
    return true;
}

constexpr int kAddForm = 1;
constexpr int kModifyForm = 0;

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
    if (!PyArg_ParseTuple(args, "i:abandon", &msgid)) return nullptr;
    if (connection_not_valid(self)) return nullptr;
    int rc = 0;
    if (!run_library_call(self, rc, [&] { return adapter::abandon(self->ldap, msgid); })) return nullptr;
    if (rc == -1) return raise_connection_error(self->ldap);
    Py_RETURN_NONE;
}

const char add_doc[] =
    "add(dn, modlist) -> int\n"
    "\n"
    "\tAdds the entry dn with the attributes in modlist. This is like\n"
    "\tmodify(), except that the tuples of modlist carry no operation\n"
    "\tinteger: each is (mod_type, mod_vals). add_s() waits for the\n"
    "\tserver's answer and returns None.";

PyObject* connection_add(LDAPObject* self, PyObject* args) {
    int rc = 0;
    if (!run_modlist_request<adapter::add>(self, args, "O&O:add", kAddForm, rc)) return nullptr;
    return message_id_or_error(self, rc);
}

PyObject* connection_add_s(LDAPObject* self, PyObject* args) {
    int rc = 0;
    if (!run_modlist_request<adapter::add_s>(self, args, "O&O:add_s", kAddForm, rc)) return nullptr;
    return none_or_error(self, rc);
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
    Text dn, attr, value;
    if (!PyArg_ParseTuple(args, "O&O&O&:compare", text_converter, &dn, text_converter, &attr, text_converter,
                          &value)) {
        return nullptr;
    }
    if (connection_not_valid(self)) return nullptr;
    int rc = 0;
    if (!run_library_call(self, rc, [&] { return adapter::compare(self->ldap, dn.c_str, attr.c_str, value.c_str); })) {
        return nullptr;
    }
    return message_id_or_error(self, rc);
}

PyObject* connection_compare_s(LDAPObject* self, PyObject* args) {
    Text dn, attr, value;
    if (!PyArg_ParseTuple(args, "O&O&O&:compare_s", text_converter, &dn, text_converter, &attr, text_converter,
                          &value)) {
        return nullptr;
    }
    if (connection_not_valid(self)) return nullptr;
    int rc = 0;
    if (!run_library_call(self, rc,
                          [&] { return adapter::compare_s(self->ldap, dn.c_str, attr.c_str, value.c_str); })) {
        return nullptr;
    }
    if (rc == kCompareTrue) return PyLong_FromLong(1);
    if (rc == kCompareFalse) return PyLong_FromLong(0);
    return raise_connection_error(self->ldap);
}

const char delete_doc[] =
    "delete(dn) -> int\n"
    "delete_s(dn) -> None\n"
    "\n"
    "\tDeletes the entry dn. The asynchronous form returns the message\n"
    "\tid of the request; its outcome comes from a later result().";

PyObject* connection_delete(LDAPObject* self, PyObject* args) {
    Text dn;
    if (!PyArg_ParseTuple(args, "O&:delete", text_converter, &dn)) return nullptr;
    if (connection_not_valid(self)) return nullptr;
    int rc = 0;
    if (!run_library_call(self, rc, [&] { return adapter::delete_entry(self->ldap, dn.c_str); })) return nullptr;
    return message_id_or_error(self, rc);
}

PyObject* connection_delete_s(LDAPObject* self, PyObject* args) {
    Text dn;
    if (!PyArg_ParseTuple(args, "O&:delete_s", text_converter, &dn)) return nullptr;
    if (connection_not_valid(self)) return nullptr;
    int rc = 0;
    if (!run_library_call(self, rc, [&] { return adapter::delete_entry_s(self->ldap, dn.c_str); })) return nullptr;
    return none_or_error(self, rc);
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
    int rc = 0;
    if (!run_modlist_request<adapter::modify>(self, args, "O&O:modify", kModifyForm, rc)) return nullptr;
    return message_id_or_error(self, rc);
}

PyObject* connection_modify_s(LDAPObject* self, PyObject* args) {
    int rc = 0;
    if (!run_modlist_request<adapter::modify_s>(self, args, "O&O:modify_s", kModifyForm, rc)) return nullptr;
    return none_or_error(self, rc);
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
    Text dn, newrdn;
    int delold = 1;
    if (!PyArg_ParseTuple(args, "O&O&|i:modrdn", text_converter, &dn, text_converter, &newrdn, &delold)) {
        return nullptr;
    }
    if (connection_not_valid(self)) return nullptr;
    int rc = 0;
    if (!run_library_call(self, rc, [&] { return adapter::modrdn2(self->ldap, dn.c_str, newrdn.c_str, delold); })) {
        return nullptr;
    }
    return message_id_or_error(self, rc);
}

PyObject* connection_modrdn_s(LDAPObject* self, PyObject* args) {
    Text dn, newrdn;
    int delold = 1;
    if (!PyArg_ParseTuple(args, "O&O&|i:modrdn_s", text_converter, &dn, text_converter, &newrdn, &delold)) {
        return nullptr;
    }
    if (connection_not_valid(self)) return nullptr;
    int rc = 0;
    if (!run_library_call(self, rc,
                          [&] { return adapter::modrdn2_s(self->ldap, dn.c_str, newrdn.c_str, delold); })) {
        return nullptr;
    }
    return none_or_error(self, rc);
}

}  // namespace orvel
