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
#include <mutex>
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

    EntrySpans() = default;
    EntrySpans(const EntrySpans&) = delete;
    EntrySpans& operator=(const EntrySpans&) = delete;

    // Empties the batch.
    void clear() noexcept;
    // Whether the batch is full.
    bool full() const noexcept;
    // Without the GIL: records only where the entry's DN and attributes lie
    // (for kLazy, whose entries read them when asked). Throws std::bad_alloc.
    void add_lazy(const adapter::EntryParts& parts);
    // Without the GIL: records where one entry's parts lie (`parts` from
    // adapter::entry_parts). A broken attribute ends the entry, which keeps
    // what came before it, unless `strict`: then the entry is left out and
    // false returned. Throws std::bad_alloc.
    bool add(const adapter::EntryParts& parts, bool strict);
    // Without the GIL, with the handle's lock held: lays `entry` open and
    // records it as `mapping` needs (add_lazy or add). 0, or the code of the
    // failure: the handle's for a DN or list that cannot be read,
    // DECODING_ERROR for an attribute (`strict`). Throws std::bad_alloc.
    int add_entry(LDAP* ld, LDAPMessage* entry, Mapping mapping, bool strict);

    // With the GIL: appends one (dn, attrs) tuple per entry of the batch to
    // `list` (an orvel.Entry with kLazy, over one bytes object that the
    // batch is copied into). False with an exception set.
    bool build(PyObject* list, NameTable& names, Mapping mapping) const;
    // With the GIL: the one entry of the batch, a new reference (null with
    // an exception set).
    PyObject* build_one(NameTable& names, Mapping mapping) const;

    // Spans walked since the chain began (for the caller's choice of how
    // to free it).
    std::size_t total() const noexcept { return total_; }
    // Gives back memory a huge entry made the arrays grow to.
    void trim() noexcept;
    void reset_total() noexcept { total_ = 0; }

private:
    bool walk_attribute(const unsigned char* data, std::size_t size);
    bool build_lazy(PyObject* list) const;
    PyObject* build_entry(std::size_t& span, std::size_t& shape, NameTable& names, Mapping mapping) const;

    std::vector<Span> spans_;       // per entry: dn, then name, values... per attribute
    std::vector<uint32_t> shape_;   // per entry: attribute count, then each one's value count
    std::size_t entries_ = 0;
    std::size_t total_ = 0;
    std::size_t bytes_ = 0;  // lazy: the batch's bytes to copy
};

// How a conversion treats an entry whose attribute list cannot be read to
// its end: `lenient` keeps the attributes before the broken one (as
// libldap's own walk does: _orvel), `strict` fails the whole conversion
// with DECODING_ERROR (the modern API).
enum class Decoding { lenient, strict };

// One answer's conversion through a connection's spans and name table: one
// chain, or several (one message each) taken as one answer in order. Every
// walk runs under the handle's lock: the first in start(), whose caller
// holds it; the later ones in finish(), which takes `lock` (null: the
// caller holds the lock throughout).
class EntryConversion {
public:
    EntryConversion(EntrySpans& spans, NameTable& names, Decoding decoding = Decoding::lenient,
                    Mapping mapping = Mapping::kDict) noexcept
        : spans_(spans), names_(names), decoding_(decoding), mapping_(mapping) {}
    EntryConversion(const EntryConversion&) = delete;
    EntryConversion& operator=(const EntryConversion&) = delete;
    ~EntryConversion();

    // Without the GIL (it may also be held), with the handle's lock held:
    // takes over `chain` and walks its first batch.
    void start(LDAP* ld, LDAPMessage* chain, std::mutex* lock = nullptr) noexcept;
    // The same for `count` chains, taken over in order (their entries are
    // the answer's; other messages are skipped). False when out of memory
    // (nothing taken over then).
    bool start(LDAP* ld, LDAPMessage* const* chains, std::size_t count, std::mutex* lock) noexcept;
    // Whether a chain was taken over.
    bool started() const noexcept { return !chains_.empty(); }

    // With the GIL: the list of (dn, attrs) tuples, or null with an
    // exception set (DECODING_ERROR for an entry that cannot be read, with
    // the code and texts the failure left). Later batches are walked with
    // the GIL released; the chains are freed on every path.
    PyObject* finish();

private:
    enum class Status { kDone, kMore, kFailed, kNoMemory };
    void walk_batch() noexcept;
    // The messages before the next entry to walk: their entries are built.
    void free_walked() noexcept;
    void free_chains() noexcept;

    EntrySpans& spans_;
    NameTable& names_;
    Decoding decoding_;
    Mapping mapping_;
    LDAP* ld_ = nullptr;
    std::mutex* lock_ = nullptr;
    std::vector<LDAPMessage*> chains_;
    std::size_t chain_ = 0;          // the chain being walked
    LDAPMessage* next_ = nullptr;    // its next entry to walk (null: its first)
    bool in_chain_ = false;
    unsigned batches_freed_ = 0;
    Status status_ = Status::kDone;
    // A failed walk's code and the handle's texts at that moment (the
    // lenient conversion reports what _orvel always has).
    int failed_code_ = 0;
    adapter::LibString failed_matched_;
    adapter::LibString failed_message_;
};

// One entry message (`entry`, the caller's still) converted through a
// connection's spans and names, strictly: a new reference to its (dn,
// attrs) tuple or orvel.Entry, or null with an exception set
// (DECODING_ERROR for an entry that cannot be read). With the GIL and the
// handle's lock held.
PyObject* entry_to_python(LDAP* ld, LDAPMessage* entry, EntrySpans& spans, NameTable& names, Mapping mapping);

}  // namespace orvel
