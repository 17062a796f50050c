#include "core/term_sink.hpp"

#include <algorithm>
#include <atomic>
#include <memory>
#include <utility>

#include <unistd.h>

#include "module/parallel_for.hpp"

namespace libzor {
namespace {

std::atomic<bool> packed_sums{true};

// Whether a sum holds each key once: asserted in debug and sanitizer builds.
[[maybe_unused]] bool EachKeyOnce(const Term* terms, std::size_t size) {
  std::vector<std::pair<uint64_t, std::size_t>> hashes(size);
  for (std::size_t t = 0; t < size; ++t) hashes[t] = {terms[t].first.hash(), t};
  std::sort(hashes.begin(), hashes.end());
  for (std::size_t k = 0; k + 1 < size; ++k) {
    for (std::size_t j = k + 1; j < size && hashes[j].first == hashes[k].first; ++j) {
      if (terms[hashes[j].second].first == terms[hashes[k].second].first) return false;
    }
  }
  return true;
}

PackedSum& ThreadPackedSum() {
  thread_local PackedSum sum;
  return sum;
}

}  // namespace

bool PackedSumsEnabled() { return packed_sums.load(std::memory_order_relaxed); }

void SetPackedSums(bool enabled) { packed_sums.store(enabled, std::memory_order_relaxed); }

namespace {
// Terms from which a sum kept packed is summed on the pool; tests lower it to reach small sums.
std::atomic<std::size_t> pooled_packed_from{std::size_t{1} << 20};
}  // namespace

std::size_t PooledPackedSumsFrom() { return pooled_packed_from.load(std::memory_order_relaxed); }

void SetPooledPackedSumsFrom(std::size_t terms) { pooled_packed_from.store(terms, std::memory_order_relaxed); }

PackedPairKeys PackedPairKeys::For(uint32_t lo, uint32_t hi) {
  PackedPairKeys keys{lo, 1};
  // Ids relative to lo plus one, and 0, must fit: hi - lo + 2 values.
  while (keys.bits < 32 && (uint64_t{1} << keys.bits) < uint64_t{hi} - lo + 2) ++keys.bits;
  return keys;
}

std::optional<PackedPairKeys> PackedPairKeys::Below(std::size_t count) {
  // Ids plus one, and 0, within 32 bits a side.
  if (count >= (std::size_t{1} << 32) - 1) return std::nullopt;
  return For(0, count == 0 ? 0 : static_cast<uint32_t>(count - 1));
}

Symbols PackedPairKeys::Unpack(uint64_t packed) const {
  const uint64_t mask = (uint64_t{1} << bits) - 1;
  const uint64_t a = packed >> bits, b = packed & mask;
  if (b == 0) return Symbols();
  if (a == 0) {
    const uint32_t id = static_cast<uint32_t>(b - 1) + lo;
    return Symbols(&id, 1);
  }
  assert(a <= b);
  const uint32_t ids[2] = {static_cast<uint32_t>(a - 1) + lo, static_cast<uint32_t>(b - 1) + lo};
  return Symbols(ids, 2);
}

uint64_t PhysicalMemoryBytes() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page_size = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page_size <= 0) return 0;
  return static_cast<uint64_t>(pages) * static_cast<uint64_t>(page_size);
}

namespace {

// Bytes a listed product takes while the partitions sum it: its term, its partition item and its status.
constexpr uint64_t kListedProductBytes = sizeof(Term) + 12;
// The partitions number the terms in 32 bits.
constexpr uint64_t kMaxListedProducts = uint64_t{1} << 31;
// Fewest products of single terms the packed partitions take: below, a map of a few thousand terms is as fast.
constexpr uint64_t kMinPackedProducts = uint64_t{1} << 12;

// Sums of products. Copies of polynomials scaled by numbers go to a table over their ids' span (a cell an
// id and one for the constant) where it is no larger than twice their terms. Products of polynomials
// (x_j · y_j summed over j) go to the dense rows from the table's threshold, a square form first written
// in place. Products of single terms, from a few thousand products of two of them (keys of at most two
// ids) up to as many as fit memory as a list:
// - products shown distinct are listed, and the list is the sum: one pass over them, where the packed sum
//   makes them, partitions them to find keys met again and then writes the terms, half again as many
//   instructions and nearly twice the time, on one thread and on the pool alike, which pays only where
//   keys do repeat;
// - ids that the dense rows take go to them; the packed partitions take wider ranges.
// Below the products that the rows and the list take, the map; else the rows, then the list. The pool's
// size changes nothing here: every backend spreads over its threads alike.
SumPlan PlanProducts(const SumProfile& p) {
  const bool pairs = p.degree == SumProfile::kUnknown || p.degree <= 2;
  if (p.factors == 1) {
    const bool table = p.degree <= 1 && p.terms != 0 && p.terms * p.sums >= kMinDenseScaledTerms &&
                       p.id_span != UINT64_MAX && p.id_span + 1 <= 2 * p.terms;
    return table ? SumPlan{SumBackend::kDenseTable} : SumPlan{};
  }
  // A product of polynomials makes several terms (or a number not known up front).
  if (p.products != p.terms) {
    if (p.factors != 2 || p.terms < kMinDenseProductTerms || p.terms >= UINT32_MAX) return {};
    if (p.square_form) return {SumBackend::kTriangle, SumBackend::kDenseRows};
    return {SumBackend::kDenseRows};
  }
  const bool listed = p.factors == 2 && pairs && p.terms >= kMinPackedProducts &&
                      p.terms <= (p.spread ? MaxListedProducts() : kMaxListedMergingProducts);
  if (listed && p.proven_distinct && p.terms >= kMinPartitionedTerms) return {SumBackend::kPartitions};
  const bool rows = p.id_bound != UINT64_MAX && p.id_bound != 0 &&
                    DenseKeys::For(0, static_cast<uint32_t>(p.id_bound - 1), p.terms).has_value();
  if (listed && p.id_bound != UINT64_MAX && !rows && PackedSumsEnabled()) {
    return {SumBackend::kPackedPartitions, SumBackend::kDenseRows, SumBackend::kPartitions};
  }
  if (p.terms < kMinPartitionedTerms) return {};
  return {SumBackend::kDenseRows, SumBackend::kPartitions};
}

}  // namespace

uint64_t MaxListedProducts() {
  const uint64_t bytes = PhysicalMemoryBytes();
  if (bytes == 0) return uint64_t{1} << 22;
  return std::min(kMaxListedProducts, bytes / 4 / kListedProductBytes);
}

SumPlan PlanSum(const SumProfile& profile) {
  if (profile.factors != 0) return PlanProducts(profile);
  // Many small polynomials side by side: read where they lie, packed on the pool or in tables of ids on
  // one thread, never looked up in a large map.
  if (profile.in_row && profile.distinct && profile.terms >= kLookAheadSumFrom) {
    return {profile.threads > 1 ? SumBackend::kPackedPartitions : SumBackend::kIdTables, SumBackend::kOrderedMap};
  }
  const bool pairs = profile.degree == SumProfile::kUnknown || profile.degree <= 2;
  // Keys the producer names new need no look-up: appended as they come.
  if (profile.keys_named && pairs) return {SumBackend::kInOrder, SumBackend::kOrderedMap};
  // A table of every possible key pays where the keys are about as many as the terms.
  if (pairs && profile.id_bound < UINT32_MAX &&
      DenseTermSum::Fits(static_cast<uint32_t>(profile.id_bound), profile.terms)) {
    return {SumBackend::kDenseTable, SumBackend::kOrderedMap};
  }
  const bool packed = PackedSumsEnabled() && pairs && profile.distinct;
  // Keys made on the way cost most to build and hash: on one thread they are packed instead.
  if (packed && profile.fresh_keys && profile.threads == 1) return {SumBackend::kPacked, SumBackend::kOrderedMap};
  if (profile.terms >= kMinPartitionedTerms || profile.threads > 1) {
    return {SumBackend::kPartitions, packed ? SumBackend::kPacked : SumBackend::kOrderedMap};
  }
  return {};
}

PackedEmitter::PackedEmitter(PackedPairKeys keys) : keys_(keys), sum_(ThreadPackedSum()) { sum_.Clear(); }

PackedEmitter::~PackedEmitter() {
  if (own_) sum_.Trim();
}

std::optional<TermVector> PackedEmitter::Finish() {
  if (declined_) return std::nullopt;
  return sum_.Unpacked(keys_);
}

TermSink::TermSink(const SumProfile& profile, std::optional<SumBackend> forced) : profile_(profile), forced_(forced) {
  Plan();
}

TermSink::~TermSink() = default;

void TermSink::Plan() {
  const SumBackend first = forced_ ? *forced_ : PlanSum(profile_).first;
  backend_ = SumBackend::kOrderedMap;
  if (first == SumBackend::kDenseTable && profile_.id_bound < UINT32_MAX) {
    if (!table_) table_.emplace(static_cast<uint32_t>(std::max<uint64_t>(profile_.id_bound, 1)));
    backend_ = SumBackend::kDenseTable;
  }
}

void TermSink::Adopt(const Poly::AllocatorPtr& allocator) {
  if (!allocator_) allocator_ = allocator;
}

void TermSink::Start(const Poly& first) {
  assert(!started_ && !base_ && group_ == 0 && held_.empty() && total_.empty());
  if (backend_ == SumBackend::kDenseTable) {
    started_ = true;
    if (table_->Start(first.terms().data(), first.size())) return;
    // A key beyond the table: the rounds are planned as they come.
    started_ = false;
    table_.reset();
    backend_ = SumBackend::kOrderedMap;
  }
  base_ = true;
  held_.push_back(Held{first.terms().data(), first.size(), 0, &first});
}

void TermSink::Add(const Poly& group) {
  ++group_;
  if (backend_ == SumBackend::kDenseTable) {
    if (!started_) table_->Start(nullptr, 0), started_ = true;
    if (table_->Add(group.terms().data(), group.size())) return;
    HandOver();
  }
  held_.push_back(Held{group.terms().data(), group.size(), group_, &group});
}

void TermSink::Add(TermVector&& terms, uint32_t group) {
  assert(group >= group_);
  group_ = group;
  if (backend_ == SumBackend::kDenseTable) {
    if (!started_) table_->Start(nullptr, 0), started_ = true;
    // In place each term meets the total: that is the group's own partial sum while it is the first.
    if (group_ == 0 && table_->Add(std::move(terms))) return;
    HandOver();
  }
  owned_.push_back(std::move(terms));
  held_.push_back(Held{owned_.back().data(), owned_.back().size(), group_, nullptr});
}

bool TermSink::Add(const TermStream& stream) {
  if (backend_ != SumBackend::kDenseTable) return false;
  if (!started_) table_->Start(nullptr, 0), started_ = true;
  if (!table_->Add(stream)) return false;
  ++group_;
  return true;
}

void TermSink::Reserve(std::size_t terms) {
  if (backend_ != SumBackend::kDenseTable) return;  // the map reserves at the round's end
  if (!started_) table_->Start(nullptr, 0), started_ = true;
  table_->Reserve(terms);
}

void TermSink::HandOver() {
  assert(backend_ == SumBackend::kDenseTable && held_.empty() && total_.empty());
  total_ = Poly(allocator_, Poly::TermMap::FromDistinct(profile_.sums > 1 ? table_->Take() : table_->Release()));
  if (profile_.sums <= 1) table_.reset();
  started_ = false;
  backend_ = SumBackend::kOrderedMap;
  Serve(SumBackend::kOrderedMap);
  // The rest of the round follows in the map, as it would have after the table; the first group, which
  // the table summed in place, goes on in the total.
  map_round_ = true;
  building_ = group_ == 0 ? Building::kInTotal : Building::kNone;
  building_group_ = group_;
}

void TermSink::Flush() {
  if (held_.empty()) return;
  if (base_ && held_.size() == 1) {
    Serve(SumBackend::kOrderedMap);
    total_ = *held_[0].poly;
    held_.clear();
    base_ = false;
    return;
  }
  std::size_t terms = size();
  for (const Held& h : held_) terms += h.size;
  SumPlan plan;
  if (!map_round_) {
    SumProfile round = profile_;
    round.id_bound = UINT64_MAX;  // the table was planned once, for the whole sum
    round.terms = terms;
    plan = forced_ ? SumPlan{*forced_, SumBackend::kOrderedMap} : PlanSum(round);
  }
  ServeSum(plan, [&](SumBackend backend) { return SumHeld(backend, terms); });
  held_.clear();
  owned_.clear();
  base_ = false;
  map_round_ = false;
}

bool TermSink::SumHeld(SumBackend backend, std::size_t terms) {
  if (backend == SumBackend::kPacked) return SumHeldPacked();
  // A sum kept packed is added on to where it lies: any other backend would unpack all of it for a round
  // that may be far smaller, and the next packed round pack it all again.
  if (holds_packed() && backend != SumBackend::kOrderedMap) return false;
  Materialize();
  if (backend == SumBackend::kPartitions) {
    // A group open in the map cannot be summed apart.
    if (building_ != Building::kNone) return false;
    // The sum of the rounds before is group 0, the round's groups numbered on from it in order.
    std::vector<TermRun> runs;
    runs.reserve(held_.size() + 1);
    if (!total_.empty()) runs.push_back(TermRun{total_.terms().data(), total_.size(), 0});
    for (std::size_t k = 0; k < held_.size(); ++k) {
      uint32_t group = 0;
      if (!runs.empty()) group = runs.back().group + (k == 0 || held_[k].group != held_[k - 1].group ? 1 : 0);
      runs.push_back(TermRun{held_[k].data, held_[k].size, group});
    }
    const Poly::AllocatorPtr allocator = allocator_ ? allocator_ : total_.allocator();
    // A sum with room for the round (`terms`: the sum's and the round's) takes it where it lies, where few
    // of the round's keys repeat: a new vector for it each round would hold the sum twice (the largest
    // block a conversion makes) and write all of it again.
    bool tried_onto = false;
    if (!total_.empty() && !total_.terms().viewing() && !total_.terms().shared() && total_.size() >= 2 &&
        total_.terms().values_container().capacity() >= terms) {
      TermVector sum = total_.mutable_terms().TakeValues();  // its terms stay where the first run reads them
      const std::optional<bool> summed = SumTermGroupsOnto(sum, runs);
      tried_onto = true;
      total_ = Poly(allocator, Poly::TermMap::FromDistinct(std::move(sum)));
      if (summed && !*summed) return false;
      if (summed) {
        Serve(backend);
        return true;
      }
      runs.front().data = total_.terms().data();
    }
    // Room for the terms still to come, about, so that the rounds after this one are summed where it lies.
    // Where the sum onto it found keys repeating too often, it is not tried again.
    std::optional<TermVector> sum = SumTermGroups(runs, profile_.terms, !tried_onto);
    if (!sum) return false;
    Serve(backend);
    total_ = Poly(allocator, Poly::TermMap::FromDistinct(std::move(*sum)));
    return true;
  }
  if (backend != SumBackend::kOrderedMap) return false;
  // The ordered map: a polynomial added as `+=` adds it, other terms one at a time.
  if (base_) {
    total_ = *held_[0].poly;
    building_ = Building::kInTotal;  // the first group goes on where its terms follow it
    building_group_ = 0;
  }
  total_.mutable_terms().reserve(terms);
  for (std::size_t k = base_ ? 1 : 0; k < held_.size(); ++k) AddToMap(held_[k]);
  Serve(SumBackend::kOrderedMap);
  return true;
}

void TermSink::Serve(SumBackend backend) {
  serving_ = !serving_ || *serving_ == backend ? backend : SumBackend::kOrderedMap;
}

// Terms between a slot's prefetch and its term's, and between that and the look-up.
constexpr std::size_t kPrefetchAhead = 8;

bool TermSink::SumHeldPacked() {
  // A group open in the map cannot be summed apart.
  if (building_ != Building::kNone) return false;
  const uint64_t bound = allocator_ ? allocator_->size() : profile_.id_bound;
  if (bound >= UINT32_MAX) return false;
  // One addition at a time makes each group's sum where every group after the first is one polynomial
  // and every key packs: checked first, as the sum so far is added on to in place.
  const bool first = live_ ? live_->terms().empty() : pooled_ ? pooled_->size() == 0 : total_.empty();
  if (!live_ && !pooled_) {
    for (const Term& term : total_.terms()) {
      if (term.first.size() > 2) return false;
    }
  }
  for (std::size_t k = 0; k < held_.size(); ++k) {
    const bool first_group = first && held_[k].group == held_[0].group;
    if (!first_group && held_[k].poly == nullptr) return false;  // a polynomial is a group of its own
    for (std::size_t t = 0; t < held_[k].size; ++t) {
      if (held_[k].data[t].first.size() > 2) return false;
    }
  }
  // Every id below the table's size packs: the table may gain variables between rounds.
  const PackedPairKeys keys = PackedPairKeys::Wide();
  // A sum that outgrows the cache goes on in partitions on the pool: each look-up is then a miss, which threads
  // take side by side. Below that, one thread's look-ups hit the cache, where partitions would only add their
  // passes, and a key every penalty holds (a constant) would leave one partition most of the work.
  if (live_ && live_->terms().size() >= std::max<std::size_t>(PooledPackedSumsFrom(), 1) &&
      live_->terms().size() < (std::size_t{1} << 31)) {
    if (const std::size_t helpers = ParallelHelpers(std::size_t{1} << 10, std::size_t{1} << 16)) {
      pooled_ = std::make_unique<PartitionedPackedSum>(
          live_->TakeTerms(), std::min<uint64_t>({profile_.terms, profile_.keys, UINT32_MAX}), helpers + 1);
      live_.reset();
    }
  }
  if (pooled_) {
    std::vector<PartitionedPackedSum::Run> runs;
    runs.reserve(held_.size());
    uint32_t group = first ? 0 : 1;
    for (std::size_t k = 0; k < held_.size(); ++k) {
      if (k != 0 && held_[k].group != held_[k - 1].group) ++group;
      runs.push_back({held_[k].data, held_[k].size, group != 0});
    }
    if (!pooled_->Add(runs, keys)) return false;
    Serve(SumBackend::kPacked);
    total_ = Poly(allocator_ ? allocator_ : total_.allocator(), Poly::TermMap());
    return true;
  }
  const bool starts = !live_;
  if (starts) {
    live_ = std::make_unique<PackedSum>();
    live_->Clear();
    // As many distinct keys as the sum is expected to add terms, or as the table's ids can make.
    const uint64_t most_keys = bound < (uint64_t{1} << 31) ? bound * (bound + 1) / 2 + bound + 1 : UINT64_MAX;
    live_->Reserve(static_cast<std::size_t>(std::min<uint64_t>({profile_.terms, profile_.keys, most_keys, UINT32_MAX})));
  }
  PackedEmitter emitter(keys, *live_);
  // The sum is far larger than the cache: each look-up's first slot is asked for a few terms ahead. The
  // look-ahead runs on across the held polynomials, since a small constraint's penalty is shorter than it.
  // Entry -1 is the sum of the rounds before, where it is not packed yet (group 0).
  const std::ptrdiff_t first_entry = starts ? -1 : 0;
  auto span = [&](std::ptrdiff_t k) -> std::pair<const Term*, std::size_t> {
    return k < 0 ? std::pair{total_.terms().data(), total_.size()} : std::pair{held_[k].data, held_[k].size};
  };
  struct Cursor {
    std::ptrdiff_t k;
    std::size_t t;
  };
  auto next = [&](Cursor& c) -> const Term* {
    for (; c.k < static_cast<std::ptrdiff_t>(held_.size()); ++c.k, c.t = 0) {
      const auto [data, size] = span(c.k);
      if (c.t < size) return data + c.t++;
    }
    return nullptr;
  };
  Cursor slot_ahead{first_entry, 0};
  Cursor term_ahead{first_entry, 0};
  for (std::size_t i = 0; i < kPrefetchAhead; ++i) {
    next(slot_ahead);
    next(slot_ahead);
    next(term_ahead);
  }
  uint32_t group = first ? 0 : 1;
  for (std::ptrdiff_t k = first_entry; k < static_cast<std::ptrdiff_t>(held_.size()); ++k) {
    if (k >= 0) {
      if (k != 0 && held_[k].group != held_[k - 1].group) ++group;
      emitter.Group(group);
    }
    const auto [data, size] = span(k);
    for (std::size_t t = 0; t < size; ++t) {
      if (const Term* ahead = next(slot_ahead)) live_->Prefetch(keys.Pack(ahead->first));
      if (const Term* ahead = next(term_ahead)) live_->PrefetchTerm(keys.Pack(ahead->first));
      emitter.Emit(data[t].first, data[t].second);
    }
  }
  Serve(SumBackend::kPacked);
  total_ = Poly(allocator_ ? allocator_ : total_.allocator(), Poly::TermMap());
  return true;
}

void TermSink::Materialize() {
  if (!live_ && !pooled_) return;
  TermVector terms = live_ ? live_->Release(PackedPairKeys::Wide()) : pooled_->Release(PackedPairKeys::Wide());
  live_.reset();
  pooled_.reset();
  total_ = Poly(allocator_ ? allocator_ : total_.allocator(), Poly::TermMap::FromDistinct(std::move(terms)));
}

void TermSink::ClosePartial() {
  if (building_ == Building::kInPartial) {
    total_ += std::move(partial_);
    partial_ = Poly();
  }
  building_ = Building::kNone;
}

void TermSink::AddToMap(const Held& held) {
  if (held.poly != nullptr) {
    ClosePartial();
    total_ += *held.poly;
    return;
  }
  if (building_ == Building::kNone || held.group != building_group_) {
    ClosePartial();
    // A partial sum added to nothing is taken as it is: made in the total at once.
    building_ = total_.empty() ? Building::kInTotal : Building::kInPartial;
    building_group_ = held.group;
  }
  Poly& to = building_ == Building::kInTotal ? total_ : partial_;
  // Terms that are not a polynomial's were taken by the sink: their keys move.
  Term* const terms = const_cast<Term*>(held.data);
  for (std::size_t t = 0; t < held.size; ++t) to.AddTerm(std::move(terms[t].first), terms[t].second);
}

Poly TermSink::Take() {
  Poly result;
  if (backend_ == SumBackend::kDenseTable) {
    if (!started_) table_->Start(nullptr, 0);
    result = Poly(allocator_, Poly::TermMap::FromDistinct(profile_.sums > 1 ? table_->Take() : table_->Release()));
    if (profile_.sums <= 1) table_.reset();
    Serve(SumBackend::kDenseTable);
  } else {
    Flush();
    Materialize();
    ClosePartial();
    result = Poly(allocator_ ? allocator_ : total_.allocator(), std::move(total_.mutable_terms()));
  }
  assert(EachKeyOnce(result.terms().data(), result.size()));
  served_ = serving_.value_or(SumBackend::kOrderedMap);
  serving_.reset();
  allocator_.reset();  // each sum adopts its own
  total_ = Poly();
  started_ = false;
  group_ = 0;
  building_group_ = 0;
  Plan();
  return result;
}

namespace {

// Elements per chunk of the passes over a large array.
constexpr std::size_t kSumChunk = std::size_t{1} << 12;

// The sum of a row-major array into an empty start on the pool (`helpers` of it), where every key has
// at most two ids: the keys are packed into integers and summed by partitions, which never looks a key
// up in a large map. The result is the sequence of `+=` exactly; nullopt where the sequence would erase
// or skip a term, where the keys do not fit, or where allocators differ (the sequence raises that).
std::optional<Poly> SumPackedElements(const Poly* elements, std::size_t n, std::size_t helpers) {
  const std::size_t chunks = (n + kSumChunk - 1) / kSumChunk;
  struct Chunk {
    std::size_t terms = 0;
    const VariableAllocator* allocator = nullptr;  // the first one met
    uint32_t lo = UINT32_MAX, hi = 0;
    bool fits = true;
  };
  std::vector<Chunk> seen(chunks);
  std::atomic<bool> unfit{false};
  ParallelFor(chunks, 1, helpers, [&](std::size_t first, std::size_t last) {
    for (std::size_t c = first; c < last && !unfit.load(std::memory_order_relaxed); ++c) {
      Chunk& chunk = seen[c];
      const std::size_t end = std::min(n, (c + 1) * kSumChunk);
      for (std::size_t e = c * kSumChunk; e < end && chunk.fits; ++e) {
        const Poly& p = elements[e];
        if (e + 16 < end) __builtin_prefetch(elements[e + 16].terms().data());
        if (const VariableAllocator* a = p.allocator().get()) {
          if (chunk.allocator == nullptr) chunk.allocator = a;
          chunk.fits = chunk.allocator == a;
        }
        chunk.terms += p.size();
        for (const Term& term : p.terms()) {
          const auto& ids = term.first.ids();
          if (ids.size() > 2) chunk.fits = false;
          for (const uint32_t id : ids) {
            chunk.lo = std::min(chunk.lo, id);
            chunk.hi = std::max(chunk.hi, id);
          }
        }
      }
      if (!chunk.fits) unfit.store(true, std::memory_order_relaxed);
    }
  });
  if (unfit.load()) return std::nullopt;
  const VariableAllocator* allocator = nullptr;
  std::size_t terms = 0;
  uint32_t lo = UINT32_MAX, hi = 0;
  std::vector<std::size_t> offsets(chunks + 1, 0);
  for (std::size_t c = 0; c < chunks; ++c) {
    const Chunk& chunk = seen[c];
    if (!chunk.fits) return std::nullopt;
    if (chunk.allocator != nullptr) {
      if (allocator == nullptr) allocator = chunk.allocator;
      if (allocator != chunk.allocator) return std::nullopt;
    }
    lo = std::min(lo, chunk.lo);
    hi = std::max(hi, chunk.hi);
    terms += chunk.terms;
    offsets[c + 1] = terms;
  }
  if (terms == 0 || (lo <= hi && hi - lo >= (uint32_t{1} << 31))) return std::nullopt;
  const PackedPairKeys keys = PackedPairKeys::For(lo > hi ? 0 : lo, lo > hi ? 0 : hi);
  auto packed = std::make_unique_for_overwrite<uint64_t[]>(terms);
  auto coefficients = std::make_unique_for_overwrite<double[]>(terms);
  ParallelFor(chunks, 1, helpers, [&](std::size_t first, std::size_t last) {
    for (std::size_t c = first; c < last; ++c) {
      std::size_t t = offsets[c];
      const std::size_t end = std::min(n, (c + 1) * kSumChunk);
      for (std::size_t e = c * kSumChunk; e < end; ++e) {
        if (e + 16 < end) __builtin_prefetch(elements[e + 16].terms().data());
        for (const Term& term : elements[e].terms()) {
          packed[t] = keys.Pack(term.first);
          coefficients[t++] = term.second;
        }
      }
    }
  });
  // One group: an element holds each key once, so adding the terms one by one in order makes the same
  // sums, and erases at the same points, as adding the elements one by one.
  const std::vector<std::size_t> group_starts{0};
  std::optional<TermVector> sum = SumPackedTerms(keys, packed.get(), coefficients.get(), terms, group_starts);
  if (!sum) return std::nullopt;
  // Every element's allocator is the one found (or none): the sum shares the first element's pointer.
  Poly::AllocatorPtr shared;
  for (std::size_t e = 0; e < n && allocator != nullptr; ++e) {
    if (elements[e].allocator()) {
      shared = elements[e].allocator();
      break;
    }
  }
  return Poly(std::move(shared), Poly::TermMap::FromDistinct(std::move(*sum)));
}

// The same sum on one thread (where the partitions cost more than the tables below), where every key has
// at most two ids and the allocator has few variables for the terms: the sum of a key of one id is kept in a table indexed by the id, that of a pair in a
// table of packed pairs, and each key's term is appended to the result when it is first met. The keys of
// a term are never compared or hashed as keys, and a key met again touches its table entry only.
std::optional<Poly> SumOverIdTables(const Poly* elements, std::size_t n, std::size_t terms) {
  const Poly* with_allocator = nullptr;
  for (std::size_t e = 0; e < n && with_allocator == nullptr; ++e) {
    if (elements[e].allocator()) with_allocator = &elements[e];
  }
  if (with_allocator == nullptr) return std::nullopt;
  const VariableAllocator* allocator = with_allocator->allocator().get();
  const uint32_t ids = allocator->size();
  if (ids == 0 || ids > 4 * terms + 1024 || ids >= (uint32_t{1} << 31)) return std::nullopt;
  constexpr uint32_t kNew = UINT32_MAX;
  struct Sum {
    double total;
    uint32_t term;  // its place in the result, or kNew
  };
  std::vector<Sum> linear(ids, Sum{0.0, kNew});
  Sum constant{0.0, kNew};
  const PackedPairKeys keys = PackedPairKeys::For(0, ids - 1);
  // A pair's sum lies in its term of the result: pairs come back seldom, and a pass over the table
  // at the end would write the result at random.
  struct PairSum {
    uint64_t key;  // 0: free (a pair's packed key is never 0)
    uint32_t term;
  };
  // Room for the pairs judged from the first elements (up to a bound, as they may not be typical),
  // grown as they come.
  std::size_t sampled_pairs = 0;
  const std::size_t sample = std::min<std::size_t>(n, 4096);
  for (std::size_t e = 0; e < sample; ++e) {
    for (const Term& term : elements[e].terms()) sampled_pairs += term.first.size() == 2;
  }
  std::size_t slots = 1024;
  while (slots < 2 * sampled_pairs * n / std::max<std::size_t>(sample, 1) && slots < (std::size_t{1} << 22)) slots *= 2;
  std::vector<PairSum> pairs(slots, PairSum{0, kNew});
  std::size_t pair_count = 0;
  const auto slot_of = [](uint64_t key, std::size_t mask) { return MixBits(key) & mask; };
  const auto grow = [&] {
    std::vector<PairSum> larger(2 * pairs.size(), PairSum{0, kNew});
    const std::size_t mask = larger.size() - 1;
    for (const PairSum& p : pairs) {
      if (p.key == 0) continue;
      std::size_t i = slot_of(p.key, mask);
      while (larger[i].key != 0) i = (i + 1) & mask;
      larger[i] = p;
    }
    pairs = std::move(larger);
  };

  TermVector result;
  result.reserve(terms);
  // A term met again adds to its sum, which the sequence erases where it falls within the tolerance; a
  // near-zero term, which the sequence skips, cannot occur (no stored coefficient is one). Both decline.
  const auto add = [&result](Sum& sum, const Symbols& key, double c) {
    if (sum.term == kNew) {
      sum = Sum{c, static_cast<uint32_t>(result.size())};
      result.emplace_back(key, c);
      return true;
    }
    sum.total = sum.total + c;
    return !IsWithinTolerance(sum.total);
  };
  constexpr std::size_t kAhead = 8;
  for (std::size_t e = 0; e < n; ++e) {
    if (e + 2 * kAhead < n) __builtin_prefetch(elements[e + 2 * kAhead].terms().data());
    if (e + kAhead < n) {
      // The pairs of an element a little ahead: their slots are fetched while this one is added.
      const std::size_t mask = pairs.size() - 1;
      for (const Term& term : elements[e + kAhead].terms()) {
        if (term.first.size() == 2) __builtin_prefetch(&pairs[slot_of(keys.Pack(term.first), mask)], 1);
      }
    }
    const Poly& p = elements[e];
    if (p.allocator() && p.allocator().get() != allocator) return std::nullopt;
    for (const Term& term : p.terms()) {
      const double c = term.second;
      if (IsWithinTolerance(c)) return std::nullopt;
      const auto& key_ids = term.first.ids();
      bool kept = true;
      switch (key_ids.size()) {
        case 0: kept = add(constant, term.first, c); break;
        case 1:
          if (key_ids[0] >= ids) return std::nullopt;
          kept = add(linear[key_ids[0]], term.first, c);
          break;
        case 2: {
          if (key_ids[0] >= ids || key_ids[1] >= ids) return std::nullopt;
          const uint64_t key = keys.Pack(term.first);
          std::size_t mask = pairs.size() - 1;
          std::size_t i = slot_of(key, mask);
          while (pairs[i].key != 0 && pairs[i].key != key) i = (i + 1) & mask;
          PairSum& slot = pairs[i];
          if (slot.key == 0) {
            slot = PairSum{key, static_cast<uint32_t>(result.size())};
            result.emplace_back(term.first, c);
            if (2 * ++pair_count > pairs.size()) grow();
            break;
          }
          double& total = result[slot.term].second;
          total = total + c;
          kept = !IsWithinTolerance(total);
          break;
        }
        default: return std::nullopt;
      }
      if (!kept) return std::nullopt;
      if (result.size() >= (std::size_t{1} << 32) - 2) return std::nullopt;
    }
  }
  if (constant.term != kNew) result[constant.term].second = constant.total;
  for (const Sum& sum : linear) {
    if (sum.term != kNew) result[sum.term].second = sum.total;
  }
  return Poly(with_allocator->allocator(), Poly::TermMap::FromDistinct(std::move(result)));
}

}  // namespace

void LookAheadSum::Flush() {
  hashes_.clear();
  constexpr std::size_t kElementsAhead = 16;
  const std::size_t count = elements_.size();
  for (std::size_t e = 0; e < count; ++e) {
    // Each element's terms lie apart on the heap.
    if (e + kElementsAhead < count) __builtin_prefetch(elements_[e + kElementsAhead]->terms().data());
    for (const Term& term : elements_[e]->terms()) hashes_.push_back(term.first.hash());
  }
  Poly::TermMap& map = sum_.mutable_terms();
  const std::size_t n = hashes_.size();
  for (std::size_t k = 0; k < std::min(n, kBucketsAhead); ++k) map.Prefetch(hashes_[k], 0);
  for (std::size_t k = 0; k < std::min(n, kTermsAhead); ++k) map.Prefetch(hashes_[k], 1);
  std::size_t k = 0;
  for (const Poly* p : elements_) {
    sum_.CheckAllocator(*p);
    if (!sum_.allocator() && p->allocator()) sum_.set_allocator(p->allocator());
    const bool empty = map.empty();
    for (const Term& term : p->terms()) {
      if (k + kBucketsAhead < n) map.Prefetch(hashes_[k + kBucketsAhead], 0);
      if (k + kTermsAhead < n) map.Prefetch(hashes_[k + kTermsAhead], 1);
      const uint64_t hash = hashes_[k++];
      // Into an empty sum the element is taken as it is; otherwise near-zero terms are skipped.
      if (!empty && IsWithinTolerance(term.second)) continue;
      map.Accumulate(term.first, hash, term.second, [](double c) { return IsWithinTolerance(c); });
    }
  }
  elements_.clear();
  batch_terms_ = 0;
}

std::size_t InRowHelpers(std::size_t n) { return ParallelHelpers((n + kSumChunk - 1) / kSumChunk, kSumChunk * 4); }

std::optional<Poly> SumInRow(SumBackend backend, const Poly* elements, std::size_t n, std::size_t terms,
                             std::size_t helpers) {
  switch (backend) {
    case SumBackend::kPackedPartitions: return SumPackedElements(elements, n, helpers);
    case SumBackend::kIdTables: return SumOverIdTables(elements, n, terms);
    default: return std::nullopt;
  }
}

}  // namespace libzor
