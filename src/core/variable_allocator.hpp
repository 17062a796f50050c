// The table of variables of one generator, and the automatic naming rules.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace libzor {

/// The four kinds of decision variable.
enum class VariableType : uint32_t { Binary = 0, Ising = 1, Integer = 2, Real = 3 };

/// Name of a kind: "Binary", "Ising", "Integer", "Real".
const char* VariableTypeName(VariableType type);

/// A finite bound or none, in 8 bytes: none is NaN, which no bound can be. A record of each of
/// millions of variables is 56 bytes, where two std::optional<double> made it 72.
class OptionalBound {
 public:
  constexpr OptionalBound() noexcept = default;
  constexpr OptionalBound(std::nullopt_t) noexcept {}
  constexpr OptionalBound(double value) noexcept : value_(value) {}

  bool has_value() const noexcept { return !std::isnan(value_); }
  explicit operator bool() const noexcept { return has_value(); }
  double operator*() const noexcept { return value_; }
  double value_or(double other) const noexcept { return has_value() ? value_ : other; }
  void reset() noexcept { value_ = kNone; }
  operator std::optional<double>() const { return has_value() ? std::optional<double>(value_) : std::nullopt; }

 private:
  static constexpr double kNone = std::numeric_limits<double>::quiet_NaN();
  double value_ = kNone;
};

/// One variable: id (its index), kind, display name and optional finite bounds.
struct VariableRecord {
  /// Applies the lower bound, then the upper one, through the setters' rules.
  VariableRecord(uint32_t id, VariableType type, std::string name, std::optional<double> lower = std::nullopt,
                 std::optional<double> upper = std::nullopt);

  /// Empty or infinite removes the bound; NaN, or a bound above the upper one, is refused; Binary and Ising keep none.
  void SetLowerBound(std::optional<double> value);
  /// The mirror image of SetLowerBound.
  void SetUpperBound(std::optional<double> value);

  uint32_t id;                       ///< index in the table
  VariableType type;                 ///< kind; fixed once made (its table keeps a copy, VariableTable::type)
  std::string name;                  ///< display name, not checked for uniqueness
  OptionalBound lower_bound;         ///< finite, or none
  OptionalBound upper_bound;         ///< finite, or none
};
static_assert(sizeof(VariableRecord) <= 56);

/// The records of one generator, in segments that never move: segment s holds the next
/// kFirst << s ids. Appending never copies a record (so adding to a large table costs what is
/// added) and references stay valid; a look-up is a bit scan and two loads. A copy shares the
/// segments until either side writes to one (Writable, or an append into it), which then takes a
/// copy of its own: a model converted from a large table holds its records without copying them.
class VariableTable {
 public:
  /// Reads the records in order; a record is changed through Writable alone.
  class Iterator {
   public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = VariableRecord;
    using difference_type = std::ptrdiff_t;
    using reference = const VariableRecord&;
    using pointer = const VariableRecord*;

    Iterator() = default;
    Iterator(const VariableTable* table, std::size_t index) : table_(table), index_(index) {}

    reference operator*() const { return (*table_)[index_]; }
    pointer operator->() const { return &(*table_)[index_]; }
    reference operator[](difference_type k) const { return (*table_)[index_ + k]; }
    Iterator& operator++() { ++index_; return *this; }
    Iterator operator++(int) { Iterator old = *this; ++index_; return old; }
    Iterator& operator--() { --index_; return *this; }
    Iterator operator--(int) { Iterator old = *this; --index_; return old; }
    Iterator& operator+=(difference_type k) { index_ += k; return *this; }
    Iterator& operator-=(difference_type k) { index_ -= k; return *this; }
    friend Iterator operator+(Iterator it, difference_type k) { return it += k; }
    friend Iterator operator+(difference_type k, Iterator it) { return it += k; }
    friend Iterator operator-(Iterator it, difference_type k) { return it -= k; }
    friend difference_type operator-(const Iterator& a, const Iterator& b) {
      return static_cast<difference_type>(a.index_) - static_cast<difference_type>(b.index_);
    }
    friend bool operator==(const Iterator& a, const Iterator& b) { return a.index_ == b.index_; }
    friend auto operator<=>(const Iterator& a, const Iterator& b) { return a.index_ <=> b.index_; }

   private:
    const VariableTable* table_ = nullptr;
    std::size_t index_ = 0;
  };
  using const_iterator = Iterator;
  using iterator = Iterator;
  using value_type = VariableRecord;

  VariableTable() = default;
  /// Shares `other`'s segments.
  VariableTable(const VariableTable& other);
  /// The first `count` records of `other` (at most its size), sharing the segments that hold them.
  VariableTable(const VariableTable& other, std::size_t count);
  VariableTable& operator=(const VariableTable& other);
  VariableTable(VariableTable&& other) noexcept;
  VariableTable& operator=(VariableTable&& other) noexcept;
  ~VariableTable();

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  /// Records that fit without allocating.
  std::size_t capacity() const;

  const VariableRecord& operator[](std::size_t id) const { return *Slot(id); }
  /// Record `id` to change, its segment first copied where another table shares it: the change is
  /// this table's alone. Not from two threads at once.
  VariableRecord& Writable(std::size_t id) {
    Own(SegmentOf(id));
    return *Slot(id);
  }
  /// The kind of variable `id`, read from a byte per variable: passes over many terms that ask only for
  /// kinds read a table small enough to stay in the cache, where the records would miss it.
  VariableType type(std::size_t id) const { return static_cast<VariableType>(*TypeSlot(id)); }
  /// operator[] with std::out_of_range beyond the end.
  const VariableRecord& at(std::size_t id) const;
  const VariableRecord& back() const { return (*this)[size_ - 1]; }

  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, size_}; }

  /// Constructs the next record in place; a constructor that throws leaves the table unchanged.
  template <class... Args>
  VariableRecord& emplace_back(Args&&... args) {
    if (size_ == capacity()) Grow(size_ + 1);
    const unsigned s = SegmentOf(size_);
    Own(s);
    VariableRecord* slot = Slot(size_);
    ::new (static_cast<void*>(slot)) VariableRecord(std::forward<Args>(args)...);
    *TypeSlot(size_) = static_cast<uint8_t>(slot->type);
    ++blocks_[s]->constructed;
    ++size_;
    return *slot;
  }
  void push_back(const VariableRecord& record) { emplace_back(record); }
  /// The records at places [begin, end) among those appended, at(k) the one at place k.
  using AppendedRun = std::function<void(std::size_t begin, std::size_t end,
                                         const std::function<VariableRecord&(std::size_t)>& at)>;
  /// Appends `count` copies of `probe` in runs on the pool (`helpers` of it), each run's records then
  /// finished by `finish` on its thread: the records of a large array made side by side. Where `finish`
  /// throws, the table is left unchanged.
  void AppendCopies(const VariableRecord& probe, std::size_t count, std::size_t helpers, const AppendedRun& finish);
  /// Allocates the segments that hold `count` records; nothing already stored moves.
  void reserve(std::size_t count) {
    if (count > capacity()) Grow(count);
  }
  void clear();

 private:
  static constexpr unsigned kFirstShift = 6;
  static constexpr std::size_t kFirst = std::size_t{1} << kFirstShift;
  // Enough segments for every 32-bit id.
  static constexpr unsigned kSegments = 33 - kFirstShift;

  // A segment's memory: its owners, the records made in it (an owner that has left may have made more than
  // the others see), then its records and its kinds.
  struct Block {
    std::atomic<std::size_t> refs;
    std::size_t constructed;
  };

  static unsigned SegmentOf(std::size_t id) {
    return static_cast<unsigned>(std::bit_width(id + kFirst)) - 1 - kFirstShift;
  }
  // Where id lies within its segment s.
  static std::size_t OffsetOf(std::size_t id, unsigned s) { return id + kFirst - (kFirst << s); }
  VariableRecord* Slot(std::size_t id) const {
    const unsigned s = SegmentOf(id);
    return segments_[s] + OffsetOf(id, s);
  }
  uint8_t* TypeSlot(std::size_t id) const {
    const unsigned s = SegmentOf(id);
    return types_[s] + OffsetOf(id, s);
  }
  void Grow(std::size_t count);
  // The records of this table in segment s.
  std::size_t ViewIn(unsigned s) const {
    const std::size_t start = (kFirst << s) - kFirst;
    return size_ <= start ? 0 : std::min(size_ - start, kFirst << s);
  }
  // Segment s this table's alone, holding no record past this table's: what it may write to.
  void Own(unsigned s) {
    Block* block = blocks_[s];
    if (block->refs.load(std::memory_order_acquire) != 1) return Unshare(s);
    if (block->constructed > ViewIn(s)) DropPast(s);
  }
  void Unshare(unsigned s);
  void DropPast(unsigned s);
  void Allocate(unsigned s);
  void Share(const VariableTable& other, unsigned segments, std::size_t size);
  // One owner fewer for segment s: its records are destroyed and its memory freed with the last.
  void Release(unsigned s) noexcept;

  std::array<Block*, kSegments> blocks_{};
  std::array<VariableRecord*, kSegments> segments_{};
  std::array<uint8_t*, kSegments> types_{};  ///< each record's kind, segment by segment
  std::size_t size_ = 0;
  unsigned allocated_ = 0;  ///< segments allocated, always the first ones
};

/// The name of element `index` of a one-dimensional array or scalar series `prefix`: "x_3", "x_{12}".
std::string ElementName(const std::string& prefix, uint64_t index);

/// Shape of an array of variables; empty for a zero-dimensional array.
using Shape = std::vector<uint64_t>;

class VariableAllocator;

/// The owning handle that keeps an allocator alive while arrays whose elements borrow it (BorrowedAllocator)
/// live: held from the first such array's making to the last one's end. A copy of a table has no borrowers.
class AllocatorAnchor {
 public:
  AllocatorAnchor() = default;
  AllocatorAnchor(const AllocatorAnchor&) noexcept {}
  AllocatorAnchor& operator=(const AllocatorAnchor&) noexcept { return *this; }

  /// The owner, valid while any borrower lives.
  const std::shared_ptr<VariableAllocator>& owner() const { return owner_; }
  /// One more borrower; `owner` owns the allocator that holds this anchor.
  void Borrow(const std::shared_ptr<VariableAllocator>& owner);
  /// One borrower fewer: the owner after the last one, for the caller to drop outside the allocator
  /// (which it may destroy), null before.
  std::shared_ptr<VariableAllocator> Return();

#ifndef NDEBUG
  /// Debug builds: one element more, or fewer, borrowing the allocator.
  void NoteBorrowed() { holds_.fetch_add(1, std::memory_order_relaxed); }
  void NoteReturned() { holds_.fetch_sub(1, std::memory_order_relaxed); }
#endif

 private:
  std::size_t borrowers_ = 0;  // arrays, under a lock shared by every anchor
  std::shared_ptr<VariableAllocator> owner_;
#ifndef NDEBUG
  std::atomic<std::size_t> holds_{0};  // elements borrowing the allocator
#endif
};

/// Variables of one generator; only ever appended, a variable's id is its index.
class VariableAllocator {
 public:
  /// The kind's next array prefix: its base letter and as many apostrophes as arrays took one
  /// before, up to 8; from the ninth on one apostrophe and the count (q'9, q'10, ...).
  std::string NextArrayPrefix(VariableType type);
  /// The prefix of unnamed single variables of the kind, fixed when first needed.
  const std::string& ScalarPrefix(VariableType type);

  /// Appends a record; infinite bounds mean none.
  uint32_t EmplaceVariable(VariableType type, std::string name, double lower, double upper);
  /// Appends a named record without bounds.
  uint32_t AddVariable(VariableType type, std::string name);
  /// Appends a record named by the single-variable rule (q_0, q_1, ..., q_{10}).
  uint32_t AddVariableAutoName(VariableType type);
  /// As AddVariableAutoName, with bounds (infinite means none).
  uint32_t AddBoundedVariableAutoName(VariableType type, double lower, double upper);
  /// The single-variable rule with optional bounds.
  uint32_t AddOptionallyBoundedVariableAutoName(VariableType type, std::optional<double> lower,
                                                std::optional<double> upper);
  /// One record per element, in row-major order, named by the array rule (q_0 or q_{0,1}); returns the first id.
  uint32_t AddArray(VariableType type, const std::string& prefix, const Shape& shape);
  /// AddArray with the kind's next array prefix.
  uint32_t AddArrayAutoName(VariableType type, const Shape& shape);
  /// AddArray with the same bounds on every record.
  uint32_t AddBoundedArray(VariableType type, const std::string& prefix, const Shape& shape,
                           std::optional<double> lower, std::optional<double> upper);
  /// AddBoundedArray with the kind's next array prefix.
  uint32_t AddBoundedArrayAutoName(VariableType type, const Shape& shape, std::optional<double> lower,
                                   std::optional<double> upper);

  /// Room for `count` more records.
  void ReserveMore(uint64_t count);

  /// Number of variables, also the id the next one gets.
  uint32_t size() const { return static_cast<uint32_t>(variables.size()); }

  VariableTable variables;                                     ///< entry i has id i
  std::array<uint32_t, 4> array_counts{};                      ///< array prefixes taken per kind
  std::array<std::string, 4> prefixes{};                       ///< single-variable prefix per kind
  std::array<uint32_t, 4> counters{};                          ///< next single-variable number per kind
  AllocatorAnchor anchor;                                      ///< held for arrays of borrowing elements

 private:
  std::string NextScalarName(VariableType type);
};

}  // namespace libzor
