/*
 * Encodes the sync request value and decodes the state, info and done values of LDAP content
 * synchronisation, all BER. Each decoder runs a Reader over a private copy of the bytes, taking
 * the fields in their fixed order and succeeding only if nothing is left over. A failed step marks
 * the Reader as failed for good, so a later at_end also answers false. When a decoder returns
 * false, its output may already be partly filled.
 */
#include "adapter/libldap.h"
#include "adapter/sync.h"

#include <memory>
#include <new>

namespace orvel::adapter::sync {

namespace {

// These are whole identifier octets: 0x80 is context class with number 0, and 0xa1 adds the
// constructed bit 0x20 to number 1.
constexpr ber_tag_t kBoolean = 0x01;
constexpr ber_tag_t kOctetString = 0x04;
constexpr ber_tag_t kEnumerated = 0x0a;
constexpr ber_tag_t kSequence = 0x30;
constexpr ber_tag_t kSet = 0x31;
constexpr ber_tag_t kNewCookieTag = 0x80;      // [0] IMPLICIT OCTET STRING
constexpr ber_tag_t kRefreshDeleteTag = 0xa1;  // [1] SEQUENCE
constexpr ber_tag_t kRefreshPresentTag = 0xa2;
constexpr ber_tag_t kSyncIdSetTag = 0xa3;

// A reader's element points into a buffer of its own; a writer's element
// owns the buffer that ber_printf grew.
struct BerFree {
    void operator()(BerElement* ber) const noexcept { ber_free(ber, 0); }
};
struct BerFreeAll {
    void operator()(BerElement* ber) const noexcept { ber_free(ber, 1); }
};

// Reads one value from a private copy of its bytes (liblber may write a
// NUL after a string it hands out, and the caller's buffer is read-only).
// Every step checks the element's tag and that it fits in what is left.
class Reader {
public:
    Reader(const char* data, std::size_t size) {
        try {
            copy_.assign(data, size);
            copy_.push_back('\0');
        } catch (const std::bad_alloc&) {
            return;
        }
        ber_.reset(ber_alloc_t(LBER_USE_DER));
        if (!ber_) return;
        struct berval bv;
        bv.bv_val = copy_.data();
        // The length leaves out the appended NUL, which is only room for a terminator after the
        // last string. The element points into copy_, so copy_ must not change from here on.
        bv.bv_len = size;
        ber_init2(ber_.get(), &bv, LBER_USE_DER);
        ok_ = true;
    }

    bool ok() const noexcept { return ok_; }

    ber_len_t remaining() const noexcept {
        ber_len_t n = 0;
        if (ber_get_option(ber_.get(), LBER_OPT_BER_REMAINING_BYTES, &n) != LBER_OPT_SUCCESS) return 0;
        return n;
    }

    // The next element's tag, or LBER_DEFAULT at the end.
    ber_tag_t peek() noexcept {
        ber_len_t len = 0;
        return peek(len);
    }
    ber_tag_t peek(ber_len_t& len) noexcept {
        len = 0;
        // A failed reader looks the same as the end of the value, so optional fields then seem
        // absent; at_end tells the two apart. Testing ok_ first also keeps remaining() from using
        // a null element.
        if (!ok_ || remaining() == 0) return LBER_DEFAULT;
        return ber_peek_tag(ber_.get(), &len);
    }

    bool at_end() noexcept { return ok_ && remaining() == 0; }

    // Enters a constructed element that must fill the rest of the value
    // (the outer element, or the last field of one).
    bool enter(ber_tag_t tag) noexcept {
        if (peek() != tag) return fail();
        ber_len_t len = 0;
        if (ber_skip_tag(ber_.get(), &len) != tag) return fail();
        // For 30 03 0a 01 01 the header gives 3 and 3 bytes remain, so it passes; one more byte
        // after the element would make it fail.
        if (len != remaining()) return fail();
        return true;
    }

    bool octets(ber_tag_t tag, std::string& out) noexcept {
        if (peek() != tag) return fail();
        struct berval bv = {0, nullptr};
        if (ber_skip_element(ber_.get(), &bv) != tag) return fail();
        try {
            out.assign(bv.bv_val ? bv.bv_val : "", bv.bv_len);
        } catch (const std::bad_alloc&) {
            return fail();
        }
        return true;
    }

    bool enumerated(int& out) noexcept {
        ber_len_t len = 0;
        if (peek(len) != kEnumerated || len == 0) return fail();
        ber_int_t value = 0;
        if (ber_get_enum(ber_.get(), &value) == LBER_DEFAULT) return fail();
        out = static_cast<int>(value);
        return true;
    }

    bool boolean(bool& out) noexcept {
        ber_len_t len = 0;
        if (peek(len) != kBoolean || len != 1) return fail();
        ber_int_t value = 0;
        if (ber_get_boolean(ber_.get(), &value) == LBER_DEFAULT) return fail();
        out = value != 0;
        return true;
    }

    // An optional cookie at the read position.
    bool cookie(Cookie& out) noexcept {
        // Another tag, or the end, means no cookie: nothing is consumed and `out` is unchanged. An
        // empty octet string still counts as a present cookie.
        if (peek() != kOctetString) return true;
        out.present = true;
        return octets(kOctetString, out.value);
    }

    bool uuid(std::string& out) noexcept {
        // A wrong length goes through fail() too, so the reader is marked as failed and not just
        // this call.
        return octets(kOctetString, out) && (out.size() == kUuidSize || fail());
    }

private:
    bool fail() noexcept {
        ok_ = false;
        return false;
    }

    // Declared before ber_, so it is destroyed after the element that points into it.
    std::string copy_;
    std::unique_ptr<BerElement, BerFree> ber_;
    bool ok_ = false;
};

}  // namespace

// Builds a SEQUENCE of mode, optional cookie and optional hint. Mode 3 with cookie "ab" and the
// hint set gives 30 0a 0a 01 03 04 02 61 62 01 01 ff; mode 1 alone gives 30 03 0a 01 01.
// `has_cookie` keeps an empty cookie distinct from none, and a null `cookie` needs a size of 0.
bool encode_request(int mode, const char* cookie, std::size_t cookie_size, bool has_cookie,
                    bool reload_hint, std::string& out) noexcept {
    std::unique_ptr<BerElement, BerFreeAll> ber(ber_alloc_t(LBER_USE_DER));
    if (!ber) return false;
    if (ber_printf(ber.get(), "{e", static_cast<ber_int_t>(mode)) == -1) return false;
    if (has_cookie) {
        struct berval bv;
        bv.bv_val = const_cast<char*>(cookie ? cookie : "");
        bv.bv_len = cookie_size;
        if (ber_printf(ber.get(), "O", &bv) == -1) return false;
    }
    // reloadHint is DEFAULT FALSE: DER leaves a default value out.
    if (reload_hint && ber_printf(ber.get(), "b", static_cast<ber_int_t>(1)) == -1) return false;
    if (ber_printf(ber.get(), "N}") == -1) return false;
    struct berval* flat = nullptr;
    if (ber_flatten(ber.get(), &flat) != 0 || !flat) return false;
    bool ok = true;
    try {
        out.assign(flat->bv_val, flat->bv_len);
    } catch (const std::bad_alloc&) {
        ok = false;
    }
    // The flattened copy is separate from the element's buffer and needs its own release, also
    // when the assignment ran out of memory.
    ber_bvfree(flat);
    return ok;
}

bool decode_state(const char* data, std::size_t size, StateValue& out) noexcept {
    Reader r(data, size);
    if (!r.ok() || !r.enter(kSequence) || !r.enumerated(out.state)) return false;
    // The range check relies on the state constants running without gaps from kPresent to kDelete.
    if (out.state < kPresent || out.state > kDelete) return false;
    return r.uuid(out.uuid) && r.cookie(out.cookie) && r.at_end();
}

// The outer tag selects the kind, and an empty or unknown value is refused. Defaults are set
// before the optional boolean is read: a2 00 gives kRefreshPresent with the flag true, while a2 03
// 01 01 00 gives it false.
bool decode_info(const char* data, std::size_t size, InfoValue& out) noexcept {
    Reader r(data, size);
    if (!r.ok()) return false;
    const ber_tag_t tag = r.peek();
    switch (tag) {
    case kNewCookieTag:
        out.kind = kNewCookie;
        out.cookie.present = true;
        // The tag replaces the octet string's own, so the cookie is read directly, with no
        // sequence to enter.
        return r.octets(kNewCookieTag, out.cookie.value) && r.at_end();
    case kRefreshDeleteTag:
    case kRefreshPresentTag:
        out.kind = tag == kRefreshDeleteTag ? kRefreshDelete : kRefreshPresent;
        out.flag = true;  // refreshDone DEFAULT TRUE
        if (!r.enter(tag) || !r.cookie(out.cookie)) return false;
        if (r.peek() == kBoolean && !r.boolean(out.flag)) return false;
        return r.at_end();
    case kSyncIdSetTag:
        out.kind = kSyncIdSet;
        out.flag = false;  // refreshDeletes DEFAULT FALSE
        if (!r.enter(tag) || !r.cookie(out.cookie)) return false;
        if (r.peek() == kBoolean && !r.boolean(out.flag)) return false;
        // The set must be the last field, filling the rest of the value, so the end of the value
        // also ends the loop below.
        if (!r.enter(kSet)) return false;
        while (!r.at_end()) {
            try {
                out.uuids.emplace_back();
            } catch (const std::bad_alloc&) {
                return false;
            }
            // Returning here matters for the loop too: at_end stays false on a failed reader and
            // would never end it.
            if (!r.uuid(out.uuids.back())) return false;
        }
        return r.ok();
    default:
        return false;
    }
}

// Both fields are optional, so 30 00 is valid. An absent boolean leaves `refresh_deletes` as the
// caller set it, unlike the flag in decode_info.
bool decode_done(const char* data, std::size_t size, DoneValue& out) noexcept {
    Reader r(data, size);
    if (!r.ok() || !r.enter(kSequence) || !r.cookie(out.cookie)) return false;
    if (r.peek() == kBoolean && !r.boolean(out.refresh_deletes)) return false;
    return r.at_end();
}

}  // namespace orvel::adapter::sync
