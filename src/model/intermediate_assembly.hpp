// The last stage of a conversion: the used variables renumbered into a new
// allocator, the intermediate model rebuilt from the converted polynomials,
// and the mapping of the input variables.
#pragma once

#include <boost/unordered/unordered_flat_map.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "array/matrix.hpp"
#include "constraint/constraint_list.hpp"
#include "core/poly.hpp"
#include "model/conversion_state.hpp"
#include "model/intermediate_mapping.hpp"
#include "model/model.hpp"

namespace libzor {

/// Marks an id with no new number in a renumbering table.
inline constexpr uint32_t kUnmapped = UINT32_MAX;

/// Old id -> new id for the variables a conversion keeps, sized by what the conversion touches,
/// never by the whole table: ids from `dense_from` on (the ones the conversion made, and all of them
/// when the table is small beside the model) in a vector, the lower ones in a hash map.
class IdRenumbering {
 public:
  /// Room for ids below `size`, those from `dense_from` on in the vector.
  IdRenumbering(uint32_t dense_from, uint32_t size) : dense_from_(dense_from), dense_(size - dense_from, kUnmapped) {}

  /// Records that the id is kept (its new number comes from Number).
  void Mark(uint32_t id) {
    if (id >= dense_from_) {
      dense_[id - dense_from_] = 0;
    } else {
      sparse_.try_emplace(id, 0);
    }
  }
  /// Mark from several threads at once; only for a renumbering whose ids are all in the vector.
  void MarkShared(uint32_t id) {
    // Read first: once marked, an entry's line stays shared instead of bouncing between writers.
    std::atomic_ref<uint32_t> entry(dense_[id]);
    if (entry.load(std::memory_order_relaxed) != 0) entry.store(0, std::memory_order_relaxed);
  }
  /// The new number, or kUnmapped.
  uint32_t operator[](uint32_t id) const {
    if (id >= dense_from_) return id - dense_from_ < dense_.size() ? dense_[id - dense_from_] : kUnmapped;
    const auto it = sparse_.find(id);
    return it == sparse_.end() ? kUnmapped : it->second;
  }
  /// Numbers the marked ids 0, 1, ... in increasing order; returns them in that order.
  std::vector<uint32_t> Number();

 private:
  uint32_t dense_from_;
  std::vector<uint32_t> dense_;
  boost::unordered_flat_map<uint32_t, uint32_t> sparse_;
};

/// `poly` re-keyed onto `allocator` through `renumbering`; an id without a new number throws
/// std::out_of_range.
Poly RenumberPoly(const Poly& poly, const IdRenumbering& renumbering,
                  const std::shared_ptr<VariableAllocator>& allocator);
/// As above, rewriting the polynomial's own terms instead of copying them.
Poly RenumberPoly(Poly&& poly, const IdRenumbering& renumbering, const std::shared_ptr<VariableAllocator>& allocator);

/// A matrix over `size` variables from `first` of the allocator (else the source's) holding the
/// source's coefficients at ids offset .. offset + n - 1 and zeros elsewhere.
Matrix EmbedMatrix(const Matrix& source, uint32_t first, uint32_t size, uint32_t offset,
                   std::optional<std::shared_ptr<VariableAllocator>> allocator);

/// What a conversion already knows of a row's coefficients: its penalty, built when asked for, finite or
/// not, and its left side finite. The rest is looked at.
enum KnownFinite : char { kPenaltyFinite = 1, kPenaltyBad = 2, kLeftFinite = 4 };

/// std::invalid_argument when the objective or a constraint holds NaN or an infinity; term vectors
/// `scan` found finite are taken as they are, and `known` tells per constraint what is known (KnownFinite bits).
void CheckModelFinite(const Model& model, const TermScan* scan = nullptr, std::span<const char> known = {});

/// The intermediate model from the converted state (after CompactVariables) and the final mapping,
/// moved out of the state.
std::pair<Model, IntermediateMapping::Map> BuildIntermediateModel(ConversionState& state,
                                                                  const ConstraintList& input_constraints,
                                                                  ConstraintPredicate predicate);

}  // namespace libzor
