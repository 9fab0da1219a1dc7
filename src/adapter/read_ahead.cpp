#include "adapter/libldap.h"
#include "adapter/read_ahead.h"

namespace orvel::adapter {

namespace {

Sockbuf* socket_buffer(LDAP* ld) noexcept {
    Sockbuf* sb = nullptr;
    if (!ld || ldap_get_option(ld, LDAP_OPT_SOCKBUF, &sb) != LDAP_OPT_SUCCESS) return nullptr;
    return sb;
}

}  // namespace

bool add_read_ahead(LDAP* ld, std::size_t size) noexcept {
    Sockbuf* sb = socket_buffer(ld);
    if (!sb) return false;
    if (ber_sockbuf_ctrl(sb, LBER_SB_OPT_HAS_IO, &ber_sockbuf_io_readahead) > 0) return true;
    // Without a transport below it the layer would have nothing to read
    // from: the handle must be connected.
    if (ber_sockbuf_ctrl(sb, LBER_SB_OPT_HAS_IO, &ber_sockbuf_io_tcp) <= 0 &&
        ber_sockbuf_ctrl(sb, LBER_SB_OPT_HAS_IO, &ber_sockbuf_io_fd) <= 0)  // ldapi
        return false;
    ber_len_t bytes = size;
    return ber_sockbuf_add_io(sb, &ber_sockbuf_io_readahead, LBER_SBIOD_LEVEL_PROVIDER, &bytes) == 0;
}

bool set_nonblocking(LDAP* ld, bool on) noexcept {
    Sockbuf* sb = socket_buffer(ld);
    if (!sb) return false;
    return ber_sockbuf_ctrl(sb, LBER_SB_OPT_SET_NONBLOCK, on ? reinterpret_cast<void*>(1) : nullptr) > 0;
}

}  // namespace orvel::adapter
