// The client of a Toshiba SQBM+ server: its settings, solver parameters, the
// records its answers are read into, the choice and assembly of each request
// (toshiba_sqbm2_request.cpp) and the exchange with the server
// (toshiba_sqbm2_exchange.cpp). The payloads are built by hdf5_payload.* and
// qplib_payload.*.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "array/matrix.hpp"
#include "constraint/constraint.hpp"
#include "constraint/conversion_types.hpp"
#include "core/poly.hpp"
#include "solve/answer_checks.hpp"
#include "transport/client_base.hpp"
#include "transport/json.hpp"
#include "transport/json_text.hpp"
#include "transport/property.hpp"

namespace libzor {

class HttpClient;

/// The solver kinds of a server (ToshibaSQBM2Client.Solver).
enum class ToshibaSQBM2ClientSolver : int32_t { Qubo = 0, Qplib = 1, Pubo = 2 };

/// "Qubo", "Qplib", "Pubo"; empty for a value that is no member.
std::string_view ToshibaSQBM2ClientSolverName(ToshibaSQBM2ClientSolver solver);
/// The member named `text` (ASCII case ignored); std::invalid_argument
/// "conversion from string {} to enum type ToshibaSQBM2ClientSolver failed" otherwise.
ToshibaSQBM2ClientSolver ParseToshibaSQBM2ClientSolver(std::string_view text);

/// The solver parameters sent in the query string (ToshibaSQBM2Client.Parameters); all
/// optional, unset ones left out. Fifteen members validate what is written through them.
class ToshibaSQBM2ClientParameters {
 public:
  using Seconds = std::chrono::duration<double>;

  ToshibaSQBM2ClientParameters();
  /// Fresh records bound to the new block; only the values are copied.
  ToshibaSQBM2ClientParameters(const ToshibaSQBM2ClientParameters& other);
  ToshibaSQBM2ClientParameters(ToshibaSQBM2ClientParameters&& other) : ToshibaSQBM2ClientParameters(other) {}
  /// Copies the values; the records stay bound to this block.
  ToshibaSQBM2ClientParameters& operator=(const ToshibaSQBM2ClientParameters& other);

  Property<std::optional<int>> steps;           ///< [0, 100000000]
  Property<std::optional<int>> loops;           ///< [0, 100000000]
  Property<std::optional<Seconds>> timeout;     ///< > 0
  Property<std::optional<Seconds>> maxwait;     ///< (0, 100000000]
  Property<std::optional<float>> target;        ///< not checked
  Property<std::optional<int>> maxout;          ///< >= 1
  Property<std::optional<float>> dt;            ///< [0, 1.5]
  Property<std::optional<float>> C;             ///< >= 0
  Property<std::optional<int>> algo;            ///< one of the sixteen algorithm numbers
  Property<std::optional<std::string>> algos;   ///< not checked
  Property<std::optional<int>> blocks;          ///< [0, 40]
  Property<std::optional<int>> multishot;       ///< [0, 10]
  Property<std::optional<int>> PD3Orate;        ///< not checked
  Property<std::optional<float>> phi;           ///< [0, 1] (NaN refused)
  Property<std::optional<int>> detail_level;    ///< 0 or 1
  Property<std::optional<int>> detail_log;      ///< 0 or 1
  Property<std::optional<int>> HMCweight;       ///< 1
  Property<std::optional<int>> HMCsteps;        ///< [10, 100]

  /// "?name=value&..." of the set members in member order; empty when none is set.
  std::string ToQueryString() const;

  /// A block read from the "param" object of an answer: values stored as the server sent
  /// them, without the validators (they check what a user writes, not what a server reports).
  static ToshibaSQBM2ClientParameters FromJson(const yyjson::reader::value& value);

 private:
  std::optional<int> steps_, loops_;
  std::optional<Seconds> timeout_, maxwait_;
  std::optional<float> target_;
  std::optional<int> maxout_;
  std::optional<float> dt_, C_;
  std::optional<int> algo_;
  std::optional<std::string> algos_;
  std::optional<int> blocks_, multishot_, PD3Orate_;
  std::optional<float> phi_;
  std::optional<int> detail_level_, detail_log_, HMCweight_, HMCsteps_;
};

/// One solution of an answer (ToshibaSQBM2Client.Solution).
struct ToshibaSQBM2ClientSolution {
  double value = 0.0;               ///< objective value, the request's offset included
  std::vector<double> result;       ///< one value per variable id
  ToshibaSQBM2ClientParameters param;  ///< what the server reports it ran with
  int64_t count = 0;
};

/// One answer of the server (ToshibaSQBM2Client.Result).
struct ToshibaSQBM2ClientResult : ToshibaSQBM2ClientSolution {
  std::string id;
  double time = 0.0;  ///< execution time, seconds
  double wait = 0.0;  ///< seconds
  std::string message;
  int64_t runs = 0;
  std::vector<ToshibaSQBM2ClientSolution> others;
  double response_time = 0.0;  ///< milliseconds of the exchange (not from the body)
  /// The variables of the request, by position (not from the body): each solution gives one
  /// value to each of them, and no more.
  std::shared_ptr<const RequestVariables> request;
};

/// One request: the body, "/solver/<kind>" with the query string, the constant that the
/// body does not carry (added to every value of the answer), and the number of variables
/// the body states.
struct ToshibaSQBM2ClientRequest {
  double offset = 0.0;
  std::string path;
  std::string body;
  uint64_t positions = 0;
};

/// The settings record of one SQBM+ server connection.
class ToshibaSQBM2Client : public KestrumClientBase {
 public:
  using ConstraintVector = std::vector<std::shared_ptr<Constraint>>;

  /// A token of this length that starts with kRelayPrefix, with an empty url, sends every
  /// request to kRelayUrl.
  static constexpr std::size_t kRelayTokenLength = 39;
  static constexpr std::string_view kRelayPrefix = "TWSQBM-";
  static constexpr const char* kRelayUrl = "https://relay.tarnwell.example/api/sqbmplus";

  ToshibaSQBM2Client();
  /// An empty url is not written (the url setter refuses it); none of the texts is checked
  /// until a request is made.
  ToshibaSQBM2Client(std::string token, std::string url, std::optional<std::string> proxy);
  ToshibaSQBM2Client(const ToshibaSQBM2Client& other);
  ToshibaSQBM2Client(ToshibaSQBM2Client&& other);
  ToshibaSQBM2Client& operator=(const ToshibaSQBM2Client&) = delete;

  ToshibaSQBM2ClientParameters parameters;
  Property<std::string> url;    ///< refuses the empty string; a new value empties the version cache
  Property<std::string> token;  ///< a new value empties the version cache
  Property<std::optional<std::string>> proxy;
  Property<bool> compression;   ///< compresses the datasets of the qubo solver's HDF5 payloads
  Property<ToshibaSQBM2ClientSolver> solver;
  Property<std::optional<std::filesystem::path>> write_request_data;
  Property<std::optional<std::filesystem::path>> write_response_data;
  Property<std::optional<std::string>> cached_version;

  /// The relay endpoint under the relay rule, else the url (possibly empty).
  std::string EffectiveUrl() const;
  /// std::invalid_argument "url is empty" when there is no endpoint.
  HttpClient MakeHttpClient() const;
  /// The server's version text: the cache, or GET /version (which fills the cache).
  std::string version() const;
  /// By solver kind; the qplib solver asks the server's version.
  AcceptableDegrees acceptable_degrees() const;
  /// GET /healthcheck on the calling thread, up to four attempts for transport failures;
  /// false for any failure except a missing or malformed endpoint.
  bool health_check() const;

  /// The request of a model. With `validated` false the payload builders check the model
  /// first (trivial model, degrees, allocators).
  ToshibaSQBM2ClientRequest BuildPolyRequest(const Poly& objective, const ConstraintVector& constraints,
                                             bool validated) const;
  ToshibaSQBM2ClientRequest BuildMatrixRequest(const Matrix& objective, const ConstraintVector& constraints,
                                               bool validated) const;

  /// Builds the request and exchanges it.
  ToshibaSQBM2ClientResult Solve(const Poly& objective, const ConstraintVector& constraints, bool validated) const;
  ToshibaSQBM2ClientResult Solve(const Matrix& objective, const ConstraintVector& constraints, bool validated) const;
  /// Builds the request and writes its body to `write_request_data` when that is set and not empty.
  void WriteRequest(const Poly& objective, const ConstraintVector& constraints, bool validated) const;
  void WriteRequest(const Matrix& objective, const ConstraintVector& constraints, bool validated) const;

  /// One exchange: dump, then GET /healthcheck and the POST (on the interruptible runner),
  /// dump of the answer, reading; `offset` is added to every value of the answer.
  ToshibaSQBM2ClientResult SolveImpl(std::string body, std::string path, double offset) const;

 private:
  explicit ToshibaSQBM2Client(const ToshibaSQBM2ClientParameters& parameters_source);
  /// Whether the server takes Real variables in qplib requests (version 2.0.1 or later).
  bool ServerTakesReals() const;

  std::string token_;
  std::string url_;
  std::optional<std::string> proxy_;
  bool compression_ = true;
  ToshibaSQBM2ClientSolver solver_ = ToshibaSQBM2ClientSolver::Qubo;
  std::optional<std::filesystem::path> write_request_data_;
  std::optional<std::filesystem::path> write_response_data_;
  // Filled by version() through a const client: a cache of the server reached with the
  // current url and token.
  mutable std::optional<std::string> cached_version_;
};

/// One value list per solution of an answer (`result`, then each of `others`) over `n`
/// variables, value i to variable i (values past n, of variables the payload adds, dropped).
/// With the request's variables, std::runtime_error for a solution of another length.
std::vector<std::vector<double>> ToshibaSQBM2ValueLists(const ToshibaSQBM2ClientResult& result, uint32_t n,
                                                        const VariableDomains& domains);

/// JSON forms (the text forms of the classes). The client's token and URL passwords are masked.
yyjson::mutable_object_base ToJsonDocument(const ToshibaSQBM2ClientParameters& parameters);
yyjson::mutable_object_base ToJsonDocument(const ToshibaSQBM2ClientSolution& solution);
yyjson::mutable_object_base ToJsonDocument(const ToshibaSQBM2ClientResult& result);
yyjson::mutable_object_base ToJsonDocument(const ToshibaSQBM2Client& client);

}  // namespace libzor

namespace libzor::yyjson {

template <>
struct json_record<ToshibaSQBM2ClientSolution> {
  using T = ToshibaSQBM2ClientSolution;
  static constexpr std::string_view name = "libzor::ToshibaSQBM2ClientSolution";
  static constexpr auto fields = std::make_tuple(json_field{"value", &T::value}, json_field{"result", &T::result},
                                                 json_field{"param", &T::param}, json_field{"count", &T::count});
};

template <>
struct json_record<ToshibaSQBM2ClientResult> {
  using T = ToshibaSQBM2ClientResult;
  static constexpr std::string_view name = "libzor::ToshibaSQBM2ClientResult";
  static constexpr auto fields = std::make_tuple(
      json_field{"value", &T::value}, json_field{"result", &T::result}, json_field{"param", &T::param},
      json_field{"count", &T::count}, json_field{"id", &T::id}, json_field{"time", &T::time},
      json_field{"wait", &T::wait}, json_field{"message", &T::message}, json_field{"runs", &T::runs},
      json_field{"others", &T::others});
};

/// The "param" object of an answer (ToshibaSQBM2ClientParameters::FromJson).
template <>
ToshibaSQBM2ClientParameters from_json<ToshibaSQBM2ClientParameters>(const reader::value& v);

}  // namespace libzor::yyjson

template <>
struct fmt::formatter<libzor::ToshibaSQBM2ClientParameters> : libzor::JsonRecordFormatter {};
template <>
struct fmt::formatter<libzor::ToshibaSQBM2ClientSolution> : libzor::JsonRecordFormatter {};
template <>
struct fmt::formatter<libzor::ToshibaSQBM2ClientResult> : libzor::JsonRecordFormatter {};
template <>
struct fmt::formatter<libzor::ToshibaSQBM2Client> : libzor::JsonRecordFormatter {};
