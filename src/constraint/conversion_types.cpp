/*
 * Maps the conversion enums to their member names and back, through one constant table per enum
 * that both directions read. A name lookup compares values and a parse compares text without
 * regard to ASCII case, so a member added to a table becomes printable and parseable at once. The
 * argument converters sit on top: they pass a member through and parse only when a name was given.
 * The tables are immutable, so no call depends on an earlier one.
 */
#include "constraint/conversion_types.hpp"

#include <stdexcept>
#include <utility>

namespace libzor {
namespace {

// One table row. The name views a string literal, so the views NameOf hands out stay valid for the
// whole program.
template <typename E>
struct Member {
  std::string_view name;
  E value;
};

constexpr Member<Degree> kDegrees[] = {{"Zero", Degree::Zero},           {"Linear", Degree::Linear},
                                       {"Quadratic", Degree::Quadratic}, {"Cubic", Degree::Cubic},
                                       {"Quartic", Degree::Quartic},     {"HighOrder", Degree::HighOrder}};
constexpr Member<IntegerEncodingMethod> kIntegerMethods[] = {{"Unary", IntegerEncodingMethod::Unary},
                                                             {"Linear", IntegerEncodingMethod::Linear},
                                                             {"Binary", IntegerEncodingMethod::Binary},
                                                             {"Default", IntegerEncodingMethod::Default}};
constexpr Member<RealEncodingMethod> kRealMethods[] = {{"Random4", RealEncodingMethod::Random4},
                                                       {"Random8", RealEncodingMethod::Random8},
                                                       {"Random16", RealEncodingMethod::Random16},
                                                       {"Random32", RealEncodingMethod::Random32}};
// The deprecated alias names are class attributes only; they are not parsed.
constexpr Member<QuadratizationMethod> kQuadratizationMethods[] = {
    {"IshikawaKZFD", QuadratizationMethod::IshikawaKZFD}, {"Substitute", QuadratizationMethod::Substitute}};

// Linear search by value; N is deduced from the array, so a table can grow without a count to keep
// in step.
template <typename E, std::size_t N>
std::string_view NameOf(const Member<E> (&members)[N], E value) {
  for (const auto& member : members) {
    if (member.value == value) return member.name;
  }
  // Reached by a number cast to the enum that no row holds, such as 9 for Degree.
  return {};
}

// Returns the first row that matches, so names within a table must differ by more than case:
// "linear" and "LINEAR" both give Linear.
template <typename E, std::size_t N>
E Parse(const Member<E> (&members)[N], std::string_view text) {
  for (const auto& member : members) {
    if (EqualsIgnoringAsciiCase(member.name, text)) return member.value;
  }
  throw std::invalid_argument(
      fmt::format("conversion from string {} to enum type {} failed", text, EnumTraits<E>::name));
}

// The variant holds a member or a string, so once get_if finds no member the string is there to
// parse; an unknown name throws from the parser.
template <typename E, typename Parser>
E ToMember(const EnumArgument<E>& argument, Parser parse) {
  if (const auto* member = std::get_if<E>(&argument.value)) return *member;
  return parse(std::get<std::string>(argument.value));
}

}  // namespace

bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  // Only 'A'..'Z' fold; every other byte must match as it is.
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  // Equal lengths are needed before the loop, which indexes b by a's size.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string_view DegreeName(Degree value) { return NameOf(kDegrees, value); }
std::string_view IntegerEncodingMethodName(IntegerEncodingMethod value) { return NameOf(kIntegerMethods, value); }
std::string_view RealEncodingMethodName(RealEncodingMethod value) { return NameOf(kRealMethods, value); }
std::string_view QuadratizationMethodName(QuadratizationMethod value) {
  return NameOf(kQuadratizationMethods, value);
}

Degree ParseDegree(std::string_view text) { return Parse(kDegrees, text); }
IntegerEncodingMethod ParseIntegerEncodingMethod(std::string_view text) { return Parse(kIntegerMethods, text); }
RealEncodingMethod ParseRealEncodingMethod(std::string_view text) { return Parse(kRealMethods, text); }
QuadratizationMethod ParseQuadratizationMethod(std::string_view text) {
  return Parse(kQuadratizationMethods, text);
}

IntegerEncodingMethod ToIntegerEncodingMethod(const EnumArgument<IntegerEncodingMethod>& argument) {
  return ToMember(argument, ParseIntegerEncodingMethod);
}
RealEncodingMethod ToRealEncodingMethod(const EnumArgument<RealEncodingMethod>& argument) {
  return ToMember(argument, ParseRealEncodingMethod);
}
QuadratizationMethod ToQuadratizationMethod(const EnumArgument<QuadratizationMethod>& argument) {
  return ToMember(argument, ParseQuadratizationMethod);
}

bool AcceptNoConstraint(const Constraint&) { return false; }

}  // namespace libzor
