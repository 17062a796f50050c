// The checks of a request's model that the service clients share (with
// HasNoVariables of model/unconstrained_objective.hpp): the degree and variable
// type of an objective, trivial constraints and one allocator throughout; and the
// reading of the values an answer gives where its record keeps integers.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "constraint/constraint.hpp"
#include "core/poly.hpp"
#include "core/variable_allocator.hpp"
#include "solve/answer_checks.hpp"
#include "transport/json.hpp"

namespace libzor {

/// Every term of at most two variables, all of them of `type`.
bool IsQuadraticOver(const Poly& poly, VariableType type);

/// Every constraint always satisfied (true for none).
bool AllAlwaysSatisfied(const std::vector<std::shared_ptr<Constraint>>& constraints);

/// The constraints' left sides use `start`'s allocator (the first one met when `start` is null);
/// std::invalid_argument through ThrowDifferentAllocator otherwise.
void CheckSameAllocator(const Poly::AllocatorPtr& start, const std::vector<std::shared_ptr<Constraint>>& constraints);

/// The member of the JSON object `object` that a record reads for `key` (the last of that key);
/// none when there is none or `object` is no object.
std::optional<yyjson::reader::value> RecordMember(const yyjson::reader::value& object, std::string_view key);

/// The value of `v` when it is a JSON number that is no whole number (which an integer field
/// reads truncated); none otherwise.
std::optional<double> FractionOf(const yyjson::reader::value& v);

/// The first fraction (FractionOf) among the numbers of the JSON arrays of `lists` (an array of
/// arrays), at the position of its list and within it; none when there is none or they are
/// not arrays. With `field`, each item of a list is an array whose element `field` is read.
std::optional<GivenFraction> FirstFraction(const yyjson::reader::value& lists,
                                           std::optional<std::size_t> field = std::nullopt);

/// FirstFraction of the lists of a streamed array (yyjson::from_json_streaming), list by list
/// as they are parsed; `found` holds it for the last array of the key.
class FractionFinder final : public yyjson::reader::array_reader {
 public:
  void begin() override;
  void element(const yyjson::reader::value& list) override;
  std::optional<GivenFraction> found;

 private:
  std::size_t index_ = 0;
};

}  // namespace libzor
