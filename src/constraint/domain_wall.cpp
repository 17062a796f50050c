/*
 * Builds constraints that a row of Binary or Ising variables steps in one direction only, as a
 * polynomial counting wrong-way steps that must equal 0. The array entry point walks the slices
 * along the last axis, gathers pointers to each one's elements and passes them to the single-slice
 * builder, which checks and combines them. One pointer buffer is refilled for each slice, so a
 * constraint must be built before the next gather.
 */
#include "constraint/domain_wall.hpp"

#include <fmt/format.h>

#include <stdexcept>
#include <vector>

namespace libzor {
namespace {

[[noreturn]] void ThrowTooShort() { throw std::invalid_argument("length of polynomial array must be >= 2"); }

// The single variable of an element: one term of degree 1 with coefficient 1
// (within the tolerance); nullptr otherwise.
const VariableRecord* SingleVariable(const Poly& element) {
  if (element.size() != 1) return nullptr;
  const auto& [key, c] = *element.terms().begin();
  // Written as a negated range test so that a NaN coefficient is rejected too.
  if (key.size() != 1 || !(c <= 1.0000000001 && c + kTolerance >= 1)) return nullptr;
  return &element.allocator()->variables[key.ids()[0]];
}

// Rebuilt from the key alone, so a coefficient off 1 within the tolerance is not carried into the
// products. Requires an element that passed SingleVariable.
Poly Variable(const Poly& element) {
  return PolyFromMonomial(element.allocator(), element.terms().begin()->first);
}

}  // namespace

Constraint DomainWallConstraint(const Poly* const* elements, std::size_t n, std::string label, bool ascending) {
  if (n < 2) ThrowTooShort();
  bool all_binary = true, all_ising = true;
  for (std::size_t i = 0; i < n; ++i) {
    const VariableRecord* record = SingleVariable(*elements[i]);
    all_binary = all_binary && record && record->type == VariableType::Binary;
    all_ising = all_ising && record && record->type == VariableType::Ising;
  }
  // A mix of the two types clears both flags, as does one element that is not a lone variable.
  if (!all_binary && !all_ising)
    throw std::invalid_argument("domain wall constraint supports only binary or Ising variables");

  std::vector<Poly> x;
  x.reserve(n);
  for (std::size_t i = 0; i < n; ++i) x.push_back(Variable(*elements[i]));

  Poly p;
  if (all_binary) {
    // Each pair contributes 1 exactly when it steps the wrong way.
    for (std::size_t i = 0; i + 1 < n; ++i) {
      // Ascending, x[i] - x[i] * x[i + 1] is 1 for the pair (1, 0) and 0 for the other three.
      Poly step = ascending ? x[i] : x[i + 1];
      step -= x[i] * x[i + 1];
      p += std::move(step);
    }
  } else {
    // The Binary form under x = (1 + s) / 2.
    p += ascending ? x[0] : -x[0];
    // The single terms of neighbouring pairs cancel except at the two ends. For ascending s = (1,
    // -1, 1) the sum is 1 - 1 + 2 + 2 = 4, and a quarter of it is the one wrong step.
    p += ascending ? -x[n - 1] : x[n - 1];
    p += static_cast<double>(n - 1);
    for (std::size_t i = 0; i + 1 < n; ++i) p -= x[i] * x[i + 1];
    p *= 0.25;
  }
  const LhsRange range = std::make_pair(0.0, static_cast<double>(n - 1));
  return Constraint(Conditional(std::move(p), ConditionalOperator::EQ, {0.0, 0.0}), range, std::shared_ptr<const Poly>(),
                    std::move(label));
}

std::variant<Constraint, ConstraintList> domain_wall(const PolyArray& array, const std::string& label,
                                                     bool ascending) {
  const auto& shape = array.shape();
  const std::size_t dims = shape.size();
  if (dims == 0) ThrowTooShort();
  const Poly* data = array.data();
  const auto& strides = array.strides();
  const std::size_t n = shape[dims - 1];
  const std::ptrdiff_t step = strides[dims - 1];
  std::vector<const Poly*> slice(n);
  auto gather = [&](std::ptrdiff_t offset) {
    for (std::size_t j = 0; j < n; ++j) slice[j] = data + offset + static_cast<std::ptrdiff_t>(j) * step;
  };
  if (dims == 1) {
    gather(0);
    return DomainWallConstraint(slice.data(), n, label, ascending);
  }

  uint64_t count = 1;
  for (std::size_t k = 0; k + 1 < dims; ++k) count *= shape[k];
  ConstraintList list;
  // A leading axis of length 0 gives an empty list, with no slice to check for length.
  if (count == 0) return list;
  list.reserve(count);
  std::vector<uint64_t> index(dims - 1, 0);
  std::ptrdiff_t offset = 0;
  for (uint64_t c = 0; c < count; ++c) {
    gather(offset);
    std::string slice_label = label.empty() ? std::string() : fmt::format("{}{}", label, c);
    list.push_back(std::make_shared<Constraint>(DomainWallConstraint(slice.data(), n, std::move(slice_label), ascending)));
    StepRowMajor(index, shape, strides, offset);  // over the axes before the last
  }
  return list;
}

}  // namespace libzor
