#include "adapter/messages.h"
#include "adapter/search.h"
#include "connection/methods.h"
#include "connection/timeout.h"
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

PyObject* connection_search(LDAPObject* self, PyObject* args) {
    Text base;
    int scope = 0;
    Text filter;
    PyObject* attrlist = Py_None;
    int attrsonly = 0;
    if (!PyArg_ParseTuple(args, "O&iO&|Oi:search", text_converter, &base, &scope, text_converter,
                          &filter, &attrlist, &attrsonly))
        return nullptr;
    if (connection_not_valid(self)) return nullptr;

    StringListGuard attrs;
    if (!string_list_from_python(attrlist, &attrs.list)) return nullptr;

    int msgid;
    {
        LibraryCall call(self);
        if (!call) return nullptr;
        msgid = adapter::search(self->ldap, base.c_str, scope, filter.c_str, attrs.list.array,
                                attrsonly);
        call.end();
    }
    free_string_list(&attrs.list);

    if (msgid == -1) return raise_connection_error(self->ldap);
    return PyLong_FromLong(msgid);
}

// search_s and search_st: one routine, the same arguments.
PyObject* connection_search_st(LDAPObject* self, PyObject* args) {
    Text base;
    int scope = 0;
    Text filter;
    PyObject* attrlist = Py_None;
    int attrsonly = 0;
    double timeout = -1.0;
    if (!PyArg_ParseTuple(args, "O&iO&|Oid:search_st", text_converter, &base, &scope,
                          text_converter, &filter, &attrlist, &attrsonly, &timeout))
        return nullptr;
    if (connection_not_valid(self)) return nullptr;

    struct timeval storage;
    struct timeval* limit = timeout_or_null(timeout, &storage);
    StringListGuard attrs;
    if (!string_list_from_python(attrlist, &attrs.list)) return nullptr;

    LDAPMessage* raw_chain = nullptr;
    int rc;
    EntryConversion conversion(*self->spans, *self->names);
    {
        LibraryCall call(self);
        if (!call) return nullptr;
        rc = adapter::search_st(self->ldap, base.c_str, scope, filter.c_str, attrs.list.array,
                                attrsonly, limit, &raw_chain);
        // The first batch of entries is walked before the GIL is retaken.
        if (rc == 0 && raw_chain) conversion.start(self->ldap, raw_chain);
        call.end();
    }
    free_string_list(&attrs.list);

    // A failed search gives none of its entries, not even those that came
    // before the server stopped it.
    if (rc != 0) {
        adapter::Chain chain(raw_chain);
        chain.reset();
        return raise_connection_error(self->ldap);
    }
    if (!raw_chain) Py_RETURN_NONE;
    return conversion.finish();
}

}  // namespace orvel
