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

bool add_read_ahead(LDAP* ld) noexcept {
    Sockbuf* sb = socket_buffer(ld);
    if (!sb) return false;
    if (ber_sockbuf_ctrl(sb, LBER_SB_OPT_HAS_IO, &ber_sockbuf_io_readahead)) return true;
    // Without a transport below it the layer would have nothing to read
    // from: the handle must be connected.
    if (!ber_sockbuf_ctrl(sb, LBER_SB_OPT_HAS_IO, &ber_sockbuf_io_tcp) &&
        !ber_sockbuf_ctrl(sb, LBER_SB_OPT_HAS_IO, &ber_sockbuf_io_fd))  // ldapi
        return false;
    ber_len_t size = kReadAheadSize;
    return ber_sockbuf_add_io(sb, &ber_sockbuf_io_readahead, LBER_SBIOD_LEVEL_PROVIDER, &size) == 0;
}

}  // namespace orvel::adapter
