#include "core/poly.hpp"

#include "core/linear_product.hpp"
#include "core/monomial.hpp"
#include "core/term_sum.hpp"
#include "module/parallel_for.hpp"

#include <algorithm>
#include <iterator>
#include <stdexcept>
#include <typeinfo>

namespace libzor {

void ThrowDifferentAllocator() {
  throw std::invalid_argument("arithmetic operation between polynomials with different variable allocator is invalid");
}

Poly::Poly(double value) { *this += value; }

Poly::Poly(AllocatorPtr allocator, double value) : allocator_(std::move(allocator)) { *this += value; }

Poly PolyFromMonomial(Poly::AllocatorPtr allocator, Symbols key) {
  return Poly(std::move(allocator), Poly::TermMap::FromTerm(Term(std::move(key), 1.0)));
}

bool Poly::IsConstant() const { return terms_.empty() || (terms_.size() == 1 && terms_.begin()->first.empty()); }

double Poly::ConstantValue() const {
  if (terms_.empty()) return 0.0;
  if (terms_.size() == 1 && terms_.begin()->first.empty()) return terms_.begin()->second;
  throw std::bad_cast();
}

std::size_t Poly::Degree() const {
  std::size_t degree = 0;
  for (const auto& [key, c] : terms_) degree = std::max(degree, key.size());
  return degree;
}

namespace {

// Add-term on a term map: append a new key, otherwise add, erasing a sum
// that falls within the tolerance (the last term moves into its place).
template <typename K>
void AddTermTo(Poly::TermMap& terms, K&& key, double c) {
  auto [it, inserted] = terms.try_emplace(std::forward<K>(key), c);
  if (inserted) return;
  const double sum = it->second + c;
  if (IsWithinTolerance(sum)) {
    terms.unordered_erase(it);
  } else {
    it.value() = sum;
  }
}

// Sizes of the look-ahead of large additions: from this many terms in the target, this many keys a run.
constexpr std::size_t kLookAheadFromTerms = std::size_t{1} << 14;
constexpr std::size_t kLookAheadRun = 32;

// Makes the compiler compute a value nothing reads (look-ups done for their cache effect only).
inline void KeepValue(std::size_t value) { __asm__ volatile("" : : "r"(value)); }

// A sum's first operand from which terms are added by one pass over its keys when it has no index, and
// how many times the terms added must be fewer than its own. The pass hashes only the keys of a size the
// added terms have, into a table of those terms, where the index would hash and place every key.
constexpr std::size_t kFewIntoFrom = std::size_t{1} << 12;
constexpr std::size_t kFewRatio = 4;
// An addition in place that may come back many times (a loop of `+=`) passes over the target only where
// it adds at least this share of the target's size, so that the passes cost a bounded multiple of the
// terms added; smaller ones build the index once.
constexpr std::size_t kInPlaceShare = 64;

// sign * other's terms added to `target` as one-by-one additions make them, where target is large, has no
// index and other is small: building target's index hashes every key and writes each to a random place,
// while a pass over its keys against a small table of other's costs a fraction of that, and the sum may
// never need the index (a large sum is merged by partitions). False leaves target as it was.
bool AddFewWithoutIndex(Poly::TermMap& target, const Poly::TermMap& other, double sign, std::size_t share = 0) {
  if (target.HasIndex() || target.size() < kFewIntoFrom || other.size() * kFewRatio > target.size()) return false;
  if (share != 0 && other.size() * share < target.size()) return false;
  struct Slot {
    uint64_t hash;
    uint32_t term;      // other's term
    uint32_t position;  // of its key in target, or kAbsent
  };
  constexpr uint32_t kFree = UINT32_MAX;
  constexpr uint32_t kAbsent = UINT32_MAX;
  std::size_t count = 4;
  while (count < 2 * other.size()) count *= 2;
  std::vector<Slot> slots(count, Slot{0, kFree, kAbsent});
  const std::size_t mask = count - 1;
  std::vector<uint32_t> slot_of(other.size());
  uint64_t degrees = 0;  // the key sizes of other's terms: other keys are passed over unhashed
  const auto degree_bit = [](std::size_t size) { return uint64_t{1} << std::min<std::size_t>(size, 63); };
  const Term* from = other.values_container().data();
  for (uint32_t j = 0; j < other.size(); ++j) {
    const uint64_t h = from[j].first.hash();
    std::size_t i = h & mask;
    while (slots[i].term != kFree) i = (i + 1) & mask;
    slots[i] = Slot{h, j, kAbsent};
    slot_of[j] = static_cast<uint32_t>(i);
    degrees |= degree_bit(from[j].first.size());
  }
  const auto find = [&](const Symbols& key) -> Slot* {
    if (!(degrees & degree_bit(key.size()))) return nullptr;
    const uint64_t h = key.hash();
    for (std::size_t i = h & mask; slots[i].term != kFree; i = (i + 1) & mask) {
      if (slots[i].hash == h && from[slots[i].term].first == key) return &slots[i];
    }
    return nullptr;
  };
  TermVector terms = target.TakeValues();
  // A large target's keys are passed over on the pool: they are distinct, so each slot is met once.
  constexpr std::size_t kScanChunk = std::size_t{1} << 16;
  const std::size_t helpers = ParallelHelpers((terms.size() + kScanChunk - 1) / kScanChunk, kScanChunk);
  ParallelFor(terms.size(), kScanChunk, helpers, [&](std::size_t begin, std::size_t end) {
    for (std::size_t k = begin; k < end; ++k) {
      if (Slot* slot = find(terms[k].first)) slot->position = static_cast<uint32_t>(k);
    }
  });
  std::size_t absent = 0;
  for (const Slot& slot : slots) absent += slot.term != kFree && slot.position == kAbsent;
  if (terms.size() + absent > terms.capacity()) {
    // Grown once, in huge pages: faulting a large fresh buffer in small pages costs as much as the move.
    TermVector grown;
    grown.reserve(terms.size() + absent);
    AdviseHugePages(grown.data(), grown.capacity() * sizeof(Term));
    grown.insert(grown.end(), std::make_move_iterator(terms.begin()), std::make_move_iterator(terms.end()));
    terms = std::move(grown);
  }
  for (uint32_t j = 0; j < other.size(); ++j) {
    const double c = sign * from[j].second;
    if (IsWithinTolerance(c)) continue;
    Slot& slot = slots[slot_of[j]];
    if (slot.position == kAbsent) {
      slot.position = static_cast<uint32_t>(terms.size());
      terms.emplace_back(from[j].first, c);
      continue;
    }
    const double sum = terms[slot.position].second + c;
    if (!IsWithinTolerance(sum)) {
      terms[slot.position].second = sum;
      continue;
    }
    // Erased as a map erases: the last term moves into the gap.
    const uint32_t gap = slot.position;
    slot.position = kAbsent;
    if (gap + 1 != terms.size()) {
      if (Slot* moved = find(terms.back().first)) moved->position = gap;
      terms[gap] = std::move(terms.back());
    }
    terms.pop_back();
  }
  target = Poly::TermMap::FromDistinct(std::move(terms));
  return true;
}

}  // namespace

void Poly::AddTerm(const Symbols& key, double c) { AddTermTo(terms_, key, c); }

void Poly::AddTerm(Symbols&& key, double c) { AddTermTo(terms_, std::move(key), c); }

Poly& Poly::operator+=(double x) {
  if (!IsWithinTolerance(x)) AddTerm(Symbols(), x);
  return *this;
}

void Poly::CheckAllocator(const Poly& other) const {
  if (allocator_ && other.allocator_ && allocator_ != other.allocator_) ThrowDifferentAllocator();
}

template <typename P>
Poly& Poly::AddPoly(P&& other, bool negate) {
  CheckAllocator(other);
  if (!allocator_ && other.allocator_) {
    if constexpr (std::is_rvalue_reference_v<P&&>) {
      allocator_ = std::move(other.allocator_);
    } else {
      allocator_ = other.allocator_;
    }
  }
  if (terms_.empty() && &other != this) {
    // Adding to nothing: take the terms over as they are (order kept, no
    // coefficient is within the tolerance by the invariant).
    if constexpr (std::is_rvalue_reference_v<P&&>) {
      terms_ = std::move(other.terms_);
    } else {
      terms_ = other.terms_;
    }
    if (negate) {
      for (auto it = terms_.begin(); it != terms_.end(); ++it) it.value() = -it->second;
    }
    return *this;
  }
  if (&other != this && AddFewWithoutIndex(terms_, other.terms_, negate ? -1.0 : 1.0, kInPlaceShare)) return *this;
  if (&other == this) {
    Poly copy = other;
    for (const auto& [key, c] : copy.terms_) AddTerm(key, negate ? -c : c);
    return *this;
  }
  // Grow geometrically: an exact reservation per addition copies every term again on each one.
  const std::size_t needed = terms_.size() + other.terms_.size();
  if (needed > terms_.values_container().capacity()) terms_.reserve(std::max(needed, 2 * terms_.size()));
  const auto& from = other.terms_.values_container();
  std::size_t i = 0;
  if (terms_.size() >= kLookAheadFromTerms) {
    // A map this large misses the cache on every addition: look a run of keys up first, independently
    // of one another so that their misses overlap, then add them in order.
    std::size_t present = 0;
    for (; i + kLookAheadRun <= from.size(); i += kLookAheadRun) {
      for (std::size_t j = i; j < i + kLookAheadRun; ++j) present += terms_.count(from[j].first);
      for (std::size_t j = i; j < i + kLookAheadRun; ++j) {
        const double c = negate ? -from[j].second : from[j].second;
        if (!IsWithinTolerance(c)) AddTerm(from[j].first, c);
      }
    }
    KeepValue(present);
  }
  for (; i < from.size(); ++i) {
    const double c = negate ? -from[i].second : from[i].second;
    if (!IsWithinTolerance(c)) AddTerm(from[i].first, c);
  }
  return *this;
}

Poly& Poly::operator+=(const Poly& other) { return AddPoly(other); }

void Poly::AddAll(const std::vector<const Poly*>& polys) {
  std::size_t i = 0;
  while (i < polys.size() && terms_.size() < kLookAheadFromTerms) *this += *polys[i++];
  if (i == polys.size()) return;
  // Small polynomials each miss the cache of a large map twice, for a key's bucket and then for its
  // term: ask for the buckets of keys well ahead and for their terms a little ahead, so that the
  // misses of many keys overlap, and add the polynomials in order.
  constexpr std::size_t kBucketsAhead = 32;
  constexpr std::size_t kTermsAhead = 16;
  std::vector<uint64_t> hashes;
  constexpr std::size_t kPolysAhead = 8;
  for (std::size_t j = i; j < polys.size(); ++j) {
    if (j + kPolysAhead < polys.size()) __builtin_prefetch(polys[j + kPolysAhead]->terms_.data());
    for (const auto& [key, c] : polys[j]->terms_) hashes.push_back(key.hash());
  }
  const std::size_t n = hashes.size();
  for (std::size_t k = 0; k < std::min(n, kBucketsAhead); ++k) terms_.Prefetch(hashes[k], 0);
  for (std::size_t k = 0; k < std::min(n, kTermsAhead); ++k) terms_.Prefetch(hashes[k], 1);
  std::size_t done = 0;
  for (; i < polys.size(); ++i) {
    const std::size_t last = done + polys[i]->size();
    for (std::size_t k = done; k < last; ++k) {
      if (k + kBucketsAhead < n) terms_.Prefetch(hashes[k + kBucketsAhead], 0);
      if (k + kTermsAhead < n) terms_.Prefetch(hashes[k + kTermsAhead], 1);
    }
    *this += *polys[i];
    done = last;
  }
}

Poly& Poly::operator+=(Poly&& other) { return AddPoly(std::move(other)); }

Poly& Poly::operator-=(const Poly& other) { return AddPoly(other, true); }

Poly& Poly::operator-=(Poly&& other) {
  for (auto it = other.terms_.begin(); it != other.terms_.end(); ++it) it.value() = -it->second;
  return *this += std::move(other);
}

template <typename F>
void Poly::ScaleEach(F&& f) {
  // Walk by position: an erased term is replaced by the last one, which is
  // scaled next at the same position.
  std::size_t i = 0;
  while (i < terms_.size()) {
    auto it = terms_.begin() + static_cast<std::ptrdiff_t>(i);
    const double c = f(it->second);
    if (IsWithinTolerance(c)) {
      terms_.unordered_erase(it);
    } else {
      it.value() = c;
      ++i;
    }
  }
}

Poly& Poly::operator*=(double x) {
  if (IsWithinTolerance(x)) {
    terms_.clear();
    return *this;
  }
  ScaleEach([x](double c) { return x * c; });
  return *this;
}

Poly& Poly::operator/=(double x) {
  ScaleEach([x](double c) { return c / x; });
  return *this;
}

Poly::TermMap Poly::ProductTerms(const Poly& a, const Poly& b) {
  if (a.allocator_ != b.allocator_) ThrowDifferentAllocator();
  const VariableAllocator& allocator = *a.allocator_;
  TermMap product;
  if (a.terms_.size() == 1 && b.terms_.size() == 1) {
    // One product, held inline: the tables of the linear product would cost more than it.
    const Term& ta = *a.terms_.data();
    const Term& tb = *b.terms_.data();
    const double p = ta.second * tb.second;
    if (!IsWithinTolerance(p)) product = TermMap::FromTerm(Term(MultiplySymbols(ta.first, tb.first, allocator), p));
    return product;
  }
  if (LinearProductTerms(a.terms_, b.terms_, allocator, product)) return product;
  // Reserve for the full product, capped: large products mostly collapse.
  product.reserve(std::min<std::size_t>(a.terms_.size() * b.terms_.size(), std::size_t{1} << 22));
  for (const auto& [ka, ca] : a.terms_) {
    for (const auto& [kb, cb] : b.terms_) {
      const double p = ca * cb;
      if (IsWithinTolerance(p)) continue;
      AddTermTo(product, MultiplySymbols(ka, kb, allocator), p);
    }
  }
  return product;
}

Poly& Poly::operator*=(const Poly& other) {
  if (other.terms_.empty()) return *this *= 0.0;
  if (other.IsConstant()) return *this *= other.ConstantValue();
  if (IsConstant()) {
    const double u = ConstantValue();
    allocator_ = other.allocator_;
    terms_ = other.terms_;
    return *this *= u;
  }
  terms_ = ProductTerms(*this, other);
  return *this;
}

Poly Poly::operator-() const {
  Poly result = *this;
  for (auto it = result.terms_.begin(); it != result.terms_.end(); ++it) it.value() = -it->second;
  return result;
}

bool Poly::operator==(const Poly& other) const {
  CheckAllocator(other);
  if (terms_.size() != other.terms_.size()) return false;
  for (const auto& [key, c] : terms_) {
    auto it = other.terms_.find(key);
    if (it == other.terms_.end()) return false;
    const double d = it->second;
    if (!(d <= c + kTolerance && c <= d + kTolerance)) return false;
  }
  return true;
}

namespace {

// A copy of `a` with room for `extra` more terms: a small sum is built in one allocation, its terms
// in the order of a copy.
Poly CopyWithRoom(const Poly& a, std::size_t extra) {
  const std::size_t n = a.size() + extra;
  if (a.empty() || n <= 1 || n > Poly::TermMap::kScan) return a;
  Poly result(a.allocator(), Poly::TermMap());
  result.mutable_terms().reserve(n);
  for (const auto& [key, c] : a.terms()) result.mutable_terms().try_emplace(key, c);
  return result;
}

// sign * b added to a, a result of its own.
Poly AddToResult(Poly&& a, const Poly& b, double sign) {
  a.CheckAllocator(b);
  if (&a != &b && AddFewWithoutIndex(a.mutable_terms(), b.terms(), sign)) {
    if (!a.allocator()) a.set_allocator(b.allocator());
    return std::move(a);
  }
  return std::move(sign > 0 ? a += b : a -= b);
}

}  // namespace

Poly operator+(const Poly& a, const Poly& b) { return AddToResult(CopyWithRoom(a, b.size()), b, 1.0); }

Poly operator+(Poly&& a, const Poly& b) { return AddToResult(std::move(a), b, 1.0); }

Poly operator-(const Poly& a, const Poly& b) {
  a.CheckAllocator(b);
  return AddToResult(CopyWithRoom(a, b.size()), b, -1.0);
}

Poly operator-(Poly&& a, const Poly& b) { return AddToResult(std::move(a), b, -1.0); }

Poly PlusNumber(Poly&& a, double x) {
  if (a.size() < kFewIntoFrom || IsWithinTolerance(x)) return std::move(a += x);
  return AddToResult(std::move(a), Poly(x), 1.0);
}

Poly operator*(const Poly& a, const Poly& b) {
  if (a.IsConstant()) return b * a.ConstantValue();
  if (b.IsConstant()) return a * b.ConstantValue();
  return Poly(a.allocator(), Poly::ProductTerms(a, b));
}

Poly operator*(const Poly& a, double x) {
  Poly result = a;
  return std::move(result *= x);
}

Poly operator*(Poly&& a, double x) { return std::move(a *= x); }

Poly operator*(double x, const Poly& a) { return a * x; }

Poly operator/(const Poly& a, double x) {
  Poly result = a;
  return std::move(result /= x);
}

Poly operator/(Poly&& a, double x) { return std::move(a /= x); }

Poly operator&(const Poly& a, bool mask) { return mask ? a : Poly(a.allocator(), 0.0); }

}  // namespace libzor
