// The names of codes.h, checked against ldap.h.
#include "adapter/codes.h"
#include "adapter/libldap.h"

namespace orvel::adapter {

// Each assertion is settled at compile time and leaves no run-time code: a constant that differs
// from libldap's macro stops the build.
static_assert(code::success == LDAP_SUCCESS);
static_assert(code::operations_error == LDAP_OPERATIONS_ERROR);
static_assert(code::compare_false == LDAP_COMPARE_FALSE);
static_assert(code::compare_true == LDAP_COMPARE_TRUE);
static_assert(code::other == LDAP_OTHER);

// libldap raises these itself on the client side, no server sends them; OpenLDAP numbers them
// below zero (LDAP_SERVER_DOWN is -1), so they cannot collide with the protocol's result codes
// above.
static_assert(code::lib_server_down == LDAP_SERVER_DOWN);
static_assert(code::lib_local_error == LDAP_LOCAL_ERROR);
static_assert(code::lib_encoding_error == LDAP_ENCODING_ERROR);
static_assert(code::lib_decoding_error == LDAP_DECODING_ERROR);
static_assert(code::lib_timeout == LDAP_TIMEOUT);
static_assert(code::lib_auth_unknown == LDAP_AUTH_UNKNOWN);
static_assert(code::lib_filter_error == LDAP_FILTER_ERROR);
static_assert(code::lib_user_cancelled == LDAP_USER_CANCELLED);
static_assert(code::lib_param_error == LDAP_PARAM_ERROR);
static_assert(code::lib_no_memory == LDAP_NO_MEMORY);
static_assert(code::lib_connect_error == LDAP_CONNECT_ERROR);

}  // namespace orvel::adapter
