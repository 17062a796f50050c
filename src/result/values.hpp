// The values of the variables of one allocator: a solution's values, a solver's
// answer over intermediate variables, or the physical values of an embedding.
#pragma once

#include <cstdint>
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
class Values {
 public:
  /// (variable id, finite value), ascending by id.
  using Entries = std::vector<std::pair<uint64_t, double>>;

  Values();
  Values(std::shared_ptr<VariableAllocator> allocator, std::vector<double> values);
  Values(const Values& other);
  Values(Values&& other) noexcept;
  Values& operator=(const Values& other);
  Values& operator=(Values&& other) noexcept;
  ~Values();

  /// The variable table the keys must belong to; may be null.
  const std::shared_ptr<VariableAllocator>& allocator() const { return allocator_; }
  /// Entry i is the value of variable id i.
  const std::vector<double>& values() const { return values_; }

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
  std::shared_ptr<VariableAllocator> allocator_;
  std::vector<double> values_;
  mutable std::optional<Entries> entries_;
};

/// The entries as "key: value" items joined by ", ", ascending by id; Repr writes
/// "Poly(key)", the other modes the key's plain text.
std::string FormatValuesItems(const Values& values, DisplayMode mode);

}  // namespace libzor
