// The table of variables of one generator, and the automatic naming rules.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace libzor {

/// The four kinds of decision variable.
enum class VariableType : uint32_t { Binary = 0, Ising = 1, Integer = 2, Real = 3 };

/// Name of a kind: "Binary", "Ising", "Integer", "Real".
const char* VariableTypeName(VariableType type);

/// One variable: id (its index), kind, display name and optional finite bounds.
struct VariableRecord {
  /// Applies the lower bound, then the upper one, through the setters' rules.
  VariableRecord(uint32_t id, VariableType type, std::string name, std::optional<double> lower = std::nullopt,
                 std::optional<double> upper = std::nullopt);

  /// Empty or infinite removes the bound; NaN, or a bound above the upper one, is refused; Binary and Ising keep none.
  void SetLowerBound(std::optional<double> value);
  /// The mirror image of SetLowerBound.
  void SetUpperBound(std::optional<double> value);

  uint32_t id;                       ///< index in the table
  VariableType type;                 ///< kind
  std::string name;                  ///< display name, not checked for uniqueness
  std::optional<double> lower_bound; ///< finite, or none
  std::optional<double> upper_bound; ///< finite, or none
};

/// The name of element `index` of a one-dimensional array or scalar series `prefix`: "x_3", "x_{12}".
std::string ElementName(const std::string& prefix, uint64_t index);

/// Shape of an array of variables; empty for a zero-dimensional array.
using Shape = std::vector<uint64_t>;

/// Variables of one generator; only ever appended, a variable's id is its index.
class VariableAllocator {
 public:
  /// The kind's next array prefix: its base letter and as many apostrophes as arrays took one
  /// before, up to 8; from the ninth on one apostrophe and the count (q'9, q'10, ...).
  std::string NextArrayPrefix(VariableType type);
  /// The prefix of unnamed single variables of the kind, fixed when first needed.
  const std::string& ScalarPrefix(VariableType type);

  /// Appends a record; infinite bounds mean none.
  uint32_t EmplaceVariable(VariableType type, std::string name, double lower, double upper);
  /// Appends a named record without bounds.
  uint32_t AddVariable(VariableType type, std::string name);
  /// Appends a record named by the single-variable rule (q_0, q_1, ..., q_{10}).
  uint32_t AddVariableAutoName(VariableType type);
  /// As AddVariableAutoName, with bounds (infinite means none).
  uint32_t AddBoundedVariableAutoName(VariableType type, double lower, double upper);
  /// The single-variable rule with optional bounds.
  uint32_t AddOptionallyBoundedVariableAutoName(VariableType type, std::optional<double> lower,
                                                std::optional<double> upper);
  /// One record per element, in row-major order, named by the array rule (q_0 or q_{0,1}); returns the first id.
  uint32_t AddArray(VariableType type, const std::string& prefix, const Shape& shape);
  /// AddArray with the kind's next array prefix.
  uint32_t AddArrayAutoName(VariableType type, const Shape& shape);
  /// AddArray with the same bounds on every record.
  uint32_t AddBoundedArray(VariableType type, const std::string& prefix, const Shape& shape,
                           std::optional<double> lower, std::optional<double> upper);
  /// AddBoundedArray with the kind's next array prefix.
  uint32_t AddBoundedArrayAutoName(VariableType type, const Shape& shape, std::optional<double> lower,
                                   std::optional<double> upper);

  /// Room for `count` more records: at least doubled when it grows, so that adding in many small
  /// steps copies the table a bounded number of times.
  void ReserveMore(uint64_t count);

  /// Number of variables, also the id the next one gets.
  uint32_t size() const { return static_cast<uint32_t>(variables.size()); }

  std::vector<VariableRecord> variables;                       ///< entry i has id i
  std::array<uint32_t, 4> array_counts{};                      ///< array prefixes taken per kind
  std::array<std::string, 4> prefixes{};                       ///< single-variable prefix per kind
  std::array<uint32_t, 4> counters{};                          ///< next single-variable number per kind

 private:
  std::string NextScalarName(VariableType type);
};

}  // namespace libzor
