/*
 * Converts embedding methods to and from their text names by scanning one small constant table,
 * which printing and parsing share, so the two directions agree.
 */
#include "embedding/embedding_method.hpp"

#include <stdexcept>
#include <string>
#include <variant>

namespace libzor {
namespace {

struct Member {
  std::string_view name;        ///< the Python member name
  // Must hold no capital ASCII letter: input is folded before the comparison, so such a name could
  // never match.
  std::string_view lower_name;  ///< the name the parser matches
  EmbeddingMethod value;
};

// An enumerator without a row here would print as an empty name and be refused by the parser.
constexpr Member kMembers[] = {{"Default", "default", EmbeddingMethod::Default},
                               {"Minor", "minor", EmbeddingMethod::Minor},
                               {"Clique", "clique", EmbeddingMethod::Clique},
                               {"Parallel", "parallel", EmbeddingMethod::Parallel}};

}  // namespace

std::string_view EmbeddingMethodName(EmbeddingMethod value) {
  for (const auto& member : kMembers) {
    if (member.value == value) return member.name;
  }
  return {};
}

EmbeddingMethod ParseEmbeddingMethod(std::string_view text) {
  // Only 'A'..'Z' fold: a name with any other byte changed is no member.
  std::string folded(text);
  for (char& c : folded) {
    // Adding 32 turns 'A' (65) into 'a' (97), so "MINOR" becomes "minor", whatever the locale.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  for (const auto& member : kMembers) {
    if (member.lower_name == folded) return member.value;
  }
  // Quotes `text`, not `folded`, so the caller sees the spelling they passed.
  throw std::invalid_argument(
      fmt::format("conversion from string {} to enum type {} failed", text, EnumTraits<EmbeddingMethod>::name));
}

EmbeddingMethod ToEmbeddingMethod(const EnumArgument<EmbeddingMethod>& argument) {
  if (const auto* member = std::get_if<EmbeddingMethod>(&argument.value)) return *member;
  return ParseEmbeddingMethod(std::get<std::string>(argument.value));
}

}  // namespace libzor
