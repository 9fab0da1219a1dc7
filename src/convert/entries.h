// Result message chains to Python: a list of (dn, attrs) tuples.
//
// The conversion runs in two steps. The walk reads each entry's encoded
// bytes with a bounds-checked reader of its own and records where the DN,
// the attribute names and the values lie (spans into the messages); it
// touches no Python object and runs without the GIL. The build makes the
// Python objects from those spans and needs the GIL. Both steps go batch by
// batch, so that the spans of a large result never pile up.
//
//     EntryConversion conversion(spans, names);
//     ... GIL released: the blocking call, then
//     conversion.start(ld, chain);          // takes over the chain
//     ... GIL held again:
//     PyObject* list = conversion.finish();
#pragma once

#include "adapter/messages.h"
#include "adapter/types.h"
#include "base/pyref.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace orvel {

// What an entry becomes: a (dn, attrs) tuple whose attrs are a plain dict
// (the classic module) or an orvel.Attributes (the modern API), or an
// orvel.Entry that decodes on access (convert/entry.h).
enum class Mapping { kDict, kAttributes, kLazy };

// The str objects of the attribute names a connection has met, shared by
// all its results. Entries of one search mostly carry the same names in the
// same order, so the name at the same position of the previous entry is
// tried first, then the others; only a name not seen yet is decoded. Names
// are compared as the exact bytes the server sent (no case folding). Used
// with the GIL held only.
class NameTable {
public:
    NameTable() = default;
    NameTable(const NameTable&) = delete;
    NameTable& operator=(const NameTable&) = delete;
    ~NameTable();

    // A new reference to the str for `name`, the `position`-th attribute of
    // the current entry; null with an exception set.
    PyObject* get(std::size_t position, const char* name, std::size_t size);

private:
    struct Slot {
        PyObject* str;
        std::string bytes;
    };
    std::size_t find(const char* name, std::size_t size) const;
    bool note_position(std::size_t position, std::size_t index);

    std::vector<Slot> slots_;
    std::vector<uint32_t> order_;  // slot of each position of the last entry
};

// Where the parts of a batch of entries lie. Reused from call to call (a
// connection keeps one); used by one call at a time.
class EntrySpans {
public:
    struct Span {
        const char* data;
        std::size_t size;
    };
    enum class Status { kDone, kMore, kLibraryError, kNoMemory };

    EntrySpans() = default;
    EntrySpans(const EntrySpans&) = delete;
    EntrySpans& operator=(const EntrySpans&) = delete;

    // Without the GIL: walks the entries from `entry` on (null: none) until
    // the batch is full. kMore leaves the next entry to walk in `*next`.
    // kLibraryError: an entry's DN could not be read (the handle's result
    // code says why); the entries before it are in the batch.
    // `lazy`: only where each entry's DN and attributes lie (for kLazy).
    Status walk(LDAP* ld, LDAPMessage* entry, LDAPMessage** next, bool lazy = false) noexcept;

    // With the GIL: appends one (dn, attrs) tuple per entry of the batch to
    // `list` (an orvel.Entry with kLazy, over one bytes object that the
    // batch is copied into). False with an exception set.
    bool build(PyObject* list, NameTable& names, Mapping mapping) const;

    // Spans walked since the chain began (for the caller's choice of how
    // to free it).
    std::size_t total() const noexcept { return total_; }
    // Gives back memory a huge entry made the arrays grow to.
    void trim() noexcept;
    void reset_total() noexcept { total_ = 0; }

private:
    bool walk_entry(const adapter::EntryParts& parts);
    bool walk_lazy(const adapter::EntryParts& parts);
    bool build_lazy(PyObject* list) const;
    bool walk_attribute(const unsigned char* data, std::size_t size);

    std::vector<Span> spans_;       // per entry: dn, then name, values... per attribute
    std::vector<uint32_t> shape_;   // per entry: attribute count, then each one's value count
    std::size_t entries_ = 0;
    std::size_t total_ = 0;
    std::size_t bytes_ = 0;  // lazy: the batch's bytes to copy
};

// One chain's conversion through a connection's spans and name table.
class EntryConversion {
public:
    EntryConversion(EntrySpans& spans, NameTable& names, Mapping mapping = Mapping::kDict) noexcept
        : spans_(spans), names_(names), mapping_(mapping) {}
    EntryConversion(const EntryConversion&) = delete;
    EntryConversion& operator=(const EntryConversion&) = delete;
    ~EntryConversion();

    // Without the GIL (it may also be held): takes over `chain` and walks
    // its first batch.
    void start(LDAP* ld, LDAPMessage* chain) noexcept;
    // The chain taken over, or null.
    LDAPMessage* chain() const noexcept { return chain_; }

    // With the GIL: the list of (dn, attrs) tuples, or null with an
    // exception set (DECODING_ERROR from the handle for an entry that cannot
    // be read). Later batches are walked with the GIL released; the chain is
    // freed on every path.
    PyObject* finish();

private:
    void free_chain() noexcept;

    EntrySpans& spans_;
    NameTable& names_;
    const Mapping mapping_;
    LDAP* ld_ = nullptr;
    LDAPMessage* chain_ = nullptr;
    LDAPMessage* next_ = nullptr;
    EntrySpans::Status status_ = EntrySpans::Status::kDone;
};

// Converts every entry of `chain` with spans and names of its own, and frees
// the chain on every path. Returns a new list, or null with an exception set.
PyObject* message_to_python(LDAP* ld, LDAPMessage* chain, Mapping mapping = Mapping::kDict);

}  // namespace orvel
