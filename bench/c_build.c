/*
 * c_build: the least a Python binding on libldap can do to hand a search's
 * answer to Python, as a yardstick for orvel's search_s.
 *
 *   conn = c_build.connect(uri, bind_dn, password_file)
 *   entries = conn.search(base, filter)    # [(dn, {name: [bytes, ...]}), ...]
 *   conn.close()
 *
 * The connection is LDAPv3 with libldap's read-ahead layer (64 KiB) under its
 * socket; the whole answer is received with ldap_search_ext_s, the GIL let go
 * meanwhile. Each entry is laid open with ldap_get_dn_ber (the only public way
 * to a bounded view of it) and its encoded attributes walked by a
 * bounds-checked reader of its own, as bench/c_floor's limit mode does. The
 * result is what orvel's search_s returns: a list made at its final size of
 * (str, dict) tuples, the dict mapping str names to lists (made at their
 * final size) of bytes; names decoded once per search and the same str
 * reused; the cyclic collector paused while building. The chain is freed
 * before the list is returned.
 */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <errno.h>
#include <ldap.h>
#include <stdio.h>
#include <string.h>

typedef struct {
    PyObject_HEAD
    LDAP* ld;
} Conn;

static PyObject* ldap_error(const char* what, int rc)
{
    PyErr_Format(PyExc_RuntimeError, "%s: %s (%d)", what, ldap_err2string(rc), rc);
    return NULL;
}

/* -- the walk ---------------------------------------------------------------- */

/* The next element of [*p, end), which must carry `tag`: its contents and
 * their size, *p moved past it; NULL where it does not fit what is left. The
 * indefinite form and lengths over four octets are refused. Inlined, since
 * it runs for every name, set and value. */
static inline __attribute__((always_inline)) const unsigned char*
take(const unsigned char** p, const unsigned char* end, unsigned char tag, size_t* size)
{
    const unsigned char* q = *p;
    if (end - q < 2 || q[0] != tag)
        return NULL;
    size_t len = q[1];
    q += 2;
    if (len & 0x80) {
        size_t octets = len & 0x7f;
        if (octets == 0 || octets > 4 || (size_t)(end - q) < octets)
            return NULL;
        len = 0;
        while (octets--)
            len = (len << 8) | *q++;
    }
    if (len > (size_t)(end - q))
        return NULL;
    *size = len;
    *p = q + len;
    return q;
}

struct span {
    const unsigned char* data;
    size_t size;
};

/* One entry's parts as the walk finds them: per attribute its name, then its
 * values, and apart the value count of each, so that every list is made at
 * its final size from one walk. Sized once per entry from the encoding's
 * length (every part takes at least two bytes of it) and kept for the
 * search. */
struct parts {
    struct span* spans;
    size_t* counts;
    size_t nattrs, room_spans, room_counts;
};

static int reserve(struct parts* ps, size_t bytes)
{
    size_t spans = bytes / 2 + 1, counts = bytes / 6 + 1;
    if (spans > ps->room_spans) {
        void* p = PyMem_Realloc(ps->spans, spans * 2 * sizeof *ps->spans);
        if (!p)
            return 0;
        ps->spans = p;
        ps->room_spans = spans * 2;
    }
    if (counts > ps->room_counts) {
        void* p = PyMem_Realloc(ps->counts, counts * 2 * sizeof *ps->counts);
        if (!p)
            return 0;
        ps->counts = p;
        ps->room_counts = counts * 2;
    }
    return 1;
}

/* One attribute's contents, [p, end): its name and its set of values. */
static inline __attribute__((always_inline)) int
walk_attribute(const unsigned char* p, const unsigned char* end, struct span** spans, size_t** counts)
{
    struct span* s = *spans;
    size_t size;
    if (!(s->data = take(&p, end, 0x04, &s->size)))
        return 0;
    s++;
    const unsigned char* set = take(&p, end, 0x31, &size);
    if (!set || p != end)
        return 0;
    const unsigned char* set_end = set + size;
    struct span* first = s;
    while (set < set_end) {
        if (!(s->data = take(&set, set_end, 0x04, &s->size)))
            return 0;
        s++;
    }
    *(*counts)++ = (size_t)(s - first);
    *spans = s;
    return 1;
}

/* ldap_get_dn_ber leaves `ber` inside the entry's attribute list, its
 * remaining bytes set to the list's own length. The first attribute is
 * taken with libldap's skip, which yields where the list's bytes lie; the
 * rest is walked here. -1 out of memory, 0 bad encoding, 1 done. Kept out
 * of line, so that a profile shows the walk apart from the building. */
static __attribute__((noinline)) int walk_entry(BerElement* ber, struct parts* ps)
{
    ber_len_t before = 0, after = 0;
    struct berval first;
    ps->nattrs = 0;
    if (ber_get_option(ber, LBER_OPT_BER_REMAINING_BYTES, &before) != LBER_OPT_SUCCESS)
        return 0;
    if (before == 0)
        return 1;
    if (!reserve(ps, before))
        return -1;
    if (ber_skip_element(ber, &first) != LBER_SEQUENCE ||
        ber_get_option(ber, LBER_OPT_BER_REMAINING_BYTES, &after) != LBER_OPT_SUCCESS)
        return 0;
    struct span* s = ps->spans;
    size_t* counts = ps->counts;
    const unsigned char* p = (const unsigned char*)first.bv_val;
    if (!walk_attribute(p, p + first.bv_len, &s, &counts))
        return 0;
    p += first.bv_len;
    const unsigned char* end = p + after;
    while (p < end) {
        size_t size;
        const unsigned char* attr = take(&p, end, 0x30, &size);
        if (!attr || !walk_attribute(attr, attr + size, &s, &counts))
            return 0;
    }
    ps->nattrs = (size_t)(counts - ps->counts);
    return 1;
}

/* -- the objects ----------------------------------------------------------------- */

/* Attribute names of one search: the k-th attribute of an entry is most often
 * the k-th of the one before, so that slot is tried first. */
#define NAMES 64

struct names {
    struct {
        char* bytes;
        size_t size;
        PyObject* str;
    } slot[NAMES];
    size_t count;
};

static PyObject* decode(const unsigned char* data, size_t size)
{
    return PyUnicode_DecodeUTF8((const char*)data, (Py_ssize_t)size, "surrogateescape");
}

static int same(const struct names* t, size_t i, struct span name)
{
    return t->slot[i].size == name.size && memcmp(t->slot[i].bytes, name.data, name.size) == 0;
}

/* A new reference to the str of `name`. */
static PyObject* name_str(struct names* t, size_t hint, struct span name)
{
    size_t i = hint;
    if (i >= t->count || !same(t, i, name)) {
        for (i = 0; i < t->count && !same(t, i, name); i++)
            ;
    }
    if (i < t->count) {
        Py_INCREF(t->slot[i].str);
        return t->slot[i].str;
    }
    PyObject* str = decode(name.data, name.size);
    if (!str || t->count == NAMES)
        return str;
    char* bytes = PyMem_Malloc(name.size ? name.size : 1);
    if (!bytes)
        return str; /* still correct, only not kept */
    memcpy(bytes, name.data, name.size);
    /* slots fill in the order names first come, so the first entry's order
       is the hint's */
    t->slot[i].bytes = bytes;
    t->slot[i].size = name.size;
    t->slot[i].str = str;
    t->count++;
    Py_INCREF(str);
    return str;
}

static void names_clear(struct names* t)
{
    for (size_t i = 0; i < t->count; i++) {
        PyMem_Free(t->slot[i].bytes);
        Py_DECREF(t->slot[i].str);
    }
    t->count = 0;
}

/* attrs[key] = values, or, where the name came twice, values added to the
 * first one's list. */
static int add_attribute(PyObject* attrs, PyObject* key, PyObject* values)
{
    PyObject* list = PyDict_SetDefault(attrs, key, values);
    if (!list)
        return -1;
    if (list == values)
        return 0;
    Py_ssize_t end = PyList_GET_SIZE(list);
    return PyList_SetSlice(list, end, end, values);
}

/* (dn, attrs) of one walked entry. */
static PyObject* build_entry(const struct berval* dn, const struct parts* ps, struct names* t)
{
    PyObject* dn_str = decode((const unsigned char*)dn->bv_val, dn->bv_len);
    if (!dn_str)
        return NULL;
    PyObject* attrs = PyDict_New();
    if (!attrs) {
        Py_DECREF(dn_str);
        return NULL;
    }
    const struct span* s = ps->spans;
    for (size_t a = 0; a < ps->nattrs; a++) {
        size_t count = ps->counts[a];
        PyObject* key = name_str(t, a, *s++);
        PyObject* values = key ? PyList_New((Py_ssize_t)count) : NULL;
        if (!values) {
            Py_XDECREF(key);
            goto fail;
        }
        for (size_t v = 0; v < count; v++, s++) {
            PyObject* b = PyBytes_FromStringAndSize((const char*)s->data, (Py_ssize_t)s->size);
            if (!b) {
                Py_DECREF(key);
                Py_DECREF(values);
                goto fail;
            }
            PyList_SET_ITEM(values, (Py_ssize_t)v, b);
        }
        int rc = add_attribute(attrs, key, values);
        Py_DECREF(key);
        Py_DECREF(values);
        if (rc < 0)
            goto fail;
    }
    PyObject* pair = PyTuple_New(2);
    if (!pair)
        goto fail;
    PyTuple_SET_ITEM(pair, 0, dn_str);
    PyTuple_SET_ITEM(pair, 1, attrs);
    return pair;
fail:
    Py_DECREF(dn_str);
    Py_DECREF(attrs);
    return NULL;
}

static PyObject* build_all(LDAP* ld, LDAPMessage* res)
{
    int n = ldap_count_entries(ld, res);
    if (n < 0)
        return ldap_error("ldap_count_entries", LDAP_DECODING_ERROR);
    PyObject* list = PyList_New(n);
    if (!list)
        return NULL;
    struct parts ps = {0};
    struct names t = {.count = 0};
    int i = 0;
    for (LDAPMessage* e = ldap_first_entry(ld, res); e && i < n; e = ldap_next_entry(ld, e)) {
        BerElement* ber = NULL;
        struct berval dn;
        int rc = ldap_get_dn_ber(ld, e, &ber, &dn);
        if (rc != LDAP_SUCCESS) {
            if (ber)
                ber_free(ber, 0);
            ldap_error("ldap_get_dn_ber", rc);
            goto fail;
        }
        int walked = walk_entry(ber, &ps);
        PyObject* pair = walked > 0 ? build_entry(&dn, &ps, &t) : NULL;
        ber_free(ber, 0);
        if (!pair) {
            if (walked == 0)
                ldap_error("entry", LDAP_DECODING_ERROR);
            else if (walked < 0)
                PyErr_NoMemory();
            goto fail;
        }
        PyList_SET_ITEM(list, i++, pair);
    }
    if (i != n) {
        ldap_error("entry chain", LDAP_DECODING_ERROR);
        goto fail;
    }
    names_clear(&t);
    PyMem_Free(ps.spans);
    PyMem_Free(ps.counts);
    return list;
fail:
    names_clear(&t);
    PyMem_Free(ps.spans);
    PyMem_Free(ps.counts);
    Py_DECREF(list); /* slots not yet set are NULL, which list_dealloc skips */
    return NULL;
}

/* -- the connection ----------------------------------------------------------------- */

static PyObject* conn_search(Conn* self, PyObject* args)
{
    const char *base, *filter;
    if (!PyArg_ParseTuple(args, "ss:search", &base, &filter))
        return NULL;
    if (!self->ld) {
        PyErr_SetString(PyExc_ValueError, "connection closed");
        return NULL;
    }
    LDAPMessage* res = NULL;
    int rc;
    Py_BEGIN_ALLOW_THREADS
    rc = ldap_search_ext_s(self->ld, base, LDAP_SCOPE_SUBTREE, filter, NULL, 0, NULL, NULL, NULL, 0,
                           &res);
    Py_END_ALLOW_THREADS
    if (rc != LDAP_SUCCESS) {
        if (res)
            ldap_msgfree(res);
        return ldap_error("search", rc);
    }
    int was_enabled = PyGC_Disable();
    PyObject* list = build_all(self->ld, res);
    if (was_enabled)
        PyGC_Enable();
    Py_BEGIN_ALLOW_THREADS
    ldap_msgfree(res);
    Py_END_ALLOW_THREADS
    return list;
}

static void unbind(Conn* self)
{
    if (self->ld) {
        LDAP* ld = self->ld;
        self->ld = NULL;
        ldap_unbind_ext_s(ld, NULL, NULL);
    }
}

static PyObject* conn_close(Conn* self, PyObject* Py_UNUSED(ignored))
{
    Py_BEGIN_ALLOW_THREADS
    unbind(self);
    Py_END_ALLOW_THREADS
    Py_RETURN_NONE;
}

static void conn_dealloc(Conn* self)
{
    unbind(self);
    Py_TYPE(self)->tp_free((PyObject*)self);
}

static PyMethodDef conn_methods[] = {
    {"search", (PyCFunction)conn_search, METH_VARARGS,
     "search(base, filter) -> [(dn, {name: [bytes]})]: subtree, all attributes"},
    {"close", (PyCFunction)conn_close, METH_NOARGS, "close(): unbind"},
    {NULL, NULL, 0, NULL},
};

static PyTypeObject ConnType = {
    PyVarObject_HEAD_INIT(NULL, 0)
    .tp_name = "c_build.Connection",
    .tp_basicsize = sizeof(Conn),
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_dealloc = (destructor)conn_dealloc,
    .tp_methods = conn_methods,
};

/* The password is read from a file, as the other contenders read it. */
static int read_password(const char* path, char* buf, size_t room)
{
    FILE* f = fopen(path, "r");
    if (!f) {
        PyErr_SetFromErrnoWithFilename(PyExc_OSError, path);
        return -1;
    }
    size_t n = fread(buf, 1, room - 1, f);
    fclose(f);
    while (n > 0 && (buf[n - 1] == '\n' || buf[n - 1] == '\r'))
        n--;
    buf[n] = '\0';
    return (int)n;
}

static PyObject* c_connect(PyObject* Py_UNUSED(module), PyObject* args)
{
    const char *uri, *bind_dn, *pwfile;
    if (!PyArg_ParseTuple(args, "sss:connect", &uri, &bind_dn, &pwfile))
        return NULL;
    char pw[1024];
    int pw_len = read_password(pwfile, pw, sizeof pw);
    if (pw_len < 0)
        return NULL;
    LDAP* ld = NULL;
    int rc = ldap_initialize(&ld, uri);
    if (rc != LDAP_SUCCESS) {
        memset(pw, 0, sizeof pw);
        return ldap_error("ldap_initialize", rc);
    }
    int version = LDAP_VERSION3;
    struct berval cred = {(ber_len_t)pw_len, pw};
    rc = ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
    const char* failed = "protocol version";
    if (rc == LDAP_OPT_SUCCESS) {
        Py_BEGIN_ALLOW_THREADS
        rc = ldap_sasl_bind_s(ld, bind_dn, LDAP_SASL_SIMPLE, &cred, NULL, NULL, NULL);
        Py_END_ALLOW_THREADS
        failed = "bind";
    }
    memset(pw, 0, sizeof pw);
    if (rc == LDAP_SUCCESS) {
        /* the bind has connected the handle, so its socket buffer is there */
        Sockbuf* sb = NULL;
        ber_len_t size = 64 * 1024;
        failed = "read-ahead layer";
        if (ldap_get_option(ld, LDAP_OPT_SOCKBUF, &sb) != LDAP_OPT_SUCCESS || !sb ||
            ber_sockbuf_add_io(sb, &ber_sockbuf_io_readahead, LBER_SBIOD_LEVEL_PROVIDER, &size) != 0)
            rc = LDAP_LOCAL_ERROR;
    }
    if (rc != LDAP_SUCCESS) {
        ldap_unbind_ext_s(ld, NULL, NULL);
        return ldap_error(failed, rc);
    }
    Conn* conn = PyObject_New(Conn, &ConnType);
    if (!conn) {
        ldap_unbind_ext_s(ld, NULL, NULL);
        return NULL;
    }
    conn->ld = ld;
    return (PyObject*)conn;
}

static PyMethodDef module_methods[] = {
    {"connect", c_connect, METH_VARARGS,
     "connect(uri, bind_dn, password_file) -> Connection: LDAPv3, simple bind, read-ahead"},
    {NULL, NULL, 0, NULL},
};

static struct PyModuleDef module = {
    PyModuleDef_HEAD_INIT, "c_build",
    "The receive + object-building limit: libldap's search handed to Python at least cost.", -1,
    module_methods, NULL, NULL, NULL, NULL,
};

PyMODINIT_FUNC PyInit_c_build(void)
{
    if (PyType_Ready(&ConnType) < 0)
        return NULL;
    return PyModule_Create(&module);
}
