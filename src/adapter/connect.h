// The blocking set-up calls of an LDAPv3 session (connect, StartTLS, SASL
// binds), each bounded by a deadline, and what they met on the way for
// saying what failed.
//
// libldap bounds the TCP connect by its network timeout, but its TLS
// handshake on the non-blocking socket (which it makes when that timeout
// is set) retries the reads without waiting and without an end (seen
// spinning a whole core for over 100 s against a stopped server), and the
// waits of its synchronous calls start afresh at every step. So while a
// step runs, a socket layer of ours sits below TLS and waits for every read
// and write until the deadline at most; the answers are waited for with
// the time that is left.
#pragma once

#include "adapter/types.h"

extern "C" {
typedef struct ldapcontrol LDAPControl;
}

namespace orvel::adapter::v3 {

// A point in time on CLOCK_MONOTONIC (Python's time.monotonic()), seconds.
double monotonic_now() noexcept;

// Which part of a step failed.
enum class Stage {
    kTcp,        // reaching the server
    kHandshake,  // the TLS handshake (ldaps:// or after StartTLS)
    kStartTls,   // the StartTLS request and its answer
    kBind,       // the SASL exchange
};

struct SetupReport {
    int rc = 0;
    int saved_errno = 0;
    Stage stage = Stage::kTcp;
    double deadline = -1;      // when the step had to end (negative: never)
    double limit = -1;         // seconds the step had (negative: no limit)
    bool timed_out = false;    // the deadline passed
    bool closed_early = false; // StartTLS: the server closed without a byte
    bool tls_answer = false;   // StartTLS: the server answered with a TLS record
};

// Registers the callback that puts the deadline layer on every new socket
// of the handle (ldap_initialize calls it once).
int watch_connects(LDAP* ld) noexcept;

// Each step runs until `deadline` (monotonic seconds) at most; a negative
// deadline means the handle's network timeout from now (none when unset).
// The handle's timeouts are as before afterwards. Returns report.rc.

// ldap_connect: the first URI that answers, TLS handshake included.
int connect(LDAP* ld, double deadline, SetupReport& report) noexcept;
// StartTLS: the extended operation, then the TLS handshake.
int start_tls(LDAP* ld, double deadline, SetupReport& report) noexcept;

// Non-interactive SASL bind through Cyrus SASL. Any of the strings may be
// null.
struct SaslSecrets {
    const char* user = nullptr;      // authentication id
    const char* password = nullptr;  // with its length, may hold any bytes
    size_t password_size = 0;
    const char* authzid = nullptr;
    const char* realm = nullptr;
};
// `response`, when given, receives the response controls of the last
// answer (the caller's to free with controls_free; null: none).
int sasl_bind(LDAP* ld, const char* mechanism, const SaslSecrets& secrets, LDAPControl** ctrls, double deadline,
              SetupReport& report, LDAPControl*** response = nullptr) noexcept;

// What the certificate of a server whose certificate check failed shows:
// libldap 2.5 with GnuTLS checks the chain, the dates and the host name
// inside the handshake and tells only that the check failed. Reads it over
// a second connection to the same server made without checks (sending
// nothing but the handshake, as the failed step reached it: ldaps:// or
// StartTLS), until the deadline (5 s from now at most).
struct CertificateFindings {
    bool examined = false;  // the certificate could be read
    bool other_host = false;
    bool expired = false;
    bool not_yet_valid = false;
    char host[256] = "";  // the host name it was checked against
};
void examine_certificate(LDAP* ld, bool start_tls, double deadline, CertificateFindings& out) noexcept;

}  // namespace orvel::adapter::v3
