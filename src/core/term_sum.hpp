// Large sums of term lists, computed by hash partitions of their keys instead of one look-up per
// term in a map too large for the cache.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "core/poly.hpp"
#include "core/sum_contract.hpp"
#include "core/term_map.hpp"

namespace libzor {

/// Terms that belong to one group of a sum.
struct TermRun {
  const Term* data;
  std::size_t size;
  uint32_t group;  // non-decreasing along the runs
};

/// Terms per chunk of a partitioned sum's passes in input order: about a 64th of `n` within bounds, so
/// that a sum of a few hundred thousand terms has a chunk for every thread, a small one (whose passes take
/// less than waking a worker) stays on one thread, and a large one has few chunks.
std::size_t PartitionChunkTerms(std::size_t n);

/// Below this many terms in all a sum by partitions pays for nothing: callers add one by one.
inline constexpr std::size_t kMinPartitionedTerms = std::size_t{1} << 15;

/// The sum of the groups in order, as sequential additions make it: each group's terms added one by
/// one (AddTerm) into an empty map, and each such partial sum's terms then added one by one to the sum
/// of the groups before it, the first taken as it is. The same coefficients to the bit and the same
/// order (first occurrence), on any number of threads. Declines with nullopt where that sequence
/// would erase a term (a sum within the tolerance moves the last term into the gap) or would skip a
/// near-zero term of a later group: the caller then runs the sequence itself.
std::optional<TermVector> SumTermGroups(const std::vector<TermRun>& runs);

/// SumTermGroups over runs that lie in `buffer`, in increasing order of place, every other term of the
/// buffer to be discarded: the sum is left in `buffer`, from its front. False leaves `buffer` as it was.
bool SumTermGroupsInBuffer(TermVector& buffer, const std::vector<TermRun>& runs);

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
    const std::optional<uint64_t> place = keys_.PlaceOf(key);
    if (!place) return std::nullopt;
    return static_cast<uint32_t>(*place);
  }
  class SequentialSink;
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

  DenseKeys keys_;  // ids below the bound
  uint64_t slot_count_;
  std::unique_ptr<uint32_t, void (*)(void*)> slots_;  // 1 + the key's position in `terms_`, 0 if absent
  TermVector terms_;                // the sum: keys in order and their totals
  std::vector<uint32_t> places_;    // the slots of a group's terms
  std::vector<uint64_t> marks_;     // slots met by the group on the pool, to tell a repeated key
};

/// Asks for huge pages over the whole 2 MiB pages of a large fresh buffer before its first write: such
/// buffers are written once, and faulting them in 4 KiB pages costs as much as filling them. Asks only
/// where the kernel's THP settings let a fault fall back to small pages instead of compacting memory.
void AdviseHugePages(const void* data, std::size_t bytes);

}  // namespace libzor
