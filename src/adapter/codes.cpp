// The names of codes.h, checked against ldap.h.
#include "adapter/codes.h"
#include "adapter/libldap.h"

namespace orvel::adapter {

static_assert(code::success == LDAP_SUCCESS);
static_assert(code::operations_error == LDAP_OPERATIONS_ERROR);
static_assert(code::protocol_error == LDAP_PROTOCOL_ERROR);
static_assert(code::compare_false == LDAP_COMPARE_FALSE);
static_assert(code::compare_true == LDAP_COMPARE_TRUE);
static_assert(code::partial_results == LDAP_PARTIAL_RESULTS);
static_assert(code::no_such_object == LDAP_NO_SUCH_OBJECT);
static_assert(code::other == LDAP_OTHER);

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

static_assert(option::deref == LDAP_OPT_DEREF);
static_assert(option::sizelimit == LDAP_OPT_SIZELIMIT);
static_assert(option::timelimit == LDAP_OPT_TIMELIMIT);
static_assert(option::referrals == LDAP_OPT_REFERRALS);
static_assert(option::restart == LDAP_OPT_RESTART);
static_assert(option::protocol_version == LDAP_OPT_PROTOCOL_VERSION);
static_assert(option::result_code == LDAP_OPT_RESULT_CODE);
static_assert(option::diagnostic_message == LDAP_OPT_DIAGNOSTIC_MESSAGE);
static_assert(option::matched_dn == LDAP_OPT_MATCHED_DN);

static_assert(msg::search_entry == LDAP_RES_SEARCH_ENTRY);
static_assert(msg::search_reference == LDAP_RES_SEARCH_REFERENCE);

}  // namespace orvel::adapter
