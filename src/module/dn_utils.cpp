/*
 * Implements the module functions that make a DN readable, split it into its RDNs and recognise
 * LDAP URLs. Each converts its argument to a C string, calls the adapter and turns the answer into
 * a Python object. The two DN functions clear errno before the call and read it straight after a
 * failure, since that is how raise_dn_error() tells a system error from a bad DN.
 */
#include "module/dn_utils.h"

#include "adapter/dn.h"
#include "base/text.h"
#include "base/errors.h"

#include <cerrno>

namespace orvel {

namespace {

// LDAPError(errno, strerror) for a DN libldap could not take apart. libldap
// leaves errno alone when the DN does not parse, so a zero errno means the
// DN itself was at fault.
PyObject* raise_dn_error(int saved_errno) {
    // errno is set again because the call below is given no error number of its own.
    errno = saved_errno != 0 ? saved_errno : EINVAL;
    return raise_connection_error(nullptr);
}

}  // namespace

const char dn2ufn_doc[] =
    "dn2ufn(dn) -> string\n"
    "\n"
    "\tTurns the DN into a more user-friendly form, stripping off the\n"
    "\tattribute type names. See RFC 1781, \"Using the Directory to\n"
    "\tAchieve User Friendly Naming\", for the UFN format.";

PyObject* module_dn2ufn(PyObject*, PyObject* args) {
    Text dn;
    if (!PyArg_ParseTuple(args, "O&:dn2ufn", text_converter, &dn)) return nullptr;

    // Without this, a value left over from some earlier call would be reported as the reason for a
    // bad DN.
    errno = 0;
    adapter::LibString ufn = adapter::dn2ufn(dn.c_str);
    if (!ufn) return raise_dn_error(errno);
    return text_to_python(ufn.get());
}

const char explode_dn_doc[] =
    "explode_dn(dn [, notypes=0]) -> list\n"
    "\n"
    "\tBreaks the DN up into its component parts, the RDNs (relative\n"
    "\tdistinguished names). With notypes nonzero only the RDN values are\n"
    "\treturned, without their attribute types. For example, the DN\n"
    "\t\"cn=Bob, c=US\" gives [\"cn=Bob\", \"c=US\"] with notypes 0 and\n"
    "\t[\"Bob\", \"US\"] with notypes 1.";

PyObject* module_explode_dn(PyObject*, PyObject* args) {
    Text dn;
    int notypes = 0;
    if (!PyArg_ParseTuple(args, "O&|i:explode_dn", text_converter, &dn, &notypes)) return nullptr;

    errno = 0;
    adapter::LibStringArray rdns = adapter::explode_dn(dn.c_str, notypes);
    if (!rdns) return raise_dn_error(errno);

    PyRef list(PyList_New(0));
    if (!list) return nullptr;
    // The array ends with a null pointer. Leaving early on a failure frees both the unfinished
    // list and the array through their owners.
    for (char** rdn = rdns.get(); *rdn; ++rdn) {
        PyRef item(text_to_python(*rdn));
        if (!item || PyList_Append(list.get(), item.get()) < 0) return nullptr;
    }
    return list.release();
}

const char is_ldap_url_doc[] =
    "is_ldap_url(url) -> int\n"
    "\n"
    "\tReturns true if the url looks like an LDAP URL, as opposed to some\n"
    "\tother kind of URL.";

PyObject* module_is_ldap_url(PyObject*, PyObject* args) {
    Text url;
    if (!PyArg_ParseTuple(args, "O&:is_ldap_url", text_converter, &url)) return nullptr;
    // The adapter's int is passed on as it is, so Python gets a number and not a bool.
    return PyLong_FromLong(adapter::is_ldap_url(url.c_str));
}

}  // namespace orvel
