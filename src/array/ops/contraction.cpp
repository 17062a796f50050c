#include "array/ops/contraction.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <vector>

#include "array/ops/contraction_engine.hpp"
#include "core/dense_accumulator.hpp"
#include "core/monomial.hpp"
#include "module/parallel_for.hpp"
#include "module/runtime.hpp"

namespace libzor {

namespace {

constexpr const char* kOperand0Message =
    "matmul: Input operand 0 does not have enough dimensions (has 0, gufunc core with signature "
    "(n?,k),(k,m?)->(n?,m?) requires 1)";
constexpr const char* kOperand1Message =
    "matmul: Input operand 1 does not have enough dimensions (has 0, gufunc core with signature "
    "(n?,k),(k,m?)->(n?,m?) requires 1)";

// Sizes in the order of the message: operand 1's first, operand 0's second.
void CheckCore(uint64_t operand1_size, uint64_t operand0_size) {
  if (operand1_size == operand0_size) return;
  throw std::invalid_argument(
      fmt::format("matmul: Input operand 1 has a mismatch in its core dimension 0, with gufunc signature "
                  "(n?,k),(k,m?)->(n?,m?) (size {} is different from {})",
                  operand1_size, operand0_size));
}

[[noreturn]] void ThrowNotAligned(const ArrayShape& a, const ArrayShape& b, uint64_t b_extent, std::size_t b_axis,
                                  uint64_t a_extent, std::size_t a_axis) {
  throw std::invalid_argument(fmt::format("shapes ({}) and ({}) not aligned: {} (dim {}) != {} (dim {})",
                                          fmt::join(a, ", "), fmt::join(b, ", "), b_extent, b_axis, a_extent,
                                          a_axis));
}

// Axes [first, last) of an operand.
IndexGroup AxesOf(const OperandLayout& layout, std::size_t first, std::size_t last) {
  IndexGroup group;
  group.shape.assign(layout.shape.begin() + first, layout.shape.begin() + last);
  group.strides.assign(layout.strides.begin() + first, layout.strides.begin() + last);
  return group;
}

// One more axis appended to a group.
IndexGroup& Append(IndexGroup& group, uint64_t extent, std::ptrdiff_t stride) {
  group.shape.push_back(extent);
  group.strides.push_back(stride);
  return group;
}

// The operand's leading `dims` axes read at every position of `batch` (right-aligned, numpy broadcasting):
// axes the operand lacks or holds with length 1 do not move it.
IndexGroup BroadcastBatch(const ArrayShape& batch, const OperandLayout& layout, std::size_t dims) {
  IndexGroup group{batch, std::vector<std::ptrdiff_t>(batch.size(), 0)};
  for (std::size_t k = 0; k < dims; ++k) {
    const std::size_t position = batch.size() - dims + k;
    if (layout.shape[k] != 1) group.strides[position] = layout.strides[k];
  }
  return group;
}

// Batch lengths paired from the right: equal, or one of them 1; the longer shape's leading lengths as they are.
ArrayShape BroadcastBatchShapes(const OperandLayout& a, const OperandLayout& b) {
  const std::size_t da = a.ndim() - 2;
  const std::size_t db = b.ndim() - 2;
  ArrayShape batch(std::max(da, db));
  for (std::size_t k = 0; k < batch.size(); ++k) {
    const std::size_t from_right = batch.size() - 1 - k;
    const bool in_a = from_right < da;
    const bool in_b = from_right < db;
    const uint64_t x = in_a ? a.shape[da - 1 - from_right] : 1;
    const uint64_t y = in_b ? b.shape[db - 1 - from_right] : 1;
    if (!in_a) {
      batch[k] = y;
    } else if (!in_b || x == y || y == 1) {
      batch[k] = x;
    } else if (x == 1) {
      batch[k] = y;
    } else {
      throw std::invalid_argument("Invalid operand shapes");
    }
  }
  return batch;
}

// Both 1-D with one common length: a single Poly.
Contraction InnerProduct(const OperandLayout& a, const OperandLayout& b) {
  Contraction c;
  c.single = true;
  c.depth = a.shape[0];
  c.left_step = a.strides[0];
  c.right_step = b.strides[0];
  return c;
}

}  // namespace

std::vector<std::ptrdiff_t> GroupOffsets(const IndexGroup& group) {
  const uint64_t count = ShapeSize(group.shape);
  std::vector<std::ptrdiff_t> offsets;
  offsets.reserve(static_cast<std::size_t>(count));
  const std::size_t dims = group.shape.size();
  std::vector<uint64_t> index(dims, 0);
  std::ptrdiff_t offset = 0;
  for (uint64_t n = 0; n < count; ++n) {
    offsets.push_back(offset);
    for (std::size_t k = dims; k-- > 0;) {
      if (++index[k] < group.shape[k]) {
        offset += group.strides[k];
        break;
      }
      offset -= group.strides[k] * static_cast<std::ptrdiff_t>(group.shape[k] - 1);
      index[k] = 0;
    }
  }
  return offsets;
}

Contraction PlanMatMul(const OperandLayout& a, const OperandLayout& b) {
  if (a.ndim() == 0) throw std::invalid_argument(kOperand0Message);
  if (b.ndim() == 0) throw std::invalid_argument(kOperand1Message);
  const std::size_t da = a.ndim();
  const std::size_t db = b.ndim();
  if (da == 1 && db == 1) {
    CheckCore(b.shape[0], a.shape[0]);
    return InnerProduct(a, b);
  }
  Contraction c;
  ArrayShape batch;
  if (da == 1) {
    // a as a (1, k) row against every matrix of b; the row axis is left out of the result.
    CheckCore(b.shape[db - 2], a.shape[0]);
    batch.assign(b.shape.begin(), b.shape.end() - 2);
    c.left_step = a.strides[0];
    c.right_step = b.strides[db - 2];
    Append(c.right_columns, b.shape[db - 1], b.strides[db - 1]);
    c.left_batch = BroadcastBatch(batch, a, 0);
    c.right_batch = BroadcastBatch(batch, b, db - 2);
  } else if (db == 1) {
    // b as a (k, 1) column; the column axis is left out of the result.
    CheckCore(b.shape[0], a.shape[da - 1]);
    batch.assign(a.shape.begin(), a.shape.end() - 2);
    c.left_step = a.strides[da - 1];
    c.right_step = b.strides[0];
    Append(c.left_rows, a.shape[da - 2], a.strides[da - 2]);
    c.left_batch = BroadcastBatch(batch, a, da - 2);
    c.right_batch = BroadcastBatch(batch, b, 0);
  } else {
    // The core check comes before the batch broadcast.
    CheckCore(b.shape[db - 2], a.shape[da - 1]);
    batch = BroadcastBatchShapes(a, b);
    c.left_step = a.strides[da - 1];
    c.right_step = b.strides[db - 2];
    Append(c.left_rows, a.shape[da - 2], a.strides[da - 2]);
    Append(c.right_columns, b.shape[db - 1], b.strides[db - 1]);
    c.left_batch = BroadcastBatch(batch, a, da - 2);
    c.right_batch = BroadcastBatch(batch, b, db - 2);
  }
  c.depth = a.shape[da - 1];
  c.result_shape = batch;
  c.result_shape.insert(c.result_shape.end(), c.left_rows.shape.begin(), c.left_rows.shape.end());
  c.result_shape.insert(c.result_shape.end(), c.right_columns.shape.begin(), c.right_columns.shape.end());
  return c;
}

Contraction PlanScaledByScalar(const OperandLayout& array, bool array_on_left) {
  Contraction c;
  c.result_shape = array.shape;
  IndexGroup all{array.shape, array.strides};
  if (array_on_left) {
    c.left_rows = std::move(all);
  } else {
    c.right_columns = std::move(all);
  }
  return c;
}

Contraction PlanDot(const OperandLayout& a, const OperandLayout& b) {
  const std::size_t da = a.ndim();
  const std::size_t db = b.ndim();
  if (da == 0 && db == 0) {
    Contraction c;
    c.single = true;
    return c;
  }
  if (da == 0) return PlanScaledByScalar(b, false);
  if (db == 0) return PlanScaledByScalar(a, true);
  if (da == 1 && db == 1) {
    CheckCore(b.shape[0], a.shape[0]);
    return InnerProduct(a, b);
  }
  Contraction c;
  const uint64_t k = a.shape[da - 1];
  c.left_rows = AxesOf(a, 0, da - 1);
  c.left_step = a.strides[da - 1];
  if (db == 1) {
    if (b.shape[0] != k) ThrowNotAligned(a.shape, {b.shape[0], 1}, b.shape[0], 0, k, da - 1);
    c.right_step = b.strides[0];
  } else {
    if (b.shape[db - 2] != k) ThrowNotAligned(a.shape, b.shape, b.shape[db - 2], db - 2, k, da - 1);
    c.right_columns = AxesOf(b, 0, db - 2);
    Append(c.right_columns, b.shape[db - 1], b.strides[db - 1]);
    c.right_step = b.strides[db - 2];
  }
  // Leading extents of a and b are concatenated, never broadcast against each other.
  c.depth = k;
  c.result_shape = c.left_rows.shape;
  c.result_shape.insert(c.result_shape.end(), c.right_columns.shape.begin(), c.right_columns.shape.end());
  return c;
}

void AddScaled(Poly& target, const Poly& p, double x) {
  target.CheckAllocator(p);
  if (!target.allocator() && p.allocator()) target.set_allocator(p.allocator());
  if (IsWithinTolerance(x) || p.empty()) return;
  const Poly::TermMap& terms = p.terms();
  Poly::TermMap& out = target.mutable_terms();
  // Grow geometrically: an exact reservation per addition would copy the terms again every time.
  const std::size_t needed = out.size() + terms.size();
  if (needed > out.values_container().capacity()) out.reserve(std::max(needed, 2 * out.size()));
  const std::size_t n = terms.size();
  std::size_t i = 0;
  for (; i < n; ++i) {
    const auto& [key, c] = *(terms.begin() + static_cast<std::ptrdiff_t>(i));
    const double v = x * c;
    if (IsWithinTolerance(v)) break;
    target.AddTerm(key, v);
  }
  if (i == n) return;
  // A scaled copy would erase this term and move its last term into the gap, to be scaled next:
  // replay that order on the remaining positions (rare: a product within the tolerance).
  std::vector<std::size_t> order(n - i);
  for (std::size_t k = 0; k < order.size(); ++k) order[k] = i + k;
  std::size_t position = 0;
  std::size_t length = order.size();
  while (position < length) {
    const auto& [key, c] = *(terms.begin() + static_cast<std::ptrdiff_t>(order[position]));
    const double v = x * c;
    if (IsWithinTolerance(v)) {
      order[position] = order[--length];
    } else {
      target.AddTerm(key, v);
      ++position;
    }
  }
}

ScaledPolys PlanScaledPolys(const Poly* polys, std::ptrdiff_t step, std::size_t depth, std::size_t uses) {
  ScaledPolys plan;
  const auto d = static_cast<std::ptrdiff_t>(depth);
  bool linear = true;
  for (std::ptrdiff_t j = 0; j < d; ++j) {
    const Poly& p = polys[j * step];
    plan.bound += p.size();
    linear = linear && plan.cells.Add(p);
    if (!p.allocator()) continue;
    // Polynomials of different generators fail in the sequence, which says so.
    if (plan.allocator && plan.allocator != p.allocator()) return plan;
    if (!plan.allocator) plan.allocator = p.allocator();
  }
  plan.dense = linear && plan.bound != 0 && plan.bound * uses >= kMinDenseScaledTerms &&
               plan.cells.size() <= 2 * plan.bound;
  if (!plan.dense) return plan;
  std::vector<bool> seen(plan.cells.size(), false);
  plan.distinct = true;
  for (std::ptrdiff_t j = 0; j < d && plan.distinct; ++j) {
    for (const auto& [key, c] : polys[j * step].terms()) {
      auto cell = seen[plan.cells(key)];
      if (cell) {
        plan.distinct = false;
        break;
      }
      cell = true;
    }
  }
  if (plan.distinct && plan.bound < UINT32_MAX) {
    plan.flat.reserve(plan.bound);
    plan.ends.resize(depth);
    bool single = true;
    for (std::ptrdiff_t j = 0; j < d; ++j) {
      const Poly& p = polys[j * step];
      plan.flat.insert(plan.flat.end(), p.terms().begin(), p.terms().end());
      plan.ends[static_cast<std::size_t>(j)] = static_cast<uint32_t>(plan.flat.size());
      single = single && p.size() == 1;
    }
    if (single) std::vector<uint32_t>().swap(plan.ends);
  } else {
    plan.distinct = false;
  }
  return plan;
}

namespace {

enum class TableSum { kDone, kDeclined, kOutside };

// SumProductsDense over the cells of `span`, which holds the ids of the right operand; kOutside where a
// left element holds an id beyond it.
TableSum SumProductsInTable(const Poly* left, std::ptrdiff_t left_step, const Poly* right, std::ptrdiff_t right_step,
                            std::size_t depth, std::size_t products, const LinearCells& span, Poly& target) {
  if (span.lo > span.hi) return TableSum::kDeclined;
  const auto d = static_cast<std::ptrdiff_t>(depth);
  // The last place of each axis stands for "no id": keys of degree 0 and 1 have their own cells.
  const std::size_t side = span.size();
  const std::size_t none = side - 1;
  // The table (8 bytes a cell) at most 1 GiB.
  if (side > (std::size_t{1} << 14) || side * side > std::min(2 * products, std::size_t{1} << 27)) {
    return TableSum::kDeclined;
  }
  const auto place = [lo = span.lo, none](const Symbols& key, std::size_t k) {
    return key.size() > k ? std::size_t{key.ids()[k] - lo} : none;
  };
  // A key of two ids a < b has two cells: (a, b), and (b, a) for the products of x's term in a with y's
  // variable b, so that the products of one y fill one row of the table instead of a column too. Where
  // both cells of a key are met, each exactly once, their sum is the sequence's (addition commutes);
  // where either is met more often, the order of the sequence cannot be told, and the sequence runs.
  const std::size_t cells = side * side;
  std::vector<double> sums(cells, 0.0);
  // Keys met (by the cell of their sorted ids), and cells met more than once.
  std::vector<uint64_t> seen(cells / 64 + 1, 0), again(cells / 64 + 1, 0);
  const auto test_and_set = [](std::vector<uint64_t>& bits, std::size_t at) {
    uint64_t& word = bits[at / 64];
    const uint64_t bit = uint64_t{1} << (at % 64);
    const bool was = (word & bit) != 0;
    word |= bit;
    return was;
  };
  const auto is_set = [](const std::vector<uint64_t>& bits, std::size_t at) {
    return (bits[at / 64] >> (at % 64) & 1) != 0;
  };
  TermVector order;
  // Room for every key the table can tell apart (a <= b), so that the terms are never copied to grow.
  order.reserve(std::min(products, side * (side + 1) / 2));
  // One term of a product into the cell (row, column) of its key; false where the sum falls within the
  // tolerance. 0.0 marks a cell not met yet: every product coefficient and every kept sum is outside it.
  const auto add = [&](const Symbols& key, double c, std::size_t row, std::size_t column) {
    if (!test_and_set(seen, std::min(row, column) * side + std::max(row, column))) order.emplace_back(key, 0.0);
    double& sum = sums[row * side + column];
    if (sum == 0.0) {
      sum = c;
      return true;
    }
    test_and_set(again, row * side + column);
    sum += c;
    return !IsWithinTolerance(sum);
  };
  Poly result;
  for (std::ptrdiff_t j = 0; j < d; ++j) {
    const Poly& x = left[j * left_step];
    const Poly& y = right[j * right_step];
    // x linear within the span. Where y is one variable's term and x holds some variable, the product is
    // x's terms in order, each key times y's, unless two of them meet (Binary: x's constant and x's term
    // in y's variable).
    const bool single = y.size() == 1 && !y.terms().begin()->first.empty() && x.allocator() == y.allocator();
    const uint32_t v = single ? y.terms().begin()->first.ids()[0] : 0;
    bool constant = false, variable = false, same = false;
    for (const auto& [key, c] : x.terms()) {
      if (key.size() > 1) return TableSum::kDeclined;
      if (key.empty()) {
        constant = true;
        continue;
      }
      const uint32_t id = key.ids()[0];
      if (id < span.lo || id > span.hi) return TableSum::kOutside;
      variable = true;
      same = same || id == v;
    }
    if (single && variable && !(constant && same)) {
      // As x * y makes it (the allocator of x), without the product's own map.
      result.CheckAllocator(x);
      if (!result.allocator()) result.set_allocator(x.allocator());
      const auto& [ky, cy] = *y.terms().begin();
      const std::size_t row = place(ky, 0);
      for (const auto& [kx, cx] : x.terms()) {
        const double c = cx * cy;
        if (IsWithinTolerance(c)) return TableSum::kDeclined;
        Symbols key = MultiplySymbols(kx, ky, *x.allocator());
        // x's constant, or x's term in y's own variable: a key of at most one id, in its one cell.
        const std::size_t column = key.size() == 2 ? place(kx, 0) : place(key, 1);
        if (!add(key, c, key.size() == 2 ? row : place(key, 0), column)) return TableSum::kDeclined;
      }
      continue;
    }
    Poly product = x * y;
    result.CheckAllocator(product);
    if (!result.allocator() && product.allocator()) result.set_allocator(product.allocator());
    for (const auto& [key, c] : product.terms()) {
      if (key.size() > 2 || !add(key, c, place(key, 0), place(key, 1))) return TableSum::kDeclined;
    }
  }
  // Both cells of every key into the one of its sorted ids, a tile at a time (the other cell's reads run
  // down a column).
  constexpr std::size_t kTile = 64;
  for (std::size_t a0 = 0; a0 < none; a0 += kTile) {
    for (std::size_t b0 = a0; b0 < none; b0 += kTile) {
      for (std::size_t a = a0; a < std::min(a0 + kTile, none); ++a) {
        for (std::size_t b = std::max(b0, a + 1); b < std::min(b0 + kTile, none); ++b) {
          const double other = sums[b * side + a];
          if (other == 0.0) continue;
          double& sum = sums[a * side + b];
          if (sum == 0.0) {
            sum = other;
            continue;
          }
          if (is_set(again, a * side + b) || is_set(again, b * side + a)) return TableSum::kDeclined;
          sum += other;
          if (IsWithinTolerance(sum)) return TableSum::kDeclined;
        }
      }
    }
  }
  for (Term& term : order) term.second = sums[place(term.first, 0) * side + place(term.first, 1)];
  if (4 * order.size() < 3 * order.capacity()) order.shrink_to_fit();
  target = Poly(result.allocator(), Poly::TermMap::FromDistinct(std::move(order)));
  return TableSum::kDone;
}

// SumProductsDense on one thread: each key of two ids has two cells, so that the products of one y fill one
// row of the table (see SumProductsInTable); DenseSum, which reads one cell a key, serves the pool.
bool SumProductsOnOneThread(const Poly* left, std::ptrdiff_t left_step, const Poly* right, std::ptrdiff_t right_step,
                            std::size_t depth, Poly& target) {
  const auto d = static_cast<std::ptrdiff_t>(depth);
  // The ids of the right operand and of the first left element, and the number of product terms: the left
  // elements are read once, as they are summed, unless one of them holds an id beyond these.
  LinearCells span;
  std::size_t products = 0;
  for (std::ptrdiff_t j = 0; j < d; ++j) {
    if (!span.Add(right[j * right_step])) return false;
    products += left[j * left_step].size() * right[j * right_step].size();
  }
  if (products < kMinDenseProductTerms || !span.Add(left[0])) return false;
  const TableSum sum = SumProductsInTable(left, left_step, right, right_step, depth, products, span, target);
  if (sum != TableSum::kOutside) return sum == TableSum::kDone;
  for (std::ptrdiff_t j = 1; j < d; ++j) {
    if (!span.Add(left[j * left_step])) return false;
  }
  return SumProductsInTable(left, left_step, right, right_step, depth, products, span, target) == TableSum::kDone;
}

// How the products of a pair (x, y) are added: y is one variable's term and x is linear and holds some
// variable, so that the product is x's terms in order, each key times y's, unless two of them meet (Binary:
// x's constant and x's term in y's variable); the same with x's ids increasing and no constant, so that
// the terms of a thread's rows lie together; or by the general product.
enum class PairKind : uint8_t { kSingle, kSorted, kGeneral };

PairKind KindOf(const Poly& x, const Poly& y, uint32_t& lo, uint32_t& hi) {
  for (const auto& [key, c] : y.terms()) {
    for (uint32_t id : key.ids()) lo = std::min(lo, id), hi = std::max(hi, id);
  }
  const bool single = y.size() == 1 && !y.terms().begin()->first.empty() && x.allocator() == y.allocator();
  const uint32_t v = single ? y.terms().begin()->first.ids()[0] : 0;
  bool linear = true, constant = false, variable = false, same = false, increasing = true;
  uint32_t last = 0;
  for (const auto& [key, c] : x.terms()) {
    for (uint32_t id : key.ids()) lo = std::min(lo, id), hi = std::max(hi, id);
    if (key.size() > 1) {
      linear = false;
    } else if (key.empty()) {
      constant = true;
    } else {
      const uint32_t id = key.ids()[0];
      increasing = increasing && (!variable || id > last);
      last = id;
      variable = true;
      same = same || id == v;
    }
  }
  if (!single || !linear || !variable || (constant && same)) return PairKind::kGeneral;
  return increasing && !constant ? PairKind::kSorted : PairKind::kSingle;
}

// Rows of tiles of the square form's triangle; a tile's terms stay in the cache while both halves are read.
constexpr std::size_t kFormTile = 128;

enum class FormSum { kDone, kDeclined, kUnsuited };

// The rows of a square form as SumSquareForm reads them: x_j's term k, its coefficient, whether its key
// is the variable lo + k, and an address to ask the cache for ahead. Both readers are read without a
// branch: a key's ids always lie in readable memory.
struct TermRows {
  std::vector<const Term*> rows;
  double At(std::size_t j, std::size_t k) const { return rows[j][k].second; }
  const Symbols& Key(std::size_t j, std::size_t k) const { return rows[j][k].first; }
  bool InPlace(std::size_t j, std::size_t k, uint32_t lo) const {
    const Symbols& key = rows[j][k].first;
    return (key.size() == 1) & (key.ids()[0] == lo + static_cast<uint32_t>(k));
  }
  const void* Ahead(std::size_t j, std::size_t k) const { return rows[j] + k; }
};
// Rows that are forms of one LinearColumns with no term left out, whose keys were seen in place: the
// coefficient is computed as making the form's terms computes it.
struct ColumnRows {
  std::vector<const double*> rows;
  const Term* terms = nullptr;
  std::vector<double> scale;  // the terms' coefficients, read in a stream
  double At(std::size_t j, std::size_t k) const { return rows[j][k] * scale[k]; }
  const Symbols& Key(std::size_t, std::size_t k) const { return terms[k].first; }
  bool InPlace(std::size_t, std::size_t, uint32_t) const { return true; }
  const void* Ahead(std::size_t j, std::size_t k) const { return rows[j] + k; }
};

// The rows of x as forms of one LinearColumns, each with all `depth` terms, over the ids lo, ...,
// lo + depth - 1 in order; nullopt otherwise. Such rows are read without making their terms.
std::optional<ColumnRows> ColumnRowsOf(const Poly* left, std::ptrdiff_t left_step, std::size_t depth, uint32_t lo) {
  const auto d = static_cast<std::ptrdiff_t>(depth);
  const LinearColumns* columns = nullptr;
  ColumnRows rows;
  rows.rows.resize(depth);
  for (std::ptrdiff_t j = 0; j < d; ++j) {
    const ColumnForm* shared = ColumnForm::Of(left[j * left_step].terms());
    if (shared == nullptr || shared->columns() == nullptr || shared->size() != depth) return std::nullopt;
    if (columns == nullptr) {
      columns = shared->columns();
      if (columns->terms.size() != depth) return std::nullopt;
    } else if (shared->columns() != columns) {
      return std::nullopt;
    }
    rows.rows[static_cast<std::size_t>(j)] = columns->numbers.get() + shared->column() * depth;
  }
  if (columns == nullptr) return std::nullopt;
  for (std::size_t k = 0; k < depth; ++k) {
    const Symbols& key = columns->terms[k].first;
    if (key.size() != 1 || key.ids()[0] != lo + static_cast<uint32_t>(k)) return std::nullopt;
  }
  rows.terms = columns->terms.data();
  rows.scale.resize(depth);
  for (std::size_t k = 0; k < depth; ++k) rows.scale[k] = columns->terms[k].second;
  return rows;
}

// SumSquareForm once the rows are known (see there).
template <typename Rows>
FormSum SumSquareFormOf(const Rows& rows, const std::vector<double>& scale, const Poly* right, std::ptrdiff_t right_step,
                        std::size_t depth, uint32_t lo, const Poly::AllocatorPtr& allocator, Poly& target) {
  // The key of each x_j's own variable times y_j (Binary x·x = x, Ising s·s = 1): a new term of its row,
  // except a constant met before.
  std::vector<Term> own(depth);
  std::vector<uint8_t> own_new(depth, 0);
  std::vector<std::size_t> starts(depth + 1, 0);
  std::size_t constant_row = depth;
  for (std::size_t j = 0; j < depth; ++j) {
    if (!rows.InPlace(j, j, lo)) return FormSum::kUnsuited;
    const double c = rows.At(j, j) * scale[j];
    if (IsWithinTolerance(c)) return FormSum::kDeclined;
    Symbols key = MultiplySymbols(rows.Key(j, j), right[static_cast<std::ptrdiff_t>(j) * right_step].terms().data()->first,
                                  *allocator);
    if (key.size() > 2 || (key.size() == 2 && key.ids()[0] != key.ids()[1]) ||
        (key.size() == 1 && key.ids()[0] != lo + j)) {
      return FormSum::kUnsuited;
    }
    if (key.empty() && constant_row != depth) {
      double& sum = own[constant_row].second;
      sum = sum + c;
      if (IsWithinTolerance(sum)) return FormSum::kDeclined;
    } else {
      if (key.empty()) constant_row = j;
      own[j] = Term(std::move(key), c);
      own_new[j] = 1;
    }
    starts[j + 1] = starts[j] + own_new[j] + (depth - 1 - j);
  }
  TermVector out;
  UnbuiltTerms room(out, starts[depth]);
  Term* const base = room.data();
  const std::size_t tiles = (depth + kFormTile - 1) / kFormTile;
  // Tile rows by decreasing work, claimed one at a time.
  std::vector<uint8_t> done(tiles, 0);
  std::atomic<bool> unsuited{false}, declined{false};
  const std::size_t helpers = ParallelHelpers(tiles, depth * kFormTile);
  ParallelFor(tiles, 1, std::min(helpers, tiles - 1), [&](std::size_t first, std::size_t last) {
    for (std::size_t t = first; t < last; ++t) {
      if (unsuited.load(std::memory_order_relaxed) || declined.load(std::memory_order_relaxed)) return;
      const std::size_t a0 = t * kFormTile, a1 = std::min(depth, a0 + kFormTile);
      bool bad = false, cancelled = false;
      for (std::size_t a = a0; a < a1; ++a) {
        if (own_new[a]) std::construct_at(base + starts[a], own[a]);
      }
      // The other half of a tile, x_b[a]·y_b, read row by row (each a stream of the cache's lines) into
      // a table laid out as the tile's own rows.
      // 128 KiB: kept by each thread rather than on its stack.
      thread_local std::vector<double> table(kFormTile * kFormTile);
      double* const theirs = table.data();
      for (std::size_t b0 = a0; b0 < depth; b0 += kFormTile) {
        const std::size_t b1 = std::min(depth, b0 + kFormTile);
        // Each row's piece is a short stream the hardware does not foresee: the row kAhead on is asked for
        // at the place being read, term by term, so that the requests are spread over the row.
        constexpr std::size_t kAhead = 4;
        for (std::size_t b = b0; b < b1; ++b) {
          const std::size_t ahead = std::min(b + kAhead, depth - 1);
          const double yb = scale[b];
          for (std::size_t a = a0; a < std::min(a1, b); ++a) {
            __builtin_prefetch(rows.Ahead(ahead, a));
            bad |= !rows.InPlace(b, a, lo);
            theirs[(a - a0) * kFormTile + (b - b0)] = rows.At(b, a) * yb;
          }
        }
        for (std::size_t a = a0; a < a1; ++a) {
          const std::size_t ahead = std::min(a + kAhead, depth - 1);
          const double ya = scale[a];
          Term* to = base + starts[a] + own_new[a] + (std::max(b0, a + 1) - a - 1);
          const uint32_t ids[2] = {lo + static_cast<uint32_t>(a), 0};
          const double* other = theirs + (a - a0) * kFormTile - b0;
          for (std::size_t b = std::max(b0, a + 1); b < b1; ++b) {
            __builtin_prefetch(rows.Ahead(ahead, b));
            bad |= !rows.InPlace(a, b, lo);
            const double p = rows.At(a, b) * ya;
            const double q = other[b];
            const double sum = p + q;
            cancelled |= IsWithinToleranceNoBranch(p) | IsWithinToleranceNoBranch(q) | IsWithinToleranceNoBranch(sum);
            const uint32_t pair[2] = {ids[0], lo + static_cast<uint32_t>(b)};
            std::construct_at(to++, Symbols(pair, 2), sum);
          }
        }
      }
      done[t] = 1;
      if (bad) unsuited.store(true, std::memory_order_relaxed);
      if (cancelled) declined.store(true, std::memory_order_relaxed);
    }
  });
  if (unsuited.load() || declined.load()) {
    // Rows of tiles not reached are made whole before the vector goes.
    for (std::size_t t = 0; t < tiles; ++t) {
      if (done[t]) continue;
      const std::size_t a0 = t * kFormTile, a1 = std::min(depth, a0 + kFormTile);
      for (Term* to = base + starts[a0]; to != base + starts[a1]; ++to) std::construct_at(to);
    }
    room.Finish();
    return unsuited.load() ? FormSum::kUnsuited : FormSum::kDeclined;
  }
  room.Finish();
  target = Poly(allocator, Poly::TermMap::FromDistinct(std::move(out)));
  return FormSum::kDone;
}

// x_j times y_j summed over j where y_j is the term of one variable with id lo + j and x_j holds the D
// terms of ids lo, ..., lo + D - 1 in that order (a row of x @ Q against x): the key {lo + a, lo + b}, a < b,
// is met twice, first at j = a, so the sum is row a of the triangle after the key of x_a's own variable
// times y_a, with each coefficient x_a[b]·y_a + x_b[a]·y_b (addition commutes). Both halves are read tile
// by tile, and the threads write disjoint places of the result. Whether every x_j has its ids in place is
// seen on the way: kUnsuited then leaves target alone and the caller takes another path. Rows that are
// forms of LinearColumns are read from its numbers, their terms never made.
FormSum SumSquareForm(const Poly* left, std::ptrdiff_t left_step, const Poly* right, std::ptrdiff_t right_step,
                      std::size_t depth, Poly& target) {
  const auto d = static_cast<std::ptrdiff_t>(depth);
  const Poly& first = right[0];
  if (first.size() != 1 || first.terms().data()->first.size() != 1 || !first.allocator()) return FormSum::kUnsuited;
  const uint32_t lo = first.terms().data()->first.ids()[0];
  if (uint64_t{lo} + depth > UINT32_MAX) return FormSum::kUnsuited;
  const Poly::AllocatorPtr& allocator = first.allocator();
  std::vector<double> scale(depth);
  for (std::ptrdiff_t j = 0; j < d; ++j) {
    const Poly& x = left[j * left_step];
    const Poly& y = right[j * right_step];
    if (x.size() != depth || y.size() != 1 || x.allocator() != allocator || y.allocator() != allocator) {
      return FormSum::kUnsuited;
    }
    const Term& term = *y.terms().data();
    if (term.first.size() != 1 || term.first.ids()[0] != lo + static_cast<uint32_t>(j)) return FormSum::kUnsuited;
    scale[static_cast<std::size_t>(j)] = term.second;
  }
  if (std::optional<ColumnRows> columns = ColumnRowsOf(left, left_step, depth, lo)) {
    return SumSquareFormOf(*columns, scale, right, right_step, depth, lo, allocator, target);
  }
  TermRows rows;
  rows.rows.resize(depth);
  for (std::ptrdiff_t j = 0; j < d; ++j) rows.rows[static_cast<std::size_t>(j)] = left[j * left_step].terms().data();
  return SumSquareFormOf(rows, scale, right, right_step, depth, lo, allocator, target);
}

}  // namespace

bool SumProductsDense(const Poly* left, std::ptrdiff_t left_step, const Poly* right, std::ptrdiff_t right_step,
                      std::size_t depth, Poly& target) {
  if (!target.empty() || depth == 0) return false;
  const auto d = static_cast<std::ptrdiff_t>(depth);
  std::size_t products = 0;
  for (std::ptrdiff_t j = 0; j < d; ++j) products += left[j * left_step].size() * right[j * right_step].size();
  if (products < kMinDenseProductTerms || products >= UINT32_MAX) return false;
  // x_j · y_j makes the terms of y_j in order where x_j is one variable's term, each coefficient the same
  // product: x @ (Q @ x) is the square form with the operands' roles swapped.
  for (const bool swapped : {false, true}) {
    const FormSum form = swapped ? SumSquareForm(right, right_step, left, left_step, depth, target)
                                 : SumSquareForm(left, left_step, right, right_step, depth, target);
    if (form == FormSum::kDone) return true;
    if (form == FormSum::kDeclined) return false;
  }
  const std::size_t helpers = ParallelHelpers(GlobalThreadPool.get_thread_count(), products);
  if (helpers == 0) return SumProductsOnOneThread(left, left_step, right, right_step, depth, target);
  // Each pair's kind, and the ids of every key, read once on the pool.
  std::vector<PairKind> kinds(depth);
  constexpr std::size_t kChunk = 64;
  const std::size_t chunks = (depth + kChunk - 1) / kChunk;
  std::vector<std::pair<uint32_t, uint32_t>> spans(chunks, {UINT32_MAX, 0});
  ParallelFor(chunks, 1, std::min(helpers, chunks - 1), [&](std::size_t first, std::size_t last) {
    for (std::size_t k = first; k < last; ++k) {
      for (std::size_t j = k * kChunk; j < std::min(depth, (k + 1) * kChunk); ++j) {
        const auto at = static_cast<std::ptrdiff_t>(j);
        kinds[j] = KindOf(left[at * left_step], right[at * right_step], spans[k].first, spans[k].second);
      }
    }
  });
  uint32_t lo = UINT32_MAX, hi = 0;
  for (const auto& [l, h] : spans) lo = std::min(lo, l), hi = std::max(hi, h);
  const std::optional<DenseKeys> keys = DenseKeys::For(lo, hi, products);
  if (!keys) return false;

  std::mutex mutex;
  Poly::AllocatorPtr allocator;
  bool allocator_known = false;
  std::optional<TermVector> terms = DenseSum::Run(*keys, helpers, [&](DenseAdder& adder) {
    // The result's allocator, as `target += x * y` adopts it.
    Poly adopter;
    const auto [row_first, row_end] = adder.rows();
    for (std::ptrdiff_t j = 0; j < d && !adder.failed(); ++j) {
      const Poly& x = left[j * left_step];
      const Poly& y = right[j * right_step];
      const PairKind kind = kinds[static_cast<std::size_t>(j)];
      if (kind == PairKind::kGeneral) {
        Poly product = x * y;
        adopter.CheckAllocator(product);
        if (!adopter.allocator() && product.allocator()) adopter.set_allocator(product.allocator());
        for (const auto& [key, c] : product.terms()) {
          if (!adder.Add(key, c)) break;
        }
        continue;
      }
      adopter.CheckAllocator(x);
      if (!adopter.allocator()) adopter.set_allocator(x.allocator());
      const auto& [ky, cy] = *y.terms().begin();
      const uint32_t v = ky.ids()[0];
      const auto add = [&](const Term& term) {
        const auto& [kx, cx] = term;
        const double c = cx * cy;
        if (kx.empty()) {
          adder.Add(v, DenseAdder::kNone, c);
        } else if (const uint32_t u = kx.ids()[0]; u != v) {
          adder.Add(std::min(u, v), std::max(u, v), c);
        } else {
          adder.Add(MultiplySymbols(kx, ky, *x.allocator()), c);
        }
      };
      const auto begin = x.terms().begin(), end = x.terms().end();
      if (kind == PairKind::kSingle) {
        std::for_each(begin, end, add);
        continue;
      }
      // The keys {u, v} of this thread's rows: u in [row_first, row_end), or any u >= v where v is in
      // them; and the term in v itself past them, whose key may lie in row 0 (Ising s·s = 1). Before
      // them it lies in no row of this thread (v < row_first: row v, or row 0 of another thread).
      const auto at_least = [&](uint32_t id) {
        return std::partition_point(begin, end, [id](const Term& t) { return t.first.ids()[0] < id; });
      };
      auto from = v < row_first ? end : at_least(row_first);
      auto to = v < row_first ? end : v >= row_end ? at_least(row_end) : end;
      auto own = at_least(v);
      if (own != end && own->first.ids()[0] != v) own = end;
      auto at = begin;
      const auto visit = [&](auto first, auto last) {
        adder.Skip(static_cast<uint32_t>(first - at));
        std::for_each(first, last, add);
        at = last;
      };
      visit(from, to);
      if (own != end && own >= to) visit(own, own + 1);
      adder.Skip(static_cast<uint32_t>(end - at));
    }
    std::lock_guard lock(mutex);
    if (!allocator_known) {
      allocator = adopter.allocator();
      allocator_known = true;
    }
  });
  if (!terms) return false;
  if (4 * terms->size() < 3 * terms->capacity()) terms->shrink_to_fit();
  target = Poly(std::move(allocator), Poly::TermMap::FromDistinct(std::move(*terms)));
  return true;
}

PolyOrPolyArray MatMul(const PolyArray& a, const PolyArray& b) {
  return EvaluateContraction(PlanMatMul(LayoutOf(a), LayoutOf(b)), a.data(), b.data());
}

PolyOrPolyArray Dot(const PolyArray& a, const PolyArray& b) {
  return EvaluateContraction(PlanDot(LayoutOf(a), LayoutOf(b)), a.data(), b.data());
}

}  // namespace libzor
