// What the D-Wave clients send and read: the QUBO and Ising dictionaries, the
// constrained quadratic model, one sampling call with its dumps, and the rows and
// times of a returned sample set.
#include <nanobind/ndarray.h>
#include <nanobind/stl/string.h>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <span>
#include <stdexcept>
#include <string_view>
#include <typeinfo>
#include <vector>

#include <boost/unordered/unordered_flat_set.hpp>

#include "clients/dwave/dwave_client.hpp"
#include "constraint/penalty_fill.hpp"
#include "model/unconstrained_objective.hpp"
#include "module/errors.hpp"
#include "module/parallel_for.hpp"
#include "solve/answer_checks.hpp"
#include "transport/optional_package.hpp"
#include "transport/python_calls.hpp"

namespace nb = nanobind;

namespace libzor {
namespace {

// Turns polynomials and constraints into Python objects for a sampler, makes the call through the
// client, and turns the returned sample set into native rows and millisecond times. On the BQM
// path DegreeProfile decides between QUBO and Ising, MakeBqmRequest fills the dictionaries, and
// SampleBqm dumps, calls and adds back the constant term the dictionaries do not carry. On the CQM
// path MakeCqm sends what fits natively and folds the other constraints into the objective as
// penalties. Both paths note the variables they send in a RequestVariables, which DecodeSampleSet
// can compare with the labels of the answer.
std::string Repr(nb::handle value) { return nb::cast<std::string>(nb::repr(value)); }
std::string Str(nb::handle value) { return nb::cast<std::string>(nb::str(value)); }


/// The request of a quadratic polynomial: Q for a QUBO, h and J for an Ising problem.
struct BqmRequest {
  bool qubo = true;
  // Either q is filled, or h and j are, as `qubo` says; the others stay empty.
  nb::dict q, h, j;
  // The constant term. It has no place in the dictionaries, so SampleBqm adds it to the returned
  // energies instead.
  double offset = 0.0;
  // The variables that occur in a term, by position among the qubits if those were given, else by
  // id.
  RequestVariables variables;

  /// The Python object of the request dump: Q, or {"h": h, "J": J}.
  std::string DumpText() const {
    if (qubo) return Repr(q);
    nb::dict both;
    both["h"] = h;
    both["J"] = j;
    return Repr(both);
  }
};

/// The request of `poly`; with `qubits`, its variables are held by their positions among them.
BqmRequest MakeBqmRequest(const Poly& poly, bool qubo, std::span<const uint32_t> qubits) {
  BqmRequest request;
  request.qubo = qubo;
  // The table is sized by the positions that `held` can return: the number of qubits if given,
  // else the size of the variable table.
  if (!qubits.empty()) {
    request.variables = RequestVariables(qubits.size());
  } else if (const auto& allocator = poly.allocator()) {
    request.variables = RequestVariables(allocator->size());
  }
  // Maps an id to its position by binary search, so `qubits` must be sorted ascending. With qubits
  // {3, 7, 12}, id 7 gives 1; id 8 lands on 12, which differs, and throws.
  const auto held = [&qubits](uint32_t id) {
    if (qubits.empty()) return id;
    const auto at = std::lower_bound(qubits.begin(), qubits.end(), id);
    if (at == qubits.end() || *at != id) {
      throw std::invalid_argument(fmt::format("variable {} is no qubit of the chains", id));
    }
    return static_cast<uint32_t>(at - qubits.begin());
  };
  for (const auto& [key, coefficient] : poly.terms()) {
    const auto& ids = key.ids();
    // Positions go into `variables` alone; the dictionaries below keep the ids themselves, since
    // those are the labels the sampler knows.
    for (const uint32_t id : ids) request.variables.Add(held(id));
    switch (ids.size()) {
      case 0:
        request.offset += coefficient;
        break;
      case 1:
        if (qubo) {
          // A QUBO keeps its linear terms on the diagonal: 3*x5 becomes Q[(5, 5)] = 3.
          request.q[nb::make_tuple(ids[0], ids[0])] = coefficient;
        } else {
          request.h[nb::int_(ids[0])] = coefficient;
        }
        break;
      case 2:
        (qubo ? request.q : request.j)[nb::make_tuple(ids[0], ids[1])] = coefficient;
        break;
      default:
        // Still reached when the caller skipped CheckBqm, so a term of three or more variables is
        // never dropped silently.
        throw std::invalid_argument("Input polynomial must be quadratic");
    }
  }
  return request;
}

/// Checks of a polynomial handed to the QPU or the hybrid BQM solver directly.
void CheckBqm(const Poly& poly, const std::array<int, 4>& degrees, const char* class_name,
              const char* degree_message) {
  if (HasNoVariables(poly)) {
    throw TrivialModelError(fmt::format("{} cannot treat a polynomial with no variables", class_name));
  }
  // The slots follow the order of kVartypes: binary, spin, integer, real. The last two must be 0,
  // so a single integer or real variable is enough to refuse the polynomial.
  if (degrees[0] > 2 || degrees[1] > 2 || degrees[2] > 0 || degrees[3] > 0) {
    throw std::invalid_argument(degree_message);
  }
  // A request is wholly QUBO or wholly Ising, chosen by whether a binary variable occurs, so a mix
  // would have its spins sent as binaries.
  if (degrees[0] > 0 && degrees[1] > 0) {
    throw std::invalid_argument("polynomials that contain both binary and Ising variables is not allowed");
  }
}

constexpr const char* kQpuDegreeMessage =
    "the degree of the objective polynomial is too high to solve. A binary quadratic polynomial is required.";
constexpr const char* kHybridDegreeMessage =
    "unsupported variable type is detected. The binary quadratic polynomial is required.";
constexpr const char* kCqmDegreeMessage =
    "unsupported variable type is detected. The binary quaratic polynomial is required.";

/// The request of `poly`, checked unless `skip_checks`, and its dump.
template <typename Client>
BqmRequest PrepareBqm(const Poly& poly, bool skip_checks, const char* degree_message,
                      std::span<const uint32_t> qubits = {}) {
  // Needed even when the checks are skipped, because degrees[0] > 0 is what selects the QUBO form.
  // It also throws for ids outside the variable table.
  const std::array<int, 4> degrees = DegreeProfile(poly);
  if (!skip_checks) CheckBqm(poly, degrees, Client::ClassName(), degree_message);
  return MakeBqmRequest(poly, degrees[0] > 0, qubits);
}

/// A copy of a sample set with `offset` added to its energies: the vendor's own object is never
/// changed (its record may be read-only, its energies integers).
nb::object WithEnergyOffset(nb::handle sample_set, double offset) {
  // Calls dict(mapping), which gives a new dict for any kind of mapping. The assignments below
  // then land in the copy and not in the vendor's object.
  const auto copy_of = [](nb::handle mapping) {
    nb::object copy = nb::steal(PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyDict_Type), mapping.ptr()));
    if (!copy.is_valid()) throw nb::python_error();
    return nb::borrow<nb::dict>(copy);
  };
  const nb::object record = sample_set.attr("record");
  nb::dict keywords = copy_of(sample_set.attr("data_vectors"));
  // `__add__` gives a new array where an in-place addition would write to the record. Integer
  // energies become floats: -3 with offset 1.5 gives -1.5.
  keywords["energy"] = record.attr("energy").attr("__add__")(offset);
  keywords["info"] = copy_of(sample_set.attr("info"));
  // dimod sorts the labels by default; switching that off keeps the columns in the order of the
  // original set.
  keywords["sort_labels"] = false;
  const nb::tuple arguments = nb::make_tuple(nb::make_tuple(record.attr("sample"), sample_set.attr("variables")),
                                             sample_set.attr("vartype"));
  // The object's own type is asked for `from_samples`, so a subclass of the sample set yields its
  // own kind again.
  const nb::handle kind(reinterpret_cast<PyObject*>(Py_TYPE(sample_set.ptr())));
  const nb::object from_samples = kind.attr("from_samples");
  nb::object shifted = nb::steal(PyObject_Call(from_samples.ptr(), arguments.ptr(), keywords.ptr()));
  // A null result means that Python has an exception set; python_error takes it over and carries
  // it through the C++ frames.
  if (!shifted.is_valid()) throw nb::python_error();
  return shifted;
}

// One full round trip of a BQM. `Record` must derive from DWaveSampleSetRecord, whose part is
// moved in whole before the request's variables are attached.
template <typename Record, typename Client>
Record SampleBqm(const Client& client, const Poly& poly, bool skip_checks, const char* degree_message,
                 std::span<const uint32_t> qubits = {}) {
  const std::array<int, 4> degrees = DegreeProfile(poly);
  if (!skip_checks) CheckBqm(poly, degrees, Client::ClassName(), degree_message);
  // Obtained after the checks, so a refused polynomial throws before a sampler is asked for.
  nb::object sampler = client.GetSampler();
  BqmRequest request = MakeBqmRequest(poly, degrees[0] > 0, qubits);
  // Dumped before the call, so the request is on record even if the call throws.
  client.DumpRequest([&] { return request.DumpText(); });
  // The three trailing arguments are positional slots; a null handle marks one that this method
  // does not use.
  DWaveSampleSetRecord answer = request.qubo
                                    ? client.CallSampler(sampler, "sample_qubo", request.q, nb::handle(), nb::handle())
                                    : client.CallSampler(sampler, "sample_ising", nb::handle(), request.h, request.j);
  // The answer's own errors cost only its solve.
  ReadAnswer([&] {
    // Dumped before the offset is added, so the dump shows the answer as it came back.
    client.DumpResponse([&] { return Repr(answer.sample_set); });
    // For 2*x0 + 5 only Q[(0, 0)] = 2 is sent; a sample with x0 = 1 comes back with energy 2 and
    // is corrected to 7.
    if (request.offset != 0.0) answer.sample_set = WithEnergyOffset(answer.sample_set, request.offset);
  });
  Record record;
  static_cast<DWaveSampleSetRecord&>(record) = std::move(answer);
  record.request = std::make_shared<const RequestVariables>(std::move(request.variables));
  return record;
}

// Binary, spin and integer variables may stand in terms of up to two variables, real ones in
// linear terms alone. A product of a real and a binary variable gives degrees[3] = 2 and does not
// fit.
bool Fits(const std::array<int, 4>& degrees) {
  return degrees[0] <= 2 && degrees[1] <= 2 && degrees[2] <= 2 && degrees[3] <= 1;
}

// Indexed by the numeric value of a variable's type, as are kDefaultLowerBounds and the slots of
// DegreeProfile. The order must stay that of the type enumeration.
constexpr const char* kVartypes[] = {"BINARY", "SPIN", "INTEGER", "REAL"};
constexpr double kDefaultLowerBounds[] = {0.0, 0.0, -9007199254740991.0, -1e30};

// Compares variable tables by address: the ids of two polynomials mean the same variables only if
// both point to one table. The first table found, the objective's if it has one, sets the
// standard.
void CheckAllocators(const Poly& objective, const LeapHybridCQMSamplerClient::Constraints& constraints) {
  const VariableAllocator* held = objective.allocator().get();
  for (const auto& constraint : constraints) {
    const VariableAllocator* own = constraint->conditional().left.allocator().get();
    // A left side without a table has nothing to compare, so it passes.
    if (own == nullptr) continue;
    if (held == nullptr) {
      held = own;
    } else if (held != own) {
      throw std::invalid_argument("arithmetic operation between polynomials with different variable allocator is invalid");
    }
  }
}

bool AnyViolable(const LeapHybridCQMSamplerClient::Constraints& constraints) {
  return std::any_of(constraints.begin(), constraints.end(),
                     [](const std::shared_ptr<Constraint>& c) { return !c->IsAlwaysSatisfied(); });
}

/// The constrained model of Part "BuildCqm": checks, native constraints, penalties, objective, request dump.
nb::object MakeCqm(const LeapHybridCQMSamplerClient& client, const Poly& objective,
                   const LeapHybridCQMSamplerClient::Constraints& constraints, bool skip_checks,
                   RequestVariables* declared = nullptr) {
  if (!skip_checks) {
    // Constraints that always hold do not count as content: an empty objective with nothing else
    // beside it is still trivial.
    if (HasNoVariables(objective) && !AnyViolable(constraints)) {
      throw TrivialModelError("LeapHybridCQMSamplerClient cannot treat a model with no variables");
    }
    // The objective itself must fit. A constraint need not, as the loop below can replace it by
    // its penalty.
    if (!Fits(DegreeProfile(objective))) throw std::invalid_argument(kCqmDegreeMessage);
    CheckAllocators(objective, constraints);
  }
  nb::object cqm = NewConstrainedQuadraticModel();
  nb::object add_constraint = cqm.attr("add_constraint");
  // Collects whatever goes into the objective: first the penalties of constraints that do not fit,
  // then the objective itself.
  Poly rest;
  // Must run before the loop, which dereferences penalty(), and must select by the same test as
  // the loop does.
  FillPenalties(constraints, [](const Constraint& constraint) { return !Fits(DegreeProfile(constraint.conditional().left)); });
  for (const auto& constraint : constraints) {
    const Conditional& condition = constraint->conditional();
    if (!Fits(DegreeProfile(condition.left))) {
      // Adding a penalty can raise the degree of the sum; PolyToQuadraticModel throws if a term
      // then has more than two variables.
      rest += *constraint->penalty();
      continue;
    }
    switch (condition.op) {
      case ConditionalOperator::EQ:
        add_constraint(PolyToQuadraticModel(condition.left, declared), "==", condition.right);
        break;
      case ConditionalOperator::LE:
        add_constraint(PolyToQuadraticModel(condition.left, declared), "<=", condition.right);
        break;
      case ConditionalOperator::GE:
        add_constraint(PolyToQuadraticModel(condition.left, declared), ">=", condition.right);
        break;
      case ConditionalOperator::BW:
        // A range becomes two one-sided constraints on the same left side: 1 <= x + y <= 3 is sent
        // as x + y >= 1 and x + y <= 3.
        add_constraint(PolyToQuadraticModel(condition.left, declared), ">=", condition.lower);
        add_constraint(PolyToQuadraticModel(condition.left, declared), "<=", condition.right);
        break;
      default:
        throw std::invalid_argument("Unsupported constraint operator");
    }
  }
  rest += objective;
  cqm.attr("set_objective")(PolyToQuadraticModel(rest, declared));
  // Dumped last, when the constraints and the objective are both in the model.
  client.DumpRequest([&] { return Str(cqm); });
  return cqm;
}

}  // namespace

// Gives, for each variable type, the size of the largest term in which that type occurs, whatever
// else is in the term. A binary times a spin gives {2, 2, 0, 0}; adding a product of three
// binaries makes it {3, 2, 0, 0}. Coefficients are not looked at, and a constant leaves the slots
// at 0.
std::array<int, 4> DegreeProfile(const Poly& poly) {
  std::array<int, 4> degrees{0, 0, 0, 0};
  const VariableAllocator* allocator = poly.allocator().get();
  for (const auto& [key, coefficient] : poly.terms()) {
    const auto& ids = key.ids();
    if (ids.size() == 0) continue;
    // Sizes above 5 count as 5. The limits tested against are 2 at most, so nothing they
    // distinguish is lost.
    const int degree = static_cast<int>(std::min<std::size_t>(ids.size(), 5));
    for (const uint32_t id : ids) {
      // Must precede the type lookup, which indexes the table by id. Without a table, any variable
      // throws.
      if (allocator == nullptr || id >= allocator->size()) {
        throw std::invalid_argument(fmt::format("variable {} is not in the polynomial's variable table", id));
      }
      int& slot = degrees[static_cast<std::size_t>(allocator->variables.type(id))];
      slot = std::max(slot, degree);
    }
  }
  return degrees;
}

// ------------------------------------------------------------------ QPU and hybrid BQM

DWaveSamplerClientResult DWaveSamplerClient::Sample(const Poly& poly, bool skip_checks,
                                                    std::span<const uint32_t> qubits) const {
  return SampleBqm<DWaveSamplerClientResult>(*this, poly, skip_checks, kQpuDegreeMessage, qubits);
}

void DWaveSamplerClient::WriteRequest(const Poly& poly, bool skip_checks, std::span<const uint32_t> qubits) const {
  // Goes through the same checks and the same builder as Sample but asks for no sampler, so the
  // dump matches what a real call would send.
  const BqmRequest request = PrepareBqm<DWaveSamplerClient>(poly, skip_checks, kQpuDegreeMessage, qubits);
  DumpRequest([&] { return request.DumpText(); });
}

LeapHybridSamplerClientResult LeapHybridSamplerClient::Sample(const Poly& poly, bool skip_checks) const {
  return SampleBqm<LeapHybridSamplerClientResult>(*this, poly, skip_checks, kHybridDegreeMessage);
}

void LeapHybridSamplerClient::WriteRequest(const Poly& poly, bool skip_checks) const {
  const BqmRequest request = PrepareBqm<LeapHybridSamplerClient>(poly, skip_checks, kHybridDegreeMessage);
  DumpRequest([&] { return request.DumpText(); });
}

// ------------------------------------------------------------------ hybrid CQM

nb::object NewConstrainedQuadraticModel() {
  return ImportOptional("dimod", "LeapHybridCQMSamplerClient").attr("ConstrainedQuadraticModel")();
}

// Builds a dimod QuadraticModel in one pass over the terms. A variable is declared when it first
// appears, ahead of the term's own bias, because the model must know its type and bounds by then.
// With `declared_variables`, the ids are also noted for the caller.
nb::object PolyToQuadraticModel(const Poly& poly, RequestVariables* declared_variables) {
  nb::object qm = ImportOptional("dimod", "LeapHybridCQMSamplerClient").attr("QuadraticModel")();
  nb::object add_variable = qm.attr("add_variable");
  nb::object add_linear = qm.attr("add_linear");
  nb::object add_quadratic = qm.attr("add_quadratic");
  const VariableAllocator* allocator = poly.allocator().get();
  boost::unordered_flat_set<uint32_t> declared;
  // A quadratic term brings in two new ids at most, so three terms need room for no more than six.
  declared.reserve(2 * poly.size());
  for (const auto& [key, coefficient] : poly.terms()) {
    const auto& ids = key.ids();
    for (const uint32_t id : ids) {
      if (!declared.insert(id).second) continue;
      // `declared` lives for one call, while the caller's table spans the models of a whole CQM,
      // so an id shared by a constraint and the objective is added here more than once.
      if (declared_variables) declared_variables->Add(id);
      if (allocator == nullptr || id >= allocator->size()) {
        throw std::invalid_argument(fmt::format("variable {} is not in the polynomial's variable table", id));
      }
      const VariableRecord& record = allocator->variables[id];
      const auto type = static_cast<std::size_t>(record.type);
      const double lower = record.lower_bound.value_or(kDefaultLowerBounds[type]);
      // A missing upper bound is passed as None, which leaves the limit to dimod; a missing lower
      // bound is filled from the table above.
      nb::object upper = record.upper_bound ? nb::object(nb::float_(*record.upper_bound)) : nb::none();
      add_variable(kVartypes[type], id, nb::arg("lower_bound") = lower, nb::arg("upper_bound") = upper);
    }
    switch (ids.size()) {
      case 0:
        // Read, add and assign back, so that the constant joins the offset already there.
        qm.attr("offset") = qm.attr("offset").attr("__add__")(coefficient);
        break;
      case 1:
        add_linear(ids[0], coefficient);
        break;
      case 2:
        add_quadratic(ids[0], ids[1], coefficient);
        break;
      default:
        throw std::invalid_argument("Input polynomial must be quadratic");
    }
  }
  return qm;
}

void LeapHybridCQMSamplerClient::BuildCqm(const Poly& objective, const Constraints& constraints,
                                          bool skip_checks) const {
  // The returned model is dropped; the effect is the checks, the errors they raise and the request
  // dump.
  MakeCqm(*this, objective, constraints, skip_checks);
}

LeapHybridCQMSamplerClientResult LeapHybridCQMSamplerClient::SampleCqm(const Poly& objective,
                                                                       const Constraints& constraints,
                                                                       bool skip_checks) const {
  RequestVariables variables;
  // Built before the sampler is obtained, so a model that cannot be sent fails first.
  nb::object cqm = MakeCqm(*this, objective, constraints, skip_checks, &variables);
  nb::object sampler = GetSampler();
  DWaveSampleSetRecord answer = CallSampler(sampler, "sample_cqm", cqm, nb::handle(), nb::handle());
  ReadAnswer([&] { DumpResponse([&] { return Repr(answer.sample_set); }); });
  LeapHybridCQMSamplerClientResult record;
  static_cast<DWaveSampleSetRecord&>(record) = std::move(answer);
  record.request = std::make_shared<const RequestVariables>(std::move(variables));
  return record;
}

namespace {

// The variant without constraints: the checks cannot be skipped and no request variables are kept.
nb::object MakeObjectiveCqm(const LeapHybridCQMSamplerClient& client, const Poly& objective) {
  if (HasNoVariables(objective)) {
    throw TrivialModelError("LeapHybridCQMSamplerClient cannot treat a polynomial with no variables");
  }
  if (!Fits(DegreeProfile(objective))) throw std::invalid_argument(kCqmDegreeMessage);
  nb::object cqm = NewConstrainedQuadraticModel();
  cqm.attr("set_objective")(PolyToQuadraticModel(objective));
  client.DumpRequest([&] { return Str(cqm); });
  return cqm;
}

}  // namespace

nb::object LeapHybridCQMSamplerClient::SampleObjectiveCqm(const Poly& objective) const {
  nb::object cqm = MakeObjectiveCqm(*this, objective);
  nb::object sampler = GetSampler();
  DWaveSampleSetRecord answer = CallSampler(sampler, "sample_cqm", cqm, nb::handle(), nb::handle());
  DumpResponse([&] { return Repr(answer.sample_set); });
  // A member of a local is not moved by a plain return, so the move is spelled out to avoid
  // another reference.
  return std::move(answer.sample_set);
}

void LeapHybridCQMSamplerClient::BuildObjectiveCqm(const Poly& objective) const { MakeObjectiveCqm(*this, objective); }

// ------------------------------------------------------------------ answers

namespace {

// The infinity of the sign of `value`, a number too large for a double.
double SignedInfinity(nb::handle value) {
  const nb::object zero = nb::int_(0);
  // Python's own comparison, so it works for an int or a Fraction alike. It returns 1, 0, or -1
  // when the comparison raised.
  const int negative = PyObject_RichCompareBool(value.ptr(), zero.ptr(), Py_LT);
  if (negative < 0) throw nb::python_error();
  return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
}

// A number of an answer's info as a double; nullopt for anything that is no number (never
// read as a time). Every number is read alike, whatever its type (int, float, numpy's
// scalars, Decimal, Fraction): one beyond a double is beyond any time, so it becomes infinite.
std::optional<double> InfoNumber(nb::handle value) {
  PyObject* p = value.ptr();
  // Must come first: bool is a subclass of int, and True would otherwise be read as 1.
  if (PyBool_Check(p)) return std::nullopt;
  if (PyFloat_Check(p)) return PyFloat_AS_DOUBLE(p);
  const PyNumberMethods* number = Py_TYPE(p)->tp_as_number;
  // Types with `__index__`, such as int and numpy's integers, are first made an exact Python int.
  if (PyIndex_Check(p)) {
    const nb::object whole = nb::steal(PyNumber_Index(p));
    if (!whole.is_valid()) throw nb::python_error();
    const double x = PyLong_AsDouble(whole.ptr());
    // -1.0 is both a possible value and the error signal, so the error indicator has to settle
    // which it is.
    if (x == -1.0 && PyErr_Occurred()) {
      if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw nb::python_error();
      // The overflow, as for 10**400, is handled here; it must be cleared before SignedInfinity
      // calls into Python again.
      PyErr_Clear();
      return SignedInfinity(whole);
    }
    return x;
  }
  // Tells non-numbers apart without raising: a str has number methods, for `%`, but no nb_float.
  if (number == nullptr || number->nb_float == nullptr) return std::nullopt;
  const double x = PyFloat_AsDouble(p);
  if (x == -1.0 && PyErr_Occurred()) {
    if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw nb::python_error();
    PyErr_Clear();
    return SignedInfinity(value);
  }
  return x;
}

// The numbers of `mapping` (a dict; anything else holds none), in milliseconds from microseconds;
// with `suffix`, only those whose key ends with it.
void AddInfoTimes(nb::handle mapping, std::string_view suffix, std::vector<double>& times) {
  if (!PyDict_Check(mapping.ptr())) return;
  // A copy: reading a value may run Python code, which cannot change the copy.
  const nb::object copied = nb::steal(PyDict_Copy(mapping.ptr()));
  if (!copied.is_valid()) throw nb::python_error();
  const nb::dict copy = nb::borrow<nb::dict>(copied);
  for (const auto& [key, value] : copy) {
    // An empty suffix takes values under any key; otherwise a key that is no str is passed over.
    if (!suffix.empty()) {
      if (!PyUnicode_Check(key.ptr())) continue;
      Py_ssize_t size = 0;
      const char* text = PyUnicode_AsUTF8AndSize(key.ptr(), &size);
      if (text == nullptr) throw nb::python_error();
      if (!std::string_view(text, static_cast<std::size_t>(size)).ends_with(suffix)) continue;
    }
    // Values that are no numbers are skipped, not refused. 25000 microseconds are stored as 25.0.
    if (const std::optional<double> x = InfoNumber(value)) times.push_back(*x / 1000.0);
  }
}

// A time of the answer in microseconds: a number as InfoNumber reads it, else a bad answer.
double ReadTime(nb::handle value) {
  const std::optional<double> x = InfoNumber(value);
  // Stricter than AddInfoTimes: here one particular time was asked for, so a value that is no
  // number is an error.
  if (!x) ThrowAnswerBadCast();
  return *x;
}

}  // namespace

double ReadQpuAccessTime(nb::handle sample_set) {
  // 15832 microseconds give 15.832. A missing key raises in Python, inside ReadAnswer like any
  // other fault of the answer.
  return ReadAnswer([&] { return ReadTime(sample_set.attr("info")["timing"]["qpu_access_time"]) / 1000.0; });
}

double ReadRunTime(nb::handle sample_set) {
  return ReadAnswer([&] { return ReadTime(sample_set.attr("info")["run_time"]) / 1000.0; });
}

// With info {"run_time": 3000, "timing": {"qpu_sampling_time": 500}} the result is {3.0, 0.5}: the
// top level is filtered by "_time", the nested dict is taken with any key.
std::vector<double> ReadAnswerTimes(nb::handle sample_set) {
  return ReadAnswer([&] {
    std::vector<double> times;
    const nb::object info = sample_set.attr("info");
    AddInfoTimes(info, "_time", times);
    if (!PyDict_Check(info.ptr())) return times;
    // The lookup returns a borrowed reference, hence nb::borrow. Null means either an absent key,
    // which is fine, or an error, which the next line tells apart.
    const nb::object timing = nb::borrow(PyDict_GetItemWithError(info.ptr(), nb::str("timing").ptr()));
    if (!timing.is_valid() && PyErr_Occurred()) throw nb::python_error();
    if (timing.is_valid()) AddInfoTimes(timing, "", times);
    return times;
  });
}

std::size_t CountSamples(nb::handle sample_set) {
  return ReadAnswer([&] { return nb::len(sample_set); });
}

// Whatever is wrong with a sample set makes a bad answer: std::runtime_error or a kind of it
// (std::range_error, ValueError where it reaches Python; AnswerPythonError).
SampleMatrix ReadSampleMatrix(nb::handle sample_set, std::size_t n, std::optional<uint64_t> asked,
                              std::span<const uint32_t> qubits) {
  return ReadAnswer([&] {
    SampleMatrix matrix;
    matrix.rows = nb::len(sample_set);
    // Checked before labels and data are read, so an oversized answer is refused before its array
    // is converted.
    if (asked && matrix.rows > *asked) {
      throw std::range_error(
          fmt::format("the sample set holds {} samples, more than the {} asked for", matrix.rows, *asked));
    }
    for (nb::handle label : sample_set.attr("variables")) {
      // A float label such as 3.0 is refused here and not left to the integer cast, which might
      // take it as id 3.
      if (PyFloat_Check(label.ptr())) ThrowAnswerBadCast();
      uint64_t id = 0;
      if (!nb::try_cast<uint64_t>(label, id)) ThrowAnswerBadCast();
      // A label names a variable of the problem that was sent; anything else is a bad answer.
      if (!qubits.empty()) {
        // Same search as in MakeBqmRequest, so `qubits` must be sorted. With {3, 7, 12}, label 12
        // becomes 2; `n` is not consulted on this path.
        const auto at = std::lower_bound(qubits.begin(), qubits.end(), id);
        if (at == qubits.end() || *at != id) {
          throw std::range_error(
              fmt::format("sample set variable {} is out of range: no qubit of the problem has that id", id));
        }
        id = static_cast<uint64_t>(at - qubits.begin());
      } else if (id >= n) {
        throw std::range_error(
            fmt::format("sample set variable {} is out of range: the problem has {} variables", id, n));
      }
      matrix.labels.push_back(id);
    }
    // Converts to row-major float64, the layout the typed view below requires. The result is kept
    // in the matrix because `data` points into its memory.
    matrix.array = sample_set.attr("record").attr("sample").attr("astype")("float64", nb::arg("order") = "C");
    using Samples = nb::ndarray<const double, nb::ndim<2>, nb::c_contig, nb::device::cpu>;
    Samples samples;
    if (!nb::try_cast<Samples>(matrix.array, samples)) ThrowAnswerBadCast();
    // Rows are later read through a bare pointer, so the shape must agree with the row and label
    // counts; otherwise reads would run past the array.
    if (samples.shape(0) != matrix.rows || samples.shape(1) != matrix.labels.size()) {
      throw std::range_error(fmt::format("sample set record has shape ({}, {}) for {} samples of {} variables",
                                         samples.shape(0), samples.shape(1), matrix.rows, matrix.labels.size()));
    }
    matrix.data = samples.data();
    return matrix;
  });
}

std::vector<double> SampleMatrix::Spread(std::size_t r, std::size_t n) const {
  // NaN marks a variable the sample gives no value for. With labels {2, 0}, row {5, 7} and n = 3
  // the result is {7, NaN, 5}. Each label must be below n, which ReadSampleMatrix ensures when
  // given the same n and no qubits.
  std::vector<double> spread(n, std::numeric_limits<double>::quiet_NaN());
  const double* source = row(r);
  for (std::size_t c = 0; c < labels.size(); ++c) spread[labels[c]] = source[c];
  return spread;
}

std::vector<std::vector<double>> DecodeSampleSet(nb::handle sample_set, std::size_t n, std::optional<uint64_t> asked,
                                                 const VariableDomains& variables, const RequestVariables* request) {
  const SampleMatrix matrix = ReadSampleMatrix(sample_set, n, asked);
  if (request) variables.CheckLabels(matrix.labels.data(), matrix.columns(), *request, true);
  std::vector<std::vector<double>> result(matrix.rows);
  // Bytes and not vector<bool>, whose packed bits would make threads writing neighbouring rows
  // race.
  std::vector<uint8_t> valid(matrix.rows);
  // Rows are independent: filled on the pool (no Python object is touched there).
  ParallelFor(matrix.rows, 64, ParallelHelpers(matrix.rows, n + matrix.columns()),
              [&](std::size_t begin, std::size_t end) {
                for (std::size_t r = begin; r < end; ++r) {
                  // The pool merely notes the verdict; a failing row is left for the loop below.
                  valid[r] = variables.ValidGiven(matrix.row(r), matrix.labels.data(), matrix.columns());
                  result[r] = matrix.Spread(r, n);
                }
              });
  // Checked on the sample's own columns: once spread, a NaN it gives reads as no value.
  for (std::size_t r = 0; r < matrix.rows; ++r) {
    // Runs on the calling thread in row order, so the first bad row is the one reported, however
    // the pool divided the work.
    if (!valid[r]) variables.CheckGiven(matrix.row(r), matrix.labels.data(), matrix.columns());
  }
  return result;
}

}  // namespace libzor
