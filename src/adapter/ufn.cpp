#include "adapter/libldap.h"
#include "adapter/messages.h"
#include "adapter/search.h"
#include "adapter/ufn.h"

#include "adapter/error_state.h"

#include <cerrno>
#include <new>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace orvel::adapter {

void free_ufn_settings(UfnSettings* settings) noexcept {
    delete settings;
}

int ufn_setfilter(UfnSettings** settings, const char* path) noexcept {
    int error = 0;
    std::shared_ptr<const FilterConfig> filters = load_filter_config(path, &error);
    if (!filters) return error;
    if (!*settings) {
        *settings = new (std::nothrow) UfnSettings;
        if (!*settings) return ENOMEM;
    }
    (*settings)->filters = std::move(filters);
    return 0;
}

bool ufn_setprefix(UfnSettings** settings, const char* prefix) noexcept {
    try {
        std::string text(prefix);
        if (!*settings) *settings = new UfnSettings;
        (*settings)->prefix = std::move(text);
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

std::unique_ptr<UfnSettings> copy_ufn_settings(const UfnSettings* settings) noexcept {
    try {
        return settings ? std::make_unique<UfnSettings>(*settings) : std::make_unique<UfnSettings>();
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

namespace {

constexpr const char kFirst[] = "ufn first";
constexpr const char kIntermediate[] = "ufn intermediate";
constexpr const char kLast[] = "ufn last";

// Asks for no attributes: the components to the right of the leftmost one
// only need the DNs of the entries they match.
char kNoAttribute[] = "1.1";
char* kNoAttributes[] = {kNoAttribute, nullptr};

// One component of a name. A typed one ("cn=Babs Jensen") carries the
// filter of its assertion.
struct Component {
    std::string text;
    bool typed = false;
    std::string filter;
};

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
    return s;
}

// An attribute description: a name or OID with options.
bool is_attribute_type(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                        c == '-' || c == '.' || c == ';';
        if (!ok) return false;
    }
    return true;
}

// The components of `name`, most specific first; false for an empty name,
// an empty component or a typed one without a proper type or value.
bool parse_name(std::string_view name, std::vector<Component>& components) {
    if (trim(name).empty()) return false;
    while (true) {
        const size_t comma = name.find(',');
        const std::string_view part = trim(name.substr(0, comma));
        if (part.empty()) return false;
        Component component;
        component.text = std::string(part);
        const size_t equals = part.find('=');
        if (equals != std::string_view::npos) {
            const std::string_view type = trim(part.substr(0, equals));
            const std::string_view value = trim(part.substr(equals + 1));
            if (!is_attribute_type(type) || value.empty()) return false;
            component.typed = true;
            component.filter = "(";
            component.filter += type;
            component.filter += '=';
            append_escaped(component.filter, value);
            component.filter += ')';
        }
        components.push_back(std::move(component));
        if (comma == std::string_view::npos) return true;
        name.remove_prefix(comma + 1);
    }
}

int handle_result_code(LDAP* ld, int fallback) {
    int code = 0;
    ldap_get_option(ld, LDAP_OPT_RESULT_CODE, &code);
    return code != 0 ? code : fallback;
}

// Resolves names component by component, from the right.
class Resolver {
public:
    Resolver(LDAP* ld, const FilterConfig& filters, char** attrs, int attrsonly)
        : ld_(ld), filters_(filters), attrs_(attrs), attrsonly_(attrsonly) {}

    // LDAP_SUCCESS with the leftmost component's entries gathered;
    // LDAP_NO_SUCH_OBJECT when a component matched nothing (depth() and
    // matched() then tell how far the name resolved); any other code is a
    // failed search.
    int resolve(const std::vector<Component>& name) {
        entries_.clear();
        entry_dns_.clear();
        depth_ = 0;
        matched_.clear();

        std::vector<std::string> bases{std::string()};  // the root
        for (size_t k = name.size(); k-- > 0;) {
            const bool leftmost = k == 0;
            const char* tag = leftmost ? kFirst : k == name.size() - 1 ? kLast : kIntermediate;
            level_.clear();
            level_dns_.clear();
            for (const std::string& base : bases) {
                const int rc = look_up(name[k], tag, base, leftmost);
                if (rc != LDAP_SUCCESS) return rc;
            }
            if (leftmost) return entries_.empty() ? LDAP_NO_SUCH_OBJECT : LDAP_SUCCESS;
            if (level_.empty()) return LDAP_NO_SUCH_OBJECT;
            bases.swap(level_);
            ++depth_;
            matched_ = bases.front();
        }
        return LDAP_NO_SUCH_OBJECT;  // not reached: a name has a component
    }

    size_t depth() const { return depth_; }
    const std::string& matched() const { return matched_; }

    // The gathered entries as one chain, in the order found.
    LDAPMessage* take_chain() {
        LDAPMessage* chain = nullptr;
        for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
            ldap_add_result_entry(&chain, it->release());
        }
        entries_.clear();
        return chain;
    }

private:
    // Looks `component` up beneath `base`: the templates of the first
    // filter list that fits, in order, until one finds an entry.
    int look_up(const Component& component, const char* tag, const std::string& base, bool leftmost) {
        bool found = false;
        if (component.typed) {
            for (int scope : {LDAP_SCOPE_ONELEVEL, LDAP_SCOPE_SUBTREE}) {
                const int rc = search(base, scope, component.filter, leftmost, &found);
                if (rc != LDAP_SUCCESS || found) return rc;
            }
            return LDAP_SUCCESS;
        }
        const FilterList* list = filters_.find(tag, component.text.c_str());
        if (!list) return LDAP_SUCCESS;
        const std::vector<std::string_view> words = split_words(component.text, list->delimiters);
        for (const FilterTemplate& tmpl : list->templates) {
            const std::string filter = expand_template(tmpl.text, component.text, words);
            const int rc = search(base, tmpl.scope, filter, leftmost, &found);
            if (rc != LDAP_SUCCESS || found) return rc;
        }
        return LDAP_SUCCESS;
    }

    // One search; its entries join the level being resolved. A base that
    // does not exist (or a server that answers no search beneath the root)
    // finds nothing.
    int search(const std::string& base, int scope, const std::string& filter, bool leftmost, bool* found) {
        LDAPMessage* raw = nullptr;
        const int rc = search_st(ld_, base.c_str(), scope, filter.c_str(), leftmost ? attrs_ : kNoAttributes,
                                 leftmost ? attrsonly_ : 1, nullptr, &raw);
        Chain chain(raw);
        *found = false;
        if (rc == LDAP_NO_SUCH_OBJECT) return LDAP_SUCCESS;
        if (rc != LDAP_SUCCESS) return rc;
        return leftmost ? keep_entries(std::move(chain), found) : keep_dns(chain.get(), found);
    }

    int keep_dns(LDAPMessage* chain, bool* found) {
        for (LDAPMessage* e = ldap_first_entry(ld_, chain); e; e = ldap_next_entry(ld_, e)) {
            *found = true;
            LibString dn(ldap_get_dn(ld_, e));
            if (!dn) return handle_result_code(ld_, LDAP_DECODING_ERROR);
            if (level_dns_.insert(dn.get()).second) level_.emplace_back(dn.get());
        }
        return LDAP_SUCCESS;
    }

    // Takes the chain apart: its new entries are kept, everything else
    // (duplicates, the final result message) is freed.
    int keep_entries(Chain chain, bool* found) {
        LDAPMessage* head = chain.release();
        struct Rest {
            LDAPMessage** head;
            ~Rest() {
                if (*head) ldap_msgfree(*head);
            }
        } rest{&head};
        while (head) {
            Chain m(ldap_delete_result_entry(&head, head));
            if (ldap_msgtype(m.get()) != LDAP_RES_SEARCH_ENTRY) continue;
            *found = true;
            LibString dn(ldap_get_dn(ld_, m.get()));
            if (!dn) return handle_result_code(ld_, LDAP_DECODING_ERROR);
            if (!entry_dns_.insert(dn.get()).second) continue;
            entries_.push_back(std::move(m));
        }
        return LDAP_SUCCESS;
    }

    LDAP* ld_;
    const FilterConfig& filters_;
    char** attrs_;
    int attrsonly_;

    std::vector<std::string> level_;  // DNs matched by the current component
    std::unordered_set<std::string> level_dns_;
    std::vector<Chain> entries_;    // the leftmost component's entries
    std::unordered_set<std::string> entry_dns_;
    size_t depth_ = 0;
    std::string matched_;
};

int fail(LDAP* ld, int code, const char* matched = nullptr) {
    set_error_state(ld, code, matched, nullptr);
    return code;
}

}  // namespace

int ufn_search_s(LDAP* ld, const UfnSettings& settings, const char* ufn, char** attrs, int attrsonly,
                 LDAPMessage** res) noexcept {
    *res = nullptr;
    try {
        std::vector<Component> name;
        std::vector<Component> prefix;
        if (!parse_name(ufn, name)) return fail(ld, LDAP_PARAM_ERROR);
        if (!settings.prefix.empty() && !parse_name(settings.prefix, prefix)) return fail(ld, LDAP_PARAM_ERROR);
        std::shared_ptr<const FilterConfig> filters =
            settings.filters ? settings.filters : builtin_filter_config();
        if (!filters) return fail(ld, LDAP_NO_MEMORY);

        Resolver resolver(ld, *filters, attrs, attrsonly);
        size_t depth = 0;
        std::string matched;
        if (!prefix.empty()) {
            std::vector<Component> longer = name;
            longer.insert(longer.end(), prefix.begin(), prefix.end());
            const int rc = resolver.resolve(longer);
            if (rc == LDAP_SUCCESS) {
                *res = resolver.take_chain();
                return rc;
            }
            if (rc != LDAP_NO_SUCH_OBJECT) return rc;
            depth = resolver.depth();
            matched = resolver.matched();
        }
        const int rc = resolver.resolve(name);
        if (rc == LDAP_SUCCESS) {
            *res = resolver.take_chain();
            return rc;
        }
        if (rc != LDAP_NO_SUCH_OBJECT) return rc;
        if (resolver.depth() > depth || matched.empty()) matched = resolver.matched();
        return fail(ld, LDAP_NO_SUCH_OBJECT, matched.empty() ? nullptr : matched.c_str());
    } catch (const std::bad_alloc&) {
        return fail(ld, LDAP_NO_MEMORY);
    }
}

}  // namespace orvel::adapter
