// The D-Wave client object: settings, the cached sampler with the endpoint and
// relay rule, the queries and the text forms.
#include "clients/dwave/dwave_client.hpp"

#include <nanobind/stl/string.h>
#include <fmt/format.h>

#include <chrono>
#include <cxxabi.h>
#include <stdexcept>
#include <typeinfo>
#include <utility>

#include "module/formatters.hpp"
#include "transport/http_client.hpp"
#include "transport/json.hpp"
#include "transport/json_text.hpp"
#include "transport/optional_package.hpp"
#include "transport/python_calls.hpp"
#include "transport/relay.hpp"

namespace nb = nanobind;

namespace libzor {
namespace {

// Backs the three D-Wave clients with one template, whose N picks the class names, modules and
// degrees. Property setters write into storage_ and drop sampler_ when the sampler was built from
// that setting; GetSampler then builds a new one on the next use. Solver reads, properties,
// version and, when no name is known yet, the text form all go through that cached sampler, while
// solver_names opens a client of its own. Both routes take their token and endpoint from
// ResolveEndpointAndToken. CallSampler merges the shared parameter dict into a sampling call and
// times it.
nb::object OptionalString(const std::optional<std::string>& value) {
  return value ? nb::object(nb::str(value->data(), value->size())) : nb::none();
}

nb::object OptionalBool(const std::optional<bool>& value) {
  return value ? nb::object(nb::bool_(*value)) : nb::none();
}

// This table and the ones below are indexed by N and must stay aligned: N = 1 gives
// LeapHybridSampler, dwave.cloud.hybrid, bqm and LeapHybridSamplerClient.
constexpr const char* kSamplerClasses[] = {"DWaveSampler", "LeapHybridSampler", "LeapHybridCQMSampler"};
constexpr const char* kCloudModules[] = {"dwave.cloud.qpu", "dwave.cloud.hybrid", "dwave.cloud.hybrid"};
// Where dwave-cloud-client 0.13 and later keep the same clients.
constexpr const char* kMovedCloudModules[] = {"dwave.cloud.client.qpu", "dwave.cloud.client.hybrid",
                                              "dwave.cloud.client.hybrid"};
// A null entry makes solver_names ask for online solvers without a problem type filter.
constexpr const char* kProblemTypes[] = {nullptr, "bqm", "cqm"};
constexpr const char* kClassNames[] = {"DWaveSamplerClient", "LeapHybridSamplerClient", "LeapHybridCQMSamplerClient"};

nb::str ToStr(const std::string& text) { return nb::str(text.data(), text.size()); }

}  // namespace

DWaveClientParameters::DWaveClientParameters() : dict() {}

// The type is checked first so that a non-str value fails as DWaveBadCast rather than with
// nanobind's own cast error.
std::string CastToString(nb::handle value) {
  if (!PyUnicode_Check(value.ptr())) throw DWaveBadCast();
  return nb::cast<std::string>(value);
}

namespace dwave_client_detail {

template <int N>
const char* DWaveSamplerClientBase<N>::ClassName() {
  return kClassNames[N];
}

// Each property holds a pointer to this object's storage_ or lambdas capturing this, so the other
// constructors delegate here and then fill in values. Setters check before they store: a refused
// value leaves the old setting and the cached sampler in place.
template <int N>
DWaveSamplerClientBase<N>::DWaveSamplerClientBase()
    : url(&storage_.url,
          [this](std::string value) {
            if (value.empty()) throw std::invalid_argument("url is empty");
            storage_.url = std::move(value);
            storage_.resolved_solver.clear();
            DropSampler();
          }),
      token(&storage_.token,
            [this](std::string value) {
              // Sent as a header: a line break would end it and start another.
              CheckHeaderValue("token", value);
              CheckNoNul("token", value);
              storage_.token = std::move(value);
              storage_.resolved_solver.clear();
              DropSampler();
            }),
      solver([this] { return ResolveSolver(); },
             [this](std::string value) {
               // The vendor's packages pass it on to the service, which would cut it at a NUL.
               CheckNoNul("solver", value);
               // resolved_solver is not cleared here: ResolveSolver reads it only while solver is
               // empty, and it belongs to the url and token, whose setters do clear it.
               storage_.solver = std::move(value);
               DropSampler();
             }),
      proxy(&storage_.proxy,
            [this](std::optional<std::string> value) {
              storage_.proxy = std::move(value);
              DropSampler();
            }),
      compress_qpu_problem_data(&storage_.compress_qpu_problem_data,
                                [this](std::optional<bool> value) {
                                  storage_.compress_qpu_problem_data = value;
                                  DropSampler();
                                }),
      write_request_data(&storage_.write_request_data),
      write_response_data(&storage_.write_response_data) {}

template <int N>
DWaveSamplerClientBase<N>::DWaveSamplerClientBase(std::string token_value, std::string solver_value,
                                                  std::string url_value, std::optional<std::string> proxy_value)
    : DWaveSamplerClientBase() {
  // Values go through Set so that the setters' checks also apply to constructor arguments.
  token.Set(std::move(token_value));
  solver.Set(std::move(solver_value));
  // The url setter throws on an empty string, so an empty argument is skipped and the default
  // stays.
  if (!url_value.empty()) url.Set(std::move(url_value));
  proxy.Set(std::move(proxy_value));
}

template <int N>
DWaveSamplerClientBase<N>::DWaveSamplerClientBase(const DWaveSamplerClientBase& other) : DWaveSamplerClientBase() {
  storage_.token = other.storage_.token;
  storage_.solver = other.storage_.solver;
  storage_.resolved_solver = other.storage_.resolved_solver;
  storage_.url = other.storage_.url;
  storage_.proxy = other.storage_.proxy;
  storage_.compress_qpu_problem_data = other.storage_.compress_qpu_problem_data;
  storage_.write_request_data = other.storage_.write_request_data;
  storage_.write_response_data = other.storage_.write_response_data;
  // Copies the reference, not the contents: a key added through one client shows in the other.
  parameters.dict = other.parameters.dict;
}

template <int N>
DWaveSamplerClientBase<N>::DWaveSamplerClientBase(DWaveSamplerClientBase&& other) noexcept
    : DWaveSamplerClientBase() {
  storage_.token = std::move(other.storage_.token);
  storage_.solver = std::move(other.storage_.solver);
  storage_.resolved_solver = std::move(other.storage_.resolved_solver);
  storage_.url = std::move(other.storage_.url);
  storage_.proxy = std::move(other.storage_.proxy);
  storage_.compress_qpu_problem_data = other.storage_.compress_qpu_problem_data;
  storage_.write_request_data = std::move(other.storage_.write_request_data);
  storage_.write_response_data = std::move(other.storage_.write_response_data);
  // The source is left without a dict, so it must not be used for sampling calls or text
  // afterwards.
  parameters.dict = std::move(other.parameters.dict);
}

template <int N>
EndpointAndToken DWaveSamplerClientBase<N>::ResolveEndpointAndToken() const {
  std::string user_token = token.Get();
  std::string endpoint = url.Get();
  if (kDWaveRelay.Accepts(user_token)) {
    // Only an exact match with the default url is redirected. With any other url the digest is
    // still sent in place of the token, but to the url the user set.
    if (endpoint == kDWaveDefaultUrl) endpoint = kDWaveRelay.Endpoint();
    return {DigestHex(std::move(user_token), RelayDigestPrefix()), std::move(endpoint)};
  }
  return {std::move(user_token), std::move(endpoint)};
}

template <int N>
nb::object DWaveSamplerClientBase<N>::GetSampler() const {
  // The sampler's code runs next, on this thread (it may have been made on another).
  EnterPython();
  // Callers get their own reference, so a setter that drops the cache during a call does not
  // destroy the sampler in use.
  if (sampler_.is_valid()) return sampler_;
  nb::module_ samplers = ImportOptional("dwave.system.samplers", kClassNames[N]);
  EndpointAndToken resolved = ResolveEndpointAndToken();
  nb::dict kwargs;
  kwargs["token"] = ToStr(resolved.token);
  kwargs["endpoint"] = ToStr(resolved.endpoint);
  kwargs["proxy"] = OptionalString(storage_.proxy);
  kwargs["solver"] = storage_.solver.empty() ? nb::none() : nb::object(ToStr(storage_.solver));
  // Passed only when set, so that an unset value leaves the sampler's own default in force.
  if (storage_.compress_qpu_problem_data) kwargs["compress_qpu_problem_data"] = nb::bool_(*storage_.compress_qpu_problem_data);
  nb::object made = samplers.attr(kSamplerClasses[N])(**kwargs);
  // The constructor ran Python code: a sampler stored meanwhile is replaced, the last one wins.
  sampler_ = std::move(made);
  return sampler_;
}

template <int N>
std::string DWaveSamplerClientBase<N>::ResolveSolver() const {
  // The chosen solver wins, then the remembered id; only when both are empty is a sampler needed,
  // which may have to be created.
  if (!storage_.solver.empty()) return storage_.solver;
  if (!storage_.resolved_solver.empty()) return storage_.resolved_solver;
  nb::object sampler = GetSampler();
  std::string id = CastToString(sampler.attr("solver").attr("id"));
  storage_.resolved_solver = id;
  return id;
}

template <int N>
std::string DWaveSamplerClientBase<N>::SolverOrEmpty() const {
  try {
    return solver.Get();
  } catch (abi::__forced_unwind&) {
    // A forced unwind ends the thread, and swallowing it in catch (...) would abort the process
    // under glibc, so this handler comes first. It returns no value and relies on ParkEndedThread
    // not coming back.
    ParkEndedThread();
  } catch (...) {
    // The text forms never fail for want of a solver name.
    return {};
  }
}

template <int N>
nb::list DWaveSamplerClientBase<N>::solver_names() const {
  nb::object cloud;
  try {
    cloud = ImportOptional(kCloudModules[N], kClassNames[N]);
  } catch (nb::python_error& error) {
    // Only a module that is not found leads to the second path; an import that fails for another
    // reason is reported as it is.
    if (!error.matches(PyExc_ModuleNotFoundError)) throw;
    cloud = ImportOptional(kMovedCloudModules[N], kClassNames[N]);
  }
  EndpointAndToken resolved = ResolveEndpointAndToken();
  // Made anew at each call and without the solver setting, so the list is not narrowed to the
  // chosen solver.
  nb::object client = cloud.attr("Client")(nb::arg("token") = resolved.token, nb::arg("endpoint") = resolved.endpoint,
                                           nb::arg("proxy") = OptionalString(storage_.proxy));
  nb::object solvers = kProblemTypes[N] == nullptr
                           ? client.attr("get_solvers")(nb::arg("online") = true)
                           : client.attr("get_solvers")(nb::arg("online") = true,
                                                        nb::arg("supported_problem_types__contains") = kProblemTypes[N]);
  if (!PyList_Check(solvers.ptr())) throw DWaveBadCast();
  nb::list names;
  for (nb::handle solver_object : solvers) {
    names.append(ToStr(CastToString(solver_object.attr("name"))));
  }
  return names;
}

template <int N>
nb::dict DWaveSamplerClientBase<N>::properties() const {
  nb::object value = GetSampler().attr("properties");
  if (!PyDict_Check(value.ptr())) throw DWaveBadCast();
  return nb::borrow<nb::dict>(value);
}

template <int N>
std::string DWaveSamplerClientBase<N>::version() const {
  // A missing key and a stored None both give None and fall back to the solver name; a version
  // that is not a str throws DWaveBadCast.
  nb::object found = properties().attr("get")("version");
  if (found.is_none()) return solver.Get();
  return CastToString(found);
}

template <int N>
AcceptableDegrees DWaveSamplerClientBase<N>::acceptable_degrees() const {
  constexpr Degree Z = Degree::Zero, L = Degree::Linear, Q = Degree::Quadratic;
  AcceptableDegrees degrees;
  if constexpr (N == 2) {
    degrees.objective = {Q, Q, Q, L};
    degrees.equality_constraints = {Q, Q, Q, L};
    degrees.inequality_constraints = {Q, Q, Q, L};
  } else {
    // The constraint degrees keep the defaults of AcceptableDegrees.
    degrees.objective = {Q, Q, Z, Z};
  }
  return degrees;
}

template <int N>
std::string DWaveSamplerClientBase<N>::Text() const {
  nb::dict items;
  items["url"] = ToStr(MaskUrlPassword(storage_.url));
  // Secrets never reach a text form: the token and a proxy password are masked.
  items["token"] = ToStr(MaskSecret(storage_.token));
  // With no chosen or remembered solver this creates the sampler, so making the text can run the
  // vendor's code.
  items["solver"] = ToStr(SolverOrEmpty());
  items["proxy"] = storage_.proxy ? nb::object(ToStr(MaskUrlPassword(*storage_.proxy))) : nb::none();
  items["parameters"] = parameters.dict;
  items["compress_qpu_problem_data"] = OptionalBool(storage_.compress_qpu_problem_data);
  // json.dumps raises TypeError for a parameter value it cannot encode. The separators give text
  // such as {"a":1, "b":2}.
  nb::object text = nb::module_::import_("json").attr("dumps")(items, nb::arg("separators") = nb::make_tuple(", ", ":"));
  return nb::cast<std::string>(nb::str(text));
}

template <int N>
DWaveSampleSetRecord DWaveSamplerClientBase<N>::CallSampler(nb::handle sampler, const char* method,
                                                             nb::handle positional, nb::handle h,
                                                             nb::handle j) const {
  nb::object function = sampler.attr(method);
  // The count this call asks for, read before the call runs Python code that may change it.
  std::optional<uint64_t> asked;
  if (PyObject* found = PyDict_GetItemString(parameters.dict.ptr(), "num_reads")) {
    // PyDict_GetItemString lends its reference; owning it keeps the value alive while the
    // conversion runs.
    const nb::object reads = nb::borrow(found);
    uint64_t count = 0;
    // A num_reads of 100 gives asked = 100, while 2.5 or -1 leaves it empty. The value itself is
    // still passed on unchanged with the other parameters.
    if (PyIndex_Check(reads.ptr()) && nb::try_cast<uint64_t>(reads, count)) asked = count;
  }
  const auto t0 = std::chrono::steady_clock::now();
  // An invalid positional handle selects the h and J keyword form.
  nb::object answer = positional.is_valid() ? function(positional, **parameters.dict)
                                            : function(nb::arg("h") = h, nb::arg("J") = j, **parameters.dict);
  const auto t1 = std::chrono::steady_clock::now();
  // The request member stays null here.
  return {std::move(answer), std::chrono::duration<double, std::milli>(t1 - t0).count(), asked};
}

// The header declares these three as extern templates and the member bodies are only here, so
// another N needs an instantiation as well as an entry in each table.
template class DWaveSamplerClientBase<0>;
template class DWaveSamplerClientBase<1>;
template class DWaveSamplerClientBase<2>;

}  // namespace dwave_client_detail
}  // namespace libzor
