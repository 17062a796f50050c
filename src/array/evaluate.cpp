/*
 * Evaluates polynomials at given variable values, either to a number or to a smaller polynomial in
 * the variables left without a value. Two private templates do the work for both value sources,
 * where a NaN from Get(id) means no value. The checked versions compare allocators first, and the
 * array versions go through them element by element. Domain checks only warn, so an out-of-range
 * value still enters the result.
 */
#include "array/evaluate.hpp"

#include <fmt/format.h>

#include <cmath>
#include <stdexcept>

#include "array/single_term.hpp"
#include "core/values.hpp"
#include "module/channels.hpp"

namespace libzor {
namespace {

// The documentation host of the migration guide.
constexpr std::string_view kDocumentationHost = "https://docs.tarnwell.example";

// The optional is tested, not its number, so a default of 0.0 counts as given. Whatever replaces a
// missing value also passes SumOfTerms' domain check and can raise a warning.
template <typename Lookup>
double EvaluateAt(const Poly& poly, const Lookup& values, const std::optional<double>& default_value) {
  return SumOfTerms(
      poly, [&values](uint32_t id) { return values.Get(id); },
      [&default_value](const VariableRecord& record) {
        return default_value ? *default_value : DefaultVariableValue(record);
      });
}

template <typename Lookup>
Poly PartialEvaluateAt(const Poly& poly, const Lookup& values) {
  if (values.length() == 0) return poly;
  // Shares the source's allocator, so the kept ids go on naming the same variables.
  Poly result(poly.allocator(), Poly::TermMap());
  result.mutable_terms().reserve(poly.size());
  const VariableAllocator* allocator = poly.allocator().get();
  Symbols::Ids kept;
  // At x = 2, the term 3xy becomes 6y while 4y stays as it is, so several terms can end with the
  // same kept ids.
  for (const auto& [key, c] : poly.terms()) {
    // The running coefficient follows Poly::operator*=(double): a factor or a
    // product within the tolerance empties it for good, but later values are
    // still checked and warned about.
    double coefficient = c;
    bool alive = true;
    kept.clear();
    for (uint32_t id : key.ids()) {
      const double x = values.Get(id);
      if (std::isnan(x)) {
        kept.push_back(id);
        continue;
      }
      WarnIfOutOfBounds(allocator->variables[id], x);
      if (!alive) continue;
      // A near-zero factor ends the term whatever its coefficient: with the 1e-10 tolerance, 1e12
      // times 1e-11 is dropped although the product would be 10. SumOfTerms has no such cut.
      if (IsWithinTolerance(x)) {
        alive = false;
        continue;
      }
      coefficient *= x;
      if (IsWithinTolerance(coefficient)) alive = false;
    }
    // Kept ids are a subset of a reduced key, already sorted: no product rule is needed.
    if (alive) result.AddTerm(MakeMonomial(kept.data(), kept.size()), coefficient);
  }
  return result;
}

}  // namespace

bool IsValidVariableValue(const VariableRecord& record, double x) {
  switch (record.type) {
    case VariableType::Binary:
      return IsClose(x, 0.0) || IsClose(x, 1.0);
    case VariableType::Ising:
      return IsClose(x, -1.0) || IsClose(x, 1.0);
    case VariableType::Integer: {
      const double f = std::floor(x);
      // Accepts x just above or just below a whole number: 2.99999999999 has floor 2 and passes by
      // the second test.
      if (!(f + kTolerance >= x || x + kTolerance >= f + 1)) return false;
      // Integer bounds are compared without tolerance, so 2.99999999999 fails a lower bound of 3.
      if (record.lower_bound && !(x >= *record.lower_bound)) return false;
      if (record.upper_bound && !(x <= *record.upper_bound)) return false;
      return true;
    }
    case VariableType::Real: {
      if (record.lower_bound) {
        const double lower = *record.lower_bound;
        if (!(x > lower + kTolerance || IsClose(x, lower))) return false;
      }
      if (record.upper_bound) {
        const double upper = *record.upper_bound;
        // Amounts to x <= upper + kTolerance; the negation makes NaN fail.
        if (!(upper > x + kTolerance || (upper <= x + kTolerance && x <= upper + kTolerance))) return false;
      }
      return true;
    }
  }
  return false;
}

double DefaultVariableValue(const VariableRecord& record) {
  const auto& lower = record.lower_bound;
  const auto& upper = record.upper_bound;
  switch (record.type) {
    case VariableType::Binary:
      return 0.0;
    case VariableType::Ising:
      return -1.0;
    case VariableType::Integer:
      if (lower && *lower > 0) return upper ? *upper : *lower;
      if (upper && *upper < 0) return *upper;
      return 0.0;
    case VariableType::Real:
      // A lower bound within the tolerance of 0 does not count as positive here, whereas the
      // Integer case compares exactly.
      if (lower && *lower > kTolerance) return upper ? *upper : *lower;
      if (upper && *upper + kTolerance < 0) return *upper;
      return 0.0;
  }
  throw std::invalid_argument("invalid argument");
}

void WarnIfOutOfBounds(const VariableRecord& record, double value) {
  if (!IsValidVariableValue(record, value)) {
    Warn(fmt::format("Substituting variable {} with {} is out of bounds.", record.name, value));
  }
}

double EvaluatePoly(const Poly& poly, const std::vector<double>& values, const std::optional<double>& default_value) {
  return EvaluateAt(poly, DenseValues{values}, default_value);
}

double EvaluatePoly(const Poly& poly, const Values& values, const std::optional<double>& default_value) {
  return EvaluateAt(poly, values, default_value);
}

Poly PartialEvaluatePoly(const Poly& poly, const std::vector<double>& values) {
  return PartialEvaluateAt(poly, DenseValues{values});
}

Poly PartialEvaluatePoly(const Poly& poly, const Values& values) { return PartialEvaluateAt(poly, values); }

// Ids are positions in one allocator's variables, so values from another would land on unrelated
// variables. Pointer identity decides, not equal contents.
void CheckSameAllocator(const Poly::AllocatorPtr& values_allocator, const Poly& poly) {
  if (values_allocator && poly.allocator() && values_allocator != poly.allocator()) ThrowDifferentAllocator();
}

double EvaluatePolyChecked(const Poly& poly, const Values& values, const std::optional<double>& default_value) {
  CheckSameAllocator(values.allocator(), poly);
  return EvaluatePoly(poly, values, default_value);
}

Poly PartialEvaluatePolyChecked(const Poly& poly, const Values& values) {
  CheckSameAllocator(values.allocator(), poly);
  return PartialEvaluatePoly(poly, values);
}

std::vector<double> EvaluatePolyArray(const PolyArray& array, const Values& values,
                                      const std::optional<double>& default_value) {
  std::vector<double> result;
  result.reserve(array.size());
  // Row-major order fixes which result belongs to which element, whatever the strides. A mismatch
  // at one element throws, and no partial result is returned.
  ForEachRowMajor(array, [&](const Poly& element) {
    result.push_back(EvaluatePolyChecked(element, values, default_value));
  });
  return result;
}

PolyArray PartialEvaluatePolyArray(const PolyArray& array, const Values& values) {
  const ArrayShape shape(array.shape().begin(), array.shape().end());
  PolyArray result = MakePolyArray(shape);
  Poly* out = result.data();
  // Fills the new buffer front to back, which relies on MakePolyArray laying its elements out
  // contiguously in row-major order. The source may have other strides.
  ForEachRowMajor(array, [&](const Poly& element) { *out++ = PartialEvaluatePolyChecked(element, values); });
  return result;
}

std::string DecodeDeprecationMessage(std::string_view class_name) {
  return fmt::format(
      "{0}.decode is deprecated since kestrum v1.0.0 and will no longer support in the near future.\n"
      "Use {0}.evaluate instead. Please see the migration guide for details: {1}/docs/kestrum/v1/migration.html",
      class_name, kDocumentationHost);
}

}  // namespace libzor
