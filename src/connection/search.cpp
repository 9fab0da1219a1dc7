/*
 * Starts LDAP searches and returns either the message id at once or, after waiting, the entries
 * found. Both methods first fill a SearchArgs through parse_search, which also checks the
 * connection and builds the attribute array. They then make one adapter call between the
 * construction of Call and its end(), a stretch that runs without the GIL, so Python objects are
 * made only after it. The waiting form has its first entries walked inside that stretch and
 * finishes them afterwards; the other form leaves its entries to result().
 */
#include "adapter/messages.h"
#include "adapter/search.h"
#include "connection/methods.h"
#include "connection/outcome.h"
#include "base/timeout.h"
#include "convert/attrlist.h"
#include "convert/entries.h"
#include "base/text.h"
#include "base/errors.h"

namespace orvel {

const char search_doc[] =
    "search(base, scope, filter [,attrlist=None [,attrsonly=0]]) -> int\n"
    "search_s(base, scope, filter [,attrlist=None [,attrsonly=0]])\n"
    "search_st(base, scope, filter [,attrlist=None [,attrsonly=0 [,timeout=-1]]])\n"
    "\n"
    "\tPerforms an LDAP search operation, with base as the DN of the\n"
    "\tentry at which to start the search, scope being one of\n"
    "\tSCOPE_BASE (to search the object itself), SCOPE_ONELEVEL (to\n"
    "\tsearch the object's immediate children), or SCOPE_SUBTREE (to\n"
    "\tsearch the object and all its descendants).\n"
    "\n"
    "\tfilter is a string representation of the filter to apply in\n"
    "\tthe search. Simple filters can be specified as\n"
    "\t'attribute_type=attribute_value'. More complex filters are\n"
    "\tspecified using a prefix notation according to the following\n"
    "\tBNF:\n"
    "\n"
    "\t\t<filter> ::= '(' <filtercomp> ')'\n"
    "\t\t<filtercomp> ::= <and> | <or> | <not> | <simple>\n"
    "\t\t<and> ::= '&' <filterlist>\n"
    "\t\t<or> ::= '|' <filterlist>\n"
    "\t\t<not> ::= '!' <filter>\n"
    "\t\t<filterlist> ::= <filter> | <filter> <filterlist>\n"
    "\t\t<simple> ::= <attributetype> <filtertype> <attributevalue>\n"
    "\t\t<filtertype> ::= '=' | '~=' | '<=' | '>='\n"
    "\n"
    "\tWhen using the asynchronous form and result(), the all parameter\n"
    "\taffects how results come in. For all set to 0, result tuples\n"
    "\ttrickle in (with the same message id), and with the result type\n"
    "\tRES_SEARCH_ENTRY, until the final result which has a result\n"
    "\ttype of RES_SEARCH_RESULT and a (usually) empty data field.\n"
    "\tWhen all is set to 1, only one result is returned, with a\n"
    "\tresult type of RES_SEARCH_RESULT, and all the result tuples\n"
    "\tlisted in the data field.\n"
    "\n"
    "\tEach result tuple is of the form (dn,attrs), where dn is a\n"
    "\tstring containing the DN (distinguished name) of the entry, and\n"
    "\tattrs is a dictionary containing the attributes associated with\n"
    "\tthe entry. The keys of attrs are strings, and the associated\n"
    "\tvalues are lists of strings. The DN in dn is extracted using\n"
    "\tthe underlying ldap_get_dn(), which may raise an exception if\n"
    "\tthe DN is malformed.\n"
    "\n"
    "\tIf attrsonly is non-zero, the values of attrs will be\n"
    "\tmeaningless (they are not transmitted in the result).\n"
    "\n"
    "\tThe retrieved attributes can be limited with the attrlist\n"
    "\tparameter. If attrlist is None, all the attributes of each\n"
    "\tentry are returned.\n"
    "\n"
    "\tThe synchronous form with timeout, search_st(), will block\n"
    "\tfor at most timeout seconds (or indefinitely if timeout is\n"
    "\tnegative). A TIMEOUT exception is raised if no result is\n"
    "\treceived within the time.";

namespace {

// The arguments of search and search_st, converted; the attribute list
// holds its names until the method returns.
struct SearchArgs {
    // The library reads this text and the filter while the GIL is released, so the SearchArgs must
    // outlive the call.
    Text base;
    int scope = 0;
    Text filter;
    // A borrowed reference from the argument tuple. Starting as None makes an omitted list mean
    // the same as an explicit None: all attributes.
    PyObject* attrlist = Py_None;
    int attrsonly = 0;
    // Keeps -1, no limit, unless the caller gives a timeout; the format of search() has no place
    // for one.
    double timeout = -1.0;
    StringListGuard attrs;
};

// On false an exception is pending and the caller just returns null. One argument list serves both
// formats: "O&iO&|Oi" uses up the first seven pointers and the parser ignores the eighth,
// &a.timeout, which only the "d" of search_st reads.
bool parse_search(LDAPObject* self, PyObject* args, const char* format, SearchArgs& a) {
    if (!PyArg_ParseTuple(args, format, text_converter, &a.base, &a.scope, text_converter, &a.filter, &a.attrlist,
                          &a.attrsonly, &a.timeout)) {
        return false;
    }
    // Checked after parsing, so a wrong argument is reported first even on a connection that is
    // not valid.
    if (connection_not_valid(self)) return false;
    return string_list_from_python(a.attrlist, &a.attrs.list) != 0;
}

}  // namespace

PyObject* connection_search(LDAPObject* self, PyObject* args) {
    SearchArgs a;
    // Three arguments are required and five allowed; a sixth, such as a timeout, raises TypeError.
    if (!parse_search(self, args, "O&iO&|Oi:search", a)) return nullptr;
    Call call(self);
    if (!call) return nullptr;
    const int msgid =
        adapter::search(call.handle(), a.base.c_str, a.scope, a.filter.c_str, a.attrs.list.array, a.attrsonly);
    // Must come before the lines below: raising an error and making the Python int both need the
    // GIL.
    call.end();
    free_string_list(&a.attrs.list);

    // Only -1 is a failure. An id of 7, say, goes back as the int 7, to be given to result() as
    // msgid.
    if (msgid == -1) return raise_call_error(call);
    return PyLong_FromLong(msgid);
}

// search_s and search_st: one routine, the same arguments.
PyObject* connection_search_st(LDAPObject* self, PyObject* args) {
    SearchArgs a;
    if (!parse_search(self, args, "O&iO&|Oid:search_st", a)) return nullptr;
    struct timeval storage;
    // Either null for no limit or a pointer to storage, which therefore has to live until the
    // search has returned.
    struct timeval* limit = timeout_or_null(a.timeout, &storage);

    // Starts null so that a search that delivers no chain can be told apart: with rc 0 it gives
    // None.
    LDAPMessage* chain = nullptr;
    Call call(self);
    if (!call) return nullptr;
    // After the call, so that it goes first, while the call lock still
    // guards the connection's span arrays.
    EntryConversion conversion(*self->spans, *self->names);
    const int rc = adapter::search_st(call.handle(), a.base.c_str, a.scope, a.filter.c_str, a.attrs.list.array,
                                      a.attrsonly, limit, &chain);
    // Has to stand before end(), as it works on the handle without the GIL. With a nonzero rc it
    // does nothing, and entries_or_error then frees the chain.
    start_entries(call, rc, chain, conversion);
    call.end();
    // The names served only the request, so they go before the entries become Python objects.
    free_string_list(&a.attrs.list);
    // A failed search gives none of its entries, not even those that came
    // before the server stopped it.
    return entries_or_error(call, rc, chain, conversion);
}

}  // namespace orvel
