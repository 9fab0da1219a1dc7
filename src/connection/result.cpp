#include "adapter/messages.h"
#include "connection/methods.h"
#include "base/timeout.h"
#include "convert/entries.h"
#include "base/errors.h"


namespace orvel {

namespace {

PyObject* result_type_names = nullptr;

// The name that _reverse holds for a result type, or the number itself.
// Never leaves an exception pending.
PyObject* result_type_name(int type) {
    PyRef number(PyLong_FromLong(type));
    if (!number) return nullptr;
    PyObject* name = result_type_names ? PyObject_GetItem(result_type_names, number.get()) : nullptr;
    if (name) return name;
    PyErr_Clear();
    return number.release();
}

// The type of a chain: that of its last message. libldap reports the type
// of the first one when a whole search response was already queued (read
// while another request was awaited): its entries then came back as
// RES_SEARCH_ENTRY instead of RES_SEARCH_RESULT.
int chain_type(LDAPMessage* last, int reported) {
    const int type = adapter::msgtype(last);
    return type > 0 ? type : reported;
}

}  // namespace

void use_result_type_names(PyObject* reverse) {
    result_type_names = reverse;
}

const char result_doc[] =
    "result([msgid=RES_ANY [,all=1 [,timeout=-1]]]) -> (result_type, result_data)\n"
    "\n"
    "\tThis method is used to wait for and return the result of an\n"
    "\toperation previously initiated by one of the LDAP asynchronous\n"
    "\toperation routines (e.g. search(), modify(), etc.) They all\n"
    "\treturned an invocation identifier (a message id) upon successful\n"
    "\tinitiation of their operation. This id is guaranteed to be\n"
    "\tunique across an LDAP session, and can be used to request the\n"
    "\tresult of a specific operation via the msgid parameter of the\n"
    "\tresult() method.\n"
    "\n"
    "\tIf the result of a specific operation is required, msgid should\n"
    "\tbe set to the invocation message id returned when the operation\n"
    "\twas initiated; otherwise RES_ANY should be supplied.\n"
    "\n"
    "\tThe all parameter only has meaning for search() responses and\n"
    "\tis used to select whether a single entry of the search response\n"
    "\tshould be returned, or to wait for all the results of the search\n"
    "\tbefore returning.\n"
    "\n"
    "\tA search response is made up of zero or more search entries\n"
    "\tfollowed by a search result. If all is 0, search entries will\n"
    "\tbe returned one at a time as they come in, via separate calls\n"
    "\tto result(). If all is 1, the search response will be returned\n"
    "\tin its entirety, i.e. after all entries and the final search\n"
    "\tresult have been received.\n"
    "\n"
    "\tThe method returns a tuple of the form (result_type,\n"
    "\tresult_data). The result_type is one of the strings 'RES_BIND',\n"
    "\t'RES_SEARCH_ENTRY', 'RES_SEARCH_RESULT', 'RES_MODIFY', 'RES_ADD',\n"
    "\t'RES_DELETE', 'RES_MODRDN', or 'RES_COMPARE'; the module\n"
    "\tconstants RES_* are these strings.\n"
    "\n"
    "\tThe result_data of searches is described under search(); for\n"
    "\tthe other operations it is normally meaningless.\n"
    "\n"
    "\tThe timeout parameter is a limit on the number of seconds that\n"
    "\tthe method will wait for a response from the server. If timeout\n"
    "\tis negative (which is the default), the method will wait\n"
    "\tindefinitely for a response. The timeout can be expressed as a\n"
    "\tfloating-point value, and a value of 0 effects a poll. If a\n"
    "\ttimeout does occur, (None, None) is returned.";

PyObject* connection_result(LDAPObject* self, PyObject* args) {
    int msgid = -1;
    int all = 1;
    double timeout = -1.0;
    if (!PyArg_ParseTuple(args, "|iid:result", &msgid, &all, &timeout)) return nullptr;
    if (connection_not_valid(self)) return nullptr;

    struct timeval storage;
    struct timeval* limit = timeout_or_null(timeout, &storage);

    LDAPMessage* raw_chain = nullptr;
    Call call(self);
    if (!call) return nullptr;
    // After the call, so that it goes first, while the call lock still
    // guards the connection's span arrays.
    EntryConversion conversion(*self->spans, *self->names);
    int type = adapter::result(call.handle(), msgid, all, limit, &raw_chain);
    if (type > 0 && raw_chain) {
        LDAPMessage* last = adapter::last_message(call.handle(), raw_chain);
        type = chain_type(last, type);
        // An asynchronous operation's outcome shows in errno, error and
        // matched, as a synchronous one's does.
        adapter::keep_outcome(call.handle(), last);
    }
    // The first batch of entries is walked before the GIL is retaken.
    if (type != -1 && raw_chain) conversion.start(call.handle(), raw_chain);
    call.end();
    if (type == -1) {
        adapter::Chain chain(raw_chain);
        chain.reset();
        return raise_call_error(call);
    }

    // The outcome a result message carries is the caller's to read: only a
    // failure to get a message raises.
    PyRef result_type(result_type_name(type));
    if (!result_type) return nullptr;
    if (!raw_chain) return PyTuple_Pack(2, result_type.get(), Py_None);

    PyRef data(conversion.finish());
    if (!data) return nullptr;
    return PyTuple_Pack(2, result_type.get(), data.get());
}

}  // namespace orvel
