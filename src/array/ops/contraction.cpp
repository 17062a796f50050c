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

ScaledPolys PlanScaledPolys(const Poly* polys, std::ptrdiff_t step, std::size_t depth) {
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
  plan.dense = linear && plan.bound >= kMinDenseScaledTerms && plan.cells.size() <= 2 * plan.bound;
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
  return plan;
}

namespace {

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

}  // namespace

bool SumProductsDense(const Poly* left, std::ptrdiff_t left_step, const Poly* right, std::ptrdiff_t right_step,
                      std::size_t depth, Poly& target) {
  if (!target.empty() || depth == 0) return false;
  const auto d = static_cast<std::ptrdiff_t>(depth);
  std::size_t products = 0;
  for (std::ptrdiff_t j = 0; j < d; ++j) products += left[j * left_step].size() * right[j * right_step].size();
  if (products < kMinDenseProductTerms || products >= UINT32_MAX) return false;
  // Each pair's kind, and the ids of every key, read once on the pool.
  std::vector<PairKind> kinds(depth);
  constexpr std::size_t kChunk = 64;
  const std::size_t chunks = (depth + kChunk - 1) / kChunk;
  std::vector<std::pair<uint32_t, uint32_t>> spans(chunks, {UINT32_MAX, 0});
  const std::size_t helpers = ParallelHelpers(GlobalThreadPool.get_thread_count(), products);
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
