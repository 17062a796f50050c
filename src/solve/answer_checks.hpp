// What an answer must satisfy before a Result may hold it: every time it carries is one a
// datetime.timedelta can show, every value it gives a variable lies in that variable's domain
// (a Binary or Ising variable's two values, an Integer's whole numbers within its bounds, up to
// a rounding noise of 1e-9, a finite Real), and it gives each variable of the request (every
// variable the request names, a fixed one excepted) one value under its own label. A
// failed check throws std::runtime_error, which the solve loop handles as a bad answer (that
// solve alone fails).
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/poly.hpp"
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

/// The variables one request holds, by id: an answer gives each of them one value, and
/// names no other.
class RequestVariables {
 public:
  RequestVariables() = default;
  /// Room for ids below `bound` without growing.
  explicit RequestVariables(std::size_t bound) : held_(bound, 0) {}
  /// The request of a service that answers with one value per position: its variables are
  /// the ids below `count` (held without a table; Add is not for this form).
  static RequestVariables Positions(std::size_t count) {
    RequestVariables variables;
    variables.count_ = count;
    variables.positions_ = true;
    return variables;
  }

  void Add(uint32_t id) {
    if (id >= held_.size()) held_.resize(static_cast<std::size_t>(id) + 1, 0);
    count_ += held_[id] == 0;
    held_[id] = 1;
  }
  /// Adds a variable the request fixes to `value`: an answer that leaves it out gives it that value.
  void Fix(uint32_t id, double value) {
    Add(id);
    fixed_.emplace_back(id, value);
  }
  /// (id, value) of every variable the request fixes, in the order fixed.
  const std::vector<std::pair<uint32_t, double>>& fixed() const { return fixed_; }
  /// Every variable of the terms of `poly`.
  void AddTermsOf(const Poly& poly);
  bool Holds(uint64_t id) const { return positions_ ? id < count_ : id < held_.size() && held_[id] != 0; }
  /// How many variables the request holds.
  std::size_t size() const { return count_; }
  /// One past the largest id that may be held.
  std::size_t bound() const { return positions_ ? count_ : held_.size(); }

 private:
  std::vector<uint8_t> held_;
  std::vector<std::pair<uint32_t, double>> fixed_;
  std::size_t count_ = 0;
  bool positions_ = false;
};

/// A value an answer gives where its record keeps an integer, when that value is no whole
/// number: the record keeps it truncated, as its reader reads it, and the answer's check sees
/// it as given.
struct GivenFraction {
  std::size_t list = 0;      ///< the solution (output, result entry) that gives it
  std::size_t position = 0;  ///< its place in that solution
  std::string label;         ///< its label, for an answer of labelled values
  double value = 0.0;
};

/// The variables of one allocator with their domains, for checking the values and labels of
/// answers; each message names the variable.
class VariableDomains {
 public:
  /// Nothing is checked without an allocator.
  VariableDomains() = default;
  explicit VariableDomains(std::shared_ptr<const VariableAllocator> allocator);

  /// An Integer variable's value within 1e-9 of an integer becomes that integer (rounding
  /// noise of a solver); every other value stays as it is.
  void SnapIntegers(std::vector<double>& values) const;
  /// std::runtime_error naming the first value of `values` outside its domain, after SnapIntegers.
  void SnapAndCheck(std::vector<double>& values) const {
    SnapIntegers(values);
    Check(values);
  }

  /// Whether every value at `values` (indexed by variable id) lies in its variable's domain.
  /// NaN stands for no value; ids past the allocator are not checked.
  bool Valid(const double* values, std::size_t count) const noexcept;
  /// std::runtime_error naming the first value Valid refuses.
  void Check(const double* values, std::size_t count) const;
  void Check(const std::vector<double>& values) const { Check(values.data(), values.size()); }

  /// Whether every value an answer gives, `values[c]` to the variable `ids[c]`, fits as in
  /// Valid; a given NaN is a value here, and fits no variable.
  bool ValidGiven(const double* values, const uint64_t* ids, std::size_t count) const noexcept;
  /// std::runtime_error naming the first value ValidGiven refuses.
  void CheckGiven(const double* values, const uint64_t* ids, std::size_t count) const;

  /// std::runtime_error unless each of the `count` labels of an answer names a variable of
  /// `request`, none twice, and (with `every`) each variable of `request` has one.
  void CheckLabels(const uint64_t* labels, std::size_t count, const RequestVariables& request, bool every) const;
  /// std::runtime_error unless `values` (indexed by id, NaN for none) give every variable of
  /// `request` a value.
  void CheckEveryValue(const std::vector<double>& values, const RequestVariables& request) const;
  /// std::runtime_error unless an answer that gives its values by position (position i to the
  /// variable i), `count` of them, gives one to each variable of `request` and has none past
  /// them.
  void CheckPositions(std::size_t count, const RequestVariables& request) const;

  /// One value list over `n` variables from an answer of labelled values (`count` of them;
  /// `each(give)` calls give(label, value) for every one): each label the canonical decimal
  /// id of a variable of `request` (of the n without one), none twice (`repeated`: the first
  /// label the answer repeats), each variable of `request` given a value, a variable the
  /// request fixes taking its fixed value when the answer leaves it out. The values are not
  /// checked against their domains here.
  template <typename Each>
  std::vector<double> ReadLabelled(uint32_t n, const RequestVariables* request, std::size_t count,
                                   const std::optional<std::string>& repeated, Each&& each) const {
    std::vector<double> values(n, std::numeric_limits<double>::quiet_NaN());
    each([&](std::string_view label, double value) { values[LabelledId(label, n, request)] = value; });
    FinishLabelled(values, request, count, repeated);
    return values;
  }

  /// The id a label of an answer spells in decimal; std::runtime_error unless it is the
  /// canonical spelling of one ("01", "1.0", "+1" and "1a" name none).
  static uint64_t DecimalLabel(std::string_view label);

  /// The errors of a bad label, by the variable's name (its id without an allocator).
  [[noreturn]] void ThrowMissing(std::size_t id, std::string_view why = {}) const;
  [[noreturn]] void ThrowRepeated(std::size_t id) const;
  [[noreturn]] static void ThrowUnknownLabel(std::string_view label);

 private:
  enum class Kind : uint8_t { kBinary, kIsing, kInteger, kReal, kAny };
  struct Bounds {
    double lower, upper;
  };

  bool Fits(std::size_t id, double x) const noexcept;
  /// The id of a label of ReadLabelled; std::runtime_error for one naming no variable.
  static uint64_t LabelledId(std::string_view label, uint32_t n, const RequestVariables* request);
  void FinishLabelled(std::vector<double>& values, const RequestVariables* request, std::size_t count,
                      const std::optional<std::string>& repeated) const;
  Kind KindOf(uint64_t id) const noexcept { return id < kinds_.size() ? kinds_[id] : Kind::kAny; }
  std::string Name(std::size_t id) const;
  [[noreturn]] void ThrowValue(std::size_t id, double x) const;

  std::shared_ptr<const VariableAllocator> allocator_;
  std::vector<Kind> kinds_;     ///< by id; empty without an allocator
  std::vector<Bounds> bounds_;  ///< by id; empty when no variable is Integer
  std::vector<uint32_t> integers_;  ///< the ids of the Integer variables
};

}  // namespace libzor
