/*
 * Turns the raw values of each solve into solutions of the input model: variable values,
 * objective, feasibility and time. DecodeSolves walks the value lists and builds one
 * SolutionDecoder, whose constructor flattens the mapping and model polynomials into plain arrays
 * indexed by position. Each solution is then gathered into per-thread scratch arrays, mapped to
 * input variables, checked against the variable domains and summed, several solutions at a time
 * where possible. Whatever the flat arrays cannot represent, or a value outside its domain, goes
 * through EvaluatePoly and the plain routines instead. DecodeInOrder spreads the work over threads
 * and repeats failed solutions in order.
 */
#include "solve/decode.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "array/evaluate.hpp"
#include "module/channels.hpp"
#include "module/parallel_for.hpp"

namespace libzor {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Both triangles of Q are read; a NaN entry takes its variable's default value.
double MatrixObjective(const Matrix& matrix, const Values& decoded) {
  const uint64_t f = matrix.first_id();
  const uint64_t n = matrix.size();
  // The matrix covers the ids f to f + n - 1, so the decoded list must reach at least f + n
  // entries before any is read.
  if (f + n > decoded.length()) throw std::invalid_argument("list size must not be less than number of variables");
  const auto& records = matrix.allocator()->variables;
  std::vector<double> x(n);
  for (uint64_t i = 0; i < n; ++i) {
    const double v = decoded.Get(f + i);
    x[i] = std::isnan(v) ? DefaultVariableValue(records[f + i]) : v;
  }
  const double* q = matrix.quadratic.data();
  const double* p = matrix.linear.data();
  double acc = matrix.constant;
  for (uint64_t i = 0; i < n; ++i) {
    const double xi = x[i];
    WarnIfOutOfBounds(records[f + i], xi);
    const double* row = q + i * n;
    // Row i of the dense matrix starts at q + i * n. With n = 2 and x = (1, 1) the loops add q[0]
    // + q[1] + p[0] and then q[2] + q[3] + p[1], so an off-diagonal pair counts through both of
    // its entries.
    for (uint64_t j = 0; j < n; ++j) acc = acc + x[j] * xi * row[j];
    acc = xi * p[i] + acc;
  }
  return acc;
}

double ObjectiveOf(const Model& input, const Values& decoded) {
  if (const Poly* poly = input.objective_poly()) return EvaluatePoly(*poly, decoded, std::nullopt);
  // A model without a polynomial objective must hold a matrix, since the pointer is dereferenced
  // untested.
  return MatrixObjective(*input.objective_matrix(), decoded);
}

bool FeasibleAt(const Model& input, const Values& decoded) {
  for (const auto& constraint : input.constraints) {
    const Conditional& condition = constraint->conditional();
    // The first violated constraint ends the test, so later constraints are not evaluated at all.
    if (!IsSatisfiedBy(condition, EvaluatePoly(condition.left, decoded, std::nullopt))) return false;
  }
  return true;
}

// The one allocator that every polynomial with variables uses; false when they differ.
bool CommonAllocator(const Poly& poly, const VariableAllocator*& common) {
  // The first term with variables settles the answer. Terms with an empty key name no variable, so
  // a polynomial of constants passes even without an allocator and leaves common as it was.
  for (const auto& [key, c] : poly.terms()) {
    if (key.size() == 0) continue;
    const VariableAllocator* allocator = poly.allocator().get();
    if (allocator == nullptr) return false;
    if (common == nullptr) common = allocator;
    return common == allocator;
  }
  return true;
}

void CollectIds(const Poly& poly, std::vector<uint32_t>& ids) {
  for (const auto& [key, c] : poly.terms()) ids.insert(ids.end(), key.ids().begin(), key.ids().end());
}

// {7, 2, 7} becomes {2, 7}. The binary searches over id lists below depend on this order, and
// positions depend on there being no duplicates.
void SortUnique(std::vector<uint32_t>& ids) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
}

// Scratch space of the calling thread, reused across solutions: 0 for the intermediate
// values, 1 to 4 for the input side of each lane, 5 to 8 for the decoded input values of each lane.
constexpr std::size_t kIntermediateScratch = 0;
// Lane l takes slots 1 + l and 5 + l, so the nine slots hold four lanes; a larger kLanes needs
// more slots and a new start here.
constexpr std::size_t kDecodedScratch = 5;
std::vector<double>& Scratch(std::size_t side) {
  thread_local std::vector<double> scratch[9];
  return scratch[side];
}

}  // namespace

// The plain route, without any flattening. Ids that have no mapping entry stay NaN and entries at
// or past num_variables are skipped: with num_variables 3 and polynomials for 0, 2 and 5,
// decoded[1] is NaN and the polynomial of 5 is not evaluated.
Solution DecodeSolution(const Values& intermediate, Milliseconds time, const IntermediateMapping& mapping,
                        const Model& input, uint32_t num_variables) {
  std::vector<double> decoded(num_variables, kNaN);
  for (const auto& [id, poly] : mapping.mapping) {
    if (id < num_variables) decoded[id] = EvaluatePoly(poly, intermediate, kNaN);
  }
  Values values(mapping.allocator, decoded);
  const double objective = ObjectiveOf(input, values);
  const bool feasible = FeasibleAt(input, values);
  return Solution{std::move(values), objective, feasible, time};
}

// ---------------------------------------------------------------- SolutionDecoder

void SolutionDecoder::FlatPolys::Append(const Poly& poly) {
  // Offsets delimit the ids of each term and ends delimits the terms of each polynomial, both
  // counting from a leading 0. Appending 3*x4*x7 + 2 first, with its terms in that order, gives
  // coefficients {3, 2}, ids {4, 7}, offsets {0, 2, 2} and ends {0, 2}.
  for (const auto& [key, c] : poly.terms()) {
    coefficients.push_back(c);
    ids.insert(ids.end(), key.ids().begin(), key.ids().end());
    offsets.push_back(static_cast<uint32_t>(ids.size()));
  }
  ends.push_back(static_cast<uint32_t>(coefficients.size()));
}

void SolutionDecoder::FlatPolys::Finish(uint32_t sentinel) {
  uint32_t widest = 1;
  for (std::size_t t = 0; t + 1 < offsets.size(); ++t) widest = std::max(widest, offsets[t + 1] - offsets[t]);
  // One term that is too wide leaves the whole set unpadded with width as it was, and evaluation
  // then walks the offsets instead.
  if (widest > kMaxWidth) return;
  width = widest;
  const std::size_t terms = coefficients.size();
  // Equal counts alone do not prove one term each: two polynomials with two terms and none also
  // have two terms in total, but their ends are {0, 2, 2}. Hence every step between neighbouring
  // ends must be exactly 1.
  one_term_each = terms == size() && std::adjacent_find(ends.begin(), ends.end(), [](uint32_t a, uint32_t b) {
                    return b != a + 1;
                  }) == ends.end();
  // Each term gets width slots, and those it does not fill keep the sentinel. With width 2 and
  // sentinel 2, the terms {0, 1} and {1} become {0, 1, 1, 2}. The ids must already be positions,
  // because they are copied as they stand.
  padded.assign(terms * width, sentinel);
  for (std::size_t t = 0; t < terms; ++t) {
    std::copy(ids.begin() + offsets[t], ids.begin() + offsets[t + 1], padded.begin() + t * width);
    sentinel_used |= offsets[t + 1] - offsets[t] < width;
  }
}

namespace {

// The products and the sum in the order EvaluatePoly takes them, so the results agree bit
// for bit; a sentinel factor is 1.0, which changes no product.
template <uint32_t W>
double SumPadded(const double* c, const uint32_t* ids, uint32_t begin, uint32_t end, const double* x) {
  double sum = 0.0;
  for (uint32_t t = begin; t < end; ++t) {
    // Term t starts at t * W. With W = 2, ids {0, 1, 1, 2}, c = {2, 4} and x = {3, 5, 1}, where
    // the last entry is the sentinel, the sum is 2*3*5 + 4*5*1 = 50.
    const uint32_t* id = ids + std::size_t{t} * W;
    double product = c[t] * x[id[0]];
    if constexpr (W > 1) product *= x[id[1]];
    if constexpr (W > 2) product *= x[id[2]];
    if constexpr (W > 3) product *= x[id[3]];
    sum += product;
  }
  return sum;
}

// SumPadded of L points at once: each lane's products and sum in SumPadded's order.
template <uint32_t W, std::size_t L>
void SumPaddedLanes(const double* c, const uint32_t* ids, uint32_t begin, uint32_t end, const double* const* x,
                    double* sums) {
  // The sums build up in a local array, which cannot overlap the inputs, whereas the compiler must
  // assume that a store to the output pointer may change them.
  double sum[L] = {};
  for (uint32_t t = begin; t < end; ++t) {
    const uint32_t* id = ids + std::size_t{t} * W;
    for (std::size_t l = 0; l < L; ++l) {
      double product = c[t] * x[l][id[0]];
      if constexpr (W > 1) product *= x[l][id[1]];
      if constexpr (W > 2) product *= x[l][id[2]];
      if constexpr (W > 3) product *= x[l][id[3]];
      sum[l] += product;
    }
  }
  for (std::size_t l = 0; l < L; ++l) sums[l] = sum[l];
}

}  // namespace

namespace {

template <uint32_t W>
void SumEachPadded(const double* c, const uint32_t* ids, const uint32_t* ends, std::size_t count, const double* x,
                   const uint32_t* targets, double* out) {
  // Polynomial p writes to the position targets[p], not to p, so out must be as long as the
  // largest target requires.
  for (std::size_t p = 0; p < count; ++p) out[targets[p]] = SumPadded<W>(c, ids, ends[p], ends[p + 1], x);
}

}  // namespace

void SolutionDecoder::FlatPolys::EvaluateEach(const double* x, const uint32_t* targets, double* out) const {
  const double* c = coefficients.data();
  const uint32_t* id = padded.data();
  // A lone constant also takes this path: its single id is the sentinel, so it yields c * 1.0. The
  // leading 0.0 matters because c * x can be -0.0, which the general sum would turn into 0.0.
  if (width == 1 && one_term_each) {
    // One term of one variable each (a variable that stays itself): SumPadded<1> without the
    // loop over terms, the same sum 0.0 + c * x.
    for (std::size_t p = 0, n = size(); p < n; ++p) out[targets[p]] = 0.0 + c[p] * x[id[p]];
    return;
  }
  switch (width) {
    case 1: return SumEachPadded<1>(c, id, ends.data(), size(), x, targets, out);
    case 2: return SumEachPadded<2>(c, id, ends.data(), size(), x, targets, out);
    case 3: return SumEachPadded<3>(c, id, ends.data(), size(), x, targets, out);
    case 4: return SumEachPadded<4>(c, id, ends.data(), size(), x, targets, out);
    default: break;
  }
  // Reached when no padded table exists; Evaluate then multiplies each term out over its own id
  // range.
  for (std::size_t p = 0; p < size(); ++p) out[targets[p]] = Evaluate(p, x);
}

// There is no unpadded fallback: a width other than 1 to 3 is read as 4, so callers must first
// make sure that it is not 0. All kLanes pointers in x must be readable, even when fewer solutions
// are wanted.
void SolutionDecoder::FlatPolys::EvaluateLanes(std::size_t p, const double* const* x, double* sums) const {
  const uint32_t begin = ends[p], end = ends[p + 1];
  const double* c = coefficients.data();
  switch (width) {
    case 1: return SumPaddedLanes<1, kLanes>(c, padded.data(), begin, end, x, sums);
    case 2: return SumPaddedLanes<2, kLanes>(c, padded.data(), begin, end, x, sums);
    case 3: return SumPaddedLanes<3, kLanes>(c, padded.data(), begin, end, x, sums);
    default: return SumPaddedLanes<4, kLanes>(c, padded.data(), begin, end, x, sums);
  }
}

double SolutionDecoder::FlatPolys::Evaluate(std::size_t p, const double* x) const {
  const uint32_t begin = ends[p], end = ends[p + 1];
  const double* c = coefficients.data();
  switch (width) {
    case 1: return SumPadded<1>(c, padded.data(), begin, end, x);
    case 2: return SumPadded<2>(c, padded.data(), begin, end, x);
    case 3: return SumPadded<3>(c, padded.data(), begin, end, x);
    case 4: return SumPadded<4>(c, padded.data(), begin, end, x);
    default: break;
  }
  // Without padding, term t owns the ids from off[t] up to off[t + 1]. An empty range leaves the
  // coefficient as the product, so constants need no sentinel here.
  double sum = 0.0;
  const uint32_t* off = offsets.data();
  const uint32_t* id = ids.data();
  for (uint32_t t = begin; t < end; ++t) {
    double product = c[t];
    for (uint32_t k = off[t]; k < off[t + 1]; ++k) product *= x[id[k]];
    sum += product;
  }
  return sum;
}

// After this, position k means the same variable in ids, kinds, defaults and the loaded value
// arrays. The allocator must be set unless the list is empty, in which case the loop does not
// touch it. Defaults are looked up on request only, since the lookup can throw for a record that
// has none.
void SolutionDecoder::Domains::Build(std::vector<uint32_t> used, bool with_defaults) {
  SortUnique(used);
  ids = std::move(used);
  kinds.reserve(ids.size());
  if (with_defaults) defaults.reserve(ids.size());
  for (const uint32_t id : ids) {
    const VariableRecord& record = allocator->variables[id];
    kinds.push_back(TwoValuedKindOf(record.type));
    if (with_defaults) defaults.push_back(DefaultVariableValue(record));
  }
  all_binary = std::all_of(kinds.begin(), kinds.end(), [](TwoValuedKind k) { return k == TwoValuedKind::kBinary; });
}

// One pass without a branch or a gather, two values to a register.
bool SolutionDecoder::Domains::AllBinary(const double* x) const {
  const std::size_t n = ids.size();
  std::size_t k = 0;
  bool exact = true;
#if defined(__SSE2__)
  // -O2 leaves the plain loop scalar.
  const __m128d zero = _mm_setzero_pd(), one = _mm_set1_pd(1.0);
  // Comparing zero with itself sets every bit, the neutral start for the and-chain below.
  __m128d all = _mm_cmpeq_pd(zero, zero);
  for (; k + 4 <= n; k += 4) {
    const __m128d a = _mm_loadu_pd(x + k), b = _mm_loadu_pd(x + k + 2);
    all = _mm_and_pd(all, _mm_or_pd(_mm_cmpeq_pd(a, zero), _mm_cmpeq_pd(a, one)));
    all = _mm_and_pd(all, _mm_or_pd(_mm_cmpeq_pd(b, zero), _mm_cmpeq_pd(b, one)));
  }
  // The mask has one bit per half of the register, so 3 means that every value in both halves was
  // 0 or 1. A NaN compares unequal to both and clears its half.
  exact = _mm_movemask_pd(all) == 3;
#endif
  // Takes what the blocks of four left over: with n = 6 these are entries 4 and 5. Without SSE2 it
  // covers all entries.
  for (; k < n; ++k) exact &= (x[k] == 0.0) | (x[k] == 1.0);
  return exact;
}

// With ids {3, 8, 9}, an 8 becomes 1. The search does not check for a match, so every id passed in
// must occur in the list; the constructor ensures this by collecting both from the same
// polynomials.
void SolutionDecoder::Domains::ToPositions(std::vector<uint32_t>& flat) const {
  for (uint32_t& id : flat) id = static_cast<uint32_t>(std::lower_bound(ids.begin(), ids.end(), id) - ids.begin());
}

// The exact values of Binary and Ising variables; anything else through the record.
inline bool SolutionDecoder::Domains::Valid(std::size_t k, double x) const {
  return IsTwoValuedValue(kinds[k], x) || IsValidVariableValue(allocator->variables[ids[k]], x);
}

SolutionDecoder::SolutionDecoder(const IntermediateMapping& mapping, const Model& input, uint32_t num_variables)
    : mapping_(mapping), input_(input), num_variables_(num_variables) {
  // A flat layout needs one variable table per side and ids that fit 32-bit offsets.
  mapping_flat_ = true;
  std::vector<uint32_t> used;
  for (const auto& [id, poly] : mapping.mapping) {
    if (id >= num_variables) continue;
    // The loop goes on after a mismatch, because targets_ and kept_ids_ are needed by the plain
    // route too.
    if (!CommonAllocator(poly, intermediate_domains_.allocator)) mapping_flat_ = false;
    targets_.push_back(id);
    kept_ids_.push_back(static_cast<uint32_t>(id));
    mapping_polys_.Append(poly);
    CollectIds(poly, used);
  }
  SortUnique(kept_ids_);
  for (uint32_t& target : targets_) {
    // Targets change from ids to places in the sorted list. If the mapping is visited as 5, 2, 9,
    // kept_ids_ is {2, 5, 9} and targets_ is {1, 0, 2}.
    target = static_cast<uint32_t>(std::lower_bound(kept_ids_.begin(), kept_ids_.end(), target) - kept_ids_.begin());
  }
  if (!used.empty() && intermediate_domains_.allocator == nullptr) mapping_flat_ = false;
  if (mapping_polys_.ids.size() > std::numeric_limits<uint32_t>::max() / 2) mapping_flat_ = false;
  if (mapping_flat_) {
    // The three steps depend on their order: ToPositions searches the list that Build sorts, and
    // Finish copies the rewritten positions. The sentinel is the slot just after the last gathered
    // value.
    intermediate_domains_.Build(std::move(used), false);
    intermediate_domains_.ToPositions(mapping_polys_.ids);
    mapping_polys_.Finish(static_cast<uint32_t>(intermediate_domains_.ids.size()));
  }

  model_flat_ = true;
  used.clear();
  // A polynomial objective must go in first: it is then polynomial 0 and the constraints follow
  // from 1. With a matrix objective the constraints start at 0, and Feasible picks its start the
  // same way.
  if (const Poly* objective = input.objective_poly()) {
    model_flat_ = CommonAllocator(*objective, input_domains_.allocator);
    model_polys_.Append(*objective);
    CollectIds(*objective, used);
  }
  for (const auto& constraint : input.constraints) {
    const Poly& left = constraint->conditional().left;
    if (!CommonAllocator(left, input_domains_.allocator)) model_flat_ = false;
    model_polys_.Append(left);
    CollectIds(left, used);
  }
  if (!used.empty() && input_domains_.allocator == nullptr) model_flat_ = false;
  if (model_polys_.ids.size() > std::numeric_limits<uint32_t>::max() / 2) model_flat_ = false;
  if (model_flat_) {
    try {
      input_domains_.Build(std::move(used), true);
      input_domains_.ToPositions(model_polys_.ids);
      model_polys_.Finish(static_cast<uint32_t>(input_domains_.ids.size()));
    } catch (const std::invalid_argument&) {
      model_flat_ = false;  // a record without a default value: the plain routine reports it
    }
  }

  if (model_flat_) {
    input_is_kept_ = input_domains_.ids == kept_ids_;
    for (const uint32_t id : input_domains_.ids) {
      // Records where each input variable sits among the decoded values. With kept_ids_ {0, 2} and
      // input ids {0, 1} the result is {0, kNone}: variable 1 has no mapping and will take its
      // default.
      const auto it = std::lower_bound(kept_ids_.begin(), kept_ids_.end(), id);
      const bool kept = it != kept_ids_.end() && *it == id;
      input_from_kept_.push_back(kept ? static_cast<uint32_t>(it - kept_ids_.begin()) : kNone);
    }
  }

  // A rough count of the array entries visited for one solution, used to decide whether helper
  // threads are worthwhile. A matrix objective adds n * n, as its evaluation reads every entry.
  cost_ = kept_ids_.size() + mapping_polys_.ids.size() + mapping_polys_.coefficients.size() +
          intermediate_domains_.ids.size() + model_polys_.ids.size() + model_polys_.coefficients.size() +
          input_domains_.ids.size();
  if (const Matrix* matrix = input.objective_matrix()) cost_ += matrix->size() * matrix->size();
}

void SolutionDecoder::Gather(const Values& intermediate, std::vector<double>& x) const {
  const std::size_t m = intermediate_domains_.ids.size();
  // The scratch vector may still hold an earlier solution of another length, so the size and the
  // sentinel are set anew on each call.
  x.resize(m + 1);
  intermediate.Gather(intermediate_domains_.ids.data(), m, x.data());
  x[m] = 1.0;  // the sentinel
}

// Tells whether the flat sums may stand in for EvaluatePoly. A false result is no error; it sends
// this solution's mapping through the plain route.
bool SolutionDecoder::MappingInDomain(const double* x) const {
  // Only a shortcut for yes: if it fails, the loop below still decides each value on its own.
  if (intermediate_domains_.all_binary && intermediate_domains_.AllBinary(x)) return true;
  for (std::size_t k = 0, n = intermediate_domains_.ids.size(); k < n; ++k) {
    // A missing value is NaN here, the default the mapping is evaluated with.
    if (!intermediate_domains_.Valid(k, x[k])) return false;
  }
  return true;
}

// Fills y with the input variables the model uses, in the order of input_domains_.ids. On false, y
// may be only partly filled in and must not be used; the caller then evaluates from the kept
// values.
bool SolutionDecoder::Load(const std::vector<double>& decoded, std::vector<double>& y) const {
  const std::size_t m = input_domains_.ids.size();
  y.resize(m + 1);
  y[m] = 1.0;  // the sentinel
  if (input_is_kept_) {
    // With identical id lists the decoded values are already in the right order, so position
    // lookups are unnecessary.
    std::copy(decoded.begin(), decoded.begin() + m, y.begin());
  } else {
    for (std::size_t k = 0; k < m; ++k) y[k] = input_from_kept_[k] == kNone ? kNaN : decoded[input_from_kept_[k]];
  }
  if (input_domains_.all_binary && input_domains_.AllBinary(y.data())) return true;
  const double* defaults = input_domains_.defaults.data();
  for (std::size_t k = 0; k < m; ++k) {
    double v = y[k];
    // Defaults go in before the domain test: y = {1, NaN} with defaults {0, 0} becomes {1, 0}. The
    // shortcut above cannot skip this step, since a NaN makes AllBinary fail.
    if (std::isnan(v)) v = defaults[k];
    if (!input_domains_.Valid(k, v)) return false;
    y[k] = v;
  }
  return true;
}

bool SolutionDecoder::Feasible(const double* y) const {
  // Skips the objective when it is polynomial 0; from there p must advance once per constraint to
  // stay in step.
  std::size_t p = input_.objective_poly() ? 1 : 0;
  for (const auto& constraint : input_.constraints) {
    if (!IsSatisfiedBy(constraint->conditional(), model_polys_.Evaluate(p++, y))) return false;
  }
  return true;
}

bool SolutionDecoder::Evaluate(const std::vector<double>& decoded, const Values& kept, double& objective,
                               bool& feasible) const {
  std::vector<double>& y = Scratch(1);
  // Returning here leaves objective and feasible unwritten, which is why Decode computes both
  // itself when it gets false.
  if (!Load(decoded, y)) return false;
  if (input_.objective_poly()) {
    objective = model_polys_.Evaluate(0, y.data());
  } else {
    // The matrix routine takes the kept values rather than y, because it looks variables up by id
    // and fills in defaults itself.
    objective = MatrixObjective(*input_.objective_matrix(), kept);
  }
  feasible = Feasible(y.data());
  return true;
}

void SolutionDecoder::DecodeVariables(const Values& intermediate, std::vector<double>& decoded) const {
  // One entry per mapped variable, not per input variable: with num_variables 4 and a mapping for
  // 1 and 3 there are two entries, which Kept pairs with those ids.
  decoded.resize(kept_ids_.size());
  if (mapping_flat_) {
    std::vector<double>& x = Scratch(kIntermediateScratch);
    Gather(intermediate, x);
    if (MappingInDomain(x.data())) {
      mapping_polys_.EvaluateEach(x.data(), targets_.data(), decoded.data());
      return;
    }
  }
  std::size_t e = 0;
  for (const auto& [id, poly] : mapping_.mapping) {
    // The filter and the visiting order must match the constructor's, or e would no longer point
    // to the target of this polynomial.
    if (id < num_variables_) decoded[targets_[e++]] = EvaluatePoly(poly, intermediate, kNaN);
  }
}

Solution SolutionDecoder::Decode(const Values& intermediate, Milliseconds time) const {
  std::vector<double>& decoded = Scratch(kDecodedScratch);
  DecodeVariables(intermediate, decoded);
  Values kept = Kept(decoded);
  double objective = 0.0;
  bool feasible = true;
  if (!model_flat_ || !Evaluate(decoded, kept, objective, feasible)) {
    objective = ObjectiveOf(input_, kept);
    feasible = FeasibleAt(input_, kept);
  }
  return Solution{std::move(kept), objective, feasible, time};
}

Values SolutionDecoder::Kept(const std::vector<double>& decoded) const {
  return Values(mapping_.allocator, num_variables_, kept_ids_, decoded.data());
}

// Fills out[begin] to out[end - 1] by index, so out must already have its full size. Calls on
// separate ranges write separate elements, which lets threads share one vector.
void SolutionDecoder::DecodeRange(const std::vector<Values>& values, std::size_t begin, std::size_t end,
                                  const std::vector<Milliseconds>* times, std::vector<Solution>& out) const {
  // Only a polynomial objective over a padded layout is summed side by side; everything
  // that may warn still runs solution by solution, in order.
  const bool lanes_apply = model_flat_ && input_.objective_poly() && model_polys_.width != 0;
  for (std::size_t first = begin; first < end; first += kLanes) {
    const std::size_t lanes = std::min(kLanes, end - first);
    if (!lanes_apply) {
      for (std::size_t i = first; i < first + lanes; ++i) {
        out[i] = Decode(values[i], times && i < times->size() ? (*times)[i] : Milliseconds(0.0));
      }
      continue;
    }
    std::vector<double>* decoded[kLanes] = {};
    Values kept[kLanes];
    bool loaded[kLanes] = {};
    double objectives[kLanes] = {};
    bool feasible[kLanes] = {};
    const double* ys[kLanes] = {};
    const double* any = nullptr;
    for (std::size_t l = 0; l < lanes; ++l) {
      // Each lane needs its own slot, as the arrays of the whole group are in use together until
      // the sums are done.
      decoded[l] = &Scratch(kDecodedScratch + l);
      DecodeVariables(values[first + l], *decoded[l]);
      kept[l] = Kept(*decoded[l]);
      std::vector<double>& y = Scratch(1 + l);
      loaded[l] = Load(*decoded[l], y);
      if (loaded[l]) {
        ys[l] = y.data();
        any = y.data();
      } else {
        // A lane whose values could not be loaded gets its final results here, and the shared sums
        // below must not overwrite them.
        objectives[l] = ObjectiveOf(input_, kept[l]);
        feasible[l] = FeasibleAt(input_, kept[l]);
      }
    }
    if (any != nullptr) {
      // A lane without loaded values reads another lane's; its sum is dropped.
      for (std::size_t l = 0; l < kLanes; ++l) {
        // This also fills the slots past a short group: with four lanes and five solutions, the
        // second group has one real lane and the other three borrow its values.
        if (ys[l] == nullptr) ys[l] = any;
      }
      double sums[kLanes];
      model_polys_.EvaluateLanes(0, ys, sums);
      bool open = false;  // some lane has no violated constraint yet
      for (std::size_t l = 0; l < lanes; ++l) {
        if (!loaded[l]) continue;
        objectives[l] = sums[l];
        feasible[l] = true;
        open = true;
      }
      // The constraints side by side too; a lane's test ends at its first violated one.
      std::size_t p = 1;
      // The scan stops once no loaded lane is still feasible. If lane 0 breaks the first
      // constraint and lane 1 meets it, open stays true and only lane 1 is tested from then on.
      // Without constraints, loaded lanes stay feasible.
      for (auto it = input_.constraints.begin(); open && it != input_.constraints.end(); ++it, ++p) {
        model_polys_.EvaluateLanes(p, ys, sums);
        open = false;
        for (std::size_t l = 0; l < lanes; ++l) {
          if (!loaded[l] || !feasible[l]) continue;
          feasible[l] = IsSatisfiedBy((*it)->conditional(), sums[l]);
          open |= feasible[l];
        }
      }
    }
    for (std::size_t l = 0; l < lanes; ++l) {
      const std::size_t i = first + l;
      const Milliseconds time = times && i < times->size() ? (*times)[i] : Milliseconds(0.0);
      out[i] = Solution{std::move(kept[l]), objectives[l], feasible[l], time};
    }
  }
}

// ---------------------------------------------------------------- all solves

namespace {

// The solutions of one solve side by side on the pool, each without side effects; one that
// would warn (a value out of its bounds) or fail is decoded again afterwards on the calling
// thread, in solution order, so warnings and errors come as a sequential decoding gives them.
void DecodeInOrder(const SolutionDecoder& decoder, const std::vector<Values>& values,
                   const std::vector<Milliseconds>* times, std::vector<Solution>& out) {
  const std::size_t count = values.size();
  const std::size_t helpers = ParallelHelpers(count, decoder.cost());
  if (helpers == 0) return decoder.DecodeRange(values, 0, count, times, out);
  // One char per solution gives each thread its own byte to write; the packed bits of vector<bool>
  // would be shared between threads.
  std::vector<char> redo(count, 0);
  // Aims at about four chunks per thread, the calling one included: 1000 solutions with 3 helpers
  // give 1000 / 16 = 62. The lower bound of 1 covers counts below the divisor.
  const std::size_t chunk = std::max<std::size_t>(1, count / ((helpers + 1) * 4));
  ParallelFor(count, chunk, helpers, [&](std::size_t begin, std::size_t end) {
    SideEffectFreeScope scope;
    for (std::size_t first = begin; first < end; first += SolutionDecoder::kLanes) {
      const std::size_t last = std::min(end, first + SolutionDecoder::kLanes);
      try {
        decoder.DecodeRange(values, first, last, times, out);
        continue;
      } catch (...) {
      }
      // One bad solution fails its whole group, so the group is repeated singly and only the
      // entries that throw again are marked. Results already written are simply replaced.
      for (std::size_t i = first; i < last; ++i) {
        try {
          decoder.DecodeRange(values, i, i + 1, times, out);
        } catch (...) {
          redo[i] = 1;
        }
      }
    }
  });
  for (std::size_t i = 0; i < count; ++i) {
    // Runs outside the scope above, so warnings can now be issued, and an exception leaves the
    // function at the earliest failing solution.
    if (redo[i]) decoder.DecodeRange(values, i, i + 1, times, out);
  }
}

}  // namespace

PerSolveSolutions DecodeSolves(const ModelConversion& conversion,
                               const std::vector<std::vector<Milliseconds>>& solution_times, const Model& input,
                               uint32_t num_variables, std::vector<Milliseconds>& solve_times) {
  using Clock = std::chrono::steady_clock;
  const auto& data = conversion.values_list.data();
  PerSolveSolutions solutions;
  solutions.reserve(data.size());
  std::optional<SolutionDecoder> decoder;
  for (std::size_t k = 0; k < data.size(); ++k) {
    const auto tk = Clock::now();
    const std::vector<Values>& values = *data[k];
    // Sized in advance because decoding assigns by index. An empty solve still adds an empty list,
    // which keeps solutions aligned with the value lists.
    auto decoded = std::make_shared<std::vector<Solution>>(values.size());
    if (!values.empty()) {
      // Built at the first solve that has values and shared by the rest, so the polynomials are
      // flattened once per call.
      if (!decoder) decoder.emplace(*conversion.mapping, input, num_variables);
      // A solve without recorded times passes null, and its solutions then carry a time of 0.
      const std::vector<Milliseconds>* times = k < solution_times.size() ? &solution_times[k] : nullptr;
      DecodeInOrder(*decoder, values, times, *decoded);
    }
    solutions.push_back(std::move(decoded));
    // Decoding time is added to the time already recorded for the solve; the first solve with
    // values also bears the cost of building the decoder.
    if (k < solve_times.size()) solve_times[k] += Milliseconds(Clock::now() - tk);
  }
  // Warnings raised while the interpreter lock was not held wait in the backlog; the caller
  // holds it and hands them on before the call returns.
  FlushDeferredOutput();
  return solutions;
}

}  // namespace libzor
