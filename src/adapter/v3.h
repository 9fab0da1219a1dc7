// LDAPv3 sessions: connecting by URI, TLS, SASL, the message-level
// operations with controls, and reading their results. One libldap call
// each unless said otherwise; message ids come back through `*msgid`, and
// the return value is a libldap result code (0 on success).
#pragma once

#include "adapter/types.h"

#include <sys/time.h>

extern "C" {
typedef struct ldapcontrol LDAPControl;
}

namespace orvel::adapter::v3 {

// ldap_initialize, then LDAPv3, referral chasing on or off and the network
// timeout (seconds; negative: none), which also bounds the blocking calls
// below (StartTLS, SASL binds). Nothing is sent yet.
int initialize(LDAP** ld, const char* uri, bool referrals, double network_timeout) noexcept;

// TLS settings for a context of the handle's own, made by apply_tls (which
// must run before connect). Null strings are left out; require_cert is one
// of LDAP_OPT_X_TLS_NEVER/ALLOW/TRY/DEMAND (0, 3, 4, 2: see tls_require);
// min_version 0 (library default), 0x303 (TLS 1.2) or 0x304 (TLS 1.3).
struct TlsSettings {
    const char* ca_file = nullptr;
    const char* ca_dir = nullptr;
    const char* cert_file = nullptr;
    const char* key_file = nullptr;
    int require_cert = 0;
    int min_version = 0;
};
// The LDAP_OPT_X_TLS_* value of "never", "allow", "try", "demand"; -1 for
// any other name.
int tls_require(const char* name) noexcept;
int apply_tls(LDAP* ld, const TlsSettings& tls) noexcept;

// ldap_connect: opens the connection to the first URI that answers.
int connect(LDAP* ld) noexcept;
// ldap_start_tls_s.
int start_tls(LDAP* ld) noexcept;
// ldap_unbind_ext.
void unbind(LDAP* ld) noexcept;

// The socket (LDAP_OPT_DESC), -1 when there is none.
int descriptor(LDAP* ld) noexcept;
// Whether libldap's socket buffer already holds bytes that a poll on the
// descriptor would not show (LBER_SB_OPT_DATA_READY).
bool data_ready(LDAP* ld) noexcept;

// Non-interactive SASL bind through Cyrus SASL (blocking). Any of the
// strings may be null.
struct SaslSecrets {
    const char* user = nullptr;      // authentication id
    const char* password = nullptr;  // with its length, may hold any bytes
    size_t password_size = 0;
    const char* authzid = nullptr;
    const char* realm = nullptr;
};
int sasl_bind(LDAP* ld, const char* mechanism, const SaslSecrets& secrets, LDAPControl** ctrls) noexcept;

int simple_bind(LDAP* ld, const char* dn, const char* password, size_t size, LDAPControl** ctrls,
                int* msgid) noexcept;
int search(LDAP* ld, const char* base, int scope, const char* filter, char** attrs, int attrsonly,
           LDAPControl** ctrls, int time_limit, int size_limit, int* msgid) noexcept;
int compare(LDAP* ld, const char* dn, const char* attr, const char* value, size_t size,
            LDAPControl** ctrls, int* msgid) noexcept;
int add(LDAP* ld, const char* dn, LDAPMod** mods, LDAPControl** ctrls, int* msgid) noexcept;
int modify(LDAP* ld, const char* dn, LDAPMod** mods, LDAPControl** ctrls, int* msgid) noexcept;
int remove(LDAP* ld, const char* dn, LDAPControl** ctrls, int* msgid) noexcept;
int rename(LDAP* ld, const char* dn, const char* new_rdn, const char* new_superior, bool delete_old,
           LDAPControl** ctrls, int* msgid) noexcept;
// `value` null: no request value.
int extended(LDAP* ld, const char* oid, const char* value, size_t size, LDAPControl** ctrls,
             int* msgid) noexcept;
// RFC 3062 password modify; null strings are left out of the request.
int passwd(LDAP* ld, const char* user, size_t user_size, const char* old_pw, size_t old_size,
           const char* new_pw, size_t new_size, LDAPControl** ctrls, int* msgid) noexcept;
int abandon(LDAP* ld, int msgid, LDAPControl** ctrls) noexcept;

// Message types of ldap.h that the session module tells apart.
enum MessageType : int {
    kSearchEntry = 0x64,
    kSearchResult = 0x65,
    kSearchReference = 0x73,
    kIntermediate = 0x79,
};

// One message of `msgid` (LDAP_MSG_ONE): its type, 0 when none arrived
// within `timeout` (null: wait without limit), -1 on failure (the handle's
// result code says why).
int result_one(LDAP* ld, int msgid, struct timeval* timeout, LDAPMessage** message) noexcept;
// The whole answer of `msgid` (LDAP_MSG_ALL) as one chain, once its final
// result is in: returns like result_one, 0 while the answer is incomplete
// (what has arrived stays queued in libldap).
int result_all(LDAP* ld, int msgid, struct timeval* timeout, LDAPMessage** chain) noexcept;
// The message's id.
int message_id(LDAPMessage* message) noexcept;

// What a final result carries; every pointer is libldap's, freed by the
// holder's destructor.
struct FinalResult {
    int code = 0;
    char* matched = nullptr;
    char* info = nullptr;
    char** referrals = nullptr;
    LDAPControl** controls = nullptr;
    char* oid = nullptr;              // extended results
    struct berval* value = nullptr;   // extended results
    FinalResult() = default;
    FinalResult(const FinalResult&) = delete;
    FinalResult& operator=(const FinalResult&) = delete;
    ~FinalResult();
};
// ldap_parse_result (and ldap_parse_extended_result for an extended
// result) without freeing the message; a libldap code on failure.
int parse_final(LDAP* ld, LDAPMessage* message, FinalResult& out) noexcept;

struct ReferenceParts {
    char** urls = nullptr;
    LDAPControl** controls = nullptr;
    ReferenceParts() = default;
    ReferenceParts(const ReferenceParts&) = delete;
    ReferenceParts& operator=(const ReferenceParts&) = delete;
    ~ReferenceParts();
};
int parse_reference(LDAP* ld, LDAPMessage* message, ReferenceParts& out) noexcept;

struct IntermediateParts {
    char* oid = nullptr;
    struct berval* value = nullptr;
    LDAPControl** controls = nullptr;
    IntermediateParts() = default;
    IntermediateParts(const IntermediateParts&) = delete;
    IntermediateParts& operator=(const IntermediateParts&) = delete;
    ~IntermediateParts();
};
int parse_intermediate(LDAP* ld, LDAPMessage* message, IntermediateParts& out) noexcept;

// The controls of an entry message (read before its attributes are walked,
// which writes into its bytes); null when it has none.
LDAPControl** entry_controls(LDAP* ld, LDAPMessage* entry) noexcept;

// Controls handed over by libldap: reading and releasing them.
size_t control_count(LDAPControl** controls) noexcept;
void control_at(LDAPControl** controls, size_t index, const char** oid, const struct berval** value,
                bool* critical) noexcept;
void controls_free(LDAPControl** controls) noexcept;

// Request controls built by the caller: an array of `count` records that
// point at the caller's bytes (nothing is copied), null-terminated.
LDAPControl** new_request_controls(size_t count) noexcept;
// `value` null: the control has no value.
void set_request_control(LDAPControl** controls, size_t index, const char* oid, const char* value,
                         size_t size, bool critical) noexcept;
void free_request_controls(LDAPControl** controls) noexcept;

// Control values of the sort, paged results and password modify
// extensions (BER, into malloc'd bytes released with memfree).
struct SortKey {
    const char* name;
    const char* rule;  // null: the attribute's own ordering
    bool reverse;
};
int encode_sort_keys(const SortKey* keys, size_t count, struct berval* out) noexcept;
int encode_paged(int size, const char* cookie, size_t cookie_size, struct berval* out) noexcept;
// The page response's estimate and cookie (into `cookie`, malloc'd).
int decode_paged(const char* value, size_t size, int* estimate, struct berval* cookie) noexcept;
// The generated password of a password modify response (`out` empty
// when it carries none).
int decode_passwd(const char* value, size_t size, struct berval* out) noexcept;
void berval_free(struct berval* bv) noexcept;


}  // namespace orvel::adapter::v3
