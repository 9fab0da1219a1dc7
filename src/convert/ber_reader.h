// A bounds-checked reader over encoded bytes that are not its own: it only
// reads. Every length is checked against what is left of the element that
// encloses it; the indefinite form and lengths of more than four octets
// are refused (no LDAP message needs either).
#pragma once

#include <cstddef>

namespace orvel {

constexpr unsigned char kBerOctetString = 0x04;
constexpr unsigned char kBerSequence = 0x30;
constexpr unsigned char kBerSet = 0x31;

struct BerReader {
    const unsigned char* p;
    std::size_t left;

    // The next element, which must carry `tag` (one octet): its contents.
    bool element(unsigned char tag, const unsigned char*& data, std::size_t& size) noexcept {
        if (left < 2 || p[0] != tag) return false;
        std::size_t length = p[1];
        std::size_t header = 2;
        if (length & 0x80) {
            const std::size_t octets = length & 0x7f;
            if (octets == 0 || octets > 4 || left - 2 < octets) return false;
            length = 0;
            for (std::size_t i = 0; i < octets; ++i) length = (length << 8) | p[2 + i];
            header += octets;
        }
        if (length > left - header) return false;
        data = p + header;
        size = length;
        p += header + length;
        left -= header + length;
        return true;
    }
};

}  // namespace orvel
