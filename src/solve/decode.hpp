// Decoding of a solver's answers: value lists over the intermediate variables
// become solutions over the user's variables, with the objective of the user's
// model and the feasibility of each of its constraints.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/values.hpp"
#include "model/intermediate_mapping.hpp"
#include "model/model.hpp"
#include "result/conversions.hpp"
#include "result/solution.hpp"
#include "solve/answer_checks.hpp"

namespace libzor {

/// One solution: the input variables through the mapping (NaN where nothing was decoded,
/// a vector of `num_variables` entries), the input objective and the feasibility of every
/// input constraint (1e-10 tolerance, the first violated one ends the test).
/// std::invalid_argument "list size must not be less than number of variables" for a
/// Matrix objective beyond the decoded vector.
Solution DecodeSolution(const Values& intermediate, Milliseconds time, const IntermediateMapping& mapping,
                        const Model& input, uint32_t num_variables);

/// DecodeSolution prepared once for many solutions of one conversion: the mapping, the
/// objective and the constraints' left sides are laid out flat, and each value is checked
/// against its variable's domain once per solution instead of once per use. A solution
/// with a value outside its domain is decoded by DecodeSolution's routines, so that the
/// warnings are exactly its own. The results are bit for bit those of DecodeSolution; no
/// step per solution reads the whole variable table.
/// Holds references to `mapping` and `input`; Decode may run on several threads at once.
class SolutionDecoder {
 public:
  SolutionDecoder(const IntermediateMapping& mapping, const Model& input, uint32_t num_variables);

  Solution Decode(const Values& intermediate, Milliseconds time) const;
  /// out[i] = Decode(values[i], (*times)[i] or 0) for i in [begin, end), the objectives of
  /// up to kLanes solutions summed side by side (each in its own order, so bit for bit the same).
  void DecodeRange(const std::vector<Values>& values, std::size_t begin, std::size_t end,
                   const std::vector<Milliseconds>* times, std::vector<Solution>& out) const;
  /// Operations per solution, roughly.
  std::size_t cost() const { return cost_; }
  /// DecodeRange sums this many solutions side by side.
  static constexpr std::size_t kLanes = 4;

 private:
  /// Polynomials laid out flat: term t multiplies coefficients[t] by the values of its
  /// variables in the stored order. Terms of at most four variables are padded to one
  /// width with a sentinel id whose value is 1.0 (an exact factor), so that the loop has
  /// no branch; wider terms use the offsets into `ids`.
  struct FlatPolys {
    static constexpr uint32_t kMaxWidth = 4;
    std::vector<double> coefficients;
    std::vector<uint32_t> offsets{0};
    std::vector<uint32_t> ids;
    std::vector<uint32_t> ends{0};  ///< polynomial p holds terms [ends[p], ends[p + 1])
    uint32_t width = 0;             ///< padded width, 0 when a term is wider than kMaxWidth
    bool sentinel_used = false;     ///< some term is narrower than the width
    bool one_term_each = false;     ///< every polynomial has exactly one term
    std::vector<uint32_t> padded;   ///< width ids per term

    void Append(const Poly& poly);
    /// Lays the terms out padded, with `sentinel` for the missing ids.
    void Finish(uint32_t sentinel);
    std::size_t size() const { return ends.size() - 1; }
    /// Polynomial p at `x`, which holds 1.0 at the sentinel.
    double Evaluate(std::size_t p, const double* x) const;
    /// out[targets[p]] = Evaluate(p, x) for every polynomial p, in order.
    void EvaluateEach(const double* x, const uint32_t* targets, double* out) const;
    /// Polynomial p at each of kLanes points; only for a padded layout (width above 0).
    void EvaluateLanes(std::size_t p, const double* const* x, double* sums) const;
  };

  /// The variables one side reads, ascending, with what their domain check needs. Each
  /// solution's values of that side are laid out by position in `ids`, the sentinel last,
  /// so that a solution costs what the model reads, not what the table holds.
  struct Domains {
    const VariableAllocator* allocator = nullptr;
    std::vector<uint32_t> ids;
    std::vector<TwoValuedKind> kinds;  ///< another type is checked through its record
    std::vector<double> defaults;   ///< the value a variable without value takes (input side only)
    bool all_binary = false;        ///< every one Binary

    void Build(std::vector<uint32_t> used, bool with_defaults);
    /// The ids of `flat` as positions in `ids`.
    void ToPositions(std::vector<uint32_t>& flat) const;
    bool Valid(std::size_t k, double x) const;
    /// For all_binary: the values x[0..ids.size()) are each exactly 0 or 1.
    bool AllBinary(const double* x) const;
  };

  /// The intermediate values the mapping reads, by position (NaN for none), the sentinel last.
  void Gather(const Values& intermediate, std::vector<double>& x) const;
  bool MappingInDomain(const double* x) const;
  /// The input variables of one solution through the mapping, into `decoded` by position
  /// in kept_ids_.
  void DecodeVariables(const Values& intermediate, std::vector<double>& decoded) const;
  /// The input values the flat polynomials read into `y` by position (defaults for NaN, the
  /// sentinel last); false when one is outside its domain.
  bool Load(const std::vector<double>& decoded, std::vector<double>& y) const;
  /// The feasibility of loaded values `y` under every constraint.
  bool Feasible(const double* y) const;
  bool Evaluate(const std::vector<double>& decoded, const Values& kept, double& objective, bool& feasible) const;
  /// The values a solution keeps: those the mapping gives, sized by them, not by the table.
  Values Kept(const std::vector<double>& decoded) const;

  const IntermediateMapping& mapping_;
  const Model& input_;
  uint32_t num_variables_;
  std::size_t cost_ = 0;

  // Mapping: targets_[e] is the position in kept_ids_ of the input id of polynomial e of
  // the mapping (flat in mapping_polys_ when mapping_flat_).
  bool mapping_flat_ = false;
  std::vector<uint32_t> targets_;
  std::vector<uint32_t> kept_ids_;  ///< the input ids the mapping gives, ascending
  FlatPolys mapping_polys_;
  Domains intermediate_domains_;  ///< every intermediate variable the mapping reads

  // Objective (polynomial 0 when a Poly) and constraint left sides (the rest).
  bool model_flat_ = false;
  FlatPolys model_polys_;
  Domains input_domains_;  ///< every input variable they read
  std::vector<uint32_t> input_from_kept_;  ///< position in kept_ids_ of each, kNone without
  bool input_is_kept_ = false;             ///< input_domains_.ids equal kept_ids_
  static constexpr uint32_t kNone = UINT32_MAX;
};

/// Decodes every value list of every solve of `conversion`, solve by solve, the solutions
/// of one solve in parallel on the pool when there is enough work (inline on a pool
/// worker); adds the time spent on solve k to solve_times[k].
PerSolveSolutions DecodeSolves(const ModelConversion& conversion,
                               const std::vector<std::vector<Milliseconds>>& solution_times, const Model& input,
                               uint32_t num_variables, std::vector<Milliseconds>& solve_times);

}  // namespace libzor
