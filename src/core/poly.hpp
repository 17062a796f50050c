// The polynomial value type of the whole system.
#pragma once

#include <cassert>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/borrowed_allocator.hpp"
#include "core/symbols.hpp"
#include "core/term_map.hpp"
#include "core/variable_allocator.hpp"

namespace libzor {

/// Coefficients, bounds and constraint checks within this distance count as equal.
inline constexpr double kTolerance = 1e-10;

/// c <= 1e-10 and c + 1e-10 >= 0, in that form; NaN never is.
inline bool IsWithinTolerance(double c) { return c <= kTolerance && c + kTolerance >= 0; }
/// The same without a branch, for loops that only gather whether any value was.
inline bool IsWithinToleranceNoBranch(double c) { return (c <= kTolerance) & (c + kTolerance >= 0); }

/// x within 1e-10 of a: x + 1e-10 >= a and x <= a + 1e-10.
inline bool IsClose(double x, double a) { return x + kTolerance >= a && x <= a + kTolerance; }

/// A polynomial over the variables of one allocator. Terms keep insertion
/// order; erasing one moves the last term into its place. No stored
/// coefficient is within the tolerance of zero.
class Poly {
 public:
  using TermMap = libzor::TermMap;
  using AllocatorPtr = std::shared_ptr<VariableAllocator>;

  /// The zero polynomial: no allocator, no terms, nothing allocated.
  Poly() = default;
  /// A constant without allocator.
  explicit Poly(double value);
  /// A constant over an allocator.
  Poly(AllocatorPtr allocator, double value);
  /// An allocator and a ready term map (terms must satisfy the invariants).
  Poly(AllocatorPtr allocator, TermMap terms) : allocator_(std::move(allocator)), terms_(std::move(terms)) {}
  /// A copy of `source` over `allocator` (source's own) borrowed: an element an array builds in place.
  /// A copy or a move out of it owns its allocator again (PolyAllocator).
  Poly(BorrowedAllocator allocator, const Poly& source) : allocator_(allocator), terms_(source.terms_) {
    assert(allocator.get() == source.allocator_.get() && "an element borrows its source's own allocator");
  }
  /// A new element over `allocator` borrowed, with terms of its own.
  Poly(BorrowedAllocator allocator, TermMap terms) : allocator_(allocator), terms_(std::move(terms)) {}
  Poly(const Poly& other) = default;
  Poly(Poly&& other) noexcept = default;
  Poly& operator=(const Poly& other) = default;
  Poly& operator=(Poly&& other) noexcept = default;
  ~Poly() = default;

  /// Whether the allocator is borrowed (the constructor above).
  bool BorrowsAllocator() const { return allocator_.borrowed(); }
  /// The shared variable table; null for a polynomial made from numbers alone. Always an owning handle.
  const AllocatorPtr& allocator() const { return allocator_.owner(); }
  void set_allocator(AllocatorPtr allocator) { allocator_ = PolyAllocator(std::move(allocator)); }
  /// The terms in storage order.
  const TermMap& terms() const { return terms_; }
  /// For builders that keep the invariants themselves.
  TermMap& mutable_terms() { return terms_; }
  /// Number of terms.
  std::size_t size() const { return terms_.size(); }
  bool empty() const { return terms_.empty(); }
  /// Removes every term; the allocator stays.
  void clear() { terms_.clear(); }

  /// No terms, or one constant term.
  bool IsConstant() const;
  /// 0 without terms, the constant term's value; std::bad_cast otherwise.
  double ConstantValue() const;
  /// Highest number of ids in a key (0 without terms).
  std::size_t Degree() const;

  /// Adds c to the term of `key`: appended when new, erased when the sum falls within the tolerance.
  void AddTerm(const Symbols& key, double c);
  void AddTerm(Symbols&& key, double c);

  Poly& operator+=(double x);
  Poly& operator+=(const Poly& other);
  Poly& operator+=(Poly&& other);
  /// Adds the polynomials in order, as `+=` of each would.
  void AddAll(const std::vector<const Poly*>& polys);
  Poly& operator-=(double x) { return *this += -x; }
  Poly& operator-=(const Poly& other);
  Poly& operator-=(Poly&& other);
  Poly& operator*=(double x);
  Poly& operator*=(const Poly& other);
  Poly& operator*=(Poly&& other) { return *this *= static_cast<const Poly&>(other); }
  /// Divides every coefficient; division by zero gives infinite coefficients.
  Poly& operator/=(double x);

  /// Every coefficient's sign flipped, same allocator and order.
  Poly operator-() const;
  /// Same terms within the tolerance; different allocators throw.
  bool operator==(const Poly& other) const;

  /// Throws the different-allocator error unless the allocators can be combined.
  void CheckAllocator(const Poly& other) const;
  /// Terms of the product of two non-constant polynomials over one allocator
  /// (a's terms outer, b's inner; keys in the order they first arise).
  static TermMap ProductTerms(const Poly& a, const Poly& b);

  friend Poly operator+(const Poly& a, const Poly& b);
  friend Poly operator-(const Poly& a, const Poly& b);

 private:
  /// += other, or -= other with `negate`, without a negated copy of it.
  template <typename P>
  Poly& AddPoly(P&& other, bool negate = false);
  template <typename F>
  void ScaleEach(F&& f);

  PolyAllocator allocator_;
  TermMap terms_;
};

/// The polynomial of one monomial with coefficient 1.
Poly PolyFromMonomial(Poly::AllocatorPtr allocator, Symbols key);

/// The error of arithmetic between polynomials over different allocators.
[[noreturn]] void ThrowDifferentAllocator();

Poly operator+(const Poly& a, const Poly& b);
Poly operator+(Poly&& a, const Poly& b);
Poly operator-(const Poly& a, const Poly& b);
Poly operator-(Poly&& a, const Poly& b);
Poly operator*(const Poly& a, const Poly& b);
Poly operator*(const Poly& a, double x);
Poly operator*(Poly&& a, double x);
Poly operator*(double x, const Poly& a);
Poly operator/(const Poly& a, double x);
Poly operator/(Poly&& a, double x);
/// true: a copy; false: the zero polynomial on the same allocator.
Poly operator&(const Poly& a, bool mask);

/// a + x, as `a += x` makes it, without building the index of a large result that has none.
Poly PlusNumber(Poly&& a, double x);

template <typename T, typename = std::enable_if_t<std::is_arithmetic_v<T>>>
Poly operator+(Poly a, T x) { return PlusNumber(std::move(a), static_cast<double>(x)); }
template <typename T, typename = std::enable_if_t<std::is_arithmetic_v<T>>>
Poly operator+(T x, Poly a) { return PlusNumber(std::move(a), static_cast<double>(x)); }
template <typename T, typename = std::enable_if_t<std::is_arithmetic_v<T>>>
Poly operator-(Poly a, T x) { return PlusNumber(std::move(a), -static_cast<double>(x)); }
template <typename T, typename = std::enable_if_t<std::is_arithmetic_v<T>>>
Poly operator-(T x, const Poly& a) { return PlusNumber(-a, static_cast<double>(x)); }

}  // namespace libzor
