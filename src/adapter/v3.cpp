/*
 * Wraps libldap's message-level calls for sessions that send a request, keep its message id and
 * collect the answer later. A handle goes from initialize through apply_tls to connect or
 * start_tls, then a bind, and ends in unbind. Request values and controls borrow the caller's
 * bytes, while the result holders own what the parsers hand out and free it in their destructors.
 * The encoders and decoders at the end convert extension values to and from BER without needing a
 * handle.
 */
#include "adapter/libldap.h"
#include "adapter/search.h"
#include "adapter/v3.h"

#include <sasl/sasl.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace orvel::adapter::v3 {

namespace {

// The 1 also frees the element's buffer, which is right for an encoder that grew its own. Reader
// passes 0 instead, because its buffer is the private copy.
struct BerFree {
    void operator()(BerElement* ber) const noexcept { ber_free(ber, 1); }
};
using Ber = std::unique_ptr<BerElement, BerFree>;

// A BER reader over a private copy of `value`: liblber writes NULs into the
// bytes it reads, and the caller's are not ours to change. The copy may
// hold a password, so it is wiped before it goes.
struct Reader {
    char* copy = nullptr;
    size_t size = 0;
    BerElement* ber = nullptr;
    Reader(const char* value, size_t n) noexcept : size(n) {
        copy = static_cast<char*>(malloc(n + 1));
        if (!copy) return;
        memcpy(copy, value, n);
        copy[n] = '\0';
        // A failed allocation of either the copy or the element leaves ber null, so callers test
        // that one field before reading.
        ber = ber_alloc_t(LBER_USE_DER);
        if (!ber) return;
        struct berval bv;
        bv.bv_val = copy;
        bv.bv_len = n;
        ber_init2(ber, &bv, LBER_USE_DER);
    }
    ~Reader() {
        // The element goes first and leaves its buffer alone; the buffer is then wiped, including
        // the extra NUL byte, and freed. explicit_bzero is used because a plain memset just before
        // free may be optimized away.
        if (ber) ber_free(ber, 0);
        if (copy) {
            explicit_bzero(copy, size + 1);
            free(copy);
        }
    }
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;
};

// Null becomes an empty value with a valid pointer and length 0, whatever size was passed. Callers
// for which absent differs from empty must test the original pointer themselves and pass libldap a
// null berval.
struct berval bv_of(const char* bytes, size_t size) noexcept {
    struct berval bv;
    bv.bv_val = const_cast<char*>(bytes ? bytes : "");
    bv.bv_len = bytes ? size : 0;
    return bv;
}

// The interaction callback of a non-interactive SASL bind: every prompt is
// answered from the caller's values, or the mechanism's default, or empty.
int answer_prompts(LDAP*, unsigned, void* defaults, void* prompts) {
    const auto* secrets = static_cast<const SaslSecrets*>(defaults);
    // SASL ends the prompt array with a SASL_CB_LIST_END entry; there is no count to go by.
    for (auto* prompt = static_cast<sasl_interact_t*>(prompts); prompt->id != SASL_CB_LIST_END; ++prompt) {
        const char* answer = nullptr;
        size_t size = 0;
        switch (prompt->id) {
        case SASL_CB_AUTHNAME: answer = secrets->user; break;
        case SASL_CB_USER: answer = secrets->authzid; break;
        case SASL_CB_GETREALM: answer = secrets->realm; break;
        case SASL_CB_PASS:
            answer = secrets->password;
            size = secrets->password_size;
            break;
        default: break;
        }
        // The password keeps the length the caller gave, since strlen would cut it at an embedded
        // NUL. The other answers are ordinary C strings.
        if (answer && prompt->id != SASL_CB_PASS) size = strlen(answer);
        if (!answer && prompt->defresult) {
            answer = prompt->defresult;
            size = strlen(answer);
        }
        if (!answer) answer = "";
        // The prompt receives a pointer and not a copy, so the caller's strings must stay alive
        // until the bind returns. sasl_bind blocks, which keeps them valid for long enough.
        prompt->result = answer;
        prompt->len = static_cast<unsigned>(size);
    }
    return LDAP_SUCCESS;
}

}  // namespace

int initialize(LDAP** ld, const char* uri, bool referrals, double network_timeout) noexcept {
    *ld = nullptr;
    int rc = ldap_initialize(ld, uri);
    if (rc != LDAP_SUCCESS) return rc;
    int version = LDAP_VERSION3;
    rc = ldap_set_option(*ld, LDAP_OPT_PROTOCOL_VERSION, &version);
    if (rc == LDAP_OPT_SUCCESS) rc = ldap_set_option(*ld, LDAP_OPT_REFERRALS, referrals ? LDAP_OPT_ON : LDAP_OPT_OFF);
    if (rc == LDAP_OPT_SUCCESS && network_timeout >= 0) {
        struct timeval tv;
        // Splits the seconds into whole and fraction: 2.5 becomes 2 seconds and 500000
        // microseconds.
        double whole = std::floor(network_timeout);
        tv.tv_sec = static_cast<time_t>(whole);
        tv.tv_usec = static_cast<suseconds_t>((network_timeout - whole) * 1e6);
        rc = ldap_set_option(*ld, LDAP_OPT_NETWORK_TIMEOUT, &tv);
        // The blocking setup calls (StartTLS, SASL binds) wait for their
        // answers under the same limit.
        if (rc == LDAP_OPT_SUCCESS) rc = ldap_set_option(*ld, LDAP_OPT_TIMEOUT, &tv);
    }
    // An option that cannot be set discards the new handle, so the caller has nothing to unbind
    // after a failure. The option error is replaced because its value, -1, would read as
    // LDAP_SERVER_DOWN when taken for a result code.
    if (rc != LDAP_OPT_SUCCESS) {
        ldap_unbind_ext(*ld, nullptr, nullptr);
        *ld = nullptr;
        return LDAP_LOCAL_ERROR;
    }
    return LDAP_SUCCESS;
}

// Matching is exact and case-sensitive. The caller must check for -1 before storing the value in
// TlsSettings, because apply_tls passes it on unchecked.
int tls_require(const char* name) noexcept {
    if (strcmp(name, "never") == 0) return LDAP_OPT_X_TLS_NEVER;
    if (strcmp(name, "allow") == 0) return LDAP_OPT_X_TLS_ALLOW;
    if (strcmp(name, "try") == 0) return LDAP_OPT_X_TLS_TRY;
    if (strcmp(name, "demand") == 0) return LDAP_OPT_X_TLS_DEMAND;
    return -1;
}

// The order matters: the file names, certificate policy and minimum version are first stored on
// the handle, and the new context is then built from them. An option set after that step would not
// reach the context. A failure partway leaves the earlier options set.
int apply_tls(LDAP* ld, const TlsSettings& tls) noexcept {
    struct Text {
        int option;
        const char* value;
    };
    const Text texts[] = {
        {LDAP_OPT_X_TLS_CACERTFILE, tls.ca_file},
        {LDAP_OPT_X_TLS_CACERTDIR, tls.ca_dir},
        {LDAP_OPT_X_TLS_CERTFILE, tls.cert_file},
        {LDAP_OPT_X_TLS_KEYFILE, tls.key_file},
    };
    for (const Text& text : texts) {
        if (text.value && ldap_set_option(ld, text.option, text.value) != LDAP_OPT_SUCCESS) return LDAP_PARAM_ERROR;
    }
    int require = tls.require_cert;
    if (ldap_set_option(ld, LDAP_OPT_X_TLS_REQUIRE_CERT, &require) != LDAP_OPT_SUCCESS) return LDAP_PARAM_ERROR;
    if (tls.min_version) {
        int version = tls.min_version;
        if (ldap_set_option(ld, LDAP_OPT_X_TLS_PROTOCOL_MIN, &version) != LDAP_OPT_SUCCESS) return LDAP_PARAM_ERROR;
    }
    // A context of the handle's own; the process-wide one is never touched.
    int server = 0;
    // The value 0 asks for a client context. Certificate and key files are loaded at this point,
    // so a missing or unreadable file shows up here as LDAP_CONNECT_ERROR, not when its name was
    // set.
    if (ldap_set_option(ld, LDAP_OPT_X_TLS_NEWCTX, &server) != LDAP_OPT_SUCCESS) return LDAP_CONNECT_ERROR;
    return LDAP_SUCCESS;
}

int connect(LDAP* ld) noexcept { return ldap_connect(ld); }

int start_tls(LDAP* ld) noexcept { return ldap_start_tls_s(ld, nullptr, nullptr); }

void unbind(LDAP* ld) noexcept { ldap_unbind_ext(ld, nullptr, nullptr); }

int descriptor(LDAP* ld) noexcept {
    int fd = -1;
    if (ldap_get_option(ld, LDAP_OPT_DESC, &fd) != LDAP_OPT_SUCCESS) return -1;
    return fd;
}

// TLS can decrypt more bytes than one read consumes. The socket then looks idle although a message
// is waiting, so an event loop should ask here before it sleeps on the descriptor. A failed query
// counts as no data.
bool data_ready(LDAP* ld) noexcept {
    Sockbuf* sb = nullptr;
    if (ldap_get_option(ld, LDAP_OPT_SOCKBUF, &sb) != LDAP_OPT_SUCCESS || !sb) return false;
    return ber_sockbuf_ctrl(sb, LBER_SB_OPT_DATA_READY, nullptr) > 0;
}

// No DN is sent, since the mechanism establishes the identity. The const_cast merely fits the
// callback's void pointer; answer_prompts reads the secrets and does not change them.
int sasl_bind(LDAP* ld, const char* mechanism, const SaslSecrets& secrets, LDAPControl** ctrls) noexcept {
    return ldap_sasl_interactive_bind_s(ld, nullptr, mechanism, ctrls, nullptr, LDAP_SASL_QUIET, answer_prompts,
                                        const_cast<SaslSecrets*>(&secrets));
}

int simple_bind(LDAP* ld, const char* dn, const char* password, size_t size, LDAPControl** ctrls,
                int* msgid) noexcept {
    // A null password is sent as an empty one.
    struct berval cred = bv_of(password, size);
    return ldap_sasl_bind(ld, dn, LDAP_SASL_SIMPLE, &cred, ctrls, nullptr, msgid);
}

int search(LDAP* ld, const char* base, int scope, const char* filter, char** attrs, int attrsonly,
           LDAPControl** ctrls, int time_limit, int size_limit, int* msgid) noexcept {
    // This check comes before anything is sent, so no message id is produced when it refuses the
    // filter.
    if (refuse_empty_filter(ld, filter)) return LDAP_FILTER_ERROR;
    // Whole seconds. With a limit of zero or less libldap gets a null pointer, which leaves the
    // handle's own time limit in force.
    struct timeval limit = {time_limit, 0};
    return ldap_search_ext(ld, base, scope, filter, attrs, attrsonly, ctrls, nullptr,
                           time_limit > 0 ? &limit : nullptr, size_limit, msgid);
}

int compare(LDAP* ld, const char* dn, const char* attr, const char* value, size_t size,
            LDAPControl** ctrls, int* msgid) noexcept {
    struct berval bv = bv_of(value, size);
    return ldap_compare_ext(ld, dn, attr, &bv, ctrls, nullptr, msgid);
}

int add(LDAP* ld, const char* dn, LDAPMod** mods, LDAPControl** ctrls, int* msgid) noexcept {
    return ldap_add_ext(ld, dn, mods, ctrls, nullptr, msgid);
}

int modify(LDAP* ld, const char* dn, LDAPMod** mods, LDAPControl** ctrls, int* msgid) noexcept {
    return ldap_modify_ext(ld, dn, mods, ctrls, nullptr, msgid);
}

int remove(LDAP* ld, const char* dn, LDAPControl** ctrls, int* msgid) noexcept {
    return ldap_delete_ext(ld, dn, ctrls, nullptr, msgid);
}

int rename(LDAP* ld, const char* dn, const char* new_rdn, const char* new_superior, bool delete_old,
           LDAPControl** ctrls, int* msgid) noexcept {
    return ldap_rename(ld, dn, new_rdn, new_superior, delete_old ? 1 : 0, ctrls, nullptr, msgid);
}

int extended(LDAP* ld, const char* oid, const char* value, size_t size, LDAPControl** ctrls,
             int* msgid) noexcept {
    struct berval bv = bv_of(value, size);
    // Null and empty differ here: a null value omits the request value, while a non-null pointer
    // with size 0 sends an empty one.
    return ldap_extended_operation(ld, oid, value ? &bv : nullptr, ctrls, nullptr, msgid);
}

int passwd(LDAP* ld, const char* user, size_t user_size, const char* old_pw, size_t old_size,
           const char* new_pw, size_t new_size, LDAPControl** ctrls, int* msgid) noexcept {
    // Each field is converted first and then passed or withheld by its original pointer, so an
    // empty password is still sent but a null one is left out.
    struct berval u = bv_of(user, user_size), o = bv_of(old_pw, old_size), n = bv_of(new_pw, new_size);
    return ldap_passwd(ld, user ? &u : nullptr, old_pw ? &o : nullptr, new_pw ? &n : nullptr, ctrls, nullptr,
                       msgid);
}

int abandon(LDAP* ld, int msgid, LDAPControl** ctrls) noexcept {
    if (msgid < 0) return LDAP_PARAM_ERROR;  // libldap asserts on it
    return ldap_abandon_ext(ld, msgid, ctrls, nullptr);
}

int result_one(LDAP* ld, int msgid, struct timeval* timeout, LDAPMessage** message) noexcept {
    *message = nullptr;
    return ldap_result(ld, msgid, LDAP_MSG_ONE, timeout, message);
}

int result_all(LDAP* ld, int msgid, struct timeval* timeout, LDAPMessage** chain) noexcept {
    *chain = nullptr;
    return ldap_result(ld, msgid, LDAP_MSG_ALL, timeout, chain);
}

int message_id(LDAPMessage* message) noexcept { return ldap_msgid(message); }

FinalResult::~FinalResult() {
    memfree(matched);
    memfree(info);
    if (referrals) ber_memvfree(reinterpret_cast<void**>(referrals));
    if (controls) ldap_controls_free(controls);
    memfree(oid);
    if (value) ber_bvfree(value);
}

// The return value says whether parsing worked; the server's verdict is in out.code. Pass a fresh
// FinalResult, because the pointers are overwritten without freeing old ones. If the extended step
// fails, the fields already filled still belong to the holder. The final 0 in both calls leaves
// the message with the caller.
int parse_final(LDAP* ld, LDAPMessage* message, FinalResult& out) noexcept {
    int rc = ldap_parse_result(ld, message, &out.code, &out.matched, &out.info, &out.referrals, &out.controls, 0);
    if (rc != LDAP_SUCCESS) return rc;
    if (ldap_msgtype(message) == LDAP_RES_EXTENDED) {
        rc = ldap_parse_extended_result(ld, message, &out.oid, &out.value, 0);
    }
    return rc;
}

ReferenceParts::~ReferenceParts() {
    if (urls) ber_memvfree(reinterpret_cast<void**>(urls));
    if (controls) ldap_controls_free(controls);
}

int parse_reference(LDAP* ld, LDAPMessage* message, ReferenceParts& out) noexcept {
    return ldap_parse_reference(ld, message, &out.urls, &out.controls, 0);
}

IntermediateParts::~IntermediateParts() {
    memfree(oid);
    if (value) ber_bvfree(value);
    if (controls) ldap_controls_free(controls);
}

int parse_intermediate(LDAP* ld, LDAPMessage* message, IntermediateParts& out) noexcept {
    return ldap_parse_intermediate(ld, message, &out.oid, &out.value, &out.controls, 0);
}

// A parse failure and an entry without controls both give null. A non-null array belongs to the
// caller, who releases it with controls_free.
LDAPControl** entry_controls(LDAP* ld, LDAPMessage* entry) noexcept {
    LDAPControl** controls = nullptr;
    if (ldap_get_entry_controls(ld, entry, &controls) != LDAP_SUCCESS) return nullptr;
    return controls;
}

size_t control_count(LDAPControl** controls) noexcept {
    size_t n = 0;
    if (controls) {
        while (controls[n]) ++n;
    }
    return n;
}

// The index is not checked and must be below control_count. The outputs point into the control
// itself and are valid until controls_free. A null value means the control carried none, as
// opposed to an empty one.
void control_at(LDAPControl** controls, size_t index, const char** oid, const struct berval** value,
                bool* critical) noexcept {
    LDAPControl* control = controls[index];
    *oid = control->ldctl_oid;
    *value = control->ldctl_value.bv_val ? &control->ldctl_value : nullptr;
    *critical = control->ldctl_iscritical != 0;
}

void controls_free(LDAPControl** controls) noexcept {
    if (controls) ldap_controls_free(controls);
}

LDAPControl** new_request_controls(size_t count) noexcept {
    // One block: the pointer array, then the records it points at.
    const size_t head = (count + 1) * sizeof(LDAPControl*);
    void* block = calloc(1, head + count * sizeof(LDAPControl));
    if (!block) return nullptr;
    auto** array = static_cast<LDAPControl**>(block);
    auto* records = reinterpret_cast<LDAPControl*>(static_cast<char*>(block) + head);
    for (size_t i = 0; i < count; ++i) array[i] = &records[i];
    array[count] = nullptr;
    return array;
}

// Fills one record made by new_request_controls. The identifier and value are borrowed, so they
// must outlive the call that sends the request. The casts are there because libldap's struct has
// non-const members.
void set_request_control(LDAPControl** controls, size_t index, const char* oid, const char* value,
                         size_t size, bool critical) noexcept {
    LDAPControl* control = controls[index];
    control->ldctl_oid = const_cast<char*>(oid);
    control->ldctl_value.bv_val = const_cast<char*>(value);
    control->ldctl_value.bv_len = value ? size : 0;
    control->ldctl_iscritical = critical ? 1 : 0;
}

// One free releases array and records together. These must not go to controls_free, which would
// try to free the borrowed strings and each record separately.
void free_request_controls(LDAPControl** controls) noexcept { free(controls); }

// Writes a sequence holding one inner sequence per key, in order of priority. A single key "cn" in
// reverse order encodes as 30 09 30 07 04 02 63 6E 81 01 FF. On failure the output stays empty and
// the Ber owner frees the partial encoding.
int encode_sort_keys(const SortKey* keys, size_t count, struct berval* out) noexcept {
    out->bv_val = nullptr;
    out->bv_len = 0;
    Ber ber(ber_alloc_t(LBER_USE_DER));
    if (!ber) return LDAP_NO_MEMORY;
    if (ber_printf(ber.get(), "{") == -1) return LDAP_ENCODING_ERROR;
    for (size_t i = 0; i < count; ++i) {
        if (ber_printf(ber.get(), "{s", keys[i].name) == -1) return LDAP_ENCODING_ERROR;
        // The "t" format replaces the tag of the element that follows it. The tags 0x80 and 0x81
        // tell the two optional fields apart, so either can be missing.
        if (keys[i].rule && ber_printf(ber.get(), "ts", static_cast<ber_tag_t>(0x80), keys[i].rule) == -1) {
            return LDAP_ENCODING_ERROR;
        }
        // Written just for true, because DER leaves out a field that equals its default, here
        // false.
        if (keys[i].reverse && ber_printf(ber.get(), "tb", static_cast<ber_tag_t>(0x81), 1) == -1) {
            return LDAP_ENCODING_ERROR;
        }
        if (ber_printf(ber.get(), "}") == -1) return LDAP_ENCODING_ERROR;
    }
    if (ber_printf(ber.get(), "}") == -1) return LDAP_ENCODING_ERROR;
    // The 1 requests a copy of the bytes, so the result survives the encoder being freed on
    // return.
    if (ber_flatten2(ber.get(), out, 1) == -1) return LDAP_NO_MEMORY;
    return LDAP_SUCCESS;
}

int encode_paged(int size, const char* cookie, size_t cookie_size, struct berval* out) noexcept {
    out->bv_val = nullptr;
    out->bv_len = 0;
    Ber ber(ber_alloc_t(LBER_USE_DER));
    if (!ber) return LDAP_NO_MEMORY;
    // The first page has no cookie, but the field is mandatory, so null turns into an empty
    // string. A page size of 100 without a cookie encodes as 30 05 02 01 64 04 00.
    struct berval c = bv_of(cookie, cookie_size);
    if (ber_printf(ber.get(), "{iO}", size, &c) == -1) return LDAP_ENCODING_ERROR;
    if (ber_flatten2(ber.get(), out, 1) == -1) return LDAP_NO_MEMORY;
    return LDAP_SUCCESS;
}

int decode_paged(const char* value, size_t size, int* estimate, struct berval* cookie) noexcept {
    cookie->bv_val = nullptr;
    cookie->bv_len = 0;
    Reader reader(value, size);
    if (!reader.ber) return LDAP_NO_MEMORY;
    ber_int_t count = 0;
    // The "o" format allocates the cookie separately, so it outlives the reader; release it with
    // berval_free. The estimate is written on success alone, and an empty cookie means there are
    // no further pages.
    if (ber_scanf(reader.ber, "{io}", &count, cookie) == LBER_ERROR) return LDAP_DECODING_ERROR;
    *estimate = count;
    return LDAP_SUCCESS;
}

int decode_passwd(const char* value, size_t size, struct berval* out) noexcept {
    out->bv_val = nullptr;
    out->bv_len = 0;
    // A response without a value is valid and means no password was generated. Returning here also
    // keeps a null pointer away from the reader's memcpy.
    if (size == 0) return LDAP_SUCCESS;
    Reader reader(value, size);
    if (!reader.ber) return LDAP_NO_MEMORY;
    ber_len_t len = 0;
    if (ber_scanf(reader.ber, "{") == LBER_ERROR) return LDAP_DECODING_ERROR;
    // The tag is looked at before reading because the field is optional and the "o" format does
    // not check which tag it consumes.
    ber_tag_t tag = ber_peek_tag(reader.ber, &len);
    if (tag == LBER_DEFAULT) return LDAP_SUCCESS;  // an empty sequence
    if (tag != LDAP_TAG_EXOP_MODIFY_PASSWD_GEN) return LDAP_DECODING_ERROR;
    if (ber_scanf(reader.ber, "o", out) == LBER_ERROR) return LDAP_DECODING_ERROR;
    return LDAP_SUCCESS;
}

// Clears both members, so calling it again, or on an output left empty by a failed encoder, does
// nothing.
void berval_free(struct berval* bv) noexcept {
    if (bv->bv_val) {
        ber_memfree(bv->bv_val);
        bv->bv_val = nullptr;
    }
    bv->bv_len = 0;
}

}  // namespace orvel::adapter::v3
