// Kerberos for SASL binds: GSS-API credentials taken from a credential
// cache or a client keytab of the caller's choice, handed to one
// connection's bind (LDAP_OPT_X_SASL_GSS_CREDS) instead of the process's
// default cache, and the per-handle SASL options a Kerberos bind needs.
#pragma once

#include "adapter/types.h"

#include <string>

extern "C" {
typedef struct ldapcontrol LDAPControl;
}

namespace orvel::adapter::gssapi {

// One credential handle, released with the object.
class Credentials {
public:
    Credentials() = default;
    Credentials(const Credentials&) = delete;
    Credentials& operator=(const Credentials&) = delete;
    ~Credentials();
    void* handle = nullptr;  // gss_cred_id_t
};

// What went wrong while acquiring credentials.
enum class CredentialProblem { kNone, kNoTicket, kExpired, kKeytab, kPrincipal, kOther };

// gss_acquire_cred_from: from `ccache` (a cache name such as FILE:/path;
// null: the default cache) or, with `keytab`, from that client keytab
// (tickets then go to a memory cache private to that keytab and principal).
// `principal` (null: the cache's or the keytab's first) names the client.
// False with `problem` and GSS-API's own text in `message`.
bool acquire(const char* ccache, const char* keytab, const char* principal, Credentials& out,
             CredentialProblem& problem, std::string& message) noexcept;

// ldap_sasl_interactive_bind_s with `creds` set on the bind's SASL context
// before the mechanism starts its exchange; the authorization id (null:
// none) answers the mechanism's only prompt.
int sasl_bind(LDAP* ld, const char* mechanism, const Credentials& creds, const char* authzid,
              LDAPControl** ctrls) noexcept;

// LDAP_OPT_X_SASL_NOCANON on the handle: the SASL service host is the
// URI's host as written, never canonicalised through the resolver.
int set_nocanon(LDAP* ld, bool on) noexcept;

// What protects the connection: TLS in place, and the SASL security
// layer's strength (LDAP_OPT_X_SASL_SSF: 0 none, 1 integrity, more sealed).
void protection(LDAP* ld, bool* tls, int* sasl_ssf) noexcept;

}  // namespace orvel::adapter::gssapi
