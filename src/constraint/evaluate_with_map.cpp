#include <fmt/format.h>

#include <cmath>
#include <stdexcept>

#include "array/evaluate.hpp"
#include "constraint/constraint.hpp"

namespace libzor {

double EvaluatePolyWithMap(const Poly& poly, const boost::unordered_flat_map<uint32_t, double>& values) {
  double sum = 0.0;
  for (const auto& [key, c] : poly.terms()) {
    double product = c;
    for (uint32_t id : key.ids()) {
      const VariableRecord& record = poly.allocator()->variables[id];
      auto it = values.find(id);
      if (it == values.end() || std::isnan(it->second))
        throw std::invalid_argument(fmt::format("Variable {} is not found in the map", record.name));
      WarnIfOutOfBounds(record, it->second);
      product *= it->second;
    }
    sum += product;
  }
  return sum;
}

}  // namespace libzor
