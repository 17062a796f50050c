// What the SQBM+ payload builders (HDF5 and QPLIB dialect) share: their result
// and the model checks they run on models that come straight from the user.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "constraint/constraint.hpp"
#include "clients/request_checks.hpp"
#include "core/poly.hpp"
#include "model/unconstrained_objective.hpp"

namespace libzor {

using SqbmConstraints = std::vector<std::shared_ptr<Constraint>>;

/// A request body, the constant it does not carry, and how many variables it states: the
/// server answers with one value for each, variable i at position i.
struct SqbmPayload {
  std::string body;
  double offset = 0.0;
  uint64_t positions = 0;
};

inline constexpr const char* kSqbmTrivialModel = "ToshibaSQBM2Client cannot treat models with no variables";

/// No terms, or one constant term within 1e-10 of zero: a penalty that adds nothing.
bool IsZeroPolynomial(const Poly& poly);

}  // namespace libzor
