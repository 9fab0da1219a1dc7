#include "adapter/gssapi.h"

#include "adapter/libldap.h"

#include <gssapi/gssapi.h>
#include <gssapi/gssapi_ext.h>
#include <gssapi/gssapi_krb5.h>
#include <sasl/sasl.h>

#include <cstring>
#include <functional>

namespace orvel::adapter::gssapi {

namespace {

// GSS-API's text for a status, major then minor, "; "-separated.
void append_status(std::string& out, OM_uint32 status, int type) {
    OM_uint32 context = 0, minor = 0;
    do {
        gss_buffer_desc text = GSS_C_EMPTY_BUFFER;
        if (GSS_ERROR(gss_display_status(&minor, status, type, GSS_C_NO_OID, &context, &text))) break;
        if (!out.empty()) out += "; ";
        out.append(static_cast<const char*>(text.value), text.length);
        gss_release_buffer(&minor, &text);
    } while (context != 0);
}

CredentialProblem classify(OM_uint32 major, OM_uint32 minor, bool keytab) {
    if (GSS_ROUTINE_ERROR(major) == GSS_S_CREDENTIALS_EXPIRED) return CredentialProblem::kExpired;
    if (GSS_ROUTINE_ERROR(major) == GSS_S_BAD_NAME || GSS_ROUTINE_ERROR(major) == GSS_S_BAD_NAMETYPE) {
        return CredentialProblem::kPrincipal;
    }
    if (keytab) return CredentialProblem::kKeytab;
    if (GSS_ROUTINE_ERROR(major) == GSS_S_NO_CRED) return CredentialProblem::kNoTicket;
    (void)minor;
    return CredentialProblem::kOther;
}

struct BindState {
    gss_cred_id_t creds;
    const char* authzid;
    bool handed = false;
};

// Runs before the mechanism's first token is made (the GSS-API mechanisms
// ask for the authorization id first): the bind's SASL context exists now,
// so the credentials go on it, and the prompt gets its answer.
int hand_credentials(LDAP* ld, unsigned, void* defaults, void* prompts) {
    auto* state = static_cast<BindState*>(defaults);
    if (!state->handed) {
        if (ldap_set_option(ld, LDAP_OPT_X_SASL_GSS_CREDS, state->creds) != LDAP_OPT_SUCCESS) return LDAP_LOCAL_ERROR;
        state->handed = true;
    }
    for (auto* prompt = static_cast<sasl_interact_t*>(prompts); prompt->id != SASL_CB_LIST_END; ++prompt) {
        const char* answer = "";
        if (prompt->id == SASL_CB_USER && state->authzid) {
            answer = state->authzid;
        } else if (prompt->defresult) {
            answer = prompt->defresult;
        }
        prompt->result = answer;
        prompt->len = static_cast<unsigned>(strlen(answer));
    }
    return LDAP_SUCCESS;
}

}  // namespace

Credentials::~Credentials() {
    if (handle) {
        OM_uint32 minor = 0;
        gss_cred_id_t cred = static_cast<gss_cred_id_t>(handle);
        gss_release_cred(&minor, &cred);
    }
}

bool acquire(const char* ccache, const char* keytab, const char* principal, Credentials& out,
             CredentialProblem& problem, std::string& message) noexcept {
    problem = CredentialProblem::kNone;
    OM_uint32 major = 0, minor = 0;
    gss_name_t name = GSS_C_NO_NAME;
    if (principal) {
        gss_buffer_desc text = {strlen(principal), const_cast<char*>(principal)};
        major = gss_import_name(&minor, &text, GSS_KRB5_NT_PRINCIPAL_NAME, &name);
        if (GSS_ERROR(major)) {
            problem = CredentialProblem::kPrincipal;
            append_status(message, major, GSS_C_GSS_CODE);
            append_status(message, minor, GSS_C_MECH_CODE);
            return false;
        }
    }
    // Tickets made from a keytab go to a cache of their own, never the
    // default one that other connections and programs use; one cache per
    // keytab and principal, so later binds reuse its tickets.
    std::string memory;
    gss_key_value_element_desc elements[2];
    gss_key_value_set_desc store = {0, elements};
    try {
        if (keytab) {
            memory = "MEMORY:orvel-" + std::to_string(std::hash<std::string>{}(std::string(keytab) + "\n" +
                                                                             (principal ? principal : "")));
            elements[store.count++] = {"client_keytab", keytab};
            elements[store.count++] = {"ccache", ccache ? ccache : memory.c_str()};
        } else if (ccache) {
            elements[store.count++] = {"ccache", ccache};
        }
    } catch (...) {
        problem = CredentialProblem::kOther;
        return false;
    }
    gss_cred_id_t cred = GSS_C_NO_CREDENTIAL;
    OM_uint32 lifetime = 0;
    major = gss_acquire_cred_from(&minor, name, GSS_C_INDEFINITE, GSS_C_NO_OID_SET, GSS_C_INITIATE,
                                  store.count ? &store : GSS_C_NO_CRED_STORE, &cred, nullptr, &lifetime);
    if (name != GSS_C_NO_NAME) {
        OM_uint32 ignored = 0;
        gss_release_name(&ignored, &name);
    }
    try {
        if (GSS_ERROR(major)) {
            problem = classify(major, minor, keytab != nullptr);
            append_status(message, major, GSS_C_GSS_CODE);
            append_status(message, minor, GSS_C_MECH_CODE);
            return false;
        }
        out.handle = cred;
        // A keytab's tickets are made when first needed; a cache's are
        // there already, and may have run out.
        if (!keytab && lifetime == 0) {
            problem = CredentialProblem::kExpired;
            message = "the Kerberos ticket has expired";
            return false;
        }
    } catch (...) {
        problem = CredentialProblem::kOther;
        return false;
    }
    return true;
}

int sasl_bind(LDAP* ld, const char* mechanism, const Credentials& creds, const char* authzid,
              LDAPControl** ctrls) noexcept {
    BindState state{static_cast<gss_cred_id_t>(creds.handle), authzid};
    int rc = ldap_sasl_interactive_bind_s(ld, nullptr, mechanism, ctrls, nullptr, LDAP_SASL_QUIET,
                                          hand_credentials, &state);
    // A mechanism that never asked would have used the default cache.
    if (rc == LDAP_SUCCESS && creds.handle && !state.handed) rc = LDAP_LOCAL_ERROR;
    return rc;
}

int set_nocanon(LDAP* ld, bool on) noexcept {
    return ldap_set_option(ld, LDAP_OPT_X_SASL_NOCANON, on ? LDAP_OPT_ON : LDAP_OPT_OFF);
}

void protection(LDAP* ld, bool* tls, int* sasl_ssf) noexcept {
    *tls = ldap_tls_inplace(ld) != 0;
    ber_len_t ssf = 0;  // what libldap writes for this option, not a sasl_ssf_t
    *sasl_ssf = ldap_get_option(ld, LDAP_OPT_X_SASL_SSF, &ssf) == LDAP_OPT_SUCCESS ? static_cast<int>(ssf) : 0;
}

}  // namespace orvel::adapter::gssapi
