// Settings, parameters and text forms of the Hitachi client, and the reading of
// its answers' lattice spins into node values.
#include "clients/hitachi/hitachi_client.hpp"

#include <fmt/format.h>

#include <limits>
#include <stdexcept>
#include <utility>

namespace libzor {

std::string_view TypeName(Type type) {
  switch (type) {
    case Type::Type3: return "Type3";
    case Type::Type4: return "Type4";
    case Type::Type5: return "Type5";
  }
  return "";
}

uint32_t LatticeSide(Type type) {
  switch (type) {
    case Type::Type3:
    case Type::Type4: return 512;
    case Type::Type5: return 384;
  }
  throw std::invalid_argument(fmt::format("type {} is not supported.", type));
}

// ---------------------------------------------------------------- settings

HitachiClientParametersOutputs::HitachiClientParametersOutputs()
    : energies(&energies_),
      spins(&spins_),
      execution_time(&execution_time_),
      num_outputs(&num_outputs_),
      averaged_spins(&averaged_spins_),
      averaged_energy(&averaged_energy_) {}

HitachiClientParametersOutputs::HitachiClientParametersOutputs(const HitachiClientParametersOutputs& other)
    : HitachiClientParametersOutputs() {
  energies_ = other.energies_;
  spins_ = other.spins_;
  execution_time_ = other.execution_time_;
  num_outputs_ = other.num_outputs_;
  averaged_spins_ = other.averaged_spins_;
  averaged_energy_ = other.averaged_energy_;
}

HitachiClientParametersTemperature::HitachiClientParametersTemperature()
    : temperature_num_steps(&temperature_num_steps_),
      temperature_step_length(&temperature_step_length_),
      temperature_initial(&temperature_initial_),
      temperature_target(&temperature_target_) {}

HitachiClientParametersTemperature::HitachiClientParametersTemperature(
    const HitachiClientParametersTemperature& other)
    : HitachiClientParametersTemperature() {
  temperature_num_steps_ = other.temperature_num_steps_;
  temperature_step_length_ = other.temperature_step_length_;
  temperature_initial_ = other.temperature_initial_;
  temperature_target_ = other.temperature_target_;
}

HitachiClientParameters::HitachiClientParameters() : type(&type_), num_executions(&num_executions_) {}

HitachiClientParameters::HitachiClientParameters(const HitachiClientParameters& other)
    : outputs(other.outputs), parameters(other.parameters), type(&type_), num_executions(&num_executions_) {
  type_ = other.type_;
  num_executions_ = other.num_executions_;
}

HitachiClient::HitachiClient() : HitachiClient(HitachiClientParameters()) {}

HitachiClient::HitachiClient(const HitachiClientParameters& parameters_source)
    : ServiceSettings(kDefaultUrl, false), parameters(parameters_source) {}

HitachiClient::HitachiClient(std::string token_value, std::string url_value, std::optional<std::string> proxy_value)
    : HitachiClient() {
  SetAccess(std::move(token_value), std::move(url_value), std::move(proxy_value));
}

HitachiClient::HitachiClient(const HitachiClient& other) : HitachiClient(other.parameters) { CopyValues(other); }

HitachiClient::HitachiClient(HitachiClient&& other) : HitachiClient(static_cast<const HitachiClient&>(other)) {}

AcceptableDegrees HitachiClient::acceptable_degrees() const {
  AcceptableDegrees degrees;
  degrees.objective = {Degree::Zero, Degree::Quadratic, Degree::Zero, Degree::Zero};
  return degrees;
}

// ---------------------------------------------------------------- JSON forms

namespace {

void WriteOutputs(yyjson::mutable_object_base& object, const HitachiClientParametersOutputs& outputs) {
  yyjson::insert_if_set(object, "energies", outputs.energies.Get());
  yyjson::insert_if_set(object, "spins", outputs.spins.Get());
  yyjson::insert_if_set(object, "execution_time", outputs.execution_time.Get());
  yyjson::insert_if_set(object, "num_outputs", outputs.num_outputs.Get());
  yyjson::insert_if_set(object, "averaged_spins", outputs.averaged_spins.Get());
  yyjson::insert_if_set(object, "averaged_energy", outputs.averaged_energy.Get());
}

void WriteTemperature(yyjson::mutable_object_base& object, const HitachiClientParametersTemperature& temperature) {
  yyjson::insert_if_set(object, "temperature_num_steps", temperature.temperature_num_steps.Get());
  yyjson::insert_if_set(object, "temperature_step_length", temperature.temperature_step_length.Get());
  yyjson::insert_if_set(object, "temperature_initial", temperature.temperature_initial.Get());
  yyjson::insert_if_set(object, "temperature_target", temperature.temperature_target.Get());
}

// The members every request starts with.
void WriteParameters(yyjson::mutable_object_base& object, const HitachiClientParameters& parameters) {
  auto outputs = object.insert_object("outputs");
  WriteOutputs(outputs, parameters.outputs);
  auto temperature = object.insert_object("parameters");
  WriteTemperature(temperature, parameters.parameters);
  object.insert_int("type", static_cast<int32_t>(parameters.type.Get()));
  yyjson::insert_if_set(object, "num_executions", parameters.num_executions.Get());
}

void WriteResult(yyjson::mutable_object_base& object, const HitachiClientResultResult& record) {
  object.insert_int64("execution_time", record.execution_time);
  object.insert_real_array("energies", record.energies);
  auto spins = object.insert_array("spins");
  for (const auto& output : record.spins) {
    auto list = spins.push_back_array();
    for (const auto& [x, y, s] : output) {
      auto triple = list.push_back_array();
      triple.push_back_uint(x);
      triple.push_back_uint(y);
      triple.push_back_int(s);
    }
  }
  if (record.averaged_energy) object.insert_real("averaged_energy", *record.averaged_energy);
  if (record.averaged_spins) {
    auto list = object.insert_array("averaged_spins");
    for (const auto& [x, y, v] : *record.averaged_spins) {
      auto triple = list.push_back_array();
      triple.push_back_uint(x);
      triple.push_back_uint(y);
      triple.push_back_real(v);
    }
  }
}


}  // namespace

yyjson::mutable_object_base ToJsonDocument(const HitachiClientParametersOutputs& outputs) {
  return yyjson::new_object_from(outputs, WriteOutputs);
}

yyjson::mutable_object_base ToJsonDocument(const HitachiClientParametersTemperature& temperature) {
  return yyjson::new_object_from(temperature, WriteTemperature);
}

yyjson::mutable_object_base ToJsonDocument(const HitachiClientParameters& parameters) {
  return yyjson::new_object_from(parameters, WriteParameters);
}

yyjson::mutable_object_base ToJsonDocument(const HitachiClient& client) {
  auto root = yyjson::mutable_document::new_object();
  // Text forms never show a secret: the token and URL passwords are masked.
  root.insert_string("token", MaskSecret(client.token.Get()));
  root.insert_string("url", MaskUrlPassword(client.url.Get()));
  if (const auto proxy = client.proxy.Get()) root.insert_string("proxy", MaskUrlPassword(*proxy));
  if (const auto path = client.write_request_data.Get()) root.insert_path("write_request_data", *path);
  if (const auto path = client.write_response_data.Get()) root.insert_path("write_response_data", *path);
  auto parameters = root.insert_object("parameters");
  WriteParameters(parameters, client.parameters);
  return root;
}

yyjson::mutable_object_base ToJsonDocument(const HitachiClientResultResult& record) {
  return yyjson::new_object_from(record, WriteResult);
}

yyjson::mutable_object_base ToJsonDocument(const HitachiClientResult& record) {
  auto root = yyjson::mutable_document::new_object();
  root.insert_int("status", record.status);
  if (record.message) root.insert_string("message", *record.message);
  root.insert_string("job_id", record.job_id);
  auto result = root.insert_object("result");
  WriteResult(result, record.result);
  return root;
}

// ---------------------------------------------------------------- answers into node values

std::vector<std::vector<double>> HitachiPhysicalLists(const HitachiClientResult& result, uint32_t p,
                                                      const RequestVariables* sites) {
  const uint32_t side = LatticeSide(static_cast<Type>(result.type));
  std::vector<std::vector<double>> lists;
  lists.reserve(result.result.spins.size());
  for (const auto& output : result.result.spins) {
    if (output.size() > p) {
      throw std::runtime_error(fmt::format(
          "the length of spin array in response too large; expected length is <={}, actual {}", p, output.size()));
    }
    std::vector<double> values(p, std::numeric_limits<double>::quiet_NaN());
    for (std::size_t k = 0; k < output.size(); ++k) {
      const auto& [x, y, spin] = output[k];
      if (x >= side || y >= side) {
        throw std::runtime_error(fmt::format(
            "one of the spin exceeded client limit; expected spin is 0 <= x < {}, 0 <= y < {}, actual x: {} y: {}",
            side, side, x, y));
      }
      const uint64_t index = x + uint64_t{side} * y;
      if (index >= p) {
        throw std::runtime_error(
            fmt::format("converted index is out of range;expected range : 0<= index < {}, actual {}", p, index));
      }
      if (sites && !sites->Holds(index)) {
        throw std::runtime_error(fmt::format("the answer's lattice node ({}, {}) is no node of the request", x, y));
      }
      if (values[index] == values[index]) {
        throw std::runtime_error(fmt::format("the answer gives the lattice node ({}, {}) more than one value", x, y));
      }
      // The value as given, not as the record keeps it.
      const auto& f = result.fraction;
      const double value = f && f->list == lists.size() && f->position == k ? f->value : static_cast<double>(spin);
      if (!IsTwoValuedValue(TwoValuedKind::kIsing, value)) {
        throw std::runtime_error(
            fmt::format("the answer gives the lattice node ({}, {}) the value {}, which is not -1 or 1", x, y, value));
      }
      values[index] = value;
    }
    lists.push_back(std::move(values));
  }
  return lists;
}

}  // namespace libzor
