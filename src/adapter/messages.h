// Result messages: waiting for them, walking their entries in one pass,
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

// ldap_get_attribute_ber: the next attribute's name and values in place.
// 0 with name->bv_val null at the end of the entry; nonzero when the rest of
// the entry cannot be decoded. `values` is an array ending with a null
// bv_val (or null), to release with values_free.
int get_attribute_ber(LDAP* ld, LDAPMessage* entry, BerElement* ber, struct berval* name,
                      struct berval** values) noexcept;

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

// ber_free(ber, 0): the walk's state only; the message keeps its buffer.
void ber_release(BerElement* ber) noexcept;
// ber_memfree for the values array of get_attribute_ber.
void values_free(struct berval* values) noexcept;

struct ChainFree {
    void operator()(LDAPMessage* chain) const noexcept { msgfree(chain); }
};
struct BerRelease {
    void operator()(BerElement* ber) const noexcept { ber_release(ber); }
};
struct ValuesFree {
    void operator()(struct berval* values) const noexcept { values_free(values); }
};
using Chain = std::unique_ptr<LDAPMessage, ChainFree>;
using AttributeWalk = std::unique_ptr<BerElement, BerRelease>;
using Values = std::unique_ptr<struct berval, ValuesFree>;

}  // namespace orvel::adapter
