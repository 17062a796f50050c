// TEMPORARY stand-ins for the variable value rules of evaluation, which
// another branch is building. Only matrix.cpp includes this file; it goes away
// when that branch is merged.
#pragma once

#include <cmath>
#include <stdexcept>

#include "core/poly.hpp"
#include "core/variable_allocator.hpp"

namespace libzor::standin {

// Checks a number against a variable's type and bounds, and picks a default value from the same
// record. Both functions branch on the type, only read the record and share no state; an absent
// bound sets no limit.
inline bool IsValidVariableValue(const VariableRecord& record, double x) {
  switch (record.type) {
    case VariableType::Binary: return IsClose(x, 0.0) || IsClose(x, 1.0);
    case VariableType::Ising: return IsClose(x, -1.0) || IsClose(x, 1.0);
    case VariableType::Integer: {
      const double f = std::floor(x);
      // Accepts x within the tolerance of the integer below or above it: a value just under 3 has
      // floor 2 and passes by its distance to 3. The negation also refuses a NaN, which fails both
      // comparisons.
      if (!(f + kTolerance >= x || x + kTolerance >= f + 1)) return false;
      if (record.lower_bound && !(x >= *record.lower_bound)) return false;
      if (record.upper_bound && !(x <= *record.upper_bound)) return false;
      return true;
    }
    case VariableType::Real: {
      if (record.lower_bound && !(x > *record.lower_bound + kTolerance || IsClose(x, *record.lower_bound))) return false;
      if (record.upper_bound && !(*record.upper_bound > x + kTolerance || IsClose(x, *record.upper_bound))) return false;
      return true;
    }
  }
  return false;
}

inline double DefaultVariableValue(const VariableRecord& record) {
  switch (record.type) {
    case VariableType::Binary: return 0.0;
    case VariableType::Ising: return -1.0;
    case VariableType::Integer:
      // Zero lies below the range here: bounds 2 and 5 give 5, a lower bound of 2 alone gives 2.
      if (record.lower_bound && *record.lower_bound > 0) return record.upper_bound ? *record.upper_bound : *record.lower_bound;
      if (record.upper_bound && *record.upper_bound < 0) return *record.upper_bound;
      return 0.0;
    case VariableType::Real:
      // A lower bound above zero by no more than the tolerance still gives 0.
      if (record.lower_bound && *record.lower_bound > kTolerance)
        return record.upper_bound ? *record.upper_bound : *record.lower_bound;
      if (record.upper_bound && *record.upper_bound + kTolerance < 0) return *record.upper_bound;
      return 0.0;
  }
  throw std::invalid_argument("invalid argument");
}

}  // namespace libzor::standin
