#include "clients/gurobi/gurobi_parameters.hpp"

#include <fmt/format.h>

#include <random>
#include <stdexcept>
#include <utility>

#include "clients/gurobi/gurobi_model.hpp"
#include "module/paths.hpp"
#include "transport/http_client.hpp"

namespace libzor {

// Every record is bound to this object's own value; nothing points into another object.
#define KESTRUM_GUROBI_BIND(kind, name, gurobi_name) name(&values.name),
GurobiClientParameters::GurobiClientParameters() : KESTRUM_GUROBI_PARAMETERS(KESTRUM_GUROBI_BIND) values() {}
#undef KESTRUM_GUROBI_BIND

GurobiClientParameters::GurobiClientParameters(const GurobiClientParameters& other) : GurobiClientParameters() {
  values = other.values;
}

GurobiClientParameters::GurobiClientParameters(GurobiClientParameters&& other) : GurobiClientParameters() {
  values = std::move(other.values);
}

namespace {

// Uniform over 0 .. 2,000,000,000 from the operating system's random source (Lemire's method).
int32_t DrawSeed() {
  std::random_device device;
  constexpr uint64_t kRange = 2000000001u;
  constexpr uint32_t kThreshold = 294967294u;  // 2^32 mod kRange
  uint64_t p = static_cast<uint64_t>(device()) * kRange;
  while (static_cast<uint32_t>(p) < kThreshold) p = static_cast<uint64_t>(device()) * kRange;
  return static_cast<int32_t>(p >> 32);
}

template <typename Kind, typename T>
void ApplyRow(const gurobi::Model& model, const char* name, Kind, const std::optional<T>& value) {
  if constexpr (std::is_same_v<Kind, gurobi::Bool>) {
    // The library's console log stays off unless asked for.
    model.SetIntParam(name, value.value_or(false) ? 1 : 0);
  } else if constexpr (std::is_same_v<Kind, gurobi::Seed>) {
    model.SetIntParam(name, value ? *value : DrawSeed());
  } else if (value) {
    if constexpr (std::is_same_v<Kind, gurobi::Int>) {
      model.SetIntParam(name, *value);
    } else if constexpr (std::is_same_v<T, double>) {
      model.SetDblParam(name, *value);
    } else if constexpr (std::is_same_v<T, std::string>) {
      model.SetStrParam(name, *value);
    } else {
      model.SetStrParam(name, value->string());
    }
  }
}

template <typename Kind, typename T>
void InsertRow(yyjson::mutable_object_base& object, std::string_view key, Kind, const std::optional<T>& value) {
  if (!value) return;
  if constexpr (std::is_same_v<T, bool>) {
    object.insert_bool(key, *value);
  } else if constexpr (std::is_same_v<T, int32_t>) {
    object.insert_int(key, *value);
  } else if constexpr (std::is_same_v<T, double>) {
    object.insert_real(key, *value);
  } else if constexpr (std::is_same_v<Kind, gurobi::Secret>) {
    object.insert_string(key, MaskSecret(*value));
  } else if constexpr (std::is_same_v<T, std::string>) {
    object.insert_string(key, *value);
  } else {
    object.insert_path(key, *value);
  }
}

template <typename Kind, typename T>
void CheckRow(std::string_view name, Kind, const std::optional<T>& value) {
  if constexpr (std::is_same_v<T, std::string>) {
    if (!value) return;
    CheckNoNul(name, *value);
    // Secrets go on to services the library contacts; a line break could end a header early.
    if constexpr (std::is_same_v<Kind, gurobi::Secret>) CheckHeaderValue(name, *value);
  } else if constexpr (std::is_same_v<T, std::filesystem::path>) {
    if (value) CheckPathText(value->native());
  }
}

}  // namespace

void CheckGurobiParameterTexts(const GurobiClientParameterValues& values) {
#define KESTRUM_GUROBI_CHECK(kind, name, gurobi_name) CheckRow(#name, gurobi::kind{}, values.name);
  KESTRUM_GUROBI_PARAMETERS(KESTRUM_GUROBI_CHECK)
#undef KESTRUM_GUROBI_CHECK
}

void ApplyGurobiParameters(const GurobiClientParameterValues& values, const gurobi::Model& model) {
#define KESTRUM_GUROBI_APPLY(kind, name, gurobi_name) ApplyRow(model, gurobi_name, gurobi::kind{}, values.name);
  KESTRUM_GUROBI_PARAMETERS(KESTRUM_GUROBI_APPLY)
#undef KESTRUM_GUROBI_APPLY
}

void WriteJsonMembers(yyjson::mutable_object_base& object, const GurobiClientParameters& parameters) {
#define KESTRUM_GUROBI_JSON(kind, name, gurobi_name) InsertRow(object, #name, gurobi::kind{}, parameters.name.Get());
  KESTRUM_GUROBI_PARAMETERS(KESTRUM_GUROBI_JSON)
#undef KESTRUM_GUROBI_JSON
}

yyjson::mutable_object_base ToJsonDocument(const GurobiClientParameters& parameters) {
  yyjson::mutable_object_base root = yyjson::mutable_document::new_object();
  WriteJsonMembers(root, parameters);
  return root;
}

}  // namespace libzor
