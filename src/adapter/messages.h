// Result messages: waiting for them, laying their entries open for the walk,
// and releasing what libldap handed over.
#pragma once

#include "adapter/types.h"

#include <sys/time.h>

namespace orvel::adapter {

// ldap_result: the message type, 0 on time-out, -1 on failure.
int result(LDAP* ld, int msgid, int all, struct timeval* timeout, LDAPMessage** chain) noexcept;

// The last message of a chain: the final result of a complete response,
// the one message of a single one.
LDAPMessage* last_message(LDAP* ld, LDAPMessage* chain) noexcept;

// ldap_parse_result for a message that carries a result (anything but a
// search entry, reference or intermediate response): its result code,
// matched DN and diagnostic text become the handle's error state.
void keep_outcome(LDAP* ld, LDAPMessage* message) noexcept;

// ldap_msgfree; a null chain is left alone.
void msgfree(LDAPMessage* chain) noexcept;
// Frees the messages of `chain` before `keep` (one of its messages) and
// returns what is left of the chain, which starts at `keep`.
LDAPMessage* free_until(LDAPMessage* chain, LDAPMessage* keep) noexcept;

// ldap_next_message / ldap_msgtype: every message of a chain, and its type.
LDAPMessage* next_message(LDAP* ld, LDAPMessage* message) noexcept;
int msgtype(LDAPMessage* message) noexcept;

// ldap_first_entry / ldap_next_entry: the chain's entries in order, null
// after the last.
LDAPMessage* first_entry(LDAP* ld, LDAPMessage* chain) noexcept;
LDAPMessage* next_entry(LDAP* ld, LDAPMessage* entry) noexcept;

// ldap_get_dn_ber: the entry's DN in place (pointing into the message) and
// the BerElement that walks its attributes. 0 on success; otherwise the
// handle's result code says why and `ber` is null.
int get_dn_ber(LDAP* ld, LDAPMessage* entry, BerElement** ber, struct berval* dn) noexcept;

// An entry laid open for a walk of the caller's own: the DN and the
// encoded attributes, all in place in the message. liblber has read the
// header of the first attribute (a SEQUENCE): `first` holds its contents,
// `rest` the encoded attributes after it. libldap's own attribute walk must
// not run over the same entry (it writes into the message).
struct EntryParts {
    struct berval dn;
    bool has_attributes;   // the list is not empty
    bool first_readable;   // its first element has a sound SEQUENCE header
    struct berval first;
    struct berval rest;
};

// 0 with `parts` filled; otherwise the DN or the list's own header cannot
// be read, and the handle's result code says why (as get_dn_ber).
int entry_parts(LDAP* ld, LDAPMessage* entry, EntryParts* parts) noexcept;

struct ChainFree {
    void operator()(LDAPMessage* chain) const noexcept { msgfree(chain); }
};
using Chain = std::unique_ptr<LDAPMessage, ChainFree>;

}  // namespace orvel::adapter
