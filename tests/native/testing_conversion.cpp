// A converted model's penalties by both of the paths that can build them: the walk of their square
// and the conversion's steps one by one.
#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/pair.h>

#include "constraint/constraint.hpp"
#include "model/deferred_penalty.hpp"
#include "testing_parts.hpp"

namespace nb = nanobind;
using namespace libzor;

void BindTestingConversion(nb::module_& m) {
  // (the square's walk or None, the general path), or None for a penalty the conversion kept.
  m.def("converted_penalty_paths", [](const Constraint& constraint) -> std::optional<std::pair<std::optional<Poly>, Poly>> {
    const auto* converted = dynamic_cast<const ConvertedPenalty*>(constraint.penalty_source());
    if (!converted) return std::nullopt;
    return std::make_pair(converted->BuildSquare(), converted->BuildGeneral());
  });
  // The constraint's penalty by polynomial arithmetic alone (its plan made first by `penalty`).
  m.def("penalty_by_products", [](const Constraint& constraint) {
    return constraint.BuildPenaltyByProducts(constraint.PeekPenaltyPlan());
  });
}
