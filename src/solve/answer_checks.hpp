// What an answer must satisfy before a Result may hold it: every time it carries is one a
// datetime.timedelta can show, and every value it gives a Binary or Ising variable is one of
// that variable's two values. A failed check throws std::runtime_error, which the solve loop
// handles as a bad answer (that solve alone fails).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/variable_allocator.hpp"

namespace libzor {

/// std::runtime_error for a time in milliseconds that is NaN, infinite or beyond the range
/// of datetime.timedelta.
void CheckAnswerTime(double milliseconds);

/// Binary, Ising, or a type of more than two values.
enum class TwoValuedKind : uint8_t { kBinary, kIsing, kOther };

inline TwoValuedKind TwoValuedKindOf(VariableType type) {
  return type == VariableType::Binary  ? TwoValuedKind::kBinary
         : type == VariableType::Ising ? TwoValuedKind::kIsing
                                       : TwoValuedKind::kOther;
}

/// Whether `x` is exactly one of the two values of a Binary or Ising variable (never for kOther),
/// without a branch on the value: 0 and 1 come in no pattern, and answers are checked whole.
inline bool IsTwoValuedValue(TwoValuedKind kind, double x) {
  return ((kind == TwoValuedKind::kBinary) & ((x == 0.0) | (x == 1.0))) |
         ((kind == TwoValuedKind::kIsing) & ((x == -1.0) | (x == 1.0)));
}

/// The Binary and Ising variables of one allocator, for checking the values of answers.
class TwoValuedVariables {
 public:
  /// Nothing is checked without an allocator.
  TwoValuedVariables() = default;
  explicit TwoValuedVariables(std::shared_ptr<const VariableAllocator> allocator);

  /// Whether every value at `values` (indexed by variable id) that belongs to a Binary
  /// variable is 0 or 1 and to an Ising one -1 or 1. NaN stands for no value; ids past the
  /// allocator and variables of other types are not checked.
  bool Valid(const double* values, std::size_t count) const noexcept;
  /// std::runtime_error naming the first value Valid refuses.
  void Check(const double* values, std::size_t count) const;
  void Check(const std::vector<double>& values) const { Check(values.data(), values.size()); }

  /// Whether every value an answer gives, `values[c]` to the variable `ids[c]`, fits as in
  /// Valid; a given NaN is a value here, and fits no Binary or Ising variable.
  bool ValidGiven(const double* values, const uint64_t* ids, std::size_t count) const noexcept;
  /// std::runtime_error naming the first value ValidGiven refuses.
  void CheckGiven(const double* values, const uint64_t* ids, std::size_t count) const;

 private:
  static bool Fits(TwoValuedKind kind, double x);
  TwoValuedKind KindOf(uint64_t id) const noexcept {
    return id < kinds_.size() ? kinds_[id] : TwoValuedKind::kOther;
  }
  [[noreturn]] void ThrowValue(std::size_t id, double x) const;

  std::shared_ptr<const VariableAllocator> allocator_;
  std::vector<TwoValuedKind> kinds_;  ///< by id; empty when no variable has two values
};

}  // namespace libzor
