#include "adapter/libldap.h"
#include "adapter/mod_records.h"

#include <cstdlib>
#include <cstring>

namespace orvel::adapter {

namespace {

// The values array and its berval records share one block: `count + 1`
// pointers (the last one the terminator) followed by `count` bervals.
struct berval* value_record(struct berval** values, size_t count, size_t index) noexcept {
    return reinterpret_cast<struct berval*>(values + count + 1) + index;
}

}  // namespace

LDAPMod* new_mod(int op, const char* type, size_t size) noexcept {
    // The type copy lives right behind the record.
    auto* mod = static_cast<LDAPMod*>(malloc(sizeof(LDAPMod) + size + 1));
    if (!mod) return nullptr;
    char* copy = reinterpret_cast<char*>(mod + 1);
    memcpy(copy, type, size);
    copy[size] = '\0';
    mod->mod_op = op | LDAP_MOD_BVALUES;
    mod->mod_type = copy;
    mod->mod_bvalues = nullptr;
    return mod;
}

bool alloc_mod_values(LDAPMod* mod, size_t count) noexcept {
    if (count > (SIZE_MAX / 2) / (sizeof(struct berval*) + sizeof(struct berval))) return false;
    void* block = calloc(1, (count + 1) * sizeof(struct berval*) + count * sizeof(struct berval));
    if (!block) return false;
    mod->mod_bvalues = static_cast<struct berval**>(block);
    return true;
}

void set_mod_value(LDAPMod* mod, size_t count, size_t index, const char* bytes, size_t size) noexcept {
    struct berval* value = value_record(mod->mod_bvalues, count, index);
    value->bv_len = static_cast<ber_len_t>(size);
    value->bv_val = const_cast<char*>(bytes);
    mod->mod_bvalues[index] = value;
}

void free_mod(LDAPMod* mod) noexcept {
    if (!mod) return;
    free(mod->mod_bvalues);
    free(mod);
}

}  // namespace orvel::adapter
