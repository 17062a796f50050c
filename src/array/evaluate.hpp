// Values of polynomials at given variable values: a vector indexed by variable id, where an id
// beyond its end or a NaN entry means "no value", or a result's Values, read where they are
// stored so that an evaluation costs what the polynomial holds, not what the table holds.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "array/poly_array.hpp"
#include "core/poly.hpp"
#include "core/variable_allocator.hpp"

namespace libzor {

class Values;

/// A vector of values read as Values::Get reads a result's: an id past its end or a NaN entry has none.
struct DenseValues {
  const std::vector<double>& values;
  uint64_t length() const { return values.size(); }
  double Get(uint64_t id) const { return id < values.size() ? values[id] : std::numeric_limits<double>::quiet_NaN(); }
};

/// Whether `value` lies in the variable's domain (kind within 1e-10, bounds as the kind says).
bool IsValidVariableValue(const VariableRecord& record, double value);

/// The value taken for a variable without value when no default is given.
double DefaultVariableValue(const VariableRecord& record);

/// Emits "Substituting variable {} with {} is out of bounds." when `value` is outside the domain.
void WarnIfOutOfBounds(const VariableRecord& record, double value);

/// Sum over the terms of coefficient times the values of the term's variables, warning per out-of-domain use.
/// `value(id)` is NaN for a variable without value, which then takes `missing(record)`.
template <typename Value, typename Missing>
double SumOfTerms(const Poly& poly, const Value& value, const Missing& missing) {
  double sum = 0.0;
  const VariableAllocator* allocator = poly.allocator().get();
  for (const auto& [key, c] : poly.terms()) {
    double p = c;
    for (uint32_t id : key.ids()) {
      const VariableRecord& record = allocator->variables[id];
      double x = value(id);
      if (std::isnan(x)) x = missing(record);
      WarnIfOutOfBounds(record, x);
      p *= x;
    }
    sum += p;
  }
  return sum;
}

/// SumOfTerms with `default_value`, else the variable's default value, for a variable without value.
double EvaluatePoly(const Poly& poly, const std::vector<double>& values, const std::optional<double>& default_value);
/// As above at a result's values, read where they are stored.
double EvaluatePoly(const Poly& poly, const Values& values, const std::optional<double>& default_value);

/// The polynomial left when every variable with a value is replaced by it; the others stay.
Poly PartialEvaluatePoly(const Poly& poly, const std::vector<double>& values);
Poly PartialEvaluatePoly(const Poly& poly, const Values& values);

/// Throws the different-allocator error when both allocators are present and differ.
void CheckSameAllocator(const Poly::AllocatorPtr& values_allocator, const Poly& poly);

/// evaluate(values[, default]) of one polynomial: the allocator check, then EvaluatePoly.
double EvaluatePolyChecked(const Poly& poly, const Values& values, const std::optional<double>& default_value);

/// evaluate(values, None) of one polynomial: the allocator check, then PartialEvaluatePoly.
Poly PartialEvaluatePolyChecked(const Poly& poly, const Values& values);

/// evaluate(values[, default]) of every element in row-major order, each with the allocator check.
std::vector<double> EvaluatePolyArray(const PolyArray& array, const Values& values,
                                      const std::optional<double>& default_value);

/// evaluate(values, None) of every element into a new array of the same shape with its own buffer.
PolyArray PartialEvaluatePolyArray(const PolyArray& array, const Values& values);

/// The deprecation message of `<class_name>.decode` (class_name "Poly" or "PolyArray").
std::string DecodeDeprecationMessage(std::string_view class_name);

}  // namespace libzor
