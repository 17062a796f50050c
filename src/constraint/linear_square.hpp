// The square of a linear polynomial (a penalty's (l - s)^2 or (l - a)^2), one variable possibly
// replaced by its encoding: the product's cells (core/linear_product.hpp) emitted into the sink, a
// replaced variable's terms rewritten on the way.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "constraint/constraint.hpp"
#include "core/poly.hpp"
#include "core/dense_accumulator.hpp"
#include "core/term_sink.hpp"

namespace libzor {

/// d^2 for a linear d, one variable of d possibly replaced by a linear form of Binary variables: the
/// terms, order and coefficients that squaring d (the product of linear polynomials) and then
/// rewriting the replaced variable (an encoding step's rewrite, summed as additions of first
/// occurrences) make.
struct LinearSquare {
  static constexpr uint32_t kConstant = UINT32_MAX;
  static constexpr std::size_t kNoTerm = SIZE_MAX;
  std::vector<uint32_t> ids;                     ///< per term of d: its variable, or kConstant (at most one)
  std::vector<double> coefficients;              ///< per term of d
  std::vector<uint8_t> types;                    ///< per term of d: its variable's VariableType (no Ising)
  std::size_t replaced = kNoTerm;                ///< the term whose variable `replacement` stands for
  std::vector<uint32_t> replacement_ids;         ///< distinct Binary variables, or kConstant (at most one)
  std::vector<double> replacement_coefficients;  ///< per replacement term

  /// What the square leaves, found without keeping its terms.
  struct Scan {
    std::array<int8_t, 4> degrees{};           ///< as ComputeTypeDegrees gives them
    bool finite = true;                        ///< every coefficient finite
    bool constant = true;                      ///< no term holds a variable
    std::vector<uint8_t> present;              ///< per term of d: its variable is in some term
    std::vector<uint8_t> replacement_present;  ///< per replacement term: its variable is in some term
  };

  /// About how many terms the square has.
  std::size_t EstimatedTerms() const;
  /// Emits the terms as one group. With a variable replaced, false (some terms emitted) where the product
  /// would erase a key of one id or none before the rewrite, or a variable is Ising: the general path then
  /// makes them. Without one, always true.
  template <TermEmitter E>
  bool Emit(E& out) const;
  /// The terms in order, summed by the sink (`out` a room it may use); false (`out` empty) where Emit is.
  bool Terms(TermVector& out) const;
  /// As Terms, recording what `scan` holds instead of keeping the terms.
  bool Inspect(Scan& scan) const;
  /// The same square over other ids; `rename` must keep their order.
  template <typename Rename>
  LinearSquare Renamed(Rename&& rename) const {
    LinearSquare copy = *this;
    for (uint32_t& id : copy.ids) {
      if (id != kConstant) id = rename(id);
    }
    for (uint32_t& id : copy.replacement_ids) {
      if (id != kConstant) id = rename(id);
    }
    return copy;
  }
};

/// The terms of a square without a replaced variable, made row by row (the rows of the product) for a
/// sum to take as they come, each key once: the same terms in the same order as LinearSquare::Terms.
class LinearSquareStream final : public TermStream {
 public:
  explicit LinearSquareStream(const LinearSquare& square);
  /// False where a key of one id or none would be erased on the way, a variable is Ising, or one is replaced.
  bool ready() const { return ready_; }
  std::size_t Rows() const override { return square_.ids.size(); }
  std::size_t RowTerms(std::size_t row) const override;
  uint64_t IdBound() const override { return bound_; }
  void Emit(std::size_t begin, std::size_t end, StreamedTermSink& sink) const override;

 private:
  const LinearSquare& square_;
  uint64_t bound_ = 0;
  bool ready_ = false;
};

/// The d of a plan's square over a linear left side of Binary variables, (l - s)^2 or (l - a)^2, as the
/// plan builds it (the slack not replaced); empty for any other plan or left side.
std::optional<LinearSquare> SquareOfPlan(const Constraint& constraint, const PenaltyPlan& plan);

}  // namespace libzor
