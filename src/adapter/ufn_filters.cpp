/*
 * Turns a textual filter configuration into sets of pattern lists, and turns a name component into
 * LDAP filter strings. Text from a file or from the built-in constant goes through the same
 * parser, which splits it into lines and tokens and builds tagged sets, each with ordered lists of
 * templates. A caller then asks `find` for the first list whose regex fits a component, splits the
 * component with that list's delimiters and expands the templates one by one. A parsed
 * configuration is handed out as shared and const, so nothing here changes it afterwards.
 */
#include "adapter/libldap.h"
#include "adapter/ufn_filters.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <strings.h>

namespace orvel::adapter {

// Person names, mail addresses and telephone numbers for the leftmost
// component; organisational units, localities, organisations and domain
// components in between; organisations, two-letter countries, localities
// and domain components for the rightmost one.
const char builtin_filter_config_text[] = R"conf(# Built-in filters for user-friendly names.

"ufn first"
    "@"                   " "    "(mail=%v)"                       "mail address"
                                 "(mail=%v*)"                      "start of mail address"
    "^[+]?[0-9][-0-9 ]*$" " "    "(telephoneNumber=%v)"            "telephone number"
                                 "(telephoneNumber=*%v)"           "end of telephone number"
    "^.[. _]"             ". _"  "(cn=%v1* %v2-)"                  "first initial"
    ".[. _][^. _][.]?$"   ". _"  "(cn=%v1-*)"                      "last initial"
    "[. _]"               ". _"  "(cn=%v1-)"                       "exact name"
                                 "(cn=%v1*%v$*)"                   "first and last word"
                                 "(cn~=%v1-)"                      "approximate name"
    ".*"                  " "    "(|(cn=%v)(sn=%v)(uid=%v))"       "exact name or user id"
                                 "(|(cn=%v*)(sn=%v*))"             "start of name"
                                 "(|(cn~=%v)(sn~=%v))"             "approximate name"

"ufn intermediate"
    ".*"                  " "    "(|(ou=%v)(l=%v)(o=%v)(dc=%v))"   "exact name, one level down"  "onelevel"
                                 "(|(ou=%v)(l=%v)(o=%v)(dc=%v))"   "exact name, further down"    "subtree"
                                 "(|(ou=%v*)(l=%v*)(o=%v*))"       "start of name"               "subtree"

"ufn last"
    "^[A-Za-z][A-Za-z]$"  " "    "(|(c=%v)(o=%v)(l=%v)(dc=%v))"    "country, one level down"     "onelevel"
                                 "(|(c=%v)(o=%v)(l=%v)(dc=%v))"    "country, further down"       "subtree"
    ".*"                  " "    "(|(o=%v)(l=%v)(dc=%v))"          "exact name, one level down"  "onelevel"
                                 "(|(o=%v)(l=%v)(dc=%v))"          "exact name, further down"    "subtree"
                                 "(|(o=%v*)(l=%v*))"               "start of name"               "subtree"
)conf";

// `regex_` is copied by value, so both objects briefly refer to the same compiled expression.
// Clearing the source's flag leaves one owner, and `regfree` runs once.
Pattern::Pattern(Pattern&& other) noexcept : regex_(other.regex_), compiled_(other.compiled_) {
    other.compiled_ = false;
}

// Frees its own expression before taking over the other's. Without the self-assignment check it
// would free the expression and then keep using it.
Pattern& Pattern::operator=(Pattern&& other) noexcept {
    if (this != &other) {
        if (compiled_) regfree(&regex_);
        regex_ = other.regex_;
        compiled_ = other.compiled_;
        other.compiled_ = false;
    }
    return *this;
}

Pattern::~Pattern() {
    if (compiled_) regfree(&regex_);
}

// May be called again: an earlier expression is freed first. After a failed `regcomp` the flag
// stays false, so the destructor does not free an undefined `regex_`, and `matches` answers false.
bool Pattern::compile(const std::string& source) {
    if (compiled_) {
        regfree(&regex_);
        compiled_ = false;
    }
    // `REG_NOSUB` suffices because `matches` only wants yes or no and passes no match array.
    compiled_ = regcomp(&regex_, source.c_str(), REG_EXTENDED | REG_NOSUB) == 0;
    return compiled_;
}

bool Pattern::matches(const char* text) const {
    return compiled_ && regexec(&regex_, text, 0, nullptr, 0) == 0;
}

// Order in the file decides: the first matching list wins, so narrow patterns must stand before
// ".*". Sets that repeat a tag are searched in turn. The result points into this configuration,
// which must outlive it; null means no list fits.
const FilterList* FilterConfig::find(std::string_view tag, const char* component) const {
    for (const FilterSet& set : sets) {
        if (set.tag != tag) continue;
        for (const FilterList& list : set.lists) {
            if (list.pattern.matches(component)) return &list;
        }
    }
    return nullptr;
}

namespace {

// Splits one line into tokens: runs of non-blank characters, in which a
// double quote opens or closes a stretch where blanks belong to the token
// (the quotes themselves are dropped). False for an unclosed quote.
bool tokenize(std::string_view line, std::vector<std::string>& tokens) {
    size_t i = 0;
    while (true) {
        while (i < line.size() && is_blank(line[i])) ++i;
        if (i == line.size()) return true;
        std::string token;
        bool quoted = false;
        for (; i < line.size() && (quoted || !is_blank(line[i])); ++i) {
            if (line[i] == '"') {
                quoted = !quoted;
            } else {
                token += line[i];
            }
        }
        if (quoted) return false;
        // Pushed even when empty, so `""` counts as a token; `parse_line` depends on the count.
        // Quotes may also sit inside a token: `a"b c"d` gives `ab cd`.
        tokens.push_back(std::move(token));
    }
}

// Ignores case. An unknown word leaves `*scope` untouched and makes the whole line invalid.
bool parse_scope(const std::string& word, int* scope) {
    if (strcasecmp(word.c_str(), "base") == 0) {
        *scope = LDAP_SCOPE_BASE;
    } else if (strcasecmp(word.c_str(), "onelevel") == 0) {
        *scope = LDAP_SCOPE_ONELEVEL;
    } else if (strcasecmp(word.c_str(), "subtree") == 0) {
        *scope = LDAP_SCOPE_SUBTREE;
    } else {
        return false;
    }
    return true;
}

// Reads filter, description and optional scope starting at `first`; the caller guarantees that the
// first two exist. With five tokens and `first` 2, the scope is token 4; with four tokens there is
// none and subtree applies. The strings are moved out of `tokens`.
bool add_template(FilterList& list, std::vector<std::string>& tokens, size_t first) {
    FilterTemplate tmpl;
    tmpl.text = std::move(tokens[first]);
    tmpl.description = std::move(tokens[first + 1]);
    tmpl.scope = LDAP_SCOPE_SUBTREE;
    if (tokens.size() > first + 2 && !parse_scope(tokens[first + 2], &tmpl.scope)) return false;
    list.templates.push_back(std::move(tmpl));
    return true;
}

// One line of the file; false when it does not fit the format.
bool parse_line(FilterConfig& config, std::vector<std::string>& tokens) {
    // The token count alone tells the kinds of line apart, so a blank in an unquoted pattern or
    // description changes what the line means.
    switch (tokens.size()) {
    case 0:
        return true;
    case 1:  // a filter set's tag
        config.sets.push_back(FilterSet{std::move(tokens[0]), {}});
        return true;
    case 2:
    case 3:  // another template for the current list
        // A template needs a list to join. Right after a new tag the set has no list yet, so such
        // a line is refused.
        if (config.sets.empty() || config.sets.back().lists.empty()) return false;
        return add_template(config.sets.back().lists.back(), tokens, 0);
    case 4:
    case 5: {  // pattern, delimiters, first template
        if (config.sets.empty()) return false;
        FilterList list;
        list.pattern_text = std::move(tokens[0]);
        // Compiling here makes a bad regex fail the load instead of silently never matching later.
        if (!list.pattern.compile(list.pattern_text)) return false;
        list.delimiters = std::move(tokens[1]);
        if (!add_template(list, tokens, 2)) return false;
        config.sets.back().lists.push_back(std::move(list));
        return true;
    }
    default:
        return false;
    }
}

}  // namespace

std::shared_ptr<const FilterConfig> parse_filter_config(std::string_view text, int* error) noexcept {
    try {
        // Patterns reach `regcomp` as C strings, which would end at an embedded NUL, so text
        // holding one is refused as a whole.
        if (memchr(text.data(), '\0', text.size())) {
            *error = EINVAL;
            return nullptr;
        }
        auto config = std::make_shared<FilterConfig>();
        std::vector<std::string> tokens;
        size_t start = 0;
        while (start < text.size()) {
            size_t end = text.find('\n', start);
            if (end == std::string_view::npos) end = text.size();
            std::string_view line = text.substr(start, end - start);
            // Advanced before the comment check, whose `continue` would otherwise loop on the same
            // line forever. After a last line without a newline, `start` lies past the end and the
            // loop stops.
            start = end + 1;

            size_t first = 0;
            while (first < line.size() && is_blank(line[first])) ++first;
            // Only a '#' that is the first non-blank character starts a comment; later in a line
            // it is ordinary text. Checking before `tokenize` lets comments hold unpaired quotes.
            if (first < line.size() && line[first] == '#') continue;

            tokens.clear();
            if (!tokenize(line, tokens) || !parse_line(*config, tokens)) {
                *error = EINVAL;
                // One bad line discards everything parsed so far; no partial configuration is
                // returned.
                return nullptr;
            }
        }
        return config;
    } catch (const std::bad_alloc&) {
        *error = ENOMEM;
        return nullptr;
    }
}

std::shared_ptr<const FilterConfig> load_filter_config(const char* path, int* error) noexcept {
    std::string text;
    // Cleared so that a stale value is not reported as the cause; if a failing call sets nothing,
    // EIO stands in.
    errno = 0;
    FILE* file = fopen(path, "rb");
    if (!file) {
        *error = errno != 0 ? errno : EIO;
        return nullptr;
    }
    try {
        char buffer[8192];
        size_t got;
        while ((got = fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, got);
    } catch (const std::bad_alloc&) {
        fclose(file);
        *error = ENOMEM;
        return nullptr;
    }
    // `fread` returns 0 both at the end and on an error; `ferror` tells them apart. `errno` is
    // read before `fclose`, which may change it.
    if (ferror(file)) {
        *error = errno != 0 ? errno : EIO;
        fclose(file);
        return nullptr;
    }
    fclose(file);
    // The tokens are copied into strings of their own, so the configuration does not depend on
    // `text` after the return.
    return parse_filter_config(text, error);
}

std::shared_ptr<const FilterConfig> builtin_filter_config() noexcept {
    // Parsed on the first call and shared by later ones; C++ makes this initialisation safe when
    // threads arrive together.
    static const std::shared_ptr<const FilterConfig> builtin = [] {
        int error = 0;
        return parse_filter_config(builtin_filter_config_text, &error);
    }();
    return builtin;
}

// The words are views into `component`, which must outlive them. Empty delimiters give the whole
// component as one word.
std::vector<std::string_view> split_words(std::string_view component, std::string_view delimiters) {
    std::vector<std::string_view> words;
    size_t i = 0;
    while (i < component.size()) {
        size_t end = delimiters.empty() ? component.size() : component.find_first_of(delimiters, i);
        if (end == std::string_view::npos) end = component.size();
        // Skips the empty stretch between adjacent delimiters: "B. Jensen" with ". _" gives "B"
        // and "Jensen", not three words.
        if (end > i) words.push_back(component.substr(i, end - i));
        i = end + 1;
    }
    return words;
}

// Writes characters with a meaning in filter syntax as a backslash and two hex digits. The
// backslash is among them, so a typed `\28` becomes `\5c28` and stays literal text.
void append_escaped(std::string& out, std::string_view text) {
    for (char c : text) {
        switch (c) {
        case '(': out += "\\28"; break;
        case ')': out += "\\29"; break;
        case '\\': out += "\\5c"; break;
        case '\0': out += "\\00"; break;
        default: out += c; break;
        }
    }
}

namespace {

// Reads a run of digits at `i`; 0 when there is none.
size_t read_number(std::string_view s, size_t& i) {
    size_t n = 0;
    bool any = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        any = true;
        // Stops growing at six digits, at most 999999, so a long number cannot overflow. The
        // remaining digits are still consumed and do not leak into the filter.
        if (n < 100000) n = n * 10 + static_cast<size_t>(s[i] - '0');
        ++i;
    }
    return any ? n : 0;
}

void append_words(std::string& out, const std::vector<std::string_view>& words, size_t first, size_t last) {
    // first and last count from 1; out-of-range words are left out
    if (first == 0) first = 1;
    if (last > words.size()) last = words.size();
    // With two words, `%v3` arrives as first 3 and last clamped to 2, so the loop adds nothing.
    // Since `first` is at least 1, `w - 1` is a valid index.
    for (size_t w = first; w <= last; ++w) {
        if (w > first) out += ' ';
        append_escaped(out, words[w - 1]);
    }
}

}  // namespace

// Text from the component is escaped, while the template's own characters are copied as they are,
// so its `*` remains a wildcard. For "B. Jensen" split into "B" and "Jensen", `(cn=%v1* %v2-)`
// becomes `(cn=B* Jensen)`.
std::string expand_template(std::string_view tmpl, std::string_view component,
                            const std::vector<std::string_view>& words) {
    std::string out;
    size_t i = 0;
    while (i < tmpl.size()) {
        char c = tmpl[i];
        // A '%' at the very end has no successor to inspect and is copied literally, as is one
        // before any character other than '%' or 'v'.
        if (c != '%' || i + 1 == tmpl.size()) {
            out += c;
            ++i;
            continue;
        }
        char next = tmpl[i + 1];
        if (next == '%') {
            out += '%';
            i += 2;
            continue;
        }
        if (next != 'v') {
            out += c;
            ++i;
            continue;
        }
        i += 2;
        if (i < tmpl.size() && tmpl[i] == '$') {
            ++i;
            if (!words.empty()) append_escaped(out, words.back());
        } else if (i < tmpl.size() && tmpl[i] >= '0' && tmpl[i] <= '9') {
            size_t first = read_number(tmpl, i);
            size_t last = first;
            if (i < tmpl.size() && tmpl[i] == '-') {
                ++i;
                // An open range runs to the last word: in `%v1-*` the '-' is followed by no digit,
                // so all words are joined and the '*' is copied next.
                last = (i < tmpl.size() && tmpl[i] >= '0' && tmpl[i] <= '9') ? read_number(tmpl, i)
                                                                             : words.size();
            }
            // Words count from 1, so `%v0` adds nothing.
            if (first >= 1) append_words(out, words, first, last);
        } else {
            append_escaped(out, component);
        }
    }
    return out;
}

}  // namespace orvel::adapter
