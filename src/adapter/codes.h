// libldap's result codes by name, for code above the
// adapter (which never sees ldap.h). codes.cpp checks every one against
// ldap.h at compile time.
#pragma once

namespace orvel::adapter {

namespace code {
// What a server answers (RFC 4511 and the LDAPv2 codes the table keeps).
constexpr int success = 0x00;
constexpr int operations_error = 0x01;
constexpr int compare_false = 0x05;
constexpr int compare_true = 0x06;
constexpr int other = 0x50;
// The table's client-side codes, onto which libldap's negative ones map.
constexpr int server_down = 0x51;
constexpr int local_error = 0x52;
constexpr int encoding_error = 0x53;
constexpr int decoding_error = 0x54;
constexpr int timeout = 0x55;
constexpr int auth_unknown = 0x56;
constexpr int filter_error = 0x57;
constexpr int user_cancelled = 0x58;
constexpr int param_error = 0x59;
constexpr int no_memory = 0x5a;

// libldap's own client-side codes.
constexpr int lib_server_down = -1;
constexpr int lib_local_error = -2;
constexpr int lib_encoding_error = -3;
constexpr int lib_decoding_error = -4;
constexpr int lib_timeout = -5;
constexpr int lib_auth_unknown = -6;
constexpr int lib_filter_error = -7;
constexpr int lib_user_cancelled = -8;
constexpr int lib_param_error = -9;
constexpr int lib_no_memory = -10;
constexpr int lib_connect_error = -11;
}  // namespace code

}  // namespace orvel::adapter
