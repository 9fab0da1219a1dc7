#include "adapter/libldap.h"
#include "adapter/messages.h"

namespace orvel::adapter {

int result(LDAP* ld, int msgid, int all, struct timeval* timeout, LDAPMessage** chain) noexcept {
    return ldap_result(ld, msgid, all, timeout, chain);
}

LDAPMessage* last_message(LDAP* ld, LDAPMessage* chain) noexcept {
    LDAPMessage* last = chain;
    while (LDAPMessage* next = ldap_next_message(ld, last)) last = next;
    return last;
}

void keep_outcome(LDAP* ld, LDAPMessage* message) noexcept {
    switch (ldap_msgtype(message)) {
    case LDAP_RES_SEARCH_ENTRY:
    case LDAP_RES_SEARCH_REFERENCE:
    case LDAP_RES_INTERMEDIATE:
    case -1:
        return;
    default:
        ldap_parse_result(ld, message, nullptr, nullptr, nullptr, nullptr, nullptr, 0);
    }
}

void msgfree(LDAPMessage* chain) noexcept {
    if (chain) ldap_msgfree(chain);
}

LDAPMessage* free_until(LDAPMessage* chain, LDAPMessage* keep) noexcept {
    // Unlinking the head is one step: the chain is not walked.
    while (chain && chain != keep) ldap_msgfree(ldap_delete_result_entry(&chain, chain));
    return chain;
}

LDAPMessage* next_message(LDAP* ld, LDAPMessage* message) noexcept {
    return ldap_next_message(ld, message);
}

int msgtype(LDAPMessage* message) noexcept {
    return ldap_msgtype(message);
}

LDAPMessage* first_entry(LDAP* ld, LDAPMessage* chain) noexcept {
    return ldap_first_entry(ld, chain);
}

LDAPMessage* next_entry(LDAP* ld, LDAPMessage* entry) noexcept {
    return ldap_next_entry(ld, entry);
}

int get_dn_ber(LDAP* ld, LDAPMessage* entry, BerElement** ber, struct berval* dn) noexcept {
    *ber = nullptr;
    int rc = ldap_get_dn_ber(ld, entry, ber, dn);
    if (rc != LDAP_SUCCESS) {
        // Not every failure path records its code in the handle (running
        // out of memory for the BerElement does not); the caller reports
        // from the handle.
        ldap_set_option(ld, LDAP_OPT_RESULT_CODE, &rc);
    }
    return rc;
}

int entry_parts(LDAP* ld, LDAPMessage* entry, EntryParts* parts) noexcept {
    *parts = EntryParts{};
    BerElement* ber = nullptr;
    int rc = get_dn_ber(ld, entry, &ber, &parts->dn);
    if (rc != LDAP_SUCCESS) return rc;
    // get_dn_ber leaves the element inside the attribute list, its end set
    // to the list's end.
    ber_len_t before = 0;
    ber_get_option(ber, LBER_OPT_BER_REMAINING_BYTES, &before);
    if (before > 0) {
        parts->has_attributes = true;
        struct berval first{};
        const ber_tag_t tag = ber_skip_element(ber, &first);
        ber_len_t after = 0;
        ber_get_option(ber, LBER_OPT_BER_REMAINING_BYTES, &after);
        // The header: one tag octet and at most five length octets (the
        // long form with up to four); the indefinite form has no contents.
        if (tag == LBER_SEQUENCE && after <= before && first.bv_len <= before - after &&
            before - after - first.bv_len >= 2 && before - after - first.bv_len <= 6) {
            parts->first_readable = true;
            parts->first = first;
            parts->rest.bv_val = first.bv_val + first.bv_len;
            parts->rest.bv_len = after;
        }
    }
    ber_free(ber, 0);
    return LDAP_SUCCESS;
}

}  // namespace orvel::adapter
