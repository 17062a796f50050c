// Values of polynomials at given variable values. A value vector is indexed by
// variable id; an id beyond its end or a NaN entry means "no value".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "array/poly_array.hpp"
#include "core/poly.hpp"
#include "core/variable_allocator.hpp"

namespace libzor {

/// Whether `value` lies in the variable's domain (kind within 1e-10, bounds as the kind says).
bool IsValidVariableValue(const VariableRecord& record, double value);

/// The value taken for a variable without value when no default is given.
double DefaultVariableValue(const VariableRecord& record);

/// Emits "Substituting variable {} with {} is out of bounds." when `value` is outside the domain.
void WarnIfOutOfBounds(const VariableRecord& record, double value);

/// Sum over the terms of coefficient times the values of the term's variables, warning per out-of-domain use.
double EvaluatePoly(const Poly& poly, const std::vector<double>& values, const std::optional<double>& default_value);

/// The polynomial left when every variable with a value is replaced by it; the others stay.
Poly PartialEvaluatePoly(const Poly& poly, const std::vector<double>& values);

/// Throws the different-allocator error when both allocators are present and differ.
void CheckSameAllocator(const Poly::AllocatorPtr& values_allocator, const Poly& poly);

/// evaluate(values[, default]) of one polynomial: the allocator check, then EvaluatePoly.
double EvaluatePolyChecked(const Poly& poly, const Poly::AllocatorPtr& values_allocator,
                           const std::vector<double>& values, const std::optional<double>& default_value);

/// evaluate(values, None) of one polynomial: the allocator check, then PartialEvaluatePoly.
Poly PartialEvaluatePolyChecked(const Poly& poly, const Poly::AllocatorPtr& values_allocator,
                                const std::vector<double>& values);

/// evaluate(values[, default]) of every element in row-major order, each with the allocator check.
std::vector<double> EvaluatePolyArray(const PolyArray& array, const Poly::AllocatorPtr& values_allocator,
                                      const std::vector<double>& values, const std::optional<double>& default_value);

/// evaluate(values, None) of every element into a new array of the same shape with its own buffer.
PolyArray PartialEvaluatePolyArray(const PolyArray& array, const Poly::AllocatorPtr& values_allocator,
                                   const std::vector<double>& values);

/// The deprecation message of `<class_name>.decode` (class_name "Poly" or "PolyArray").
std::string DecodeDeprecationMessage(std::string_view class_name);

}  // namespace libzor
