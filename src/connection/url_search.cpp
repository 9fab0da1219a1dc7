/*
 * Runs one blocking LDAP URL search and turns its outcome into a Python result or exception. The
 * arguments are parsed and the connection is checked before a Call is opened on it. The adapter
 * search and start_entries then run inside that call, while entries_or_error does the rest after
 * call.end(), working from the same rc, res and conversion.
 */
#include "connection/methods.h"
#include "connection/outcome.h"

#include "adapter/url_search.h"
#include "base/timeout.h"
#include "convert/entries.h"
#include "base/text.h"
#include "base/errors.h"

namespace orvel {

const char url_search_doc[] =
    "url_search_s(url [,attrsonly=0])\n"
    "url_search_st(url [,attrsonly=0 [,timeout=-1]])\n"
    "\n"
    "\tThese work like search_s and search_st, except that most of the\n"
    "\tsearch parameters are taken from the LDAP URL url, which has the\n"
    "\tform\n"
    "\n"
    "\t    ldap://host[:port]/dn[?attributes[?scope[?filter]]]\n"
    "\n"
    "\twhere scope is one of 'base' (the default), 'one' or 'sub', and\n"
    "\tattributes is a comma-separated list of attribute names. A URL\n"
    "\tthat names another server is searched on an anonymous connection\n"
    "\tof its own. URLs wrapped in angle brackets, preceded by 'URL:', or\n"
    "\tboth, are accepted.";

PyObject* connection_url_search_st(LDAPObject* self, PyObject* args) {
    Text url;
    // Optional arguments that the caller leaves out keep these values, so url_search_st(url) runs
    // with attrsonly 0 and timeout -1.0.
    int attrsonly = 0;
    double timeout = -1.0;
    if (!PyArg_ParseTuple(args, "O&|id:url_search_st", text_converter, &url, &attrsonly, &timeout)) {
        return nullptr;
    }
    if (connection_not_valid(self)) return nullptr;
    // Lives in this frame because limit may point into it until the search returns.
    struct timeval storage;
    struct timeval* limit = timeout_or_null(timeout, &storage);

    LDAPMessage* res = nullptr;
    Call call(self);
    if (!call) return nullptr;
    // After the call, so that it goes first, while the call lock still
    // guards the connection's span arrays.
    EntryConversion conversion(*self->spans, *self->names);
    const int rc = adapter::url_search_st(call.handle(), self->host, self->port, url.c_str, attrsonly, limit, &res);
    start_entries(call, rc, res, conversion);
    call.end();
    return entries_or_error(call, rc, res, conversion);
}

}  // namespace orvel
