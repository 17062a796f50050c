// The request document of the Vector Annealing service: solver settings,
// constraint hints, the constant as "offset" and the QUBO as [i, j, c] triples
// over decimal variable ids.
#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>

#include "clients/request_checks.hpp"
#include "clients/vector_annealing/nec_va2_client.hpp"
#include "model/unconstrained_objective.hpp"
#include "core/variable_allocator.hpp"
#include "module/errors.hpp"

namespace libzor {
namespace {

using ConstraintVector = std::vector<std::shared_ptr<Constraint>>;

void CheckModel(const Poly& objective, const ConstraintVector& constraints) {
  if (HasNoVariables(objective) && AllAlwaysSatisfied(constraints)) {
    throw TrivialModelError("NECVA2Client cannot treat models with no variables");
  }
  if (!IsQuadraticOver(objective, VariableType::Binary)) {
    throw std::invalid_argument(
        "the degree of the objective polynomial is too high to solve. The binary quadratic polynomial or binary "
        "matrix is required.");
  }
  CheckSameAllocator(objective.allocator(), constraints);
}

// "offset" (the constant terms) and then "qubo", one triple per term with variables.
void WriteQubo(yyjson::mutable_object_base& root, const Poly& qubo, RequestVariables* variables) {
  double offset = 0.0;
  for (const auto& [key, c] : qubo.terms()) {
    if (key.size() > 2) throw std::invalid_argument("the degree of a polynomial is too high to solve");
    if (key.size() == 0) offset += c;
  }
  root.insert_real("offset", offset);
  auto triples = root.insert_array("qubo");
  for (const auto& [key, c] : qubo.terms()) {
    if (key.size() == 0) continue;
    const auto& ids = key.ids();
    if (variables) {
      variables->Add(ids[0]);
      variables->Add(ids[key.size() - 1]);
    }
    auto triple = triples.push_back_array();
    triple.push_back_string(fmt::format("{}", ids[0]));
    triple.push_back_string(fmt::format("{}", ids[key.size() - 1]));
    triple.push_back_real(c);
  }
}

}  // namespace

yyjson::mutable_object_base NECVA2Client::BuildRequest(const Poly& objective, const ConstraintVector& constraints,
                                                       bool skip_checks, RequestVariables* variables) const {
  if (!skip_checks) CheckModel(objective, constraints);
  auto root = yyjson::mutable_document::new_object();
  auto solve_param = root.insert_object("solve_param");
  WriteParameters(solve_param, parameters);
  if (constraints.empty()) {
    WriteQubo(root, objective, variables);
    return root;
  }
  // Penalty terms first, then the objective's terms they do not already have.
  Poly qubo = AddConstraintHints(constraints, root, *this, variables);
  if (!skip_checks && !IsQuadraticOver(qubo, VariableType::Binary)) {
    throw std::invalid_argument("the degree of the penalty polynomial in constraints is too high to solve");
  }
  qubo += objective;
  WriteQubo(root, qubo, variables);
  return root;
}

void NECVA2Client::DumpRequest(const Poly& objective, const ConstraintVector& constraints, bool skip_checks) const {
  const auto document = BuildRequest(objective, constraints, skip_checks);
  if (const auto path = write_request_data.Get(); path && !path->empty()) {
    WriteJsonToFile(*path, document, yyjson::kWriteCompact);
  }
}

void NECVA2Client::DumpRequest(const Matrix& objective, const ConstraintVector& constraints, bool skip_checks) const {
  DumpRequest(objective.to_poly(), constraints, skip_checks);
}

NECVA2ClientResult NECVA2Client::SolveMatrix(const Matrix& objective, const ConstraintVector& constraints,
                                             bool skip_checks, RequestVariables* variables) const {
  return SolveImpl(BuildRequest(objective.to_poly(), constraints, skip_checks, variables));
}

}  // namespace libzor
