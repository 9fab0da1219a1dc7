#include "convert/entries.h"

#include "adapter/messages.h"
#include "convert/attributes.h"
#include "convert/ber_reader.h"
#include "convert/entry.h"
#include "base/collector.h"
#include "base/errors.h"
#include "base/text.h"

#include <cstring>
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
// Names kept per connection; more are decoded each time they are met.
constexpr std::size_t kMaxNames = 256;

constexpr unsigned char kOctetString = kBerOctetString;
constexpr unsigned char kSequence = kBerSequence;
constexpr unsigned char kSet = kBerSet;
using Reader = BerReader;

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

// The entry's DN and its attributes up to the first one that cannot be
// read: like libldap's own walk, a broken attribute ends the entry, which
// keeps what came before it.
bool EntrySpans::walk_entry(const adapter::EntryParts& parts) {
    spans_.push_back(Span{parts.dn.bv_val, parts.dn.bv_len});
    const std::size_t count_at = shape_.size();
    shape_.push_back(0);
    ++entries_;
    if (!parts.has_attributes || !parts.first_readable) return true;
    if (!walk_attribute(reinterpret_cast<const unsigned char*>(parts.first.bv_val), parts.first.bv_len))
        return true;
    uint32_t count = 1;
    for (Reader rest{reinterpret_cast<const unsigned char*>(parts.rest.bv_val), parts.rest.bv_len};
         rest.left;) {
        const unsigned char* data;
        std::size_t size;
        if (!rest.element(kSequence, data, size) || !walk_attribute(data, size)) break;
        ++count;
    }
    shape_[count_at] = count;
    return true;
}

// Where the DN and the attributes lie, nothing read inside them: the build
// copies them and the entry reads them when asked.
bool EntrySpans::walk_lazy(const adapter::EntryParts& parts) {
    spans_.push_back(Span{parts.dn.bv_val, parts.dn.bv_len});
    EntryLayout::State state = EntryLayout::kNoAttributes;
    if (parts.has_attributes) state = parts.first_readable ? EntryLayout::kAttributes : EntryLayout::kUnreadable;
    if (state == EntryLayout::kAttributes) {
        spans_.push_back(Span{parts.first.bv_val, parts.first.bv_len});
        spans_.push_back(Span{parts.rest.bv_val, parts.rest.bv_len});
    } else {
        spans_.push_back(Span{nullptr, 0});
        spans_.push_back(Span{nullptr, 0});
    }
    const std::size_t size = parts.dn.bv_len + spans_[spans_.size() - 2].size + spans_.back().size;
    if (size > UINT32_MAX / 2) throw std::bad_alloc();  // the layout's offsets are 32 bits
    shape_.push_back(state);
    bytes_ += size;
    ++entries_;
    return true;
}

EntrySpans::Status EntrySpans::walk(LDAP* ld, LDAPMessage* entry, LDAPMessage** next, bool lazy) noexcept {
    spans_.clear();
    shape_.clear();
    entries_ = 0;
    bytes_ = 0;
    *next = nullptr;
    Status status = Status::kDone;
    try {
        for (; entry; entry = adapter::next_entry(ld, entry)) {
            if (spans_.size() >= kBatchSpans || bytes_ >= kLazyBatchBytes) {
                *next = entry;
                status = Status::kMore;
                break;
            }
            adapter::EntryParts parts;
            if (adapter::entry_parts(ld, entry, &parts) != 0) {
                status = Status::kLibraryError;
                break;
            }
            if (lazy) {
                walk_lazy(parts);
            } else {
                walk_entry(parts);
            }
        }
    } catch (const std::bad_alloc&) {
        status = Status::kNoMemory;
    }
    total_ += spans_.size();
    return status;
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

bool EntrySpans::build(PyObject* list, NameTable& names, Mapping mapping) const {
    if (mapping == Mapping::kLazy) return build_lazy(list);
    std::size_t s = 0;
    std::size_t k = 0;
    for (std::size_t e = 0; e < entries_; ++e) {
        const Span& dn = spans_[s++];
        PyRef dn_str(text_to_python(dn.data, static_cast<Py_ssize_t>(dn.size)));
        if (!dn_str) return false;
        const uint32_t attributes = shape_[k++];
        // PyDict_New, not _PyDict_NewPresized: the presized dict of 3.11 takes
        // the general key layout (24 bytes an entry against 16 for str keys),
        // 1.6 MiB more at 10,000 entries, for no time saved.
        PyRef attrs(mapping == Mapping::kDict ? PyDict_New() : new_attributes());
        if (!attrs) return false;
        for (uint32_t a = 0; a < attributes; ++a) {
            const Span& name = spans_[s++];
            const uint32_t count = shape_[k++];
            PyRef key(names.get(a, name.data, name.size));
            if (!key) return false;
            PyRef values(PyList_New(count));
            if (!values) return false;
            for (uint32_t i = 0; i < count; ++i, ++s) {
                PyObject* value = PyBytes_FromStringAndSize(spans_[s].data,
                                                            static_cast<Py_ssize_t>(spans_[s].size));
                if (!value) return false;
                PyList_SET_ITEM(values.get(), i, value);
            }
            if (!add_attribute(attrs.get(), key.get(), values.get())) return false;
        }
        PyObject* tuple = PyTuple_New(2);
        if (!tuple) return false;
        PyTuple_SET_ITEM(tuple, 0, dn_str.release());
        PyTuple_SET_ITEM(tuple, 1, attrs.release());
        const int rc = PyList_Append(list, tuple);
        Py_DECREF(tuple);
        if (rc < 0) return false;
    }
    return true;
}

// -- one chain ----------------------------------------------------------------

EntryConversion::~EntryConversion() {
    free_chain();
}

void EntryConversion::start(LDAP* ld, LDAPMessage* chain) noexcept {
    ld_ = ld;
    chain_ = chain;
    spans_.reset_total();
    status_ = spans_.walk(ld, adapter::first_entry(ld, chain), &next_, mapping_ == Mapping::kLazy);
}

void EntryConversion::free_chain() noexcept {
    if (!chain_) return;
    LDAPMessage* chain = chain_;
    chain_ = nullptr;
    next_ = nullptr;
    if (spans_.total() > kFreeWithoutGil) {
        Py_BEGIN_ALLOW_THREADS
        adapter::msgfree(chain);
        Py_END_ALLOW_THREADS
    } else {
        adapter::msgfree(chain);
    }
}

PyObject* EntryConversion::finish() {
    PyRef result(PyList_New(0));
    if (!result) {
        free_chain();
        return nullptr;
    }
    if (!chain_) return result.release();
    for (;;) {
        if (status_ == EntrySpans::Status::kLibraryError) {
            // As libldap reported it for the entry (DECODING_ERROR).
            raise_connection_error(ld_);
            free_chain();
            return nullptr;
        }
        if (status_ == EntrySpans::Status::kNoMemory) {
            PyErr_NoMemory();
            free_chain();
            return nullptr;
        }
        bool built;
        {
            CollectorPause pause;
            built = spans_.build(result.get(), names_, mapping_);
        }
        if (!built) {
            free_chain();
            return nullptr;
        }
        if (status_ != EntrySpans::Status::kMore) break;
        // The next batch's walk reads only the messages, which this
        // conversion owns: other threads may run meanwhile.
        Py_BEGIN_ALLOW_THREADS
        status_ = spans_.walk(ld_, next_, &next_, mapping_ == Mapping::kLazy);
        Py_END_ALLOW_THREADS
    }
    free_chain();
    spans_.trim();
    return result.release();
}

PyObject* message_to_python(LDAP* ld, LDAPMessage* chain, Mapping mapping) {
    EntrySpans spans;
    NameTable names;
    EntryConversion conversion(spans, names, mapping);
    conversion.start(ld, chain);
    return conversion.finish();
}

}  // namespace orvel
