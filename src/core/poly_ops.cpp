/*
 * Answers questions about a polynomial by reading its stored terms, and builds 1 - p from a
 * negated copy. The checks rely on the term map's invariants: a number has no terms or one term
 * with an empty key, and no stored coefficient is near zero. The two record lookups go through
 * SingleVariableId first, then index the variable table of the polynomial's allocator with the id
 * found.
 */
#include "core/poly_ops.hpp"

#include <boost/unordered/unordered_flat_set.hpp>

#include <algorithm>
#include <stdexcept>
#include <typeinfo>

namespace libzor {

std::optional<uint32_t> SingleVariableId(const Poly& poly) {
  if (poly.size() != 1) return std::nullopt;
  const auto& [key, c] = *poly.terms().begin();
  // The range test is negated so that a NaN coefficient is rejected too. A square such as x * x
  // kept as two ids fails on the key size.
  if (key.size() != 1 || !(c <= 1.0000000001 && 1 <= c + kTolerance)) return std::nullopt;
  return key.ids()[0];
}

const VariableRecord& SingleVariableRecord(const Poly& poly) {
  const auto id = SingleVariableId(poly);
  if (!id) throw std::runtime_error("Not a single variable but a polynomial or constant");
  return poly.allocator()->variables[*id];
}

VariableRecord& WritableVariableRecord(const Poly& poly) {
  const auto id = SingleVariableId(poly);
  if (!id) throw std::runtime_error("Not a single variable but a polynomial or constant");
  return poly.allocator()->variables.Writable(*id);
}

bool IsEqualToNumber(const Poly& poly, double v) {
  if (poly.empty()) return IsWithinTolerance(v);
  if (poly.size() != 1) return false;
  const auto& [key, d] = *poly.terms().begin();
  return key.empty() && d <= v + kTolerance && v <= d + kTolerance;
}

uint64_t HashTerms(const Poly& poly) {
  // == lets each coefficient differ by the tolerance, and every stored coefficient lies beyond it:
  // its sign is the only part of it that all equal polynomials share. A sum of per-term hashes does
  // not depend on the terms' order.
  constexpr uint64_t kPositive = 0x2545f4914f6cdd1dull;
  constexpr uint64_t kNegative = 0x9e6c63d0676a9a99ull;
  // The allocator's address is mixed in because == throws across allocators, so hashes need to
  // agree only within one.
  uint64_t h = MixHash(static_cast<uint64_t>(reinterpret_cast<std::uintptr_t>(poly.allocator().get())));
  // 2x and 5x therefore hash alike, and == has to tell them apart.
  for (const auto& [key, c] : poly.terms()) h += MixHash(key.hash() ^ (c < 0 ? kNegative : kPositive));
  return h;
}

double NumberValue(const Poly& poly) {
  try {
    return poly.ConstantValue();
  } catch (const std::bad_cast&) {
    throw std::invalid_argument("only constant Poly can be converted to a number value");
  }
}

bool TruthValue(const Poly& poly) {
  if (poly.empty()) return false;
  if (poly.size() == 1) {
    const auto& [key, c] = *poly.terms().begin();
    if (key.empty() && c <= 1.0000000001 && c + kTolerance >= 1) return true;
  }
  throw std::invalid_argument("only constant Poly with 0 or 1 can be converted to a bool value");
}

std::vector<const VariableRecord*> CollectVariables(const Poly& poly) {
  std::vector<const VariableRecord*> records;
  if (!poly.allocator()) return records;
  const auto& table = poly.allocator()->variables;
  boost::unordered_flat_set<uint32_t> seen;
  for (const auto& [key, c] : poly.terms()) {
    for (uint32_t id : key.ids()) {
      // insert reports true only for an id's first occurrence, so x*y + x yields x and y once
      // each.
      if (seen.insert(id).second) records.push_back(&table[id]);
    }
  }
  return records;
}

bool HasDegreeAtMost(const Poly& poly, std::size_t degree) {
  for (const auto& [key, c] : poly.terms()) {
    if (key.size() > degree) return false;
  }
  return true;
}

int64_t PolyDegree(const Poly& poly) {
  // Degree() gives 0 here as well, which would look like a nonzero constant.
  if (poly.empty()) return -1;
  return static_cast<int64_t>(poly.Degree());
}

uint64_t IdBound(const Poly& poly) {
  uint64_t bound = 0;
  // Ids of a term are sorted: its last is its largest.
  for (const auto& [key, c] : poly.terms()) {
    // Constant terms have no last id to read. Widening before the + 1 keeps the largest 32-bit id
    // from wrapping to 0.
    if (key.size() > 0) bound = std::max<uint64_t>(bound, uint64_t{key.ids()[key.size() - 1]} + 1);
  }
  return bound;
}

Poly InvertPoly(const Poly& p) {
  Poly result = -p;
  // For p = 1 - x the constants cancel and only x remains.
  result += 1.0;
  return result;
}

}  // namespace libzor
