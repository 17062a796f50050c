// The matrix kernel of the product engine: over a plan's matrix form
// (contraction_plan.hpp), result element (g, i, l) of a row-major (G, N, M)
// buffer receives left[g, i, j] * right[g, j, l] for j = 0 .. depth-1 in
// increasing order. Where each operand's elements lie is described by index
// groups (a shape with element strides, walked row-major), so strided views,
// broadcast batches and promoted vectors are read in place. Only the kernel
// depends on the element types; it is instantiated once per operand-order
// family in its own translation unit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cassert>
#include <memory>
#include <stdexcept>
#include <type_traits>
#include <vector>

#include "array/column_forms.hpp"
#include "array/poly_array.hpp"
#include "array/ops/contraction_plan.hpp"
#include "array/poly_or_poly_array.hpp"
#include "core/poly.hpp"
#include "core/term_sink.hpp"
#include "module/parallel_for.hpp"

namespace libzor {

/// The value a numpy element takes in a product: bool by its byte, integers rounded to nearest.
template <typename T>
inline double ElementValue(const T& value) {
  if constexpr (std::is_same_v<T, bool>) {
    return *reinterpret_cast<const uint8_t*>(&value) != 0 ? 1.0 : 0.0;
  } else {
    return static_cast<double>(value);
  }
}

/// target += x * p, exactly as adding a scaled copy of p by move (same allocator rule and term order),
/// without making the copy.
void AddScaled(Poly& target, const Poly& p, double x);

/// target += x * p term by term: each product outside the tolerance added as it is made, the others left out.
void AddScaledTerms(Poly& target, const Poly& p, double x);

/// target += x * p in the sum order `order`.
inline void AddScaledInOrder(Poly& target, const Poly& p, double x, SumOrder order) {
  if (order == SumOrder::kWholeProducts) {
    AddScaled(target, p, x);
  } else {
    AddScaledTerms(target, p, x);
  }
}

/// An empty target = the sum over j of left[j * left_step] * right[j * right_step], exactly as
/// `target += x * y` in increasing j makes it (same coefficients, same term order), by the backend the
/// planner picks: a square form's triangle, the dense rows (where every operand is linear, so that every
/// product key holds at most two ids), else the sequence itself. The backend that served.
SumBackend SumProducts(const Poly* left, std::ptrdiff_t left_step, const Poly* right, std::ptrdiff_t right_step,
                       std::size_t depth, Poly& target);

/// Most terms reserved up front for one element of a product with a numeric operand.
inline constexpr std::size_t kMaxContractionReservation = std::size_t{1} << 20;

/// The ids of linear polynomials as cells of a table: every id of [lo, lo + span) its own, the constant
/// the last. False where a polynomial is not linear.
struct LinearCells {
  uint32_t lo = UINT32_MAX;
  uint32_t hi = 0;
  bool Add(const Poly& p) {
    for (const auto& [key, c] : p.terms()) {
      if (key.size() > 1) return false;
      if (key.size() == 1) {
        lo = std::min(lo, key.ids()[0]);
        hi = std::max(hi, key.ids()[0]);
      }
    }
    return true;
  }
  std::size_t size() const { return lo > hi ? 1 : std::size_t{hi - lo} + 2; }
  std::size_t operator()(const Symbols& key) const { return key.empty() ? size() - 1 : key.ids()[0] - lo; }
};

/// What SumScaledDense needs of the polynomials of one sum, the same for every sum that meets them with
/// other numbers (a row of a @ b against each column of b): whether they are linear and over one
/// allocator, their cells, their terms in all, and whether every key comes once.
struct ScaledPolys {
  SumPlan sum;            // the planner's backends for them
  bool dense = false;     // SumScaledDense may be tried: the plan's table
  bool distinct = false;  // no key comes twice: no sum to look up
  LinearCells cells;
  std::size_t bound = 0;  // terms in all
  Poly::AllocatorPtr allocator;  // the first met, in increasing j
  // Where distinct: the terms of every polynomial in increasing j, read by every sum in one stream, and
  // where each polynomial's end among them (none where each holds one term).
  TermVector flat;
  std::vector<uint32_t> ends;
};

/// The plan of the polynomials of `uses` sums.
ScaledPolys PlanScaledPolys(const Poly* polys, std::ptrdiff_t step, std::size_t depth, std::size_t uses);

/// Writes the terms of the sum of a distinct plan's polynomials, polys[j] scaled by numbers[j * number_step],
/// from `to` on, skipping zero numbers; the end of the terms written, `kept` false at the first product within
/// the tolerance. Every call inlined: a key's copy is a few stores.
template <typename T>
[[gnu::flatten]] Term* WriteScaledTerms(const ScaledPolys& plan, const T* numbers, std::ptrdiff_t number_step,
                                        std::size_t depth, Term* to, bool& kept) {
  const Term* const terms = plan.flat.data();
  const auto d = static_cast<std::ptrdiff_t>(depth);
  // One loop, instantiated for each way the polynomials' ends are known.
  const auto write = [&](auto end_of) {
    for (std::ptrdiff_t j = 0, k = 0; j < d; ++j) {
      const double x = ElementValue(numbers[j * number_step]);
      const std::ptrdiff_t last = end_of(j);
      if (IsWithinTolerance(x)) {
        k = last;
        continue;
      }
      for (; k < last; ++k) {
        const double v = x * terms[k].second;
        if (IsWithinTolerance(v)) {
          kept = false;
          return to;
        }
        std::construct_at(to++, terms[k].first, v);
      }
    }
    return to;
  };
  // Where no ends are kept, each polynomial is one term.
  if (plan.ends.empty()) return write([](std::ptrdiff_t j) { return j + 1; });
  return write([&ends = plan.ends](std::ptrdiff_t j) { return static_cast<std::ptrdiff_t>(ends[j]); });
}

/// An empty target = the sum over j of polys[j * step] scaled by numbers[j * number_step], exactly as
/// AddScaled in increasing j makes it, with each key's place found in a table by its id instead of a
/// map: taken where `plan` (of these polynomials) allows it. False leaves `target` as it was (also where
/// a product or a sum falls within the tolerance, which the sequence would drop or erase). `places` is
/// scratch kept between calls.
template <typename T>
bool SumScaledDense(const ScaledPolys& plan, const Poly* polys, std::ptrdiff_t step, const T* numbers,
                    std::ptrdiff_t number_step, std::size_t depth, Poly& target, std::vector<uint32_t>& places) {
  if (!plan.dense || !target.empty()) return false;
  const auto d = static_cast<std::ptrdiff_t>(depth);
  if (plan.distinct) {
    // Every key once: the terms are written in place, room made for all of them and the tail left by
    // zero numbers given back.
    TermVector out;
    UnbuiltTerms room(out, plan.bound);
    bool kept = true;
    Term* to = WriteScaledTerms(plan, numbers, number_step, depth, room.data(), kept);
    room.Finish(static_cast<std::size_t>(to - room.data()));
    if (!kept) return false;
    target = Poly(plan.allocator, Poly::TermMap::FromDistinct(std::move(out)));
    return true;
  }
  constexpr uint32_t kAbsent = UINT32_MAX;
  places.assign(plan.cells.size(), kAbsent);
  TermVector order;
  order.reserve(std::min(plan.bound, kMaxContractionReservation));
  for (std::ptrdiff_t j = 0; j < d; ++j) {
    const Poly& p = polys[j * step];
    const double x = ElementValue(numbers[j * number_step]);
    if (IsWithinTolerance(x) || p.empty()) continue;
    for (const auto& [key, c] : p.terms()) {
      const double v = x * c;
      if (IsWithinTolerance(v)) return false;
      uint32_t& place = places[plan.cells(key)];
      if (place == kAbsent) {
        place = static_cast<uint32_t>(order.size());
        order.emplace_back(key, v);
        continue;
      }
      double& sum = order[place].second;
      sum = sum + v;
      if (IsWithinTolerance(sum)) return false;
    }
  }
  if (4 * order.size() < 3 * order.capacity()) order.shrink_to_fit();
  target = Poly(plan.allocator, Poly::TermMap::FromDistinct(std::move(order)));
  return true;
}

/// target = the sum over j of polys[j * step] times numbers[j * number_step], in increasing j, each product
/// added in `order`. The one place where the kernel sums scaled polynomials: the table, else the sequence.
template <typename T>
void SumScaled(const ScaledPolys& plan, const Poly* polys, std::ptrdiff_t step, const T* numbers,
               std::ptrdiff_t number_step, std::size_t depth, Poly& target, std::vector<uint32_t>& places,
               SumOrder order = SumOrder::kWholeProducts) {
  ServeSum(plan.sum, [&](SumBackend backend) {
    if (backend == SumBackend::kDenseTable) {
      return SumScaledDense(plan, polys, step, numbers, number_step, depth, target, places);
    }
    if (backend != SumBackend::kOrderedMap) return false;
    // Room for every term the scaled polynomials could bring, so the sum never regrows; what merging
    // leaves unused is given back below.
    target.mutable_terms().reserve(std::min(plan.bound, kMaxContractionReservation));
    const auto d = static_cast<std::ptrdiff_t>(depth);
    for (std::ptrdiff_t j = 0; j < d; ++j) {
      AddScaledInOrder(target, polys[j * step], ElementValue(numbers[j * number_step]), order);
    }
    Poly::TermMap& terms = target.mutable_terms();
    if (4 * terms.size() < 3 * terms.values_container().capacity()) terms.shrink_to_fit();
    return true;
  });
}

/// Most numbers of a block of columns copied out of a matrix whose columns are strided (8 bytes each):
/// the block's panel stays in the cache while its sums read it.
inline constexpr std::size_t kMaxPanelNumbers = std::size_t{1} << 15;

/// Fewest products of a matrix by rows of single-term polynomials for which the result is held as forms
/// of LinearColumns.
inline constexpr std::size_t kMinColumnProducts = std::size_t{1} << 16;

/// The kernel's polynomials-times-numbers product of one batch where every row's polynomials are single
/// terms of distinct keys (a vector of variables times a matrix): the numbers are read once into one row
/// per result column, and each result element of more than TermMap::kScan terms whose products all lie
/// beyond the tolerance is the form of LinearColumns over its row's terms, made only when read; every
/// other element SumScaled makes, as the panels would. False, with nothing written, where the products
/// are too few or the forms would not take at most half the memory of their terms (a sparse matrix).
template <typename R>
bool ContractIntoColumns(const MatrixForm& c, SumOrder order, const std::vector<ScaledPolys>& plans, const Poly* left_matrix,
                         const std::vector<std::ptrdiff_t>& rows, const R* right_matrix,
                         const std::vector<std::ptrdiff_t>& columns, Poly* out) {
  const std::size_t n = rows.size(), m = columns.size(), depth = c.depth;
  if (depth <= TermMap::kScan || n * m * depth < kMinColumnProducts) return false;
  for (const ScaledPolys& plan : plans) {
    if (!plan.dense || !plan.distinct || !plan.ends.empty() || plan.flat.size() != depth) return false;
  }
  // Blocks of columns, each read in square tiles of the matrix (both the matrix's rows and the columns'
  // rows of numbers then stream through the cache) and checked while it is at hand: how many of a
  // column's numbers lie beyond the tolerance, and whether a row's product with one falls within it.
  constexpr std::size_t kTile = 32;
  const std::size_t helpers = ParallelHelpers(m, n * depth);
  const std::size_t blocks = (m + kTile - 1) / kTile;
  std::shared_ptr<double[]> numbers = std::make_shared_for_overwrite<double[]>(m * depth);
  std::vector<std::size_t> counts(m, 0);
  std::vector<uint8_t> kept(n * m, 0);  // element (i, l) is made a form
  ParallelFor(blocks, 1, std::min(helpers, blocks - 1), [&](std::size_t first, std::size_t last) {
    for (std::size_t t = first; t < last; ++t) {
      const std::size_t l0 = t * kTile, l1 = std::min(m, l0 + kTile);
      for (std::size_t j0 = 0; j0 < depth; j0 += kTile) {
        const std::size_t j1 = std::min(depth, j0 + kTile);
        for (std::size_t l = l0; l < l1; ++l) {
          const R* at = right_matrix + columns[l];
          double* to = numbers.get() + l * depth;
          for (std::size_t j = j0; j < j1; ++j) to[j] = ElementValue(at[static_cast<std::ptrdiff_t>(j) * c.right_step]);
        }
      }
      for (std::size_t l = l0; l < l1; ++l) {
        const double* column = numbers.get() + l * depth;
        std::size_t count = 0;
        for (std::size_t k = 0; k < depth; ++k) count += !IsWithinToleranceNoBranch(column[k]);
        counts[l] = count;
        for (std::size_t i = 0; i < n; ++i) {
          const Term* keys = plans[i].flat.data();
          bool vanishes = false;
          for (std::size_t k = 0; k < depth; ++k) {
            vanishes |= !IsWithinToleranceNoBranch(column[k]) & IsWithinToleranceNoBranch(column[k] * keys[k].second);
          }
          kept[i * m + l] = count > TermMap::kScan && !vanishes;
        }
      }
    }
  });
  std::size_t terms = 0;
  for (const std::size_t count : counts) terms += count;
  if (terms * n * sizeof(Term) < 2 * m * depth * sizeof(double)) return false;
  std::vector<std::shared_ptr<const LinearColumns>> forms(n);
  for (std::size_t i = 0; i < n; ++i) forms[i] = std::make_shared<LinearColumns>(LinearColumns{plans[i].flat, numbers});
  ParallelFor(blocks, 1, std::min(helpers, blocks - 1), [&](std::size_t first, std::size_t last) {
    std::vector<uint32_t> places;
    for (std::size_t t = first; t < last; ++t) {
      for (std::size_t i = 0; i < n; ++i) {
        Poly* out_row = out + i * m;
        for (std::size_t l = t * kTile; l < std::min(m, (t + 1) * kTile); ++l) {
          if (kept[i * m + l]) {
            out_row[l] = Poly(plans[i].allocator, ColumnForm::Map(forms[i], l, counts[l]));
          } else {
            SumScaled(plans[i], left_matrix + rows[i], c.left_step, numbers.get() + l * depth, 1, depth, out_row[l],
                      places, order);
          }
        }
      }
    }
  });
  return true;
}

/// The kernel over offset tables; `out` is the row-major (G, N, M) buffer. Sums of two polynomials'
/// products are taken in whole products only (see ChooseProductAlgorithm).
template <typename L, typename R>
void Contract(const MatrixForm& c, SumOrder order, const L* left, const R* right, Poly* out) {
  const std::vector<std::ptrdiff_t> left_batch = GroupOffsets(c.left_batch);
  const std::vector<std::ptrdiff_t> right_batch = GroupOffsets(c.right_batch);
  const std::vector<std::ptrdiff_t> rows = GroupOffsets(c.left_rows);
  const std::vector<std::ptrdiff_t> columns = GroupOffsets(c.right_columns);
  const std::size_t n = rows.size();
  const std::size_t m = columns.size();
  const auto depth = static_cast<std::ptrdiff_t>(c.depth);
  for (std::size_t g = 0; g < left_batch.size(); ++g) {
    const L* left_matrix = left + left_batch[g];
    const R* right_matrix = right + right_batch[g];
    if constexpr (std::is_same_v<L, Poly> && !std::is_same_v<R, Poly>) {
      // A row's polynomials meet every column: planned once. A column strided in memory (one cache line
      // and page per j of a row-major matrix) is read through a panel of a few columns laid out along j.
      const bool panel = m > 1 && c.right_step != 1 && c.depth != 0;
      std::vector<ScaledPolys> plans(n);
      for (std::size_t i = 0; i < n; ++i) plans[i] = PlanScaledPolys(left_matrix + rows[i], c.left_step, c.depth, m);
      if (ContractIntoColumns(c, order, plans, left_matrix, rows, right_matrix, columns, out + g * n * m)) continue;
      // Every result element is a sum of its own: blocks of columns go to the pool as they are, a few
      // blocks a thread so that none waits long for the last.
      const std::size_t helpers = ParallelHelpers(m, n * c.depth);
      std::size_t block = std::min<std::size_t>(256, std::max<std::size_t>(8, m / (4 * (helpers + 1))));
      if (panel) block = std::max<std::size_t>(1, std::min<std::size_t>(block, kMaxPanelNumbers / c.depth));
      block = std::min(block, m);
      const std::size_t blocks = (m + block - 1) / block;
      ParallelFor(blocks, 1, std::min(helpers, blocks - 1), [&](std::size_t first, std::size_t last) {
        std::vector<double> numbers(panel ? block * c.depth : 0);
        std::vector<uint32_t> places;
        for (std::size_t l0 = first * block; l0 < std::min(m, last * block); l0 += block) {
          const std::size_t l1 = std::min(m, l0 + block);
          if (panel) {
            // Each j's numbers lie a row of the matrix apart, a pattern the hardware does not foresee: the
            // rows ahead are asked for.
            constexpr std::ptrdiff_t kAhead = 16;
            for (std::ptrdiff_t j = 0; j < depth; ++j) {
              const R* at = right_matrix + j * c.right_step;
              if (j + kAhead < depth) {
                __builtin_prefetch(at + kAhead * c.right_step + columns[l0]);
                __builtin_prefetch(at + kAhead * c.right_step + columns[l1 - 1]);
              }
              for (std::size_t l = l0; l < l1; ++l) numbers[(l - l0) * c.depth + j] = ElementValue(at[columns[l]]);
            }
          }
          // One result element at a time, its sum over j in increasing order: its terms stay in the cache
          // while they grow, instead of every element of the row being visited once per j.
          for (std::size_t i = 0; i < n; ++i) {
            const Poly* left_row = left_matrix + rows[i];
            Poly* out_row = out + (g * n + i) * m;
            for (std::size_t l = l0; l < l1; ++l) {
              if (panel) {
                SumScaled(plans[i], left_row, c.left_step, numbers.data() + (l - l0) * c.depth, 1, c.depth,
                          out_row[l], places, order);
              } else {
                SumScaled(plans[i], left_row, c.left_step, right_matrix + columns[l], c.right_step, c.depth,
                          out_row[l], places, order);
              }
            }
          }
        }
      });
    } else if constexpr (!std::is_same_v<L, Poly>) {
      // A column's polynomials meet every row: planned once.
      std::vector<ScaledPolys> plans(m);
      for (std::size_t l = 0; l < m; ++l) plans[l] = PlanScaledPolys(right_matrix + columns[l], c.right_step, c.depth, n);
      ParallelFor(n, 1, ParallelHelpers(n, m * c.depth), [&](std::size_t first, std::size_t last) {
        std::vector<uint32_t> places;
        for (std::size_t i = first; i < last; ++i) {
          const L* left_row = left_matrix + rows[i];
          Poly* out_row = out + (g * n + i) * m;
          for (std::size_t l = 0; l < m; ++l) {
            SumScaled(plans[l], right_matrix + columns[l], c.right_step, left_row, c.left_step, c.depth, out_row[l],
                      places, order);
          }
        }
      });
    } else {
      assert(order == SumOrder::kWholeProducts);
      for (std::size_t i = 0; i < n; ++i) {
        const L* left_row = left_matrix + rows[i];
        Poly* out_row = out + (g * n + i) * m;
        for (std::size_t l = 0; l < m; ++l) {
          SumProducts(left_row, c.left_step, right_matrix + columns[l], c.right_step, c.depth, out_row[l]);
        }
      }
    }
  }
}

/// The product of two typed operands: the plan's matrix form into a new result. Their spellings plan whole
/// products of two operands, which the matrix kernel always takes.
template <typename L, typename R>
PolyOrPolyArray EvaluateProduct(const ProductPlan& plan, const L* left, const R* right) {
  const std::optional<MatrixForm> form = MatrixFormOf(plan);
  if (!form || form->swapped || ChooseProductAlgorithm(plan, form) != ProductAlgorithm::kMatrix) {
    throw std::logic_error("a product of two operands without its matrix form");
  }
  if (form->single) {
    Poly result;
    Contract(*form, plan.order, left, right, &result);
    return result;
  }
  // The buffer first: an impossible size fails as MemoryError before any table is built.
  PolyArray result = MakePolyArray(form->result_shape);
  if (result.size() != 0) Contract(*form, plan.order, left, right, result.data());
  return result;
}

}  // namespace libzor
