/*
 * Summarizes which variable kinds occur and at what degree, as an array indexed by kind that
 * FitsProfile compares entry by entry with a limit.
 */
#include "array/degree_profile.hpp"

#include <algorithm>

#include "array/matrix.hpp"
#include "core/poly.hpp"

namespace libzor {

DegreeProfile MakeDegreeProfile(const Poly& poly) {
  DegreeProfile profile{};
  const VariableAllocator* allocator = poly.allocator().get();
  // Without an allocator there are no variable records to read, so the profile stays zero.
  if (allocator == nullptr) return profile;
  const auto& records = allocator->variables;
  for (const auto& [key, c] : poly.terms()) {
    // A term with ids binary, binary, real counts 3 for both kinds; one with 7 ids counts 5.
    const auto degree = static_cast<uint32_t>(std::min<std::size_t>(key.size(), 5));
    for (const uint32_t id : key.ids()) {
      uint32_t& entry = profile[static_cast<std::size_t>(records.type(id))];
      entry = std::max(entry, degree);
    }
  }
  return profile;
}

DegreeProfile MakeDegreeProfile(const Matrix& matrix) {
  DegreeProfile profile{};
  const auto& records = matrix.allocator()->variables;
  const uint64_t first = matrix.first_id();
  for (uint64_t k = 0; k < matrix.size(); ++k) profile[static_cast<std::size_t>(records.type(first + k))] = 2;
  return profile;
}

bool FitsProfile(const DegreeProfile& profile, const DegreeProfile& limit) {
  for (std::size_t t = 0; t < profile.size(); ++t) {
    if (profile[t] > limit[t]) return false;
  }
  return true;
}

}  // namespace libzor
