// Sums of many terms whose keys have at most two ids, all within a dense range: each key's sum is kept
// in a table indexed by its ids (DenseKeys' places) instead of a hash map. One table type, filled two
// ways: in place (DenseTermSum), groups added one by one as they come and the table kept from one sum to
// the next; and by rows (DenseSum), the table split by rows among threads that each go through the
// additions but keep only their own keys.
#pragma once

#include <cassert>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <vector>

#include "core/poly.hpp"
#include "core/sum_contract.hpp"
#include "core/term_sum.hpp"

namespace libzor {

/// One entry per place of `keys`, zeros from calloc: the pages of keys no sum meets are never touched.
/// A table read at random asks for huge pages, with which a read seldom misses the address cache too.
template <typename Entry>
class DenseTable {
 public:
  DenseTable(const DenseKeys& keys, bool random)
      : keys_(keys), data_(static_cast<Entry*>(std::calloc(keys.size(), sizeof(Entry))), &std::free) {
    if (!data_) throw std::bad_alloc();
    if (random) AdviseHugePages(data_.get(), keys.size() * sizeof(Entry));
  }
  const DenseKeys& keys() const { return keys_; }
  Entry* data() const { return data_.get(); }
  Entry& operator[](uint64_t place) const {
    assert(place < keys_.size());
    return data_.get()[place];
  }
  /// The table given back; it holds nothing afterwards.
  void Free() { data_.reset(); }

 private:
  DenseKeys keys_;
  std::unique_ptr<Entry, void (*)(void*)> data_;
};

/// A term of at most two ids as a generator gives it: ids[0] <= ids[1] for two, unused ids ignored.
struct StreamedTerm {
  uint32_t ids[2];
  uint32_t count;
  double coefficient;
};

/// Takes the terms of a generator in batches.
class StreamedTermSink {
 public:
  virtual ~StreamedTermSink() = default;
  virtual void Take(const StreamedTerm* terms, std::size_t size) = 0;
};

/// Terms made row by row in a fixed order, no key twice, none within the tolerance, so that the rows
/// can be made apart and the sum of a large polynomial taken without holding its terms.
class TermStream {
 public:
  virtual ~TermStream() = default;
  virtual std::size_t Rows() const = 0;
  /// About how many terms row `row` gives.
  virtual std::size_t RowTerms(std::size_t row) const = 0;
  /// Every id a term holds is below this.
  virtual uint64_t IdBound() const = 0;
  /// Gives the terms of rows [begin, end) in order, in batches; may run on several threads at once.
  virtual void Emit(std::size_t begin, std::size_t end, StreamedTermSink& sink) const = 0;
};

/// A sum of terms over keys of at most two ids below a bound, accumulated in place in a table indexed by
/// the key, as where penalties share the objective's keys: the same terms, order and coefficients as
/// taking a first group as it is and adding every later term to it one by one, as a map adds a term (a
/// sum within the tolerance erases its term, the last term moving into the gap). Costs one table entry
/// (4 bytes) per possible key, whatever the terms' number. A large first group is copied, and a large
/// group whose keys are distinct added, on the pool.
class DenseTermSum {
 public:
  /// Whether a table over ids below `bound` pays for `terms` terms.
  static bool Fits(uint32_t bound, std::size_t terms);
  explicit DenseTermSum(uint32_t bound);
  /// Takes the first group as it is (distinct keys); false (the sum unusable) where a key lies beyond
  /// the table.
  bool Start(const Term* data, std::size_t size);
  /// Adds the terms one by one; false, with the sum left as it was, where a key lies beyond the table
  /// or a term is within the tolerance (which additions of a polynomial skip and of a term keep).
  bool Add(const Term* data, std::size_t size);
  /// As above, taking the keys of the terms it keeps (a refused group is left whole).
  bool Add(TermVector&& terms);
  /// Adds the stream's terms one by one, as Add adds them, without holding them: false, with the sum left
  /// as it was, where an id lies beyond the table. Large streams are added on the pool.
  bool Add(const TermStream& stream);
  /// Room for a sum of `terms` terms, made at once instead of growing.
  void Reserve(std::size_t terms);
  /// The sum so far, in the order the additions leave; the table is then empty, ready for another sum,
  /// at a cost in proportion to the sum's terms.
  TermVector Take();
  /// The sum so far, the table dropped without being cleared: the sum is unusable afterwards.
  TermVector Release();

 private:
  // The place of a key in the table; nullopt beyond it.
  std::optional<uint32_t> SlotOf(const Symbols& key) const {
    const std::optional<uint64_t> place = slots_.keys().PlaceOf(key);
    if (!place) return std::nullopt;
    return static_cast<uint32_t>(*place);
  }
  // The term c added at its key's slot as a map adds it (`make_key` makes a new key; room for `room`
  // more terms where it grows).
  template <typename MakeKey>
  void AddAt(uint32_t& slot, double c, std::size_t room, MakeKey&& make_key);
  bool Add(Term* data, std::size_t size, bool take_keys);
  // The group added on the pool where its keys are distinct and no sum falls within the tolerance;
  // nullopt where the additions must run one by one, false where the group is refused.
  std::optional<bool> AddDistinct(Term* data, std::size_t size, bool take_keys, std::size_t helpers);
  // Room for `more` terms past the sum's, grown geometrically.
  void Grow(std::size_t more);

  DenseTable<uint32_t> slots_;      // 1 + the key's position in `terms_`, 0 if absent; ids below the bound
  TermVector terms_;                // the sum: keys in order and their totals
  std::vector<uint32_t> places_;    // the slots of a group's terms
  std::vector<uint64_t> marks_;     // slots met by the group on the pool, to tell a repeated key
};

/// What one thread of a dense sum makes of the additions shown to it: the sums of the keys of its rows
/// (a key's row is its lowest id). Additions come in groups (non-decreasing numbers), and the sum is that
/// of the groups in order, as sequential additions make it: each group's terms added one by one into an
/// empty polynomial, and that partial sum's terms then added one by one to the sum of the groups before
/// it. The result has each key once, in order of its first addition; a sum that the sequence would erase
/// (one within the tolerance) or a near-zero addition (which it would skip) makes the sum decline.
class DenseAdder {
 public:
  static constexpr uint32_t kNone = UINT32_MAX;

  /// Later additions belong to group `group` (non-decreasing).
  void SetGroup(uint32_t group) {
    assert(group >= group_ && group < kHasTotal);
    Flush();
    group_ = group;
  }
  /// The emitter's names (core/term_sink.hpp), so that a producer written for the sink runs here too.
  void Group(uint32_t group) { SetGroup(group); }
  void Emit(uint32_t a, uint32_t b, double c) { Add(a, b, c); }
  bool Emit(const Symbols& key, double c) { return Add(key, c); }

  /// The term c·(a·b), a <= b; kNone for a missing id (a alone for a key of one id, both for the constant).
  void Add(uint32_t a, uint32_t b, double c) {
    assert(position_ != UINT32_MAX);
    assert(b == kNone ? true : a != kNone && a <= b && b - keys_.lo < keys_.span);
    assert(a == kNone || a - keys_.lo < keys_.span);
    const uint32_t position = position_++;
    // A lister owns no rows: it meets its additions only on the way that passes them over.
    if (b != kNone) {
      const uint32_t row = a - keys_.lo;
      if (row < row_begin_ || row >= row_end_) return PassOver(a, b, c, position);
      const uint32_t column = b - keys_.lo;
      Push(Pending{keys_.Pair(row, column), position, Packed(keys_.packing().Pack(a, b)), c});
    } else if (a != kNone) {
      const uint32_t row = a - keys_.lo;
      if (row < row_begin_ || row >= row_end_) return PassOver(a, b, c, position);
      Push(Pending{keys_.pairs() + row, position, Packed(keys_.packing().Pack(a)), c});
    } else if (row_begin_ == 0 && buckets_ == nullptr) {
      Push(Pending{keys_.pairs() + keys_.span, position, Packed(PackedPairKeys::kConstant), c});
    } else {
      PassOver(a, b, c, position);
    }
  }

  /// The same for a key; false where it has more than two ids or one outside the table, which
  /// makes the sum decline.
  bool Add(const Symbols& key, double c) {
    const auto inside = [this](uint32_t id) { return id >= keys_.lo && id - keys_.lo < keys_.span; };
    switch (key.size()) {
      case 0: Add(kNone, kNone, c); return true;
      case 1:
        if (!inside(key.ids()[0])) break;
        Add(key.ids()[0], kNone, c);
        return true;
      case 2:
        if (!inside(key.ids()[0]) || !inside(key.ids()[1])) break;
        Add(key.ids()[0], key.ids()[1], c);
        return true;
      default: break;
    }
    failed_ = true;
    return false;
  }

  /// Whether the sum already declines.
  bool failed() const { return failed_; }

  /// The ids [first, second) whose rows are this thread's: an addition whose lower id lies outside (its
  /// only id for a key of one id, the constant's: row 0) is passed over. A lister lists them all.
  std::pair<uint32_t, uint32_t> rows() const {
    if (buckets_ != nullptr) return {keys_.lo, keys_.lo + keys_.span};
    return {keys_.lo + row_begin_, keys_.lo + row_end_};
  }

  /// As `count` additions that this thread passes over.
  void Skip(uint32_t count) { position_ += count; }

  /// Additions and skips so far.
  uint32_t position() const { return position_; }

 private:
  friend class DenseSum;

  static constexpr uint32_t kHasTotal = uint32_t{1} << 31;

  // A key's place in the table: 16 bytes, so that a place never spans two cache lines. The total of the
  // groups before the partial sum's own lies apart, read only where a key comes back in a later group.
  struct Place {
    double partial;  // the sum within the group
    uint32_t group_and_flag;  // kHasTotal once the key's total holds the earlier groups
    uint32_t first;  // 1 + the position of the first addition; 0 while the key is not met
  };

  // An addition on its way to the table. The table is far larger than the cache and read at random:
  // each addition waits in a queue while its place is fetched, and the additions are made in order as
  // they leave it.
  struct Pending {
    uint64_t place;
    uint32_t position;
    uint32_t ids;  // packed, relative to lo
    double c;
  };
  static constexpr std::size_t kQueue = 32;  // a power of two

  // An addition listed for the thread whose rows hold it, to be made there in order.
  struct Listed {
    uint32_t ids;  // packed, relative to lo
    uint32_t position;
    double c;
  };

  // The additions listed for one owner, with room for all of the lister's.
  struct Bucket {
    Listed* data = nullptr;
    std::size_t size = 0;
  };

  void PassOver(uint32_t a, uint32_t b, double c, uint32_t position) {
    if (buckets_ != nullptr) Record(a, b, c, position);
  }

  void Record(uint32_t a, uint32_t b, double c, uint32_t position) {
    const uint32_t row = a == kNone ? 0 : a - keys_.lo;
    const PackedPairKeys packing = keys_.packing();
    const uint32_t ids = Packed(a == kNone ? PackedPairKeys::kConstant : b == kNone ? packing.Pack(a) : packing.Pack(a, b));
    Bucket& bucket = buckets_[owners_[row]];
    bucket.data[bucket.size++] = Listed{ids, position, c};
  }

  void Push(const Pending& p) {
    if (direct_) return Accumulate(p);
    if (queued_ == kQueue) {
      Accumulate(queue_[head_]);
      head_ = (head_ + 1) % kQueue;
      --queued_;
    }
    __builtin_prefetch(table_ + p.place, 1);
    // Only an addition after the first group can fold into a total.
    if (group_ != 0) __builtin_prefetch(totals_ + p.place, 1);
    queue_[(head_ + queued_) % kQueue] = p;
    ++queued_;
  }

  void Flush() {
    for (; queued_ != 0; --queued_, head_ = (head_ + 1) % kQueue) Accumulate(queue_[head_]);
  }

  void Accumulate(const Pending& p) {
    if (IsWithinTolerance(p.c)) {
      failed_ = true;
      return;
    }
    assert(p.place < keys_.size());
    Place& e = table_[p.place];
    if (e.first == 0) {
      e = Place{p.c, group_, p.position + 1};
      order_.push_back(p.ids);
      return;
    }
    assert((e.group_and_flag & ~kHasTotal) <= group_);
    if ((e.group_and_flag & ~kHasTotal) == group_) {
      e.partial = e.partial + p.c;
      failed_ = failed_ || IsWithinTolerance(e.partial);
      return;
    }
    failed_ = failed_ || !Fold(e, totals_[p.place]);
    e.group_and_flag = group_ | kHasTotal;
    e.partial = p.c;
  }

  // The place's partial sum added to its total; false where that would erase the term.
  static bool Fold(Place& e, double& total) {
    const bool kept = FoldPartial((e.group_and_flag & kHasTotal) != 0, total, e.partial);
    e.group_and_flag |= kHasTotal;
    return kept;
  }

  // Packed ids fit a word: a table has fewer than 2^14 ids a side.
  static uint32_t Packed(uint64_t key) {
    assert(key <= UINT32_MAX);
    return static_cast<uint32_t>(key);
  }

  DenseKeys keys_;
  Place* table_ = nullptr;
  double* totals_ = nullptr;
  uint32_t row_begin_ = 0, row_end_ = 0;
  uint32_t group_ = 0;
  uint32_t position_ = 0;
  bool failed_ = false;
  bool direct_ = false;  // the table stays in the cache: no queue
  std::vector<uint32_t> order_;  // the keys met (packed ids), in order of first addition
  Bucket* buckets_ = nullptr;  // where set, additions are listed by owner instead of made
  const uint16_t* owners_ = nullptr;  // each row's owner
  Pending queue_[kQueue];
  std::size_t head_ = 0, queued_ = 0;
};

class DenseSum {
 public:
  /// The sum of every addition `enumerate` makes, or nullopt where it declines. `enumerate` runs once on
  /// each of up to helpers + 1 threads at once and must make the same calls each time (of Add and
  /// SetGroup, fewer than 2^32 additions, groups below 2^31), except that additions outside the thread's
  /// rows may be passed over by Skip; the result does not depend on how many run.
  static std::optional<TermVector> Run(const DenseKeys& keys, std::size_t helpers,
                                       const std::function<void(DenseAdder&)>& enumerate);

  /// The same for additions made in `pieces` pieces of `per_piece` additions each (a tuple that adds
  /// nothing still counts, by Skip): `enumerate(adder, first, last)` makes those of pieces [first, last),
  /// from position first · per_piece, calling SetGroup as the whole sequence would, and group g starts at
  /// position group_starts[g]. On the pool each thread lists the additions of its own pieces for the
  /// threads whose rows hold them, which then make them in order, a bounded number of pieces at a time.
  static std::optional<TermVector> Run(const DenseKeys& keys, std::size_t helpers, uint64_t pieces, uint64_t per_piece,
                                       const std::vector<uint64_t>& group_starts,
                                       const std::function<void(DenseAdder&, uint64_t, uint64_t)>& enumerate);

 private:
  struct Tables;
  // The adder of rows [row_begin, row_end) of the table, with room for `places` keys.
  static void Prepare(DenseAdder& adder, const DenseKeys& keys, DenseAdder::Place* table, double* totals,
                      uint32_t row_begin, uint32_t row_end, std::size_t places);
  // The last folds and the terms, in order of first addition, once every addition is made, on up to
  // `helpers` pool workers; the tables are freed on the way.
  static std::optional<TermVector> Collect(const DenseKeys& keys, std::vector<DenseAdder*>& adders, Tables& tables,
                                           std::size_t helpers);
};

}  // namespace libzor
