// The filter configuration of user-friendly-name searches: filter sets
// read from a file in the classic LDAP filter configuration format, and
// the expansion of their templates for one name component.
#pragma once

#include <regex.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace orvel::adapter {

struct FilterTemplate {
    std::string text;         // with %v, %vN, %v$, %vN-M, %vN-, %%
    std::string description;
    int scope;                // LDAP_SCOPE_BASE, _ONELEVEL or _SUBTREE
};

// A POSIX extended regular expression, compiled once.
class Pattern {
public:
    Pattern() = default;
    Pattern(const Pattern&) = delete;
    Pattern& operator=(const Pattern&) = delete;
    Pattern(Pattern&& other) noexcept;
    Pattern& operator=(Pattern&& other) noexcept;
    ~Pattern();
    // False when `source` does not compile.
    bool compile(const std::string& source);
    bool matches(const char* text) const;

private:
    regex_t regex_{};
    bool compiled_ = false;
};

struct FilterList {
    std::string pattern_text;
    Pattern pattern;          // matched against the whole component
    std::string delimiters;   // characters that split it into words
    std::vector<FilterTemplate> templates;
};

struct FilterSet {
    std::string tag;          // "ufn first", "ufn intermediate", "ufn last"
    std::vector<FilterList> lists;
};

struct FilterConfig {
    std::vector<FilterSet> sets;

    // The first list, in the sets tagged `tag`, whose pattern matches
    // `component`; null when none does.
    const FilterList* find(std::string_view tag, const char* component) const;
};

// Parses configuration text. Null with `*error` set to EINVAL when the
// text does not parse (ENOMEM when memory ran out).
std::shared_ptr<const FilterConfig> parse_filter_config(std::string_view text, int* error) noexcept;

// Reads and parses a configuration file. Null with `*error` set to the
// errno of the failed read, or EINVAL when the file does not parse.
std::shared_ptr<const FilterConfig> load_filter_config(const char* path, int* error) noexcept;

// The configuration that serves until a file has been loaded.
std::shared_ptr<const FilterConfig> builtin_filter_config() noexcept;
extern const char builtin_filter_config_text[];

// The words of `component`, split at any of `delimiters` (empty words
// dropped).
std::vector<std::string_view> split_words(std::string_view component, std::string_view delimiters);

// `text` with a value placed into a filter: ( ) \ and NUL written as
// RFC 4515 escapes, so that the value cannot change the filter's
// structure. '*' is left alone and stays a wildcard.
void append_escaped(std::string& out, std::string_view text);

// The template with %v (the component), %vN (its N-th word), %v$ (the
// last word), %vN-M and %vN- (runs of words, joined by one blank) and %%
// replaced; every substituted value is escaped as above.
std::string expand_template(std::string_view tmpl, std::string_view component,
                            const std::vector<std::string_view>& words);

// The blanks that separate tokens of a configuration line and surround the
// components of a name.
inline bool is_blank(char c) noexcept {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

}  // namespace orvel::adapter
