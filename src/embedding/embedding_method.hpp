// How a logical problem is embedded into a hardware graph: the method enum, its
// names, and the settings a solve hands to the clients that embed.
#pragma once

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "constraint/conversion_types.hpp"

namespace libzor {

/// How a logical problem is embedded into a hardware graph.
enum class EmbeddingMethod : int32_t { Default = 0, Minor = 1, Clique = 2, Parallel = 3 };

/// The member name; empty for a value that is no member.
std::string_view EmbeddingMethodName(EmbeddingMethod value);
/// "default", "minor", "clique" or "parallel", ASCII letters compared case-insensitively;
/// std::invalid_argument "conversion from string {} to enum type {} failed" otherwise.
EmbeddingMethod ParseEmbeddingMethod(std::string_view text);
/// The member of an argument: unchanged, or parsed from its name.
EmbeddingMethod ToEmbeddingMethod(const EnumArgument<EmbeddingMethod>& argument);

/// Method, time limit and chain strength of one embedding.
struct GraphEmbeddingParameters {
  EmbeddingMethod method = EmbeddingMethod::Default;
  std::chrono::duration<double> timeout{10.0};  ///< seconds
  double chain_strength = 1.0;
  /// The minor step's seed, drawn beforehand for an embedding that runs on a pool worker
  /// (the module's generator is drawn only under the interpreter lock); else drawn when needed.
  std::optional<std::array<uint64_t, 2>> minor_seed;
};

template <>
struct EnumTraits<EmbeddingMethod> {
  static constexpr std::string_view name = "EmbeddingMethod";
  static std::string_view MemberName(EmbeddingMethod v) { return EmbeddingMethodName(v); }
};

}  // namespace libzor

template <>
struct fmt::formatter<libzor::EmbeddingMethod> : libzor::ConversionEnumFormatter<libzor::EmbeddingMethod> {};
