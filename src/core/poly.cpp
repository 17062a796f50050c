#include "core/poly.hpp"

#include "core/linear_product.hpp"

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
Poly& Poly::AddPoly(P&& other) {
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
    return *this;
  }
  if (&other == this) {
    Poly copy = other;
    for (const auto& [key, c] : copy.terms_) AddTerm(key, c);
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
        if (!IsWithinTolerance(from[j].second)) AddTerm(from[j].first, from[j].second);
      }
    }
    KeepValue(present);
  }
  for (; i < from.size(); ++i) {
    if (!IsWithinTolerance(from[i].second)) AddTerm(from[i].first, from[i].second);
  }
  return *this;
}

Poly& Poly::operator+=(const Poly& other) { return AddPoly(other); }

void Poly::AddAll(const std::vector<const Poly*>& polys) {
  std::size_t i = 0;
  while (i < polys.size()) {
    if (terms_.size() < kLookAheadFromTerms) {
      *this += *polys[i++];
      continue;
    }
    // Small polynomials each miss the cache of a large map, one after the other: look the keys of a run
    // of them up first, independently of one another, then add them in order.
    std::size_t end = i;
    std::size_t keys = 0;
    while (end < polys.size() && keys < kLookAheadRun) keys += polys[end++]->size();
    std::size_t present = 0;
    for (std::size_t j = i; j < end; ++j) {
      for (const auto& [key, c] : polys[j]->terms_) present += terms_.count(key);
    }
    KeepValue(present);
    for (; i < end; ++i) *this += *polys[i];
  }
}
Poly& Poly::operator+=(Poly&& other) { return AddPoly(std::move(other)); }

Poly& Poly::operator-=(const Poly& other) { return *this += -other; }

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

Poly operator+(const Poly& a, const Poly& b) {
  Poly result = a;
  return std::move(result += b);
}

Poly operator+(Poly&& a, const Poly& b) { return std::move(a += b); }

Poly operator-(const Poly& a, const Poly& b) {
  a.CheckAllocator(b);
  Poly result = a;
  return std::move(result += -b);
}

Poly operator-(Poly&& a, const Poly& b) {
  a.CheckAllocator(b);
  return std::move(a += -b);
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
