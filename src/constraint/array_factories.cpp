#include "constraint/array_factories.hpp"

#include <fmt/format.h>

#include "array/reduce.hpp"

namespace libzor {

Constraint ConstraintOnSum(const PolyArray& array, const std::string& label,
                           const PenaltyFormulationArgument& formulation, const ConstraintMaker& make) {
  const PenaltyFormulation f = ToPenaltyFormulation(formulation);
  return make(SumPolyArray(array, Poly()), label, f);
}

std::variant<Constraint, ConstraintList> BuildConstraintsOverAxes(const PolyArray& array, const AxisArgument& axis,
                                                                  const std::string& label,
                                                                  const PenaltyFormulationArgument& formulation,
                                                                  const ConstraintMaker& make) {
  PolyOrPolyArray sum = SumOverAxisArgument(array, axis);
  // Resolved after the sum, so that an axis error is reported first.
  const PenaltyFormulation f = ToPenaltyFormulation(formulation);
  if (auto* poly = std::get_if<Poly>(&sum)) return make(std::move(*poly), label, f);
  PolyArray& summed = std::get<PolyArray>(sum);
  ConstraintList list;
  list.reserve(summed.size());
  std::size_t position = 0;
  // The summed array is a temporary of this call: its elements are moved into the constraints.
  ForEachRowMajor(summed, [&](Poly& element) {
    std::string element_label = label.empty() ? std::string() : fmt::format("{}{}", label, position);
    ++position;
    list.push_back(std::make_shared<Constraint>(make(std::move(element), std::move(element_label), f)));
  });
  return list;
}

}  // namespace libzor
