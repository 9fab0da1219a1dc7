/*
 * The least any binding of libldap must do, as a yardstick.
 *
 *   c_floor search  URI BINDDN PWFILE BASE FILTER
 *   c_floor limit   URI BINDDN PWFILE BASE FILTER
 *   c_floor modify  URI BINDDN PWFILE DN ATTR COUNT
 *   c_floor compare URI BINDDN PWFILE DN ATTR VALUE COUNT
 *
 * search: one subtree search for all attributes, the whole answer received
 * (ldap_search_ext_s), then one pass over it with the single-pass calls,
 * copying every DN, attribute name and value once into memory of its own,
 * as a binding has to before it hands them over; the copies live until the
 * walk is done, the chain is freed inside the measured part.
 * limit (the c-limit contender): the same search on a connection with
 * libldap's read-ahead layer under its socket, and a walk of its own over
 * each entry's encoded attributes (bounds-checked, as a binding must),
 * still copying every DN, name and value once: what a binding could reach
 * at best on libldap.
 * modify/compare: COUNT synchronous operations on one entry.
 *
 * Prints one JSON object: wall and CPU seconds of the measured part (this
 * process only), peak RSS in KiB, the counts, and the instructions retired
 * in user and kernel mode where the machine has performance counters
 * (null where it has not).
 *
 * The connection keeps libldap's default protocol version, as orvel does;
 * the server has to allow LDAPv2 binds.
 */
#define _GNU_SOURCE /* syscall() for perf_event_open */
#include <errno.h>
#include <ldap.h>
#include <linux/perf_event.h>
#include <stdint.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <time.h>

struct clock_mark {
    double wall;
    double cpu;
};

static struct clock_mark now(void)
{
    struct timespec ts;
    struct rusage ru;
    struct clock_mark m;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    getrusage(RUSAGE_SELF, &ru);
    m.wall = ts.tv_sec + ts.tv_nsec / 1e9;
    m.cpu = ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec +
            ru.ru_stime.tv_usec / 1e6;
    return m;
}

/* The peak RSS of this process's own memory. ru_maxrss would do, but
 * Linux carries it over exec from the process that forked us (the
 * harness), so the kernel's high-water mark of our own image is read. */
static long peak_rss_kib(void)
{
    FILE* f = fopen("/proc/self/status", "r");
    char line[256];
    long kib = -1;
    while (f && fgets(line, sizeof line, f)) {
        if (strncmp(line, "VmHWM:", 6) == 0) {
            kib = strtol(line + 6, NULL, 10);
            break;
        }
    }
    if (f)
        fclose(f);
    if (kib < 0) {
        struct rusage ru;
        getrusage(RUSAGE_SELF, &ru);
        kib = ru.ru_maxrss;
    }
    return kib;
}

/* Instructions retired by this process, user and kernel apart; -1 where
 * the counters cannot be opened (no PMU in a virtual machine, a paranoid
 * kernel setting). */
static int counter_fd[2] = {-1, -1};

static void open_counters(void)
{
    for (int k = 0; k < 2; k++) {
        struct perf_event_attr attr;
        memset(&attr, 0, sizeof attr);
        attr.size = sizeof attr;
        attr.type = PERF_TYPE_HARDWARE;
        attr.config = PERF_COUNT_HW_INSTRUCTIONS;
        attr.exclude_kernel = k == 0;
        attr.exclude_user = k == 1;
        attr.exclude_hv = 1;
        counter_fd[k] = (int)syscall(SYS_perf_event_open, &attr, 0, -1, -1, 0);
    }
}

static long long read_counter(int k)
{
    uint64_t value = 0;
    if (counter_fd[k] < 0 || read(counter_fd[k], &value, sizeof value) != (ssize_t)sizeof value)
        return -1;
    return (long long)value;
}

/* ", \"instructions_user\": N, \"instructions_kernel\": N" since `start` */
static void print_counters(const long long start[2])
{
    for (int k = 0; k < 2; k++) {
        long long now = read_counter(k);
        printf(", \"instructions_%s\": ", k == 0 ? "user" : "kernel");
        if (now < 0 || start[k] < 0)
            printf("null");
        else
            printf("%lld", now - start[k]);
    }
}

static void die(const char* what, int rc)
{
    fprintf(stderr, "c_floor: %s: %s (%d)\n", what, ldap_err2string(rc), rc);
    exit(1);
}

static void* xmalloc(size_t n)
{
    void* p = malloc(n ? n : 1);
    if (!p) {
        fprintf(stderr, "c_floor: out of memory\n");
        exit(1);
    }
    return p;
}

/* The password is read from a file so that it never shows in ps. */
static char* read_password(const char* path)
{
    FILE* f = fopen(path, "r");
    if (!f) {
        fprintf(stderr, "c_floor: %s: %s\n", path, strerror(errno));
        exit(1);
    }
    char* buf = xmalloc(1024);
    size_t n = fread(buf, 1, 1023, f);
    fclose(f);
    while (n > 0 && (buf[n - 1] == '\n' || buf[n - 1] == '\r'))
        n--;
    buf[n] = '\0';
    return buf;
}

static LDAP* connect_and_bind(const char* uri, const char* binddn, const char* pwfile)
{
    LDAP* ld = NULL;
    int rc = ldap_initialize(&ld, uri);
    if (rc != LDAP_SUCCESS)
        die("ldap_initialize", rc);
    char* pw = read_password(pwfile);
    struct berval cred;
    cred.bv_val = pw;
    cred.bv_len = strlen(pw);
    rc = ldap_sasl_bind_s(ld, binddn, LDAP_SASL_SIMPLE, &cred, NULL, NULL, NULL);
    memset(pw, 0, cred.bv_len);
    free(pw);
    if (rc != LDAP_SUCCESS)
        die("bind", rc);
    return ld;
}

/* Copies kept until the walk is over, as a binding's result list would. */
struct copies {
    char** items;
    size_t count;
    size_t room;
};

static void keep_copy(struct copies* c, const char* data, size_t len)
{
    if (c->count == c->room) {
        c->room = c->room ? c->room * 2 : 1 << 16;
        c->items = realloc(c->items, c->room * sizeof *c->items);
        if (!c->items) {
            fprintf(stderr, "c_floor: out of memory\n");
            exit(1);
        }
    }
    char* p = xmalloc(len + 1);
    memcpy(p, data, len);
    p[len] = '\0';
    c->items[c->count++] = p;
}

/* The measurement's line: peak memory taken while every copy is still
   held, then the copies freed. */
static void report_search(struct copies* kept, struct clock_mark start, struct clock_mark received,
                          struct clock_mark end, const long long counters[2], long entries, long values,
                          long value_bytes, long dn_bytes, long names)
{
    long rss = peak_rss_kib();
    for (size_t i = 0; i < kept->count; i++)
        free(kept->items[i]);
    free(kept->items);
    printf("{\"wall\": %.6f, \"cpu\": %.6f, \"receive_cpu\": %.6f, \"maxrss_kib\": %ld, "
           "\"entries\": %ld, \"values\": %ld, \"value_bytes\": %ld, \"dn_bytes\": %ld, "
           "\"names\": %ld",
           end.wall - start.wall, end.cpu - start.cpu, received.cpu - start.cpu, rss, entries,
           values, value_bytes, dn_bytes, names);
    print_counters(counters);
    printf("}\n");
}

/* -- c-limit: read-ahead and a walk of its own ------------------------------ */

/* The next element of [*p, *p + *left), which must carry `tag`: its
 * contents. Lengths are checked against what is left of the enclosing
 * element; the indefinite form and lengths over four octets are refused. */
static int element(const unsigned char** p, size_t* left, unsigned char tag,
                   const unsigned char** data, size_t* size)
{
    const unsigned char* q = *p;
    size_t n = *left;
    if (n < 2 || q[0] != tag)
        return 0;
    size_t len = q[1], header = 2;
    if (len & 0x80) {
        size_t octets = len & 0x7f;
        if (octets == 0 || octets > 4 || n - 2 < octets)
            return 0;
        len = 0;
        for (size_t i = 0; i < octets; i++)
            len = (len << 8) | q[2 + i];
        header += octets;
    }
    if (len > n - header)
        return 0;
    *data = q + header;
    *size = len;
    *p = q + header + len;
    *left = n - header - len;
    return 1;
}

struct tally {
    long values, value_bytes, names;
};

/* One attribute's contents: the type and the set of values. */
static int walk_attribute(const unsigned char* p, size_t left, struct copies* kept,
                          struct tally* t)
{
    const unsigned char *name, *set, *value;
    size_t name_len, set_len, value_len;
    if (!element(&p, &left, 0x04, &name, &name_len) || !element(&p, &left, 0x31, &set, &set_len) ||
        left != 0)
        return 0;
    keep_copy(kept, (const char*)name, name_len);
    t->names++;
    while (set_len) {
        if (!element(&set, &set_len, 0x04, &value, &value_len))
            return 0;
        keep_copy(kept, (const char*)value, value_len);
        t->values++;
        t->value_bytes += (long)value_len;
    }
    return 1;
}

static void add_read_ahead(LDAP* ld)
{
    Sockbuf* sb = NULL;
    ber_len_t size = 64 * 1024;
    if (ldap_get_option(ld, LDAP_OPT_SOCKBUF, &sb) != LDAP_OPT_SUCCESS || !sb ||
        ber_sockbuf_add_io(sb, &ber_sockbuf_io_readahead, LBER_SBIOD_LEVEL_PROVIDER, &size) != 0) {
        fprintf(stderr, "c_floor: cannot add the read-ahead layer\n");
        exit(1);
    }
}

static int run_limit(LDAP* ld, const char* base, const char* filter)
{
    struct copies kept = {0};
    struct tally t = {0, 0, 0};
    long entries = 0, dn_bytes = 0;
    add_read_ahead(ld); /* the bind has connected the handle */

    long long counters[2] = {read_counter(0), read_counter(1)};
    struct clock_mark start = now();
    LDAPMessage* res = NULL;
    int rc = ldap_search_ext_s(ld, base, LDAP_SCOPE_SUBTREE, filter, NULL, 0, NULL, NULL, NULL,
                               0, &res);
    if (rc != LDAP_SUCCESS)
        die("search", rc);
    struct clock_mark received = now();
    for (LDAPMessage* e = ldap_first_entry(ld, res); e; e = ldap_next_entry(ld, e)) {
        BerElement* ber = NULL;
        struct berval dn, first;
        rc = ldap_get_dn_ber(ld, e, &ber, &dn);
        if (rc != LDAP_SUCCESS)
            die("ldap_get_dn_ber", rc);
        keep_copy(&kept, dn.bv_val, dn.bv_len);
        dn_bytes += (long)dn.bv_len;
        entries++;
        ber_len_t before = 0, after = 0;
        ber_get_option(ber, LBER_OPT_BER_REMAINING_BYTES, &before);
        if (before > 0) {
            if (ber_skip_element(ber, &first) != LBER_SEQUENCE)
                die("attribute list", LDAP_DECODING_ERROR);
            ber_get_option(ber, LBER_OPT_BER_REMAINING_BYTES, &after);
            if (!walk_attribute((const unsigned char*)first.bv_val, first.bv_len, &kept, &t))
                die("attribute", LDAP_DECODING_ERROR);
            const unsigned char* p = (const unsigned char*)first.bv_val + first.bv_len;
            size_t left = after;
            while (left) {
                const unsigned char* data;
                size_t size;
                if (!element(&p, &left, 0x30, &data, &size) || !walk_attribute(data, size, &kept, &t))
                    die("attribute", LDAP_DECODING_ERROR);
            }
        }
        ber_free(ber, 0);
    }
    ldap_msgfree(res);
    struct clock_mark end = now();

    report_search(&kept, start, received, end, counters, entries, t.values, t.value_bytes, dn_bytes, t.names);
    return 0;
}

/* -- c-floor ------------------------------------------------------------------ */

static int run_search(LDAP* ld, const char* base, const char* filter)
{
    struct copies kept = {0};
    long entries = 0, values = 0, value_bytes = 0, dn_bytes = 0, names = 0;

    long long counters[2] = {read_counter(0), read_counter(1)};
    struct clock_mark start = now();
    LDAPMessage* res = NULL;
    int rc = ldap_search_ext_s(ld, base, LDAP_SCOPE_SUBTREE, filter, NULL, 0, NULL, NULL, NULL,
                               0, &res);
    if (rc != LDAP_SUCCESS)
        die("search", rc);
    struct clock_mark received = now();
    for (LDAPMessage* e = ldap_first_entry(ld, res); e; e = ldap_next_entry(ld, e)) {
        BerElement* ber = NULL;
        struct berval dn;
        rc = ldap_get_dn_ber(ld, e, &ber, &dn);
        if (rc != LDAP_SUCCESS)
            die("ldap_get_dn_ber", rc);
        keep_copy(&kept, dn.bv_val, dn.bv_len);
        dn_bytes += (long)dn.bv_len;
        entries++;
        struct berval name;
        struct berval* vals = NULL;
        for (rc = ldap_get_attribute_ber(ld, e, ber, &name, &vals); rc == LDAP_SUCCESS;
             rc = ldap_get_attribute_ber(ld, e, ber, &name, &vals)) {
            if (name.bv_val == NULL)
                break;
            keep_copy(&kept, name.bv_val, name.bv_len);
            names++;
            if (vals) {
                for (struct berval* v = vals; v->bv_val; v++) {
                    keep_copy(&kept, v->bv_val, v->bv_len);
                    values++;
                    value_bytes += (long)v->bv_len;
                }
                ldap_memfree(vals);
                vals = NULL;
            }
        }
        ber_free(ber, 0);
    }
    ldap_msgfree(res);
    struct clock_mark end = now();

    report_search(&kept, start, received, end, counters, entries, values, value_bytes, dn_bytes, names);
    return 0;
}

static int run_modify(LDAP* ld, const char* dn, const char* attr, long count)
{
    char buf[64];
    struct berval bv;
    struct berval* bvals[2] = {&bv, NULL};
    LDAPMod mod;
    LDAPMod* mods[2] = {&mod, NULL};
    mod.mod_op = LDAP_MOD_REPLACE | LDAP_MOD_BVALUES;
    mod.mod_type = (char*)attr;
    mod.mod_bvalues = bvals;

    struct clock_mark start = now();
    for (long i = 0; i < count; i++) {
        int n = snprintf(buf, sizeof buf, "value %ld", i);
        bv.bv_val = buf;
        bv.bv_len = (ber_len_t)n;
        int rc = ldap_modify_ext_s(ld, dn, mods, NULL, NULL);
        if (rc != LDAP_SUCCESS)
            die("modify", rc);
    }
    struct clock_mark end = now();
    printf("{\"wall\": %.6f, \"cpu\": %.6f, \"maxrss_kib\": %ld, \"ops\": %ld}\n",
           end.wall - start.wall, end.cpu - start.cpu, peak_rss_kib(), count);
    return 0;
}

static int run_compare(LDAP* ld, const char* dn, const char* attr, const char* value, long count)
{
    struct berval bv;
    bv.bv_val = (char*)value;
    bv.bv_len = strlen(value);
    long trues = 0;

    struct clock_mark start = now();
    for (long i = 0; i < count; i++) {
        int rc = ldap_compare_ext_s(ld, dn, attr, &bv, NULL, NULL);
        if (rc == LDAP_COMPARE_TRUE)
            trues++;
        else if (rc != LDAP_COMPARE_FALSE)
            die("compare", rc);
    }
    struct clock_mark end = now();
    printf("{\"wall\": %.6f, \"cpu\": %.6f, \"maxrss_kib\": %ld, \"ops\": %ld, \"true\": %ld}\n",
           end.wall - start.wall, end.cpu - start.cpu, peak_rss_kib(), count, trues);
    return 0;
}

static void usage(void)
{
    fprintf(stderr,
            "usage: c_floor search  URI BINDDN PWFILE BASE FILTER\n"
            "       c_floor limit   URI BINDDN PWFILE BASE FILTER\n"
            "       c_floor modify  URI BINDDN PWFILE DN ATTR COUNT\n"
            "       c_floor compare URI BINDDN PWFILE DN ATTR VALUE COUNT\n");
    exit(2);
}

int main(int argc, char** argv)
{
    if (argc < 5)
        usage();
    const char* mode = argv[1];
    open_counters();
    if (strcmp(mode, "search") == 0 && argc == 7) {
        LDAP* ld = connect_and_bind(argv[2], argv[3], argv[4]);
        run_search(ld, argv[5], argv[6]);
        ldap_unbind_ext_s(ld, NULL, NULL);
    } else if (strcmp(mode, "limit") == 0 && argc == 7) {
        LDAP* ld = connect_and_bind(argv[2], argv[3], argv[4]);
        run_limit(ld, argv[5], argv[6]);
        ldap_unbind_ext_s(ld, NULL, NULL);
    } else if (strcmp(mode, "modify") == 0 && argc == 8) {
        LDAP* ld = connect_and_bind(argv[2], argv[3], argv[4]);
        run_modify(ld, argv[5], argv[6], atol(argv[7]));
        ldap_unbind_ext_s(ld, NULL, NULL);
    } else if (strcmp(mode, "compare") == 0 && argc == 9) {
        LDAP* ld = connect_and_bind(argv[2], argv[3], argv[4]);
        run_compare(ld, argv[5], argv[6], argv[7], atol(argv[8]));
        ldap_unbind_ext_s(ld, NULL, NULL);
    } else {
        usage();
    }
    return 0;
}
