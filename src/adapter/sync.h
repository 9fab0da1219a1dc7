// RFC 4533 content synchronisation: the Sync Request control value that a
// client sends, and the Sync State and Sync Done controls and Sync Info
// intermediate message that the server answers with. Encoded and decoded
// with liblber; every decoder checks each length against what is left, so
// a hostile value gives `false`, never a read past its end.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace orvel::adapter::sync {

// Modes of the Sync Request.
constexpr int kRefreshOnly = 1;
constexpr int kRefreshAndPersist = 3;

// States of the Sync State control.
enum State { kPresent = 0, kAdd = 1, kModify = 2, kDelete = 3 };

// Kinds of the Sync Info message (its CHOICE tags).
enum InfoKind { kNewCookie = 0, kRefreshDelete = 1, kRefreshPresent = 2, kSyncIdSet = 3 };

constexpr std::size_t kUuidSize = 16;

struct Cookie {
    bool present = false;
    std::string value;
};

struct StateValue {
    int state = 0;
    std::string uuid;  // 16 bytes
    Cookie cookie;
};

struct InfoValue {
    int kind = 0;
    Cookie cookie;
    // refreshDone for refreshDelete/refreshPresent (default true),
    // refreshDeletes for syncIdSet (default false), false for newcookie.
    bool flag = false;
    std::vector<std::string> uuids;  // syncIdSet only
};

struct DoneValue {
    Cookie cookie;
    bool refresh_deletes = false;
};

// Encodes syncRequestValue into `out`; false when liblber fails (memory).
bool encode_request(int mode, const char* cookie, std::size_t cookie_size, bool has_cookie,
                    bool reload_hint, std::string& out) noexcept;

// Decoders: false when the value is not a well-formed encoding (a wrong
// tag, a length past the end, a state out of range, a UUID that is not 16
// bytes, bytes left over).
bool decode_state(const char* data, std::size_t size, StateValue& out) noexcept;
bool decode_info(const char* data, std::size_t size, InfoValue& out) noexcept;
bool decode_done(const char* data, std::size_t size, DoneValue& out) noexcept;

}  // namespace orvel::adapter::sync
