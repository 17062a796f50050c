// One way to sum terms into a polynomial: producers give terms with their group boundaries to a sink,
// whose backend one planner picks from a cheap profile of what is coming. Every backend keeps the
// contract of core/sum_contract.hpp or declines, and the planner hands a declined sum to the ordered map,
// here and nowhere else.
//
// The backends and their cost model:
// - ordered map: the polynomial's own term map, one look-up per term; never declines. Nothing else pays
//   for its passes below about 2^15 terms (kMinPartitionedTerms).
// - partitions (SumTermGroups, core/term_sum.hpp): hash partitions of the keys, on the pool, any degree;
//   its cost is two passes over the terms, whatever the map's size.
// - packed (PackedSum, core/packed_sum.hpp): keys of at most two ids packed in a word and summed one
//   addition at a time in an open-addressing table, on one thread: no key is built or hashed on the way,
//   which pays where a producer makes its keys (a rewrite's products). Every group after the first must
//   hold distinct keys.
// - packed partitions (SumPackedTerms, core/packed_sum.hpp): the packed backend on the pool, by partitions.
// - dense table (DenseTermSum, core/dense_accumulator.hpp): a table indexed by the key over ids below a small
//   bound, kept from one sum to the next; 4 bytes a possible key, so it pays only where the keys are
//   about as many as the terms. Groups are added in place as they come, large ones and streams on the
//   pool, so that a producer's groups need not be held together.
// - dense rows (DenseSum::Run, core/dense_accumulator.hpp): the dense table split by rows among threads
//   that each run the producer and keep their own rows' additions, for producers that can run again.
// - in order (TermAppender, core/linear_product.hpp): one group appended as it comes, for a producer that
//   names the keys it makes once; only the others are looked up.
// - triangle: the products of a square form (x @ Q against x), whose keys lie at places known from their
//   ids, written in place, each key's two products added where they meet.
//
// Sums of products are planned from what their producer knows before making them (factors, products,
// ids, distinct keys proven); each producer serves the backends it has a way to and declines the others.
//
// Producers that make terms one by one are templates over the emitter (TermEmitter), so that each
// backend instantiates the producer's own loop and no call is virtual per term.
#pragma once

#include <cassert>
#include <concepts>
#include <initializer_list>
#include <memory>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/dense_accumulator.hpp"
#include "core/packed_sum.hpp"
#include "core/poly.hpp"
#include "core/sum_contract.hpp"
#include "core/term_sum.hpp"

namespace libzor {

/// The backends that hold a sum's terms.
enum class SumBackend : uint8_t {
  kOrderedMap,
  kPartitions,
  kPacked,
  kPackedPartitions,
  kDenseTable,
  kDenseRows,
  kIdTables,
  kInOrder,
  kTriangle,
};

/// What a planner knows of a sum before its terms come; every field is cheap to find.
struct SumProfile {
  static constexpr std::size_t kUnknown = SIZE_MAX;
  std::size_t degree = kUnknown;  ///< most ids in a key
  uint64_t id_bound = UINT64_MAX;  ///< every id lies below it (UINT64_MAX: unknown)
  std::size_t terms = 0;           ///< about how many terms will come, in all
  std::size_t keys = SIZE_MAX;     ///< about how many distinct keys they hold at most, where the producer knows
  std::size_t threads = 1;         ///< threads the producer already runs on
  bool distinct = false;           ///< every group after the first holds distinct keys (polynomials)
  bool fresh_keys = false;         ///< the producer makes its keys (products, rewrites) instead of copying them
  std::size_t sums = 1;            ///< sums made in turn by one sink (a table kept for the next is cleared)
  bool in_row = false;             ///< polynomials side by side in one row, each a group, summed into nothing
  bool keys_named = false;         ///< one group whose producer tells each key it makes once (EmitNew)
  // Sums of products, each term made of one term of each of `factors` polynomials (and numbers):
  std::size_t factors = 0;         ///< polynomials multiplied in a product (0: the terms are no products)
  std::size_t products = 0;        ///< products in all; as many as the terms where each is one term
  uint64_t id_span = UINT64_MAX;   ///< the ids lie within a range this wide (UINT64_MAX: unknown)
  bool proven_distinct = false;    ///< no two terms share a key, shown before they come
  bool spread = false;             ///< keys tend to be distinct: a list of the terms is about the sum's size
  bool square_form = false;        ///< x @ Q against x may be: one factor's first polynomial holds a term a product
};

/// The backends to try, in order; the ordered map closes every plan.
struct SumPlan {
  SumBackend first = SumBackend::kOrderedMap;
  SumBackend second = SumBackend::kOrderedMap;
  SumBackend third = SumBackend::kOrderedMap;
};

/// The one planner.
SumPlan PlanSum(const SumProfile& profile);

/// The one fallback: a sum served by the plan's backends in order, `serve(backend)` summing by one of them
/// and saying whether it did (false where it declines or the producer has no way to it), and by the
/// ordered map, which never declines, where every one declined. The backend that served.
template <typename Serve>
SumBackend ServeSum(const SumPlan& plan, Serve&& serve) {
  for (const SumBackend backend : {plan.first, plan.second, plan.third}) {
    if (backend == SumBackend::kOrderedMap) break;
    if (serve(backend)) return backend;
  }
  [[maybe_unused]] const bool served = serve(SumBackend::kOrderedMap);
  assert(served);
  return SumBackend::kOrderedMap;
}

/// The machine's memory; 0 when unknown.
uint64_t PhysicalMemoryBytes();
/// Most products of single terms listed for the partitions where their keys tend to be distinct: up to a
/// quarter of the machine's memory (the list becomes the sum); more are summed as they come.
uint64_t MaxListedProducts();
/// Most products listed where many of them may share a key (128 MiB of terms).
inline constexpr uint64_t kMaxListedMergingProducts = uint64_t{1} << 22;
/// Fewest product terms of polynomials summed in a table: below, the map's look-ups stay in the cache.
inline constexpr std::size_t kMinDenseProductTerms = std::size_t{1} << 16;
/// Fewest terms, over every sum made in turn, for which copies of polynomials scaled by numbers are summed
/// in a table.
inline constexpr std::size_t kMinDenseScaledTerms = std::size_t{1} << 10;

/// Whether the packed backends may be planned (on by default; tests switch them off to reach the others).
bool PackedSumsEnabled();
void SetPackedSums(bool enabled);
/// Terms of a sum from which a sum kept packed across rounds is summed on the pool (tests lower it).
std::size_t PooledPackedSumsFrom();
void SetPooledPackedSumsFrom(std::size_t terms);

/// Sums of at least this many terms in all look their keys up ahead in the ordered map.
inline constexpr std::size_t kLookAheadSumFrom = std::size_t{1} << 14;

// `+=` of many small polynomials in order. A large sum misses the cache twice a term, for the key's
// bucket and then for its term: the keys of a batch are hashed first, their buckets asked for well
// ahead and their terms a little ahead, so that the misses of many keys overlap. Each element is added
// as `+=` adds it: allocators checked and taken, taken over as it is into an empty sum, else term by term
// (near-zero terms skipped, a sum within the tolerance erasing its term).
class LookAheadSum {
 public:
  explicit LookAheadSum(Poly& sum) : sum_(sum) {}

  void Add(const Poly& p) {
    elements_.push_back(&p);
    batch_terms_ += p.size();
    if (batch_terms_ >= kBatch) Flush();
  }

  /// Adds the elements held so far.
  void Flush();

 private:
  static constexpr std::size_t kBatch = 4096;
  static constexpr std::size_t kBucketsAhead = 48;
  static constexpr std::size_t kTermsAhead = 24;

  Poly& sum_;
  std::vector<const Poly*> elements_;
  std::vector<uint64_t> hashes_;
  std::size_t batch_terms_ = 0;
};

/// The sum of polynomials side by side in a row by the backend planned for them; nullopt where it declines.
std::optional<Poly> SumInRow(SumBackend backend, const Poly* elements, std::size_t n, std::size_t terms,
                             std::size_t helpers);
/// The pool's helpers worth asking for a sum of `n` polynomials side by side.
std::size_t InRowHelpers(std::size_t n);

/// The ordered map's part of SumPolys: the polynomials added one after another to `start`.
template <typename ForEach>
void SumInMap(Poly& start, std::size_t terms, ForEach&& for_each) {
  if (terms >= kLookAheadSumFrom) {
    // Room for every term at once: the sum would otherwise grow and index itself anew many times.
    start.mutable_terms().reserve(terms);
    LookAheadSum sum(start);
    for_each([&sum](const Poly& p) { sum.Add(p); });
    sum.Flush();
    return;
  }
  // Added in runs, so that the keys of several elements are looked up together.
  constexpr std::size_t kRun = 256;
  std::vector<const Poly*> run;
  run.reserve(kRun);
  for_each([&](const Poly& p) {
    run.push_back(&p);
    if (run.size() == kRun) {
      start.AddAll(run);
      run.clear();
    }
  });
  start.AddAll(run);
}

/// The polynomials that `for_each(add)` gives in order added one after another to `start`, as `+=` adds
/// them; about `terms` terms in all. Where they lie side by side in one row (`row`, `count` of them) and
/// `start` is empty, a backend that reads them there may sum them instead.
template <typename ForEach>
Poly SumPolys(Poly start, std::size_t terms, const Poly* row, std::size_t count, ForEach&& for_each) {
  SumPlan plan;
  std::size_t helpers = 0;
  if (row != nullptr) {
    helpers = InRowHelpers(count);
    plan = PlanSum(SumProfile{.terms = terms, .threads = helpers + 1, .distinct = true, .in_row = true});
  }
  ServeSum(plan, [&](SumBackend backend) {
    if (backend != SumBackend::kOrderedMap) {
      std::optional<Poly> sum = SumInRow(backend, row, count, terms, helpers);
      if (sum) start = std::move(*sum);
      return sum.has_value();
    }
    SumInMap(start, terms, for_each);
    return true;
  });
  return start;
}

/// A missing id of an emitted key.
inline constexpr uint32_t kNoId = UINT32_MAX;

/// Where a producer's terms go: groups (numbers non-decreasing) of terms, each given by its key or, for a
/// key of at most two ids, by the ids (a <= b; kNoId for a missing one, both for the constant).
template <typename E>
concept TermEmitter = requires(E& e, uint32_t id, double c, const Symbols& key) {
  e.Group(id);
  e.Emit(id, id, c);
  e.Emit(key, c);
};

// A producer that knows which keys it makes once (a product of linear factors: most of its keys) tells
// them by EmitNew; the emitter that keeps the terms in the order made (kInOrder) appends them without a
// look-up. Any other emitter adds them as it adds every key.
template <TermEmitter E>
[[gnu::always_inline]] inline void EmitNew(E& out, uint32_t a, uint32_t b, double c) {
  if constexpr (requires { out.EmitNew(a, b, c); }) {
    out.EmitNew(a, b, c);
  } else {
    out.Emit(a, b, c);
  }
}

/// Emits into the ordered map; never declines.
class MapEmitter {
 public:
  void Group(uint32_t group) {
    assert(group >= group_);
    if (group == group_) return;
    total_ += std::move(partial_);
    partial_ = Poly();
    group_ = group;
  }
  void Emit(uint32_t a, uint32_t b, double c) {
    const uint32_t ids[2] = {a, b};
    Emit(Symbols(ids, a == kNoId ? 0 : b == kNoId ? 1 : 2), c);
  }
  bool Emit(const Symbols& key, double c) {
    partial_.AddTerm(key, c);
    return true;
  }
  TermVector Finish() {
    total_ += std::move(partial_);
    return total_.mutable_terms().TakeValues();
  }

 private:
  Poly total_, partial_;
  uint32_t group_ = 0;
};

/// Emits into a sum over packed keys (kPacked); declines where a key holds more than two ids.
class PackedEmitter {
 public:
  /// Into the thread's own sum, emptied first.
  explicit PackedEmitter(PackedPairKeys keys);
  /// Into `sum`, which holds the sum of what came before (the first group's terms are already in it).
  PackedEmitter(PackedPairKeys keys, PackedSum& sum) : keys_(keys), sum_(sum), own_(false) {}
  ~PackedEmitter();
  PackedEmitter(const PackedEmitter&) = delete;
  PackedEmitter& operator=(const PackedEmitter&) = delete;

  void Group(uint32_t group) {
    assert(group >= group_);
    group_ = group;
  }
  void Emit(uint32_t a, uint32_t b, double c) {
    assert(b == kNoId || (a != kNoId && a <= b));
    assert(a == kNoId || uint64_t{(b == kNoId ? a : b) - keys_.lo} + 1 < (uint64_t{1} << keys_.bits));
    // A later group's term within the tolerance: its addition as a polynomial skips it.
    if (group_ != 0 && IsWithinTolerance(c)) return;
    sum_.Add(a == kNoId ? PackedPairKeys::kConstant : b == kNoId ? keys_.Pack(a) : keys_.Pack(a, b), c);
  }
  bool Emit(const Symbols& key, double c) {
    uint64_t packed = 0;
    if (!keys_.TryPack(key, packed)) return declined_ = true, false;
    if (group_ != 0 && IsWithinTolerance(c)) return true;
    sum_.Add(packed, c);
    return true;
  }
  bool declined() const { return declined_; }
  /// The sum, or nullopt where it declined.
  std::optional<TermVector> Finish();

 private:
  PackedPairKeys keys_;
  PackedSum& sum_;  // a thread's own, kept from one sum to the next, or a sink's
  uint32_t group_ = 0;
  bool declined_ = false;
  bool own_ = true;  // the thread's: trimmed when done
};

/// A sum of groups of terms: the planner picks the backend from `profile`, and a backend that declines
/// hands the sum over to the ordered map. Groups come in order: a polynomial as a group of its own, terms
/// of a group (its number non-decreasing), or a stream. A sum kept open across rounds (as a model's
/// penalties are made round by round) is told each round's end by Flush; groups given by reference must
/// live until then.
class TermSink {
 public:
  explicit TermSink(const SumProfile& profile, std::optional<SumBackend> forced = std::nullopt);
  ~TermSink();
  TermSink(const TermSink&) = delete;
  TermSink& operator=(const TermSink&) = delete;

  /// The backend that holds the sum now.
  SumBackend backend() const { return backend_; }
  /// The backend that served the last sum taken: the ordered map where it took over any part.
  SumBackend served() const { return served_; }
  /// Terms of the sum so far, where it is held outside the table (0 in the table).
  std::size_t size() const {
    return base_ ? held_[0].size : live_ ? live_->terms().size() : pooled_ ? pooled_->size() : total_.size();
  }
  /// Whether streams are taken as they come (the dense table): otherwise make the polynomial.
  bool takes_streams() const { return backend_ == SumBackend::kDenseTable; }
  /// Whether a round is added on to the sum where it lies (the dense table, or a sum kept packed), so
  /// that small rounds cost no more than one large one.
  bool adds_in_place() const { return takes_streams() || holds_packed(); }
  /// The allocator of the sum in the making (the first given since the last Take); its table's size
  /// bounds the ids met where the profile leaves that open.
  void Adopt(const Poly::AllocatorPtr& allocator);

  /// The first group, taken as it is (distinct keys).
  void Start(const Poly& first);
  /// A polynomial as a group of its own, after every group before.
  void Add(const Poly& group);
  /// Terms of group `group` (never below the last one's); taken.
  void Add(TermVector&& terms, uint32_t group);
  /// A stream as a group of its own; false, with the sum as it was, where the backend does not take it.
  bool Add(const TermStream& stream);
  /// Room for a sum of `terms` terms, made at once instead of growing.
  void Reserve(std::size_t terms);
  /// The end of a round: groups held by reference are summed.
  void Flush();
  /// The sum; the sink is then empty, ready for another sum with the same plan.
  Poly Take();

 private:
  // A group held until the round ends: a polynomial (`poly`) or terms the sink took.
  struct Held {
    const Term* data;
    std::size_t size;
    uint32_t group;
    const Poly* poly;
  };
  enum class Building : uint8_t { kNone, kInTotal, kInPartial };

  void Plan();
  void HandOver();
  bool SumHeld(SumBackend backend, std::size_t terms);
  bool SumHeldPacked();
  void AddToMap(const Held& held);
  void ClosePartial();
  void Serve(SumBackend backend);
  // The sum so far as `total_`, where packed rounds kept it in `live_`.
  void Materialize();

  SumProfile profile_;
  std::optional<SumBackend> forced_;
  // Whether the sum so far is kept packed (`live_`) and holds terms.
  bool holds_packed() const { return (live_ && !live_->terms().empty()) || (pooled_ && pooled_->size() != 0); }

  SumBackend backend_ = SumBackend::kOrderedMap;
  Poly::AllocatorPtr allocator_;
  std::optional<DenseTermSum> table_;
  bool started_ = false;     // the table holds the first group
  bool base_ = false;        // held_[0] is the first group, not yet copied
  bool map_round_ = false;   // the round went over to the map: its later groups follow there
  uint32_t group_ = 0;       // the last group given
  Poly total_;               // the sum of the groups summed outside the table (its terms in `live_` while that lives)
  // The sum so far where packed rounds made it: the next packed round adds on to it instead of adding
  // the total again, and it is unpacked once, when another backend or the result needs it.
  std::unique_ptr<PackedSum> live_;
  // The same where the sum is large and the pool has threads for it: its partitions summed side by side.
  std::unique_ptr<PartitionedPackedSum> pooled_;
  Poly partial_;             // the map's group in the making, where it may repeat keys
  uint32_t building_group_ = 0;
  Building building_ = Building::kNone;
  std::vector<Held> held_;   // the round's groups, summed at Flush
  std::vector<TermVector> owned_;  // terms the round's groups took
  std::optional<SumBackend> serving_;  // what served the sum so far
  SumBackend served_ = SumBackend::kOrderedMap;
};

}  // namespace libzor
