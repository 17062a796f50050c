// What a solver accepts (AcceptableDegrees) and how a conversion gets there
// (the encoding and quadratization enums), with their name parsers.
#pragma once

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "module/formatters.hpp"

namespace libzor {

class Constraint;

/// Highest degree of a term; HighOrder stands for every degree of 5 or more.
enum class Degree : int32_t { Zero = 0, Linear = 1, Quadratic = 2, Cubic = 3, Quartic = 4, HighOrder = 5 };

/// Encoding of Integer variables by Binary ones.
enum class IntegerEncodingMethod : int32_t { Unary = 0, Linear = 1, Binary = 2, Default = 3 };

/// Encoding of Real variables: the low byte is the number of Binary variables per
/// Real variable, bit 0x100 selects random integer weights.
enum class RealEncodingMethod : uint32_t { Random4 = 0x104, Random8 = 0x108, Random16 = 0x110, Random32 = 0x120 };

/// Reduction of terms above the accepted degree.
enum class QuadratizationMethod : int32_t { IshikawaKZFD = 0, Substitute = 1 };

/// The member name; empty for a value that is no member.
std::string_view DegreeName(Degree value);
std::string_view IntegerEncodingMethodName(IntegerEncodingMethod value);
std::string_view RealEncodingMethodName(RealEncodingMethod value);
std::string_view QuadratizationMethodName(QuadratizationMethod value);

/// Whether two texts are equal with the letters A to Z compared case-insensitively.
bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b);

/// The member whose name equals `text` with ASCII letters compared case-insensitively;
/// std::invalid_argument "conversion from string {} to enum type {} failed" otherwise.
Degree ParseDegree(std::string_view text);
IntegerEncodingMethod ParseIntegerEncodingMethod(std::string_view text);
RealEncodingMethod ParseRealEncodingMethod(std::string_view text);
QuadratizationMethod ParseQuadratizationMethod(std::string_view text);

/// An enum argument as Python gave it: a name still to be parsed, or a member.
/// A type of its own so that its argument conversion is not the generic variant's.
template <typename E>
struct EnumArgument {
  EnumArgument() = default;
  EnumArgument(E member) : value(member) {}
  EnumArgument(std::string name) : value(std::move(name)) {}
  std::variant<std::string, E> value;
};

/// The member of an argument: unchanged, or parsed from its name.
IntegerEncodingMethod ToIntegerEncodingMethod(const EnumArgument<IntegerEncodingMethod>& argument);
RealEncodingMethod ToRealEncodingMethod(const EnumArgument<RealEncodingMethod>& argument);
QuadratizationMethod ToQuadratizationMethod(const EnumArgument<QuadratizationMethod>& argument);

/// One Degree per VariableType (Binary, Ising, Integer, Real).
using TypeDegreeLimits = std::array<Degree, 4>;

/// Whether the solver takes a constraint of the intermediate model natively.
using ConstraintPredicate = bool (*)(const Constraint&);

/// The predicate of a solver without native constraints.
bool AcceptNoConstraint(const Constraint&);

/// What one solver accepts: per VariableType the highest degree in the objective,
/// in equality and in inequality constraints it keeps, and the constraints it takes natively.
struct AcceptableDegrees {
  TypeDegreeLimits objective{};               ///< objective and penalties
  TypeDegreeLimits equality_constraints{};    ///< left side of a kept EQ constraint
  TypeDegreeLimits inequality_constraints{};  ///< left side of any other kept constraint
  ConstraintPredicate predicate = &AcceptNoConstraint;
};

/// How a conversion encodes and quadratizes.
struct ConversionOptions {
  IntegerEncodingMethod integer_encoding_method = IntegerEncodingMethod::Default;
  RealEncodingMethod real_encoding_method = RealEncodingMethod::Random16;
  QuadratizationMethod quadratization_method = QuadratizationMethod::IshikawaKZFD;
  double substitution_multiplier = 1.0;  ///< weight factor of the constraints Substitute adds
  /// Every penalty the conversion builds stays in the intermediate model as built, and every one it
  /// needs is built: none is made again from how it was made (an encoding step's rewrite) or left to its
  /// plan when asked for (those records' oracle in tests).
  bool hold_built_penalties = false;
};

/// The enums' names in texts.
template <typename E>
struct EnumTraits;
template <>
struct EnumTraits<Degree> {
  static constexpr std::string_view name = "Degree";
  static std::string_view MemberName(Degree v) { return DegreeName(v); }
};
template <>
struct EnumTraits<IntegerEncodingMethod> {
  static constexpr std::string_view name = "IntegerEncodingMethod";
  static std::string_view MemberName(IntegerEncodingMethod v) { return IntegerEncodingMethodName(v); }
};
template <>
struct EnumTraits<RealEncodingMethod> {
  static constexpr std::string_view name = "RealEncodingMethod";
  static std::string_view MemberName(RealEncodingMethod v) { return RealEncodingMethodName(v); }
};
template <>
struct EnumTraits<QuadratizationMethod> {
  static constexpr std::string_view name = "QuadratizationMethod";
  static std::string_view MemberName(QuadratizationMethod v) { return QuadratizationMethodName(v); }
};

/// "{}" the member name, "{:r}" "<Enum>.<name>"; a value that is no member has an empty name.
template <typename E>
struct ConversionEnumFormatter : PlainDisplayFormatter {
  template <typename Context>
  auto format(E value, Context& ctx) const {
    const std::string_view member = EnumTraits<E>::MemberName(value);
    if (mode == DisplayMode::Repr) return fmt::format_to(ctx.out(), "{}.{}", EnumTraits<E>::name, member);
    return fmt::format_to(ctx.out(), "{}", member);
  }
};

}  // namespace libzor

template <>
struct fmt::formatter<libzor::Degree> : libzor::ConversionEnumFormatter<libzor::Degree> {};
template <>
struct fmt::formatter<libzor::IntegerEncodingMethod> : libzor::ConversionEnumFormatter<libzor::IntegerEncodingMethod> {};
template <>
struct fmt::formatter<libzor::RealEncodingMethod> : libzor::ConversionEnumFormatter<libzor::RealEncodingMethod> {};
template <>
struct fmt::formatter<libzor::QuadratizationMethod> : libzor::ConversionEnumFormatter<libzor::QuadratizationMethod> {};
