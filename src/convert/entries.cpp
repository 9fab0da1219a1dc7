#include "convert/entries.h"

#include "adapter/messages.h"
#include "base/collector.h"
#include "adapter/codes.h"
#include "adapter/session.h"
#include "base/errors.h"
#include "base/handle.h"
#include "base/text.h"
#include "convert/attributes.h"
#include "convert/ber_reader.h"
#include "convert/entry.h"

#include <cstring>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <new>

namespace orvel {

namespace {

// Spans per batch: 256 KiB of them, some 500 entries of 17 values.
constexpr std::size_t kBatchSpans = 16 * 1024;
// A chain of more spans than this is freed with the GIL released; freeing a
// small one costs less than giving the GIL away and taking it back.
constexpr std::size_t kFreeWithoutGil = 4 * 1024;
// A lazy batch ends once its parts reach this many bytes: one bytes object
// holds them, and it lives as long as any entry of the batch.
constexpr std::size_t kLazyBatchBytes = 256 * 1024;
// An answer's freed pages go back to the system from its this-many-th batch
// on (some 2,000 entries of 17 values).
constexpr unsigned kTrimAfterBatches = 4;
// Names kept per connection; more are decoded each time they are met.
constexpr std::size_t kMaxNames = 256;

constexpr unsigned char kOctetString = kBerOctetString;
constexpr unsigned char kSequence = kBerSequence;
constexpr unsigned char kSet = kBerSet;
using Reader = BerReader;

// libldap's messages live in malloc's heap and the result's objects in
// Python's own arenas, which never reuse what malloc has free: without this,
// a large answer's chain and the whole result built from it would be
// resident together even though the chain is freed batch by batch. Giving
// the freed pages back to the system after each batch keeps the peak near
// the result's own size (at 100,000 entries 283 MiB instead of 361). Only
// answers of several batches are worth it: malloc_trim takes every arena's
// lock in turn, which threads converting small answers would queue on.
void give_back_freed() noexcept {
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

// Stores the values under `name`; a name met again in the same entry keeps
// its one list, and the later values follow the earlier ones.
bool add_attribute(PyObject* attrs, PyObject* name, PyObject* values) {
    PyObject* list = PyDict_SetDefault(attrs, name, values);
    if (!list) return false;
    if (list == values) return true;
    const Py_ssize_t end = PyList_GET_SIZE(list);
    return PyList_SetSlice(list, end, end, values) == 0;
}

}  // namespace

// -- names --------------------------------------------------------------------

NameTable::~NameTable() {
    for (Slot& slot : slots_) Py_DECREF(slot.str);
}

std::size_t NameTable::find(const char* name, std::size_t size) const {
    for (std::size_t i = 0; i < slots_.size(); ++i) {
        const std::string& bytes = slots_[i].bytes;
        if (bytes.size() == size && memcmp(bytes.data(), name, size) == 0) return i;
    }
    return SIZE_MAX;
}

bool NameTable::note_position(std::size_t position, std::size_t index) {
    if (position >= kMaxNames) return true;
    try {
        if (position >= order_.size()) order_.resize(position + 1, static_cast<uint32_t>(index));
        order_[position] = static_cast<uint32_t>(index);
        return true;
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return false;
    }
}

PyObject* NameTable::get(std::size_t position, const char* name, std::size_t size) {
    if (position < order_.size()) {
        const Slot& hint = slots_[order_[position]];
        if (hint.bytes.size() == size && memcmp(hint.bytes.data(), name, size) == 0) {
            Py_INCREF(hint.str);
            return hint.str;
        }
    }
    std::size_t index = find(name, size);
    if (index == SIZE_MAX) {
        PyObject* str = text_to_python(name, static_cast<Py_ssize_t>(size));
        if (!str || slots_.size() >= kMaxNames) return str;  // too many to search: not kept
        try {
            slots_.push_back(Slot{str, std::string(name, size)});
        } catch (const std::bad_alloc&) {
            Py_DECREF(str);
            return PyErr_NoMemory();
        }
        index = slots_.size() - 1;
    }
    if (!note_position(position, index)) return nullptr;
    Py_INCREF(slots_[index].str);
    return slots_[index].str;
}

// -- the walk -----------------------------------------------------------------

// One PartialAttribute: the type, then the SET of values, nothing after it.
// A broken one adds nothing.
bool EntrySpans::walk_attribute(const unsigned char* data, std::size_t size) {
    Reader attribute{data, size};
    const unsigned char* name;
    std::size_t name_size;
    const unsigned char* set;
    std::size_t set_size;
    if (!attribute.element(kOctetString, name, name_size) || !attribute.element(kSet, set, set_size) ||
        attribute.left != 0)
        return false;

    const std::size_t spans_before = spans_.size();
    spans_.push_back(Span{reinterpret_cast<const char*>(name), name_size});
    uint32_t count = 0;
    for (Reader values{set, set_size}; values.left;) {
        const unsigned char* value;
        std::size_t value_size;
        if (!values.element(kOctetString, value, value_size)) {
            spans_.resize(spans_before);
            return false;
        }
        spans_.push_back(Span{reinterpret_cast<const char*>(value), value_size});
        ++count;
    }
    shape_.push_back(count);
    return true;
}

void EntrySpans::clear() noexcept {
    spans_.clear();
    shape_.clear();
    entries_ = 0;
    bytes_ = 0;
}

bool EntrySpans::full() const noexcept {
    return spans_.size() >= kBatchSpans || bytes_ >= kLazyBatchBytes;
}

// Where the DN and the attributes lie, nothing read inside them: the build
// copies them and the entry reads them when asked.
void EntrySpans::add_lazy(const adapter::EntryParts& parts) {
    EntryLayout::State state = EntryLayout::kNoAttributes;
    if (parts.has_attributes) state = parts.first_readable ? EntryLayout::kAttributes : EntryLayout::kUnreadable;
    const bool readable = state == EntryLayout::kAttributes;
    const Span first = readable ? Span{parts.first.bv_val, parts.first.bv_len} : Span{nullptr, 0};
    const Span rest = readable ? Span{parts.rest.bv_val, parts.rest.bv_len} : Span{nullptr, 0};
    const std::size_t size = parts.dn.bv_len + first.size + rest.size;
    if (size > UINT32_MAX / 2) throw std::bad_alloc();  // the layout's offsets are 32 bits
    spans_.push_back(Span{parts.dn.bv_val, parts.dn.bv_len});
    spans_.push_back(first);
    spans_.push_back(rest);
    shape_.push_back(state);
    bytes_ += size;
    total_ += 3;
    ++entries_;
}

// The entry's DN and its attributes up to the first one that cannot be
// read: like libldap's own walk, a broken attribute ends the entry, which
// keeps what came before it (unless strict).
bool EntrySpans::add(const adapter::EntryParts& parts, bool strict) {
    const std::size_t spans_before = spans_.size();
    const std::size_t shape_before = shape_.size();
    spans_.push_back(Span{parts.dn.bv_val, parts.dn.bv_len});
    const std::size_t count_at = shape_.size();
    shape_.push_back(0);
    bool sound = !parts.has_attributes || parts.first_readable;
    uint32_t count = 0;
    if (sound && parts.has_attributes) {
        sound = walk_attribute(reinterpret_cast<const unsigned char*>(parts.first.bv_val), parts.first.bv_len);
        if (sound) ++count;
        for (Reader rest{reinterpret_cast<const unsigned char*>(parts.rest.bv_val), parts.rest.bv_len};
             sound && rest.left;) {
            const unsigned char* data;
            std::size_t size;
            sound = rest.element(kSequence, data, size) && walk_attribute(data, size);
            if (sound) ++count;
        }
    }
    if (!sound && strict) {
        spans_.resize(spans_before);
        shape_.resize(shape_before);
        return false;
    }
    shape_[count_at] = count;
    total_ += spans_.size() - spans_before;
    ++entries_;
    return true;
}

int EntrySpans::add_entry(LDAP* ld, LDAPMessage* entry, Mapping mapping, bool strict) {
    adapter::EntryParts parts;
    const int rc = adapter::entry_parts(ld, entry, &parts);
    if (rc != 0) return rc;
    if (mapping == Mapping::kLazy) {
        add_lazy(parts);
        return 0;
    }
    return add(parts, strict) ? 0 : adapter::code::lib_decoding_error;
}

void EntrySpans::trim() noexcept {
    if (spans_.capacity() > 2 * kBatchSpans) {
        std::vector<Span>().swap(spans_);
        std::vector<uint32_t>().swap(shape_);
    }
}

// -- the build ----------------------------------------------------------------

bool EntrySpans::build_lazy(PyObject* list) const {
    PyRef buffer(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(bytes_)));
    if (!buffer) return false;
    char* out = PyBytes_AS_STRING(buffer.get());
    std::size_t offset = 0;
    for (std::size_t e = 0; e < entries_; ++e) {
        const Span* s = &spans_[3 * e];
        EntryLayout layout{static_cast<uint32_t>(offset), static_cast<uint32_t>(s[0].size),
                           static_cast<uint32_t>(s[1].size), static_cast<uint32_t>(s[2].size),
                           static_cast<EntryLayout::State>(shape_[e])};
        for (int i = 0; i < 3; ++i) {
            if (s[i].size) memcpy(out + offset, s[i].data, s[i].size);
            offset += s[i].size;
        }
        PyObject* entry = new_entry(buffer.get(), layout);
        if (!entry) return false;
        const int rc = PyList_Append(list, entry);
        Py_DECREF(entry);
        if (rc < 0) return false;
    }
    return true;
}

PyObject* EntrySpans::build_entry(std::size_t& s, std::size_t& k, NameTable& names, Mapping mapping) const {
    const Span& dn = spans_[s++];
    PyRef dn_str(text_to_python(dn.data, static_cast<Py_ssize_t>(dn.size)));
    if (!dn_str) return nullptr;
    const uint32_t attributes = shape_[k++];
    // PyDict_New, not _PyDict_NewPresized: the presized dict of 3.11 takes
    // the general key layout (24 bytes an entry against 16 for str keys),
    // 1.6 MiB more at 10,000 entries, for no time saved.
    PyRef attrs(mapping == Mapping::kDict ? PyDict_New() : new_attributes());
    if (!attrs) return nullptr;
    const bool untracked = mapping == Mapping::kAttributes;  // the classic dicts stay as they were
    for (uint32_t a = 0; a < attributes; ++a) {
        const Span& name = spans_[s++];
        const uint32_t count = shape_[k++];
        PyRef key(names.get(a, name.data, name.size));
        if (!key) return nullptr;
        PyRef values(PyList_New(count));
        if (!values) return nullptr;
        for (uint32_t i = 0; i < count; ++i, ++s) {
            PyObject* value = PyBytes_FromStringAndSize(spans_[s].data, static_cast<Py_ssize_t>(spans_[s].size));
            if (!value) return nullptr;
            PyList_SET_ITEM(values.get(), i, value);
        }
        if (untracked) leave_to_refcounts(values.get());
        if (!add_attribute(attrs.get(), key.get(), values.get())) return nullptr;
    }
    PyObject* tuple = PyTuple_New(2);
    if (!tuple) return nullptr;
    if (untracked) {
        leave_to_refcounts(attrs.get());
        leave_to_refcounts(tuple);
    }
    PyTuple_SET_ITEM(tuple, 0, dn_str.release());
    PyTuple_SET_ITEM(tuple, 1, attrs.release());
    return tuple;
}

bool EntrySpans::build(PyObject* list, NameTable& names, Mapping mapping) const {
    if (mapping == Mapping::kLazy) return build_lazy(list);
    std::size_t s = 0;
    std::size_t k = 0;
    for (std::size_t e = 0; e < entries_; ++e) {
        PyObject* entry = build_entry(s, k, names, mapping);
        if (!entry) return false;
        const int rc = PyList_Append(list, entry);
        Py_DECREF(entry);
        if (rc < 0) return false;
    }
    return true;
}

PyObject* EntrySpans::build_one(NameTable& names, Mapping mapping) const {
    if (mapping != Mapping::kLazy) {
        std::size_t s = 0, k = 0;
        return build_entry(s, k, names, mapping);
    }
    PyRef list(PyList_New(0));
    if (!list || !build_lazy(list.get())) return nullptr;
    PyObject* entry = PyList_GET_ITEM(list.get(), 0);
    Py_INCREF(entry);
    return entry;
}

// -- one answer ---------------------------------------------------------------

EntryConversion::~EntryConversion() {
    free_chains();
}

void EntryConversion::start(LDAP* ld, LDAPMessage* chain, std::mutex* lock) noexcept {
    if (!start(ld, &chain, 1, lock)) {
        adapter::msgfree(chain);
        status_ = Status::kNoMemory;
    }
}

bool EntryConversion::start(LDAP* ld, LDAPMessage* const* chains, std::size_t count, std::mutex* lock) noexcept {
    ld_ = ld;
    lock_ = lock;
    try {
        chains_.assign(chains, chains + count);
    } catch (const std::bad_alloc&) {
        return false;
    }
    chain_ = 0;
    batches_freed_ = 0;
    next_ = nullptr;
    in_chain_ = false;
    spans_.reset_total();
    walk_batch();
    return true;
}

// Walks entries from where the last batch ended until the batch is full or
// the chains end. The handle's lock is held: an entry that cannot be read
// makes libldap write the handle's error state.
void EntryConversion::walk_batch() noexcept {
    spans_.clear();
    status_ = Status::kDone;
    const bool strict = decoding_ == Decoding::strict;
    try {
        while (chain_ < chains_.size()) {
            LDAPMessage* entry = in_chain_         ? next_
                                 : chains_[chain_] ? adapter::first_entry(ld_, chains_[chain_])
                                                   : nullptr;
            in_chain_ = true;
            if (!entry) {
                ++chain_;
                in_chain_ = false;
                continue;
            }
            if (spans_.full()) {
                next_ = entry;
                status_ = Status::kMore;
                return;
            }
            const int rc = spans_.add_entry(ld_, entry, mapping_, strict);
            if (rc != 0) {
                failed_code_ = rc;
                if (!strict) {
                    failed_matched_ = adapter::matched_dn(ld_);
                    failed_message_ = adapter::diagnostic_message(ld_);
                }
                status_ = Status::kFailed;
                return;
            }
            next_ = adapter::next_entry(ld_, entry);
        }
    } catch (const std::bad_alloc&) {
        status_ = Status::kNoMemory;
    }
}

void EntryConversion::free_walked() noexcept {
    for (std::size_t c = 0; c < chain_ && c < chains_.size(); ++c) {
        adapter::msgfree(chains_[c]);
        chains_[c] = nullptr;
    }
    if (chain_ < chains_.size() && in_chain_ && next_) chains_[chain_] = adapter::free_until(chains_[chain_], next_);
    if (++batches_freed_ >= kTrimAfterBatches) give_back_freed();
}

void EntryConversion::free_chains() noexcept {
    if (chains_.empty()) return;
    auto free_all = [this] {
        for (LDAPMessage* chain : chains_) adapter::msgfree(chain);
    };
    if (spans_.total() > kFreeWithoutGil) {
        GilRelease nogil;
        free_all();
    } else {
        free_all();
    }
    chains_.clear();
    next_ = nullptr;
}

PyObject* EntryConversion::finish() {
    PyRef result(PyList_New(0));
    if (!result) {
        free_chains();
        return nullptr;
    }
    if (chains_.empty() && status_ != Status::kNoMemory) return result.release();
    for (;;) {
        if (status_ == Status::kFailed) {
            ErrorParts parts;
            parts.reported = failed_code_;
            parts.matched = failed_matched_.get();
            parts.info = failed_message_.get();
            raise_error(decoding_ == Decoding::strict ? Api::modern : Api::classic, parts);
            free_chains();
            return nullptr;
        }
        if (status_ == Status::kNoMemory) {
            PyErr_NoMemory();
            free_chains();
            return nullptr;
        }
        bool built;
        {
            CollectorPause pause;
            built = spans_.build(result.get(), names_, mapping_);
        }
        if (!built) {
            free_chains();
            return nullptr;
        }
        if (status_ != Status::kMore) break;
        // Other threads may run meanwhile; the walk itself holds the
        // handle's lock. The messages built so far go first, so that a large
        // answer's chain and its result are never whole together.
        GilRelease nogil;
        if (lock_) {
            std::lock_guard<std::mutex> held(*lock_);
            free_walked();
            walk_batch();
        } else {
            free_walked();
            walk_batch();
        }
    }
    free_chains();
    spans_.trim();
    return result.release();
}

PyObject* entry_to_python(LDAP* ld, LDAPMessage* entry, EntrySpans& spans, NameTable& names, Mapping mapping) {
    spans.clear();
    int rc;
    try {
        rc = spans.add_entry(ld, entry, mapping, true);
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
    if (rc != 0) {
        ErrorParts failed;
        failed.reported = rc;
        return raise_error(Api::modern, failed);
    }
    return spans.build_one(names, mapping);
}

}  // namespace orvel
