// The SQBM+ client's settings, parameters and answer records: construction,
// validation, the query string, the JSON forms and the reading of answers.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>

#include "clients/sqbm/toshiba_sqbm2_client.hpp"
#include "result/timing.hpp"

namespace libzor {

// ---------------------------------------------------------------- solver kinds

std::string_view ToshibaSQBM2ClientSolverName(ToshibaSQBM2ClientSolver solver) {
  switch (solver) {
    case ToshibaSQBM2ClientSolver::Qubo: return "Qubo";
    case ToshibaSQBM2ClientSolver::Qplib: return "Qplib";
    case ToshibaSQBM2ClientSolver::Pubo: return "Pubo";
  }
  // A value outside the enumeration gives an empty view here rather than an exception, unlike
  // SolverPathName, which throws for it.
  return {};
}

// Compares the text with the names that ToshibaSQBM2ClientSolverName gives, ignoring ASCII case:
// "QUBO" and "qubo" both give Qubo, while " qubo" with a leading space matches nothing and throws.
// A new enumerator has to be added to the loop's list as well as to the name switch, or its name
// is refused.
ToshibaSQBM2ClientSolver ParseToshibaSQBM2ClientSolver(std::string_view text) {
  for (const auto solver :
       {ToshibaSQBM2ClientSolver::Qubo, ToshibaSQBM2ClientSolver::Qplib, ToshibaSQBM2ClientSolver::Pubo}) {
    const std::string_view name = ToshibaSQBM2ClientSolverName(solver);
    // The sizes are compared first because this form of std::equal takes its length from `name`
    // alone and would read past the end of a shorter `text`.
    if (name.size() == text.size() && std::equal(name.begin(), name.end(), text.begin(), [](char a, char b) {
          // Folds A to Z and leaves other bytes alone, so the match does not depend on the locale.
          const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
          return lower(a) == lower(b);
        })) {
      return solver;
    }
  }
  throw std::invalid_argument(
      fmt::format("conversion from string {} to enum type {} failed", text, "ToshibaSQBM2ClientSolver"));
}

// ---------------------------------------------------------------- parameters

namespace {

// A validating setter: an unset value always passes; a refused one leaves the stored value.
template <typename T, typename Test>
auto Checked(std::optional<T>& stored, Test test, const char* message) {
  // The returned setter holds a reference to the field it guards, so it serves one object and must
  // not outlive it; a copied object needs setters of its own.
  return [&stored, test, message](std::optional<T> value) {
    // Testing before storing is what keeps the old value when the test fails. An empty optional
    // skips the test and clears the field.
    if (value && !test(*value)) throw std::invalid_argument(message);
    stored = std::move(value);
  };
}

using Seconds = ToshibaSQBM2ClientParameters::Seconds;

// What a member can give back and the query carry: a finite float; a duration that a
// datetime.timedelta can show.
bool IsSendable(float value) { return std::isfinite(value); }
// The count of seconds is turned into milliseconds for the check, so 1.5 s is tested as 1500.0.
bool IsSendable(Seconds value) { return IsShowableMilliseconds(value.count() * 1000.0); }
// The Sendable and Number overloads are picked by the member's type, so CheckedNumber can word its
// message for floats and durations with one template.
constexpr const char* Sendable(float) { return "a finite number"; }
constexpr const char* Sendable(Seconds) { return "a duration a datetime.timedelta can show"; }
double Number(float value) { return value; }
double Number(Seconds value) { return value.count(); }

// A floating member's setter: its own test first (its message unchanged), then what passes
// it by comparing as no number (NaN) or beyond what can be sent, refused naming the value.
template <typename T, typename Test>
auto CheckedNumber(std::optional<T>& stored, const char* name, Test test, const char* message) {
  return [&stored, name, test, message](std::optional<T> value) {
    // A range test written as a negation lets NaN through, since ordered comparisons with NaN are
    // false: for timeout, NaN <= 0 is false, so the test passes and the next check refuses the
    // value. A dt of positive infinity fails here, being above 1.5, whereas a C of positive
    // infinity gets as far as the next check.
    if (value && !test(*value)) throw std::invalid_argument(message);
    if (value && !IsSendable(*value)) {
      throw std::invalid_argument(fmt::format("{} must be {}, not {}", name, Sendable(*value), Number(*value)));
    }
    stored = std::move(value);
  };
}

// Exact membership, not ranges: 151 passes and 152 does not. The message of the algo setter
// repeats this list, so the two have to change together.
bool IsAlgorithm(int value) {
  constexpr int kAlgorithms[] = {15, 151, 154, 155, 20, 201, 204, 205, 25, 251, 254, 255, 30, 301, 304, 305};
  return std::find(std::begin(kAlgorithms), std::end(kAlgorithms), value) != std::end(kAlgorithms);
}

}  // namespace

// The floating-point tests reject only values that compare outside their range; what passes
// them as NaN or an infinity (or a duration beyond datetime.timedelta) is refused after them.
// phi accepts only values that compare inside.
ToshibaSQBM2ClientParameters::ToshibaSQBM2ClientParameters()
    : steps(&steps_, Checked(steps_, [](int v) { return v >= 0 && v <= 100000000; },
                             "steps must be in [0, 100000000]")),
      loops(&loops_, Checked(loops_, [](int v) { return v >= 0 && v <= 100000000; },
                             "loops must be in [0, 100000000]")),
      timeout(&timeout_,
              CheckedNumber(timeout_, "timeout", [](Seconds v) { return !(v.count() <= 0); }, "timeout must be > 0")),
      maxwait(&maxwait_,
              CheckedNumber(maxwait_, "maxwait", [](Seconds v) { return !(v.count() <= 0 || v.count() > 100000000); },
                            "maxwait must be in (0, 100000000]")),
      target(&target_, CheckedNumber(target_, "target", [](float) { return true; }, "")),
      maxout(&maxout_, Checked(maxout_, [](int v) { return v >= 1; }, "maxout must be >= 1")),
      dt(&dt_, CheckedNumber(dt_, "dt", [](float v) { return !(v < 0.0f || v > 1.5f); }, "dt must be in [0, 1.5]")),
      C(&C_, CheckedNumber(C_, "C", [](float v) { return !(v < 0.0f); }, "C must be >= 0")),
      algo(&algo_, Checked(algo_, IsAlgorithm,
                           "algo must be in {15, 151, 154, 155, 20, 201, 204, 205, 25, 251, 254, 255, 30, 301, 304, "
                           "305}")),
      algos(&algos_),
      blocks(&blocks_, Checked(blocks_, [](int v) { return v >= 0 && v <= 40; },
                               "blocks must be an integer between 0 and 40")),
      multishot(&multishot_, Checked(multishot_, [](int v) { return v >= 0 && v <= 10; },
                                     "multishot must be an integer between 0 and 10")),
      PD3Orate(&PD3Orate_),
      phi(&phi_, Checked(phi_, [](float v) { return v >= 0.0f && v <= 1.0f; }, "phi must be in [0.0, 1.0]")),
      detail_level(&detail_level_, Checked(detail_level_, [](int v) { return v == 0 || v == 1; },
                                           "detail_level must be 0 or 1")),
      detail_log(&detail_log_, Checked(detail_log_, [](int v) { return v == 0 || v == 1; },
                                       "detail_log must be 0 or 1")),
      HMCweight(&HMCweight_, Checked(HMCweight_, [](int v) { return v == 1; }, "HMCweight must be 1")),
      HMCsteps(&HMCsteps_, Checked(HMCsteps_, [](int v) { return v >= 10 && v <= 100; },
                                   "HMCsteps must be in [10, 100]")) {}

// Delegates to the default constructor so that the accessors and setters are bound to this
// object's own fields, then copies the values. A memberwise copy would leave them pointing into
// `other`, and dangling once it is gone.
ToshibaSQBM2ClientParameters::ToshibaSQBM2ClientParameters(const ToshibaSQBM2ClientParameters& other)
    : ToshibaSQBM2ClientParameters() {
  *this = other;
}

// Copies the stored values and leaves the accessors alone, since they are already bound to this
// object. No setter runs, so a value that FromJson stored outside a setter's range survives the
// copy instead of throwing. A new field needs its own line here, or copies silently lose it.
ToshibaSQBM2ClientParameters& ToshibaSQBM2ClientParameters::operator=(const ToshibaSQBM2ClientParameters& other) {
  steps_ = other.steps_;
  loops_ = other.loops_;
  timeout_ = other.timeout_;
  maxwait_ = other.maxwait_;
  target_ = other.target_;
  maxout_ = other.maxout_;
  dt_ = other.dt_;
  C_ = other.C_;
  algo_ = other.algo_;
  algos_ = other.algos_;
  blocks_ = other.blocks_;
  multishot_ = other.multishot_;
  PD3Orate_ = other.PD3Orate_;
  phi_ = other.phi_;
  detail_level_ = other.detail_level_;
  detail_log_ = other.detail_log_;
  HMCweight_ = other.HMCweight_;
  HMCsteps_ = other.HMCsteps_;
  return *this;
}

namespace {

// Letters and digits as they are, every other byte as %xx (lowercase hexadecimal).
std::string PercentEncode(std::string_view text) {
  std::string out;
  // The input size is a lower bound; each encoded byte adds two more characters.
  out.reserve(text.size());
  for (const char c : text) {
    // Punctuation that URLs often leave bare is encoded too: "20,201" becomes "20%2c201" and "-"
    // becomes "%2d".
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out.push_back(c);
    } else {
      // Without the cast, a byte above 0x7f would be negative where char is signed and would not
      // print as two hexadecimal digits. With it, byte 0xc3 gives "%c3".
      out += fmt::format("%{:02x}", static_cast<unsigned char>(c));
    }
  }
  return out;
}

// The members in their fixed order, with how each is written: `visit(name, value)` per set member.
template <typename Block, typename Visitor>
void VisitSet(const Block& p, Visitor&& visit) {
  // The generic parameter lets one lambda take optionals of int, float, Seconds and text; the
  // visitor receives the value itself, never an empty optional.
  const auto each = [&](std::string_view name, const auto& value) {
    if (value) visit(name, *value);
  };
  // This sequence sets the order in both the query string and the JSON form. A member missing here
  // is neither sent nor written, even when it is set and FromJson can read it.
  each("steps", p.steps.Get());
  each("loops", p.loops.Get());
  each("timeout", p.timeout.Get());
  each("maxwait", p.maxwait.Get());
  each("target", p.target.Get());
  each("maxout", p.maxout.Get());
  each("dt", p.dt.Get());
  each("C", p.C.Get());
  each("algo", p.algo.Get());
  each("algos", p.algos.Get());
  each("blocks", p.blocks.Get());
  each("multishot", p.multishot.Get());
  each("PD3Orate", p.PD3Orate.Get());
  each("phi", p.phi.Get());
  each("detail_level", p.detail_level.Get());
  each("detail_log", p.detail_log.Get());
  each("HMCweight", p.HMCweight.Get());
  each("HMCsteps", p.HMCsteps.Get());
}

}  // namespace

// Writes each set member as "&name=value" and then turns the first "&" into "?". With steps 100
// and timeout 2.5 s, "&steps=100&timeout=2.5" becomes "?steps=100&timeout=2.5". With no member set
// the result is empty, so it can be appended to a path as it is.
std::string ToshibaSQBM2ClientParameters::ToQueryString() const {
  std::string query;
  VisitSet(*this, [&query](std::string_view name, const auto& value) {
    using V = std::decay_t<decltype(value)>;
    // The form is chosen at compile time from the member's type. The last branch takes whatever is
    // left, which is text, so a member of a new type needs its own branch before it.
    if constexpr (std::is_same_v<V, int>) {
      query += fmt::format("&{}={}", name, value);
    } else if constexpr (std::is_same_v<V, Seconds>) {
      // Durations go out in seconds, with the shortest digits that read back as the same double.
      query += fmt::format("&{}={}", name, value.count());
    } else if constexpr (std::is_same_v<V, float>) {
      // The g format keeps six significant digits, so 0.1234567 is sent as 0.123457. The JSON form
      // keeps the full float value instead.
      query += fmt::format("&{}={:g}", name, value);
    } else {
      query += fmt::format("&{}={}", name, PercentEncode(value));
    }
  });
  // The guard matters because an empty query has no first character to replace.
  if (!query.empty()) query[0] = '?';
  return query;
}

namespace {

using yyjson::reader::kind;

// The member readers of an answer's "param" object: null leaves a member unset.
std::optional<int> ReadOptionalInt(const yyjson::reader::value& v) {
  // Booleans and numbers go on to the library's int conversion; text, arrays and objects are
  // refused with an error naming the optional type. The default branch relies on
  // ThrowNotConstructible not returning, since nothing follows the switch.
  switch (v.kind()) {
    case kind::null: return std::nullopt;
    case kind::boolean:
    case kind::uint:
    case kind::sint:
    case kind::real: return yyjson::from_json<int>(v);
    default: yyjson::detail::ThrowNotConstructible("std::optional<int>", v.kind());
  }
}

// Shared by the float and the duration reader. Each passes its own type name, so the error speaks
// of the member's type and not of double.
std::optional<double> ReadOptionalReal(const yyjson::reader::value& v, std::string_view type_name) {
  switch (v.kind()) {
    case kind::null: return std::nullopt;
    case kind::boolean:
    case kind::uint:
    case kind::sint:
    case kind::real: return yyjson::from_json<double>(v);
    default: yyjson::detail::ThrowNotConstructible(type_name, v.kind());
  }
}

std::optional<float> ReadOptionalFloat(const yyjson::reader::value& v) {
  const auto x = ReadOptionalReal(v, "std::optional<float>");
  if (!x) return std::nullopt;
  return static_cast<float>(*x);
}

// A plain number is taken as seconds, the unit that WriteParameters writes, so 2.5 reads back as
// 2.5 s.
std::optional<Seconds> ReadOptionalSeconds(const yyjson::reader::value& v) {
  const auto x = ReadOptionalReal(v, "std::optional<std::chrono::duration<double>>");
  if (!x) return std::nullopt;
  return Seconds(*x);
}

// Null or a string is accepted; a number is refused, not turned into text.
std::optional<std::string> ReadOptionalText(const yyjson::reader::value& v) {
  if (v.kind() == kind::null) return std::nullopt;
  if (v.kind() != kind::string) yyjson::detail::ThrowNotConstructible("std::optional<std::basic_string<char>>", v.kind());
  return std::string(v.get_string());
}

}  // namespace

// Fills the fields directly and not through the setters, so a value outside a setter's range is
// kept as it was reported instead of failing the whole answer. Missing keys leave their members
// unset, and unknown keys are skipped.
ToshibaSQBM2ClientParameters ToshibaSQBM2ClientParameters::FromJson(const yyjson::reader::value& v) {
  if (!v.is_object()) throw yyjson::bad_cast("libzor::ToshibaSQBM2ClientParameters is not constructible from JSON");
  ToshibaSQBM2ClientParameters p;
  const std::size_t n = v.size();
  // Members are taken in document order, so if a key comes twice the later one wins; a later null
  // clears an earlier number.
  for (std::size_t i = 0; i < n; ++i) {
    const std::string_view key = v.key(i);
    const yyjson::reader::value member = v.member(i);
    if (key == "steps") p.steps_ = ReadOptionalInt(member);
    else if (key == "loops") p.loops_ = ReadOptionalInt(member);
    else if (key == "timeout") p.timeout_ = ReadOptionalSeconds(member);
    else if (key == "maxwait") p.maxwait_ = ReadOptionalSeconds(member);
    else if (key == "target") p.target_ = ReadOptionalFloat(member);
    else if (key == "maxout") p.maxout_ = ReadOptionalInt(member);
    else if (key == "dt") p.dt_ = ReadOptionalFloat(member);
    else if (key == "C") p.C_ = ReadOptionalFloat(member);
    else if (key == "algo") p.algo_ = ReadOptionalInt(member);
    else if (key == "algos") p.algos_ = ReadOptionalText(member);
    else if (key == "blocks") p.blocks_ = ReadOptionalInt(member);
    else if (key == "multishot") p.multishot_ = ReadOptionalInt(member);
    else if (key == "PD3Orate") p.PD3Orate_ = ReadOptionalInt(member);
    else if (key == "phi") p.phi_ = ReadOptionalFloat(member);
    else if (key == "detail_level") p.detail_level_ = ReadOptionalInt(member);
    else if (key == "detail_log") p.detail_log_ = ReadOptionalInt(member);
    else if (key == "HMCweight") p.HMCweight_ = ReadOptionalInt(member);
    else if (key == "HMCsteps") p.HMCsteps_ = ReadOptionalInt(member);
  }
  return p;
}

// ---------------------------------------------------------------- client settings

ToshibaSQBM2Client::ToshibaSQBM2Client() : ToshibaSQBM2Client(ToshibaSQBM2ClientParameters()) {}

// The other constructors end up here, so the binding of accessors to fields is written once. The
// url and token setters capture `this`, which ties them to this object's address; copying or
// moving must construct anew and then transfer the values.
ToshibaSQBM2Client::ToshibaSQBM2Client(const ToshibaSQBM2ClientParameters& parameters_source)
    : parameters(parameters_source),
      url(&url_,
          [this](std::string value) {
            // Refused before anything changes, so a failed call keeps both the old url and the
            // cached version.
            if (value.empty()) throw std::invalid_argument("url is empty");
            // The cached version is that of the server the url and token reach.
            if (value != url_) cached_version_.reset();
            // The comparison with the old url has to come before this move. Setting the same url
            // again keeps the cached version.
            url_ = std::move(value);
          }),
      token(&token_,
            [this](std::string value) {
              // A server may answer differently for another token, so a changed token drops the
              // version; setting the same token keeps it.
              if (value != token_) cached_version_.reset();
              token_ = std::move(value);
            }),
      proxy(&proxy_),
      compression(&compression_),
      solver(&solver_),
      write_request_data(&write_request_data_),
      write_response_data(&write_response_data_),
      cached_version(&cached_version_) {}

ToshibaSQBM2Client::ToshibaSQBM2Client(std::string token_value, std::string url_value,
                                       std::optional<std::string> proxy_value)
    : ToshibaSQBM2Client() {
  token.Set(std::move(token_value));
  // An empty url argument means "keep the default". It must not reach the setter, which would
  // throw for it.
  if (!url_value.empty()) url.Set(std::move(url_value));
  proxy.Set(std::move(proxy_value));
}

// The values go straight into the fields, so no setter runs and the cached version is carried over
// together with the url and token it belongs to.
ToshibaSQBM2Client::ToshibaSQBM2Client(const ToshibaSQBM2Client& other) : ToshibaSQBM2Client(other.parameters) {
  token_ = other.token_;
  url_ = other.url_;
  proxy_ = other.proxy_;
  compression_ = other.compression_;
  solver_ = other.solver_;
  write_request_data_ = other.write_request_data_;
  write_response_data_ = other.write_response_data_;
  cached_version_ = other.cached_version_;
}

// The parameters arrive by const reference and are therefore copied, while the strings and
// optionals are moved. The source keeps its own accessors, still bound to its own fields.
ToshibaSQBM2Client::ToshibaSQBM2Client(ToshibaSQBM2Client&& other) : ToshibaSQBM2Client(other.parameters) {
  token_ = std::move(other.token_);
  url_ = std::move(other.url_);
  proxy_ = std::move(other.proxy_);
  compression_ = other.compression_;
  solver_ = other.solver_;
  write_request_data_ = std::move(other.write_request_data_);
  write_response_data_ = std::move(other.write_response_data_);
  cached_version_ = std::move(other.cached_version_);
}

// ---------------------------------------------------------------- answers into values

std::vector<std::vector<double>> ToshibaSQBM2ValueLists(const ToshibaSQBM2ClientResult& result, uint32_t n,
                                                        const VariableDomains& domains) {
  std::vector<std::vector<double>> lists;
  // An answer without a single solution gives no lists at all, not one list of NaN.
  if (result.result.empty() && result.others.empty()) return lists;
  lists.reserve(1 + result.others.size());
  const auto add = [&](const std::vector<double>& values) {
    // The check needs the request's variables, which Solve attaches after the exchange; a result
    // without them skips it.
    if (result.request) domains.CheckPositions(values.size(), *result.request);
    // NaN marks a variable for which the answer holds no value. With n = 4, the values {1, 0}
    // become {1, 0, NaN, NaN}; with n = 2, the values {1, 0, 1} are cut to {1, 0}.
    std::vector<double> list(n, std::numeric_limits<double>::quiet_NaN());
    std::copy_n(values.begin(), std::min<std::size_t>(values.size(), n), list.begin());
    lists.push_back(std::move(list));
  };
  // The main solution comes first, so list 0 belongs to `result` and list i + 1 to others[i].
  // SolutionTimes counts its entries the same way.
  add(result.result);
  for (const auto& other : result.others) add(other.result);
  return lists;
}

// ---------------------------------------------------------------- JSON forms

namespace {

// Uses the keys and units that FromJson reads, so a written object can be read back. Unset members
// are left out, not written as null.
void WriteParameters(yyjson::mutable_object_base& object, const ToshibaSQBM2ClientParameters& parameters) {
  VisitSet(parameters, [&object](std::string_view name, const auto& value) {
    using V = std::decay_t<decltype(value)>;
    if constexpr (std::is_same_v<V, int>) {
      object.insert_int(name, value);
    } else if constexpr (std::is_same_v<V, Seconds>) {
      object.insert_real(name, value.count());
    } else if constexpr (std::is_same_v<V, float>) {
      // Widening is exact: 0.1f is written as about 0.10000000149, which narrows to the same float
      // when read.
      object.insert_real(name, static_cast<double>(value));
    } else {
      // Text is written as it is; percent encoding belongs to the query string alone.
      object.insert_string(name, value);
    }
  });
}

// Also used for a whole result, which is passed as a solution so that both share these keys.
void WriteSolution(yyjson::mutable_object_base& object, const ToshibaSQBM2ClientSolution& solution) {
  object.insert_real("value", solution.value);
  object.insert_real_array("result", solution.result);
  // The object is written even when no parameter is set, and is then empty.
  auto param = object.insert_object("param");
  WriteParameters(param, solution.param);
  object.insert_int64("count", solution.count);
}

}  // namespace

yyjson::mutable_object_base ToJsonDocument(const ToshibaSQBM2ClientParameters& parameters) {
  auto root = yyjson::mutable_document::new_object();
  WriteParameters(root, parameters);
  return root;
}

yyjson::mutable_object_base ToJsonDocument(const ToshibaSQBM2ClientSolution& solution) {
  auto root = yyjson::mutable_document::new_object();
  WriteSolution(root, solution);
  return root;
}

// The attached request and the response time are not part of this form. "others" is written even
// when there are no further solutions, as an empty array.
yyjson::mutable_object_base ToJsonDocument(const ToshibaSQBM2ClientResult& result) {
  auto root = yyjson::mutable_document::new_object();
  root.insert_string("id", result.id);
  root.insert_real("time", result.time);
  root.insert_real("wait", result.wait);
  root.insert_string("message", result.message);
  WriteSolution(root, result);
  root.insert_int64("runs", result.runs);
  auto others = root.insert_array("others");
  for (const auto& other : result.others) {
    auto object = others.push_back_object();
    WriteSolution(object, other);
  }
  return root;
}

// The proxy, the two paths and the version appear when they are set; the other keys are written
// each time. The version comes from the cached value, without a call to version().
yyjson::mutable_object_base ToJsonDocument(const ToshibaSQBM2Client& client) {
  auto root = yyjson::mutable_document::new_object();
  // Text forms never show a secret: the token and URL passwords are masked.
  root.insert_string("token", MaskSecret(client.token.Get()));
  root.insert_string("url", MaskUrlPassword(client.url.Get()));
  // A proxy URL can carry a password just as the server url can, so it goes through the same mask.
  if (const auto proxy = client.proxy.Get()) root.insert_string("proxy", MaskUrlPassword(*proxy));
  root.insert_bool("compression", client.compression.Get());
  root.insert_string("solver", ToshibaSQBM2ClientSolverName(client.solver.Get()));
  if (const auto path = client.write_request_data.Get()) root.insert_path("write_request_data", *path);
  if (const auto path = client.write_response_data.Get()) root.insert_path("write_response_data", *path);
  if (const auto version = client.cached_version.Get()) root.insert_string("version", *version);
  auto parameters = root.insert_object("parameters");
  WriteParameters(parameters, client.parameters);
  return root;
}

}  // namespace libzor

namespace libzor::yyjson {

// The specialization has to stand in the namespace of the primary template. It forwards to the
// class's own function, so the key handling stays in one place.
template <>
ToshibaSQBM2ClientParameters from_json<ToshibaSQBM2ClientParameters>(const reader::value& v) {
  return ToshibaSQBM2ClientParameters::FromJson(v);
}

}  // namespace libzor::yyjson
