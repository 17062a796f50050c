/*
 * Turns a model into one objective by adding its constraints' penalties. A polynomial objective is
 * left to the model's own to_unconstrained_poly, while a matrix is copied and each penalty term
 * added to the copy by degree: constant, linear or quadratic entry.
 */
#include "model/unconstrained_objective.hpp"

#include <fmt/format.h>

#include <stdexcept>

#include "constraint/penalty_fill.hpp"

namespace libzor {

bool HasNoVariables(const Poly& poly) {
  // The size is tested first, so begin() is read only when a term exists.
  return poly.empty() || (poly.size() == 1 && poly.terms().begin()->first.size() == 0);
}

std::variant<Poly, Matrix> ToUnconstrainedObjective(const Model& model) {
  if (model.objective_poly()) return model.to_unconstrained_poly();
  Matrix folded(*model.objective_matrix());
  const uint64_t n = folded.size();
  const uint32_t first = folded.first_id();
  // Ids index the block; a converted model's matrix spans every variable from its first id.
  auto position = [&](uint32_t id) -> uint64_t {
    // Testing id < first beforehand keeps the unsigned subtraction from wrapping. With first 10
    // and n 4, ids 10 to 13 give positions 0 to 3, and 9 or 14 throws.
    if (id < first || id - first >= n) {
      throw std::invalid_argument(
          fmt::format("penalty variable {} is outside the matrix objective's variables {}..{}", id, first,
                      static_cast<uint64_t>(first) + n));
    }
    return id - first;
  };
  double* quadratic = folded.quadratic.data();
  double* linear = folded.linear.data();
  FillPenalties(model.constraints);
  for (const auto& constraint : model.constraints) {
    const std::shared_ptr<const Poly> penalty = constraint->penalty();
    for (const auto& [key, coefficient] : penalty->terms()) {
      const auto& ids = key.ids();
      switch (ids.size()) {
        case 0:
          folded.constant += coefficient;
          break;
        case 1:
          linear[position(ids[0])] += coefficient;
          break;
        case 2:
          // Entries are row by row in the key's order: with first 10 and n 4, key (11, 13) adds to
          // entry 1 * 4 + 3 = 7.
          quadratic[position(ids[0]) * n + position(ids[1])] += coefficient;
          break;
        default:
          throw std::invalid_argument("");
      }
    }
  }
  return folded;
}

}  // namespace libzor
