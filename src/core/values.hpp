// The values of the variables of one allocator: a solution's values, a solver's
// answer over intermediate variables, or the physical values of an embedding.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/poly.hpp"
#include "core/variable_allocator.hpp"
#include "module/formatters.hpp"

namespace libzor {

/// One value per variable id; a non-finite or missing entry means "no value".
/// Read-only once built; copies and moves start without the lazily built entry list.
/// Stored by the span of ids that hold a value, not by the table: one byte per value where every
/// value is a small integer (a Binary, Ising or narrow Integer answer), else a double; ids spread
/// far apart keep their ids beside their values. So a solution costs what its variables cost,
/// whatever else the table holds.
class Values {
 public:
  /// (variable id, finite value), ascending by id.
  using Entries = std::vector<std::pair<uint64_t, double>>;

  Values();
  Values(std::shared_ptr<VariableAllocator> allocator, const std::vector<double>& values);
  /// The values of ids `ids` (ascending, distinct), every other id of [0, length) without one.
  Values(std::shared_ptr<VariableAllocator> allocator, uint64_t length, const std::vector<uint32_t>& ids,
         const double* values);
  /// values[k] the value of id (*ids)[k] (ascending, distinct; NaN: none), every other id of
  /// [0, length) without one. The ids are shared, not copied: the values of many samples over
  /// the same ids store their values alone.
  Values(std::shared_ptr<VariableAllocator> allocator, uint64_t length,
         std::shared_ptr<const std::vector<uint32_t>> ids, const double* values);
  Values(const Values& other);
  Values(Values&& other) noexcept;
  Values& operator=(const Values& other);
  Values& operator=(Values&& other) noexcept;
  ~Values();

  /// The variable table the keys must belong to; may be null.
  const std::shared_ptr<VariableAllocator>& allocator() const { return allocator_; }
  /// Entry i is the value of variable id i (NaN where none was stored), as long as the list given.
  std::vector<double> values() const;
  /// values() into `dense`, whose storage is reused.
  void CopyTo(std::vector<double>& dense) const;
  /// The length of values(): the size of the table when the values were made.
  uint64_t length() const { return length_; }
  /// Entry `id` of values() without building them: NaN where there is no value.
  double Get(uint64_t id) const {
    if (!ids_) return id >= first_ && id - first_ < count() ? StoredValue(id - first_) : kNaN;
    return GetSpread(id);
  }
  /// out[k] = Get(ids[k]) for k in [0, n); `ids` ascending.
  void Gather(const uint32_t* ids, std::size_t n, double* out) const;

  /// The finite value of a lone variable with coefficient 1 of this very allocator; never throws.
  std::optional<double> Find(const Poly& key) const;
  bool Contains(const Poly& key) const { return Find(key).has_value(); }
  /// As Find; std::invalid_argument with the key's text form when there is no value.
  double At(const Poly& key) const;
  /// The finite entries of the table's variables in ascending id order, built on first use
  /// (callers hold the interpreter lock).
  const Entries& LookupIndex() const;
  /// The polynomial 1·x of variable `id` over this allocator.
  Poly KeyPoly(uint64_t id) const;

 private:
  // A stored byte that means "no value".
  static constexpr int8_t kNoValue = INT8_MIN;
  static constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

  /// Entries of `values` (of `ids` when given, else of the span from first_), narrow where all allow.
  void Store(std::size_t count, const double* values, const uint32_t* ids);
  std::size_t count() const { return narrow_.empty() ? wide_.size() : narrow_.size(); }
  uint64_t StoredId(std::size_t k) const { return ids_ ? (*ids_)[k] : first_ + k; }
  double StoredValue(std::size_t k) const {
    if (narrow_.empty()) return wide_[k];
    return narrow_[k] == kNoValue ? kNaN : static_cast<double>(narrow_[k]);
  }
  // Get where the ids are kept beside the values.
  double GetSpread(uint64_t id) const;
  // f(id, value) for every entry but the NaN ones (no value), in ascending id order.
  template <typename F>
  void ForEachStored(F&& f) const {
    const std::size_t n = count();
    for (std::size_t k = 0; k < n; ++k) {
      const double v = StoredValue(k);
      if (!std::isnan(v)) f(StoredId(k), v);
    }
  }

  std::shared_ptr<VariableAllocator> allocator_;
  uint64_t length_ = 0;
  uint64_t first_ = 0;             ///< the id of entry 0 without `ids_`
  std::shared_ptr<const std::vector<uint32_t>> ids_;  ///< the id of each entry, when they are spread
  std::vector<int8_t> narrow_;     ///< the entries as small integers (kNoValue: none), or
  std::vector<double> wide_;       ///< as doubles
  mutable std::optional<Entries> entries_;
};

/// The entries as "key: value" items joined by ", ", ascending by id; Repr writes
/// "Poly(key)", the other modes the key's plain text.
std::string FormatValuesItems(const Values& values, DisplayMode mode);

}  // namespace libzor
