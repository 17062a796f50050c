/*
 * Evaluates a polynomial at the values a map gives by variable id.
 */
#include <fmt/format.h>

#include <limits>
#include <stdexcept>

#include "array/evaluate.hpp"
#include "constraint/constraint.hpp"

namespace libzor {

double EvaluatePolyWithMap(const Poly& poly, const boost::unordered_flat_map<uint32_t, double>& values) {
  return SumOfTerms(
      poly,
      [&values](uint32_t id) {
        const auto it = values.find(id);
        // NaN stands for an id missing from the map; the other callback names the variable in its
        // exception.
        return it == values.end() ? std::numeric_limits<double>::quiet_NaN() : it->second;
      },
      [](const VariableRecord& record) -> double {
        throw std::invalid_argument(fmt::format("Variable {} is not found in the map", record.name));
      });
}

}  // namespace libzor
