// Settings, parameters and text forms of the Vector Annealing client, and the
// reading of its answers into value lists.
#include "clients/vector_annealing/nec_va2_client.hpp"

#include <fmt/format.h>

#include <limits>
#include <stdexcept>
#include <utility>

#include "clients/request_checks.hpp"

namespace libzor {

std::string_view VectorModeName(NECVA2ClientVectorMode mode) {
  switch (mode) {
    case NECVA2ClientVectorMode::Accuracy: return "Accuracy";
    case NECVA2ClientVectorMode::Speed: return "Speed";
  }
  return "";
}

// ---------------------------------------------------------------- settings

NECVA2ClientParameters::NECVA2ClientParameters()
    : num_reads(&num_reads_),
      num_results(&num_results_),
      num_sweeps(&num_sweeps_),
      beta_range(&beta_range_),
      beta_list(&beta_list_),
      dense(&dense_),
      vector_mode(&vector_mode_),
      timeout(&timeout_),
      ve_num(&ve_num_),
      init_spin(&init_spin_) {}

NECVA2ClientParameters::NECVA2ClientParameters(const NECVA2ClientParameters& other) : NECVA2ClientParameters() {
  num_reads_ = other.num_reads_;
  num_results_ = other.num_results_;
  num_sweeps_ = other.num_sweeps_;
  beta_range_ = other.beta_range_;
  beta_list_ = other.beta_list_;
  dense_ = other.dense_;
  vector_mode_ = other.vector_mode_;
  timeout_ = other.timeout_;
  ve_num_ = other.ve_num_;
  init_spin_ = other.init_spin_;
}

NECVA2Client::NECVA2Client() : NECVA2Client(NECVA2ClientParameters()) {}

NECVA2Client::NECVA2Client(const NECVA2ClientParameters& parameters_source)
    : ServiceSettings("", false),
      parameters(parameters_source),
      set_onehot(&set_onehot_),
      set_fixed(&set_fixed_),
      set_andzero(&set_andzero_),
      set_orone(&set_orone_),
      set_supplement(&set_supplement_),
      set_maxone(&set_maxone_),
      set_minmaxone(&set_minmaxone_) {}

NECVA2Client::NECVA2Client(std::string token_value, std::string url_value, std::optional<std::string> proxy_value)
    : NECVA2Client() {
  SetAccess(std::move(token_value), std::move(url_value), std::move(proxy_value));
}

NECVA2Client::NECVA2Client(const NECVA2Client& other) : NECVA2Client(other.parameters) {
  CopyValues(other);
  set_onehot_ = other.set_onehot_;
  set_fixed_ = other.set_fixed_;
  set_andzero_ = other.set_andzero_;
  set_orone_ = other.set_orone_;
  set_supplement_ = other.set_supplement_;
  set_maxone_ = other.set_maxone_;
  set_minmaxone_ = other.set_minmaxone_;
}

NECVA2Client::NECVA2Client(NECVA2Client&& other) : NECVA2Client(static_cast<const NECVA2Client&>(other)) {}

AcceptableDegrees NECVA2Client::acceptable_degrees() const {
  AcceptableDegrees degrees;
  degrees.objective = {Degree::Quadratic, Degree::Zero, Degree::Zero, Degree::Zero};
  return degrees;
}

// ---------------------------------------------------------------- JSON forms

namespace {

template <typename Map>
void WriteIntMap(yyjson::mutable_object_base object, const Map& map) {
  for (const auto& [key, value] : map) object.insert_int(key, value);
}

std::string LowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

// Members in a fixed order, whatever the order of the writes.
void WriteParameters(yyjson::mutable_object_base& object, const NECVA2ClientParameters& parameters) {
  yyjson::insert_if_set(object, "num_reads", parameters.num_reads.Get());
  yyjson::insert_if_set(object, "num_results", parameters.num_results.Get());
  yyjson::insert_if_set(object, "num_sweeps", parameters.num_sweeps.Get());
  if (const auto range = parameters.beta_range.Get()) {
    auto array = object.insert_array("beta_range");
    array.push_back_real(std::get<0>(*range));
    array.push_back_real(std::get<1>(*range));
    array.push_back_int(std::get<2>(*range));
  }
  if (const auto list = parameters.beta_list.Get()) object.insert_real_array("beta_list", *list);
  yyjson::insert_if_set(object, "dense", parameters.dense.Get());
  if (const auto mode = parameters.vector_mode.Get()) {
    object.insert_string("vector_mode", LowerAscii(VectorModeName(*mode)));
  }
  if (const auto timeout = parameters.timeout.Get()) object.insert_int64("timeout", timeout->count());
  yyjson::insert_if_set(object, "ve_num", parameters.ve_num.Get());
  if (const auto spins = parameters.init_spin.Get()) WriteIntMap(object.insert_object("init_spin"), *spins);
}

yyjson::mutable_object_base ToJsonDocument(const NECVA2ClientParameters& parameters) {
  return yyjson::new_object_from(parameters, WriteParameters);
}

yyjson::mutable_object_base ToJsonDocument(const NECVA2Client& client) {
  auto root = yyjson::mutable_document::new_object();
  // Text forms never show a secret: the token and URL passwords are masked.
  root.insert_string("url", MaskUrlPassword(client.url.Get()));
  root.insert_string("token", MaskSecret(client.token.Get()));
  if (const auto proxy = client.proxy.Get()) root.insert_string("proxy", MaskUrlPassword(*proxy));
  if (const auto path = client.write_request_data.Get()) root.insert_path("write_request_data", *path);
  if (const auto path = client.write_response_data.Get()) root.insert_path("write_response_data", *path);
  auto parameters = root.insert_object("parameters");
  WriteParameters(parameters, client.parameters);
  root.insert_bool("set_onehot", client.set_onehot.Get());
  root.insert_bool("set_fixed", client.set_fixed.Get());
  root.insert_bool("set_andzero", client.set_andzero.Get());
  root.insert_bool("set_orone", client.set_orone.Get());
  root.insert_bool("set_supplement", client.set_supplement.Get());
  root.insert_bool("set_maxone", client.set_maxone.Get());
  root.insert_bool("set_minmaxone", client.set_minmaxone.Get());
  return root;
}

namespace {

void WriteTiming(yyjson::mutable_object_base object, const NECVA2ClientResultTiming& record) {
  object.insert_real("execution_time", record.execution_time);
  object.insert_real("solve_qubo_time", record.solve_qubo_time);
  object.insert_real("queue_time", record.queue_time);
}

void WriteResult(yyjson::mutable_object_base object, const NECVA2ClientResultResult& record) {
  object.insert_bool("constraint", record.constraint);
  object.insert_real("energy", record.energy);
  object.insert_real("memory_usage", record.memory_usage);
  WriteIntMap(object.insert_object("spin"), record.spin);
  object.insert_real("time", record.time);
}

}  // namespace

yyjson::mutable_object_base ToJsonDocument(const NECVA2ClientResultTiming& record) {
  return yyjson::new_object_from(record, WriteTiming);
}

yyjson::mutable_object_base ToJsonDocument(const NECVA2ClientResultResult& record) {
  return yyjson::new_object_from(record, WriteResult);
}

yyjson::mutable_object_base ToJsonDocument(const NECVA2ClientResult& record) {
  auto root = yyjson::mutable_document::new_object();
  auto results = root.insert_array("result");
  for (const auto& entry : record.result) WriteResult(results.push_back_object(), entry);
  WriteTiming(root.insert_object("timing"), record.timing);
  return root;
}

// ---------------------------------------------------------------- answers into values

std::vector<std::vector<double>> NECVA2ValueLists(const NECVA2ClientResult& result, uint32_t n,
                                                  const VariableDomains& domains) {
  std::vector<std::vector<double>> lists;
  lists.reserve(result.result.size());
  for (const auto& entry : result.result) {
    lists.push_back(domains.ReadLabelled(n, result.request.get(), entry.spin.size(), entry.repeated_key,
                                         [&](const auto& give) {
                                           for (const auto& [key, value] : entry.spin) give(key, value);
                                           // The value as given, not as the map keeps it.
                                           if (entry.fraction) give(entry.fraction->label, entry.fraction->value);
                                         }));
  }
  return lists;
}

}  // namespace libzor

namespace libzor::yyjson {

template <>
NECVA2ClientResultResult from_json<NECVA2ClientResultResult>(const reader::value& v) {
  NECVA2ClientResultResult entry = detail::ReadRecord<NECVA2ClientResultResult>(v);
  // The map keeps a repeated key once; the answer that repeats it is a bad one to solve with.
  entry.repeated_key = RepeatedName(v, "spin", entry.spin.size());
  if (const auto spin = RecordMember(v, "spin"); spin && spin->is_object()) {
    for (std::size_t k = 0; k < spin->size(); ++k) {
      if (const auto x = FractionOf(spin->member(k))) {
        entry.fraction = GivenFraction{0, k, std::string(spin->key(k)), *x};
        break;
      }
    }
  }
  return entry;
}

}  // namespace libzor::yyjson
