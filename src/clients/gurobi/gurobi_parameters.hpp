// The Gurobi client's solver parameters: their values, the records behind the
// Python properties of GurobiClient.Parameters, their application to a model's
// environment and their JSON form.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "clients/gurobi/gurobi_parameter_table.hpp"
#include "transport/json.hpp"
#include "transport/json_text.hpp"
#include "transport/property.hpp"

namespace libzor {

namespace gurobi {
class Model;

/// The stored type of each kind of parameter.
template <typename Kind>
struct ParameterStorage;
struct Bool {};
struct Int {};
struct Float {};
struct Duration {};
struct Str {};
struct Secret {};
struct Path {};
struct FileName {};
struct Seed {};
template <> struct ParameterStorage<Bool> { using type = bool; };
template <> struct ParameterStorage<Int> { using type = int32_t; };
template <> struct ParameterStorage<Float> { using type = double; };
template <> struct ParameterStorage<Duration> { using type = double; };  ///< seconds
template <> struct ParameterStorage<Str> { using type = std::string; };
template <> struct ParameterStorage<Secret> { using type = std::string; };
template <> struct ParameterStorage<Path> { using type = std::filesystem::path; };
template <> struct ParameterStorage<FileName> { using type = std::filesystem::path; };
template <> struct ParameterStorage<Seed> { using type = int32_t; };
}  // namespace gurobi

/// The values of the 182 parameters, all unset by default.
struct GurobiClientParameterValues {
#define KESTRUM_GUROBI_VALUE(kind, name, gurobi_name) \
  std::optional<typename gurobi::ParameterStorage<gurobi::kind>::type> name;
  KESTRUM_GUROBI_PARAMETERS(KESTRUM_GUROBI_VALUE)
#undef KESTRUM_GUROBI_VALUE
};

/// GurobiClient.Parameters: one Property per parameter over the object's own values.
class GurobiClientParameters {
 public:
  GurobiClientParameters();
  /// Fresh records bound to this object, then the values copied.
  GurobiClientParameters(const GurobiClientParameters& other);
  GurobiClientParameters(GurobiClientParameters&& other);
  GurobiClientParameters& operator=(const GurobiClientParameters&) = delete;

#define KESTRUM_GUROBI_PROPERTY(kind, name, gurobi_name) \
  Property<std::optional<typename gurobi::ParameterStorage<gurobi::kind>::type>> name;
  KESTRUM_GUROBI_PARAMETERS(KESTRUM_GUROBI_PROPERTY)
#undef KESTRUM_GUROBI_PROPERTY

  GurobiClientParameterValues values;  ///< read directly when the parameters are applied
};

/// CheckNoNul (the library reads texts as C strings) for every set text parameter, CheckPathText for
/// every set path, and std::invalid_argument for a token, password or secret with a line break: all
/// before anything reaches the library.
void CheckGurobiParameterTexts(const GurobiClientParameterValues& values);

/// Passes the set values to the model's environment in table order; "LogToConsole" is 0 and
/// "Seed" a fresh random number in 0 .. 2e9 when unset. The first refused value ends the walk.
void ApplyGurobiParameters(const GurobiClientParameterValues& values, const gurobi::Model& model);

/// One member per set parameter, in table order; secrets masked.
void WriteJsonMembers(yyjson::mutable_object_base& object, const GurobiClientParameters& parameters);
yyjson::mutable_object_base ToJsonDocument(const GurobiClientParameters& parameters);

}  // namespace libzor

template <>
struct fmt::formatter<libzor::GurobiClientParameters> : libzor::JsonRecordFormatter {};
