#include "core/term_sink.hpp"

#include <atomic>
#include <utility>

namespace libzor {
namespace {

std::atomic<bool> packed_sums{true};

PackedSum& ThreadPackedSum() {
  thread_local PackedSum sum;
  return sum;
}

}  // namespace

bool PackedSumsEnabled() { return packed_sums.load(std::memory_order_relaxed); }

void SetPackedSums(bool enabled) { packed_sums.store(enabled, std::memory_order_relaxed); }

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

SumPlan PlanSum(const SumProfile& profile) {
  const bool pairs = profile.degree == SumProfile::kUnknown || profile.degree <= 2;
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

PackedEmitter::~PackedEmitter() { sum_.Trim(); }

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
  std::size_t terms = total_.size();
  for (const Held& h : held_) terms += h.size;
  SumPlan plan;
  if (!map_round_) {
    SumProfile round = profile_;
    round.id_bound = UINT64_MAX;  // the table was planned once, for the whole sum
    round.terms = terms;
    plan = forced_ ? SumPlan{*forced_, SumBackend::kOrderedMap} : PlanSum(round);
  }
  if (!SumHeld(plan.first, terms) && !SumHeld(plan.second, terms)) SumHeld(SumBackend::kOrderedMap, terms);
  held_.clear();
  owned_.clear();
  base_ = false;
  map_round_ = false;
}

bool TermSink::SumHeld(SumBackend backend, std::size_t terms) {
  if (backend == SumBackend::kPartitions || backend == SumBackend::kPacked) {
    // A group open in the map cannot be summed apart.
    if (building_ != Building::kNone) return false;
    // The sum of the rounds before is group 0, the round's groups numbered on from it in order.
    std::vector<TermRun> runs;
    std::vector<const Poly*> polys;  // each run's polynomial, where it is one
    runs.reserve(held_.size() + 1);
    if (!total_.empty()) {
      runs.push_back(TermRun{total_.terms().data(), total_.size(), 0});
      polys.push_back(&total_);
    }
    for (std::size_t k = 0; k < held_.size(); ++k) {
      uint32_t group = 0;
      if (!runs.empty()) group = runs.back().group + (k == 0 || held_[k].group != held_[k - 1].group ? 1 : 0);
      runs.push_back(TermRun{held_[k].data, held_[k].size, group});
      polys.push_back(held_[k].poly);
    }
    std::optional<TermVector> sum;
    if (backend == SumBackend::kPartitions) {
      sum = SumTermGroups(runs);
    } else {
      // One addition at a time makes each group's sum where every group after the first is one
      // polynomial.
      for (std::size_t r = 1; r < runs.size(); ++r) {
        if (runs[r].group == 0) continue;
        if (polys[r] == nullptr) return false;  // a polynomial is a group of its own
      }
      const uint64_t bound = allocator_ ? allocator_->size() : profile_.id_bound;
      if (bound == UINT64_MAX) return false;
      const std::optional<PackedPairKeys> keys = PackedPairKeys::Below(bound);
      if (!keys) return false;
      PackedEmitter emitter(*keys);
      for (const TermRun& run : runs) {
        emitter.Group(run.group);
        for (std::size_t t = 0; t < run.size; ++t) {
          if (!emitter.Emit(run.data[t].first, run.data[t].second)) return false;
        }
      }
      sum = emitter.Finish();
    }
    if (!sum) return false;
    Serve(backend);
    total_ = Poly(allocator_ ? allocator_ : total_.allocator(), Poly::TermMap::FromDistinct(std::move(*sum)));
    return true;
  }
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
    ClosePartial();
    result = Poly(allocator_ ? allocator_ : total_.allocator(), std::move(total_.mutable_terms()));
  }
  served_ = serving_.value_or(SumBackend::kOrderedMap);
  serving_.reset();
  total_ = Poly();
  started_ = false;
  group_ = 0;
  building_group_ = 0;
  Plan();
  return result;
}

}  // namespace libzor
