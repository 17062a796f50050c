// What the package is given: the model dictionary of a polynomial, the keyword
// arguments of its set_param, and the JSON request dump of both.
#include <algorithm>
#include <array>
#include <stdexcept>

#include "clients/das/das_client.hpp"
#include "model/unconstrained_objective.hpp"
#include "module/errors.hpp"

namespace nb = nanobind;

namespace libzor {
namespace {

/// Per VariableType (Binary, Ising, Integer, Real) the highest degree (capped at HighOrder)
/// of the terms that hold a variable of that type; 0 when none does.
std::array<int32_t, 4> DegreeProfile(const Poly& poly) {
  std::array<int32_t, 4> counters{};
  const VariableAllocator* allocator = poly.allocator().get();
  if (allocator == nullptr) return counters;
  for (const auto& [key, c] : poly.terms()) {
    if (key.size() == 0) continue;
    const auto d = static_cast<int32_t>(std::min<std::size_t>(key.size(), static_cast<std::size_t>(Degree::HighOrder)));
    for (const uint32_t id : key.ids()) {
      int32_t& counter = counters[static_cast<std::size_t>(allocator->variables.type(id))];
      counter = std::max(counter, d);
    }
  }
  return counters;
}

template <typename E>
void SetEnumItem(nb::dict& dict, const char* key, const std::optional<E>& value) {
  if (value) dict[key] = nb::str(EnumTraits<E>::MemberName(*value).data(), EnumTraits<E>::MemberName(*value).size());
}

void SetIntItem(nb::dict& dict, const char* key, const std::optional<int32_t>& value) {
  if (value) dict[key] = nb::int_(*value);
}

void SetRealItem(nb::dict& dict, const char* key, const std::optional<double>& value) {
  if (value) dict[key] = nb::float_(*value);
}

void SetRealListItem(nb::dict& dict, const char* key, const std::optional<std::vector<double>>& value) {
  if (!value) return;
  nb::list list;
  for (const double x : *value) list.append(nb::float_(x));
  dict[key] = list;
}

}  // namespace

bool DASModelIsQubo(const Poly& poly) { return DegreeProfile(poly)[0] > 0; }

nb::dict DASClient::MakeModelDict(const Poly& poly, bool skip_checks) const {
  if (!skip_checks) {
    if (HasNoVariables(poly)) throw TrivialModelError("DASClient cannot treat models with no variables");
    const auto profile = DegreeProfile(poly);
    if (profile[0] > 2 || profile[1] > 2 || profile[2] > 0 || profile[3] > 0) {
      throw std::invalid_argument(
          "the degree of the objective polynomial is too high to solve. The binary/Ising quadratic polynomial or "
          "binary/Ising matrix is required.");
    }
  }
  return ToModelDict(poly, DASModelIsQubo(poly));
}

nb::dict DASClient::ToModelDict(const Poly& poly, bool qubo) const {
  nb::list term_1, coef_1, term_2, coef_2;
  uint32_t m = 0;
  double constant = 0.0;
  for (const auto& [key, c] : poly.terms()) {
    const auto& ids = key.ids();
    switch (key.size()) {
      case 0:
        constant += c;
        break;
      case 1:
        term_1.append(nb::int_(ids[0]));
        coef_1.append(nb::float_(c));
        m = std::max(m, ids[0]);
        break;
      case 2:
        term_2.append(nb::make_tuple(nb::int_(ids[0]), nb::int_(ids[1])));
        coef_2.append(nb::float_(c));
        m = std::max({m, ids[0], ids[1]});
        break;
      default:
        throw std::invalid_argument("Input polynomial must be quadratic");
    }
  }
  nb::dict model;
  model["model_type"] = nb::str(qubo ? "qubo" : "ising");
  model["size"] = nb::int_(uint64_t{m} + 1);
  model["const"] = nb::float_(constant);
  model["term_1"] = term_1;
  model["coef_1"] = coef_1;
  model["term_2"] = term_2;
  model["coef_2"] = coef_2;
  return model;
}

namespace {

// A value of another Python type than the dictionaries of this file hold.
[[noreturn]] void ThrowBadCast() { throw std::runtime_error("bad cast"); }

nb::handle Item(const nb::dict& dict, const char* key) {
  PyObject* value = PyDict_GetItemString(dict.ptr(), key);
  if (value == nullptr) throw nb::key_error(key);
  return value;
}

double ReadReal(nb::handle value) {
  if (!PyFloat_Check(value.ptr())) ThrowBadCast();
  return PyFloat_AsDouble(value.ptr());
}

uint32_t ReadId(nb::handle value) {
  uint32_t id = 0;
  if (!PyLong_Check(value.ptr()) || !nb::try_cast(value, id, false)) ThrowBadCast();
  return id;
}

nb::list ReadList(nb::handle value) {
  if (!PyList_Check(value.ptr())) ThrowBadCast();
  return nb::borrow<nb::list>(value);
}

}  // namespace

void DASClient::WriteRequestData(const nb::dict& model) const {
  auto root = yyjson::mutable_document::new_object();
  auto object = root.insert_object("model");
  nb::handle type = Item(model, "model_type");
  if (!PyUnicode_Check(type.ptr())) ThrowBadCast();
  object.insert_string("model_type", nb::borrow<nb::str>(type).c_str());
  object.insert_real("const", ReadReal(Item(model, "const")));
  auto term_1 = object.insert_array("term_1");
  for (nb::handle id : ReadList(Item(model, "term_1"))) term_1.push_back_uint(ReadId(id));
  std::vector<double> coef_1;
  for (nb::handle c : ReadList(Item(model, "coef_1"))) coef_1.push_back(ReadReal(c));
  object.insert_real_array("coef_1", coef_1);
  auto term_2 = object.insert_array("term_2");
  for (nb::handle pair : ReadList(Item(model, "term_2"))) {
    if (!PyTuple_Check(pair.ptr()) || PyTuple_GET_SIZE(pair.ptr()) != 2) ThrowBadCast();
    auto row = term_2.push_back_array();
    row.push_back_uint(ReadId(PyTuple_GET_ITEM(pair.ptr(), 0)));
    row.push_back_uint(ReadId(PyTuple_GET_ITEM(pair.ptr(), 1)));
  }
  std::vector<double> coef_2;
  for (nb::handle c : ReadList(Item(model, "coef_2"))) coef_2.push_back(ReadReal(c));
  object.insert_real_array("coef_2", coef_2);

  auto param = root.insert_object("param");
  WriteDASParameters(param, parameters, false);
  WriteJsonToFile(*write_request_data.Get(), ToJsonString(root, yyjson::kWriteCompact));
}

void DASClient::DumpMatrixRequest(const Matrix& matrix, bool skip_checks) const {
  const Poly poly = matrix.to_poly();
  if (!writes_request()) return;
  WriteRequestData(MakeModelDict(poly, skip_checks));
}

nb::dict DASClient::ParameterDict() const {
  const DASClientParametersSchedule& s = parameters.schedule;
  nb::dict schedule;
  SetEnumItem(schedule, "algorithm", s.algorithm.Get());
  SetIntItem(schedule, "anneal_time", s.anneal_time.Get());
  SetRealListItem(schedule, "temper", s.temper.Get());
  SetRealListItem(schedule, "gamma", s.gamma.Get());

  const DASClientParameters& p = parameters;
  nb::dict dict;
  if (const auto value = p.is_auto.Get()) dict["auto"] = nb::bool_(*value);
  SetEnumItem(dict, "algorithm", p.algorithm.Get());
  SetIntItem(dict, "trotter", p.trotter.Get());
  SetIntItem(dict, "anneal_time", p.anneal_time.Get());
  SetIntItem(dict, "repetition", p.repetition.Get());
  SetEnumItem(dict, "proc", p.proc.Get());
  SetEnumItem(dict, "schedule_type", p.schedule_type.Get());
  SetRealItem(dict, "sa_temper", p.sa_temper.Get());
  SetRealItem(dict, "qmc_gamma", p.qmc_gamma.Get());
  SetRealItem(dict, "qmc_temper", p.qmc_temper.Get());
  SetRealItem(dict, "decrease_factor", p.decrease_factor.Get());
  SetRealItem(dict, "pt_temper", p.pt_temper.Get());
  SetRealItem(dict, "pt_factor", p.pt_factor.Get());
  if (nb::len(schedule) > 0) dict["schedule"] = schedule;
  return dict;
}

}  // namespace libzor
