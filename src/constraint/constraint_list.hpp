// An ordered collection of shared constraints.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "constraint/constraint.hpp"
#include "module/formatters.hpp"

namespace libzor {

/// Shared constraints in insertion order; never holds a null entry. A class of
/// its own (not a plain vector alias) so that the binding layer's vector
/// conversion never claims it; code walks and fills it as a vector.
class ConstraintList : public std::vector<std::shared_ptr<Constraint>> {
 public:
  using std::vector<std::shared_ptr<Constraint>>::vector;
};

/// Same length and equal constraints position by position.
bool operator==(const ConstraintList& a, const ConstraintList& b);
inline bool operator!=(const ConstraintList& a, const ConstraintList& b) { return !(a == b); }

/// How a list operator changes the weights: multiplies by, or divides by, the operand.
enum class WeightScaling { Multiply, Divide };

/// A copy of the constraint with its weight scaled; the original is untouched.
Constraint ScaledCopy(const Constraint& constraint, double operand, WeightScaling scaling);
/// Scales the constraint's own weight.
void ScaleWeight(Constraint& constraint, double operand, WeightScaling scaling);

/// New list of scaled copies; nothing is returned when a weight would become negative or NaN.
ConstraintList ScaledCopies(const ConstraintList& list, double operand, WeightScaling scaling);
/// Scales the list's own constraints (an entry held twice twice); all or nothing.
void ScaleWeights(ConstraintList& list, double operand, WeightScaling scaling);
/// New list whose entries are copies of the constraints.
ConstraintList DeepCopy(const ConstraintList& list);

/// list[key] with a negative key counted from the end; std::out_of_range "list index out of range".
std::size_t CheckedListPosition(const ConstraintList& list, int64_t key);
/// Inserts at the position clamped to [0, n].
void InsertClamped(ConstraintList& list, int64_t index, std::shared_ptr<Constraint> value);
/// Removes and returns the last entry, or the one at 0 <= index < n.
std::shared_ptr<Constraint> PopEntry(ConstraintList& list, std::optional<int64_t> index);
/// Removes the first entry identical to `value`; std::invalid_argument when none is.
void RemoveIdentical(ConstraintList& list, const Constraint* value);
/// Number of entries identical to `value`.
std::size_t CountIdentical(const ConstraintList& list, const Constraint* value);
/// First position in the clamped [start, end) holding `value` itself; std::invalid_argument when none does.
std::size_t IndexOfIdentical(const ConstraintList& list, const Constraint& value, std::optional<int64_t> start,
                             std::optional<int64_t> end);

/// The plain, representation or LaTeX form of a list.
std::string FormatConstraintList(const ConstraintList& list, DisplayMode mode);

}  // namespace libzor

template <>
struct fmt::formatter<libzor::ConstraintList> : libzor::DisplayFormatter {
  template <typename Context>
  auto format(const libzor::ConstraintList& list, Context& ctx) const {
    return fmt::format_to(ctx.out(), "{}", libzor::FormatConstraintList(list, mode));
  }
};
