// Constraints made by the thousand (the LP reader's rows), in blocks.
#pragma once

#include <memory>
#include <string>

#include "constraint/constraint.hpp"

namespace libzor {

/// Makes constraints as std::make_shared of the factories' constructor does (empty penalty,
/// infeasibility warned), for readers that make them by the thousand: the constraints and their
/// cores lie side by side in blocks, one allocation for many constraints instead of two for each.
/// A block is freed when none of its constraints is held any more.
class ConstraintBlocks {
 public:
  /// `range` is what EstimatePolyRange gives for the conditional's left side, found before.
  std::shared_ptr<Constraint> Make(Conditional&& conditional, LhsRange range, std::string label,
                                   PenaltyFormulation formulation);

 private:
  template <typename T>
  struct Block;

  std::shared_ptr<Block<Constraint::Core>> cores_;
  std::shared_ptr<Block<Constraint>> constraints_;
};

}  // namespace libzor
