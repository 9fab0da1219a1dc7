// User-friendly-name searches, which libldap 2.5 no longer has
// (ldap_ufn_search_s, ldap_ufn_setfilter, ldap_ufn_setprefix).
#pragma once

#include "adapter/types.h"
#include "adapter/ufn_filters.h"

#include <memory>
#include <string>

namespace orvel::adapter {

// A connection's filter configuration and prefix.
struct UfnSettings {
    std::shared_ptr<const FilterConfig> filters;  // null: the built-in one
    std::string prefix;                           // empty: none
};

void free_ufn_settings(UfnSettings* settings) noexcept;

// Loads the filter configuration file `path` into `*settings` (made when
// null). 0, or the errno value of a file that could not be read (EINVAL
// for one that does not parse), the settings then left as they were.
int ufn_setfilter(UfnSettings** settings, const char* path) noexcept;

// Sets the prefix, a user-friendly name itself ("" for none). False when
// memory ran out.
bool ufn_setprefix(UfnSettings** settings, const char* prefix) noexcept;

// A copy of the settings for one search, which runs without the GIL while
// another thread may load new ones. Null when memory ran out.
std::unique_ptr<UfnSettings> copy_ufn_settings(const UfnSettings* settings) noexcept;

// Resolves the user-friendly name `ufn` and reads the entries its leftmost
// component matched with `attrs` and `attrsonly`, in the order found and
// without duplicates.
//
// Returns 0 with `*res` set to one chain of those entries, or the
// failure's code with `*res` null and `ld`'s error state describing it:
// LDAP_PARAM_ERROR for an empty name or component, LDAP_NO_SUCH_OBJECT
// (with the deepest entry that did resolve as the matched DN) for a name
// that matches nothing, or what a failed search left.
int ufn_search_s(LDAP* ld, const UfnSettings& settings, const char* ufn, char** attrs, int attrsonly,
                 LDAPMessage** res) noexcept;

}  // namespace orvel::adapter
