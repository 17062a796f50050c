// Which payload a request of the SQBM+ client carries, by solver kind,
// objective kind, constraints, Real variables and server version, and the
// request's path with its query string.
#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "array/degree_profile.hpp"
#include "clients/sqbm/hdf5_payload.hpp"
#include "clients/sqbm/qplib_payload.hpp"
#include "clients/sqbm/semver.hpp"
#include "clients/sqbm/toshiba_sqbm2_client.hpp"
#include "constraint/penalty_fill.hpp"
#include "module/channels.hpp"

namespace libzor {
namespace {

// Index of the Real entry in a degree profile; a degree above zero there means that Real variables
// occur.
constexpr std::size_t kReal = static_cast<std::size_t>(VariableType::Real);

constexpr const char* kQplibWithoutConstraints =
    "it is recommended to use the qubo solver instead of qplib for input without constraints";

// The solver's path name; a value outside the enumeration is refused before anything is built.
std::string_view SolverPathName(ToshibaSQBM2ClientSolver solver) {
  // These lowercase names form the request path and are kept apart from the display names such as
  // "Qubo".
  switch (solver) {
    case ToshibaSQBM2ClientSolver::Qubo: return "qubo";
    case ToshibaSQBM2ClientSolver::Qplib: return "qplib";
    case ToshibaSQBM2ClientSolver::Pubo: return "pubo";
  }
  throw std::invalid_argument("invalid solver name");
}

bool ConstraintsHoldReal(const ToshibaSQBM2Client::ConstraintVector& constraints) {
  // Looks at the left side of each condition. An empty list gives false.
  return std::any_of(constraints.begin(), constraints.end(), [](const std::shared_ptr<Constraint>& c) {
    return MakeDegreeProfile(c->conditional().left)[kReal] > 0;
  });
}

bool MatrixHoldsReal(const Matrix& matrix) { return MakeDegreeProfile(matrix)[kReal] > 0; }

// The weighted penalties of the constraints, in list order.
Poly SumOfPenalties(const ToshibaSQBM2Client::ConstraintVector& constraints) {
  // The penalties must be filled before the loop, which dereferences each one. For an empty list
  // the sum stays as constructed, with no penalty added.
  Poly sum;
  FillPenalties(constraints);
  for (const auto& constraint : constraints) sum += *constraint->penalty();
  return sum;
}

// Takes the payload by value so that a large body can be moved, not copied. The query is empty or
// begins with "?", giving "/solver/qubo" or "/solver/qubo?steps=100".
ToshibaSQBM2ClientRequest Assemble(SqbmPayload payload, std::string_view solver_name, const std::string& query) {
  ToshibaSQBM2ClientRequest request;
  request.offset = payload.offset;
  request.positions = payload.positions;
  request.body = std::move(payload.body);
  request.path = fmt::format("/solver/{}{}", solver_name, query);
  return request;
}

}  // namespace

// Compares by version numbers, not as text, so 10.0.0 counts as later than 2.0.1; 2.0.0 is refused
// and 2.0.1 itself accepted. The limit is parsed once, on the first call.
bool ToshibaSQBM2Client::ServerTakesReals() const {
  static const semver::version kFirstWithReals = semver::version::from_string("2.0.1");
  return semver::version::from_string(version()) >= kFirstWithReals;
}

// Each objective or constraint list has one degree per variable type. The fourth place is the Real
// one, as the two Qplib branches show: it is Quadratic or Linear when the server takes Reals and
// Zero when it does not. Only the Qplib case asks for the server version.
AcceptableDegrees ToshibaSQBM2Client::acceptable_degrees() const {
  constexpr Degree Z = Degree::Zero, L = Degree::Linear, Q = Degree::Quadratic, F = Degree::Quartic;
  AcceptableDegrees degrees;
  switch (solver.Get()) {
    case ToshibaSQBM2ClientSolver::Pubo: degrees.objective = {F, Z, Z, F}; break;
    case ToshibaSQBM2ClientSolver::Qplib:
      if (ServerTakesReals()) {
        degrees.objective = {Q, Z, Z, Q};
        degrees.equality_constraints = degrees.inequality_constraints = {L, Z, Z, L};
      } else {
        degrees.objective = {Q, Z, Z, Z};
        degrees.equality_constraints = degrees.inequality_constraints = {L, Z, Z, Z};
      }
      break;
    // Covers Qubo, and also a value outside the enumeration, which is refused later when a request
    // is built.
    default: degrees.objective = {Q, Z, Z, Z}; break;
  }
  return degrees;
}

ToshibaSQBM2ClientRequest ToshibaSQBM2Client::BuildPolyRequest(const Poly& objective,
                                                               const ConstraintVector& constraints,
                                                               bool validated) const {
  const ToshibaSQBM2ClientSolver kind = solver.Get();
  // Getting the name first throws for an invalid solver, so the switch below, which has no
  // default, cannot leave the payload unfilled.
  const std::string_view name = SolverPathName(kind);
  SqbmPayload payload;
  switch (kind) {
    case ToshibaSQBM2ClientSolver::Qubo:
      if (constraints.empty()) {
        payload = BuildQuboHdf5Payload(objective, validated, compression.Get());
      } else {
        // The qubo payload has no place for constraints, so they enter the objective as penalty
        // terms.
        Poly sum = SumOfPenalties(constraints);
        sum += objective;
        payload = BuildQuboHdf5Payload(sum, validated, compression.Get());
      }
      break;
    case ToshibaSQBM2ClientSolver::Qplib: {
      if (constraints.empty()) Warn(kQplibWithoutConstraints);
      // The version is asked for only when a Real variable occurs, since && stops at a false
      // `real`; a model without Reals takes the HDF5 form whatever the server version.
      const bool real = MakeDegreeProfile(objective)[kReal] > 0 || ConstraintsHoldReal(constraints);
      // The constrained HDF5 file is always sent uncompressed.
      if (real && ServerTakesReals()) {
        payload = BuildQplibPayload(objective, constraints, false);
      } else {
        payload = BuildConstrainedHdf5Payload(objective, constraints, validated, false);
      }
      break;
    }
    // Pubo uses this form for every model; the compression setting and `validated` play no part.
    case ToshibaSQBM2ClientSolver::Pubo: payload = BuildQplibPayload(objective, constraints, true); break;
  }
  return Assemble(std::move(payload), name, parameters.ToQueryString());
}

ToshibaSQBM2ClientRequest ToshibaSQBM2Client::BuildMatrixRequest(const Matrix& objective,
                                                                 const ConstraintVector& constraints,
                                                                 bool validated) const {
  const ToshibaSQBM2ClientSolver kind = solver.Get();
  const std::string_view name = SolverPathName(kind);
  SqbmPayload payload;
  switch (kind) {
    case ToshibaSQBM2ClientSolver::Qubo:
      if (constraints.empty()) {
        payload = BuildDenseQuboHdf5Payload(objective, validated, compression.Get());
      } else if (validated) {
        // For validated input the matrix stays dense and the penalties travel beside it as a
        // polynomial, which avoids the conversion below.
        payload = BuildDenseQuboHdf5Payload(objective, SumOfPenalties(constraints), compression.Get());
      } else {
        Warn(
            "the matrix input is converted to a polynomial to handle constraints for the SQBM+ qubo solver. It is "
            "recommended to use the qplib solver instead for input of matrix with constraints.");
        Poly sum = objective.to_poly();
        sum += SumOfPenalties(constraints);
        // Passing false leaves the builder's input checks on, since this branch is reached with
        // unvalidated input.
        payload = BuildQuboHdf5Payload(sum, false, compression.Get());
      }
      break;
    case ToshibaSQBM2ClientSolver::Qplib: {
      if (constraints.empty()) Warn(kQplibWithoutConstraints);
      const bool real = MatrixHoldsReal(objective) || ConstraintsHoldReal(constraints);
      if (real && ServerTakesReals()) {
        payload = BuildQplibPayload(objective, constraints, false);
      } else {
        payload = BuildConstrainedHdf5Payload(objective, constraints, validated, false);
      }
      break;
    }
    case ToshibaSQBM2ClientSolver::Pubo: payload = BuildQplibPayload(objective, constraints, true); break;
  }
  return Assemble(std::move(payload), name, parameters.ToQueryString());
}

namespace {

void WriteRequestBody(const ToshibaSQBM2Client& client, const ToshibaSQBM2ClientRequest& request) {
  // An unset or empty path means that nothing is written. The file gets the body alone, without
  // the path or the offset.
  if (const auto path = client.write_request_data.Get(); path && !path->empty()) WriteStringToFile(*path, request.body);
}

}  // namespace

ToshibaSQBM2ClientResult ToshibaSQBM2Client::Solve(const Poly& objective, const ConstraintVector& constraints,
                                                   bool validated) const {
  ToshibaSQBM2ClientRequest request = BuildPolyRequest(objective, constraints, validated);
  // The body and path are moved out here, but the positions are a separate member and can still be
  // read on the next line.
  ToshibaSQBM2ClientResult result = SolveImpl(std::move(request.body), std::move(request.path), request.offset);
  // Attached after the exchange so that ToshibaSQBM2ValueLists can check the answer's length
  // against the variables that were sent.
  result.request = std::make_shared<const RequestVariables>(RequestVariables::Positions(request.positions));
  return result;
}

ToshibaSQBM2ClientResult ToshibaSQBM2Client::Solve(const Matrix& objective, const ConstraintVector& constraints,
                                                   bool validated) const {
  ToshibaSQBM2ClientRequest request = BuildMatrixRequest(objective, constraints, validated);
  ToshibaSQBM2ClientResult result = SolveImpl(std::move(request.body), std::move(request.path), request.offset);
  result.request = std::make_shared<const RequestVariables>(RequestVariables::Positions(request.positions));
  return result;
}

void ToshibaSQBM2Client::WriteRequest(const Poly& objective, const ConstraintVector& constraints,
                                      bool validated) const {
  // The request is built even when no file is set, so a model that cannot be sent still throws
  // here. SolveImpl is not called, though choosing a Qplib payload for Real variables still calls
  // version().
  WriteRequestBody(*this, BuildPolyRequest(objective, constraints, validated));
}

void ToshibaSQBM2Client::WriteRequest(const Matrix& objective, const ConstraintVector& constraints,
                                      bool validated) const {
  WriteRequestBody(*this, BuildMatrixRequest(objective, constraints, validated));
}

}  // namespace libzor
