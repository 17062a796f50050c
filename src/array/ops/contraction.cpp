#include "array/ops/contraction.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <initializer_list>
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

// One more axis appended to a group.
void Append(IndexGroup& group, uint64_t extent, std::ptrdiff_t stride) {
  group.shape.push_back(extent);
  group.strides.push_back(stride);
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

// A new label of `size`; its index.
int AddLabel(ProductPlan& plan, uint64_t size) {
  plan.sizes.push_back(size);
  return static_cast<int>(plan.sizes.size() - 1);
}

// The operand of `layout` with its axes' labels.
ProductOperand OperandOf(const OperandLayout& layout, std::vector<int> labels) {
  return ProductOperand{layout.poly, layout.shape, layout.strides, std::move(labels)};
}

// Both 1-D with one common length: a single Poly.
ProductPlan InnerProduct(const OperandLayout& a, const OperandLayout& b) {
  ProductPlan plan;
  plan.single = true;
  const int j = AddLabel(plan, a.shape[0]);
  plan.operands = {OperandOf(a, {j}), OperandOf(b, {j})};
  return plan;
}

// The labels of a result's axes as the output, each of `plan`'s labels in `labels` in order.
void SetOutput(ProductPlan& plan, std::initializer_list<const std::vector<int>*> groups) {
  for (const std::vector<int>* group : groups) plan.output.insert(plan.output.end(), group->begin(), group->end());
}

// Each label's reading by one operand: whether an axis reads it, and the sum of the strides of the axes that
// move along it (an axis of length 1 never moves).
struct Readings {
  std::vector<bool> reads;
  std::vector<std::ptrdiff_t> strides;
};

Readings ReadingsOf(const ProductOperand& operand, std::size_t labels) {
  Readings r{std::vector<bool>(labels, false), std::vector<std::ptrdiff_t>(labels, 0)};
  for (std::size_t k = 0; k < operand.labels.size(); ++k) {
    const int label = operand.labels[k];
    if (label == kNoLabel) continue;
    r.reads[static_cast<std::size_t>(label)] = true;
    if (operand.shape[k] != 1) r.strides[static_cast<std::size_t>(label)] += operand.strides[k];
  }
  return r;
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
    StepRowMajor(index, group.shape, group.strides, offset);
  }
  return offsets;
}

uint64_t TupleCount(const std::vector<uint64_t>& sizes) {
  if (std::find(sizes.begin(), sizes.end(), uint64_t{0}) != sizes.end()) return 0;
  uint64_t tuples = 1;
  for (const uint64_t size : sizes) {
    if (tuples > UINT64_MAX / size) return UINT64_MAX;
    tuples *= size;
  }
  return tuples;
}

ProductPlan PlanMatMul(const OperandLayout& a, const OperandLayout& b) {
  if (a.ndim() == 0) throw std::invalid_argument(kOperand0Message);
  if (b.ndim() == 0) throw std::invalid_argument(kOperand1Message);
  const std::size_t da = a.ndim();
  const std::size_t db = b.ndim();
  if (da == 1 && db == 1) {
    CheckCore(b.shape[0], a.shape[0]);
    return InnerProduct(a, b);
  }
  // The core check comes before the batch broadcast.
  if (da == 1) {
    CheckCore(b.shape[db - 2], a.shape[0]);
  } else if (db == 1) {
    CheckCore(b.shape[0], a.shape[da - 1]);
  } else {
    CheckCore(b.shape[db - 2], a.shape[da - 1]);
  }
  // A 1-D operand is a (1, k) row or a (k, 1) column whose promoted axis the result leaves out; its batch
  // is the other operand's.
  ArrayShape batch;
  if (da == 1) {
    batch.assign(b.shape.begin(), b.shape.end() - 2);
  } else if (db == 1) {
    batch.assign(a.shape.begin(), a.shape.end() - 2);
  } else {
    batch = BroadcastBatchShapes(a, b);
  }
  ProductPlan plan;
  std::vector<int> batch_labels, rows, columns;
  for (uint64_t size : batch) batch_labels.push_back(AddLabel(plan, size));
  // An operand's batch axes are the trailing ones of the batch (right-aligned broadcasting).
  const auto batch_axes = [&batch_labels](std::size_t dims) {
    return std::vector<int>(batch_labels.end() - static_cast<std::ptrdiff_t>(dims), batch_labels.end());
  };
  const int j = AddLabel(plan, a.shape[da - 1]);
  std::vector<int> a_labels = da == 1 ? std::vector<int>{} : batch_axes(da - 2);
  if (da > 1) {
    rows.push_back(AddLabel(plan, a.shape[da - 2]));
    a_labels.push_back(rows.back());
  }
  a_labels.push_back(j);
  std::vector<int> b_labels = db == 1 ? std::vector<int>{} : batch_axes(db - 2);
  b_labels.push_back(j);
  if (db > 1) {
    columns.push_back(AddLabel(plan, b.shape[db - 1]));
    b_labels.push_back(columns.back());
  }
  plan.operands = {OperandOf(a, std::move(a_labels)), OperandOf(b, std::move(b_labels))};
  SetOutput(plan, {&batch_labels, &rows, &columns});
  return plan;
}

ProductPlan PlanScaledByScalar(const OperandLayout& array, const OperandLayout& scalar, bool array_on_left) {
  ProductPlan plan;
  std::vector<int> labels;
  for (uint64_t size : array.shape) labels.push_back(AddLabel(plan, size));
  plan.output = labels;
  ProductOperand scaled = OperandOf(array, std::move(labels));
  ProductOperand other = OperandOf(scalar, {});
  plan.operands = array_on_left ? std::vector{scaled, other} : std::vector{other, scaled};
  return plan;
}

ProductPlan PlanDot(const OperandLayout& a, const OperandLayout& b) {
  const std::size_t da = a.ndim();
  const std::size_t db = b.ndim();
  if (da == 0 && db == 0) {
    ProductPlan plan;
    plan.single = true;
    plan.operands = {OperandOf(a, {}), OperandOf(b, {})};
    return plan;
  }
  if (da == 0) return PlanScaledByScalar(b, a, false);
  if (db == 0) return PlanScaledByScalar(a, b, true);
  if (da == 1 && db == 1) {
    CheckCore(b.shape[0], a.shape[0]);
    return InnerProduct(a, b);
  }
  const uint64_t k = a.shape[da - 1];
  if (db == 1) {
    if (b.shape[0] != k) ThrowNotAligned(a.shape, {b.shape[0], 1}, b.shape[0], 0, k, da - 1);
  } else if (b.shape[db - 2] != k) {
    ThrowNotAligned(a.shape, b.shape, b.shape[db - 2], db - 2, k, da - 1);
  }
  // Leading extents of a and b are concatenated, never broadcast against each other.
  ProductPlan plan;
  std::vector<int> rows, columns;
  for (std::size_t axis = 0; axis + 1 < da; ++axis) rows.push_back(AddLabel(plan, a.shape[axis]));
  const int j = AddLabel(plan, k);
  std::vector<int> a_labels = rows;
  a_labels.push_back(j);
  std::vector<int> b_labels;
  if (db > 1) {
    for (std::size_t axis = 0; axis + 2 < db; ++axis) columns.push_back(AddLabel(plan, b.shape[axis]));
    b_labels = columns;
    b_labels.push_back(j);
    columns.push_back(AddLabel(plan, b.shape[db - 1]));
    b_labels.push_back(columns.back());
  } else {
    b_labels.push_back(j);
  }
  plan.operands = {OperandOf(a, std::move(a_labels)), OperandOf(b, std::move(b_labels))};
  SetOutput(plan, {&rows, &columns});
  return plan;
}

std::optional<MatrixForm> MatrixFormOf(const ProductPlan& plan) {
  if (plan.operands.size() != 2) return std::nullopt;
  const std::size_t labels = plan.sizes.size();
  std::vector<bool> kept(labels, false);
  for (int label : plan.output) kept[static_cast<std::size_t>(label)] = true;
  int summed = kNoLabel;
  for (std::size_t l = 0; l < labels; ++l) {
    if (kept[l]) continue;
    if (summed != kNoLabel) return std::nullopt;
    summed = static_cast<int>(l);
  }
  const std::array<Readings, 2> readings = {ReadingsOf(plan.operands[0], labels), ReadingsOf(plan.operands[1], labels)};
  const std::size_t axes = plan.output.size();
  // The result's axes run batch, then the left operand's own, then the right operand's own. Every label both
  // read is batch; a batch label one operand lacks does not move it. The shortest batch leaves the most rows
  // and columns to the kernel: the first leading run after which the rest splits so, and of the two operand
  // orders the one of the shorter batch.
  const auto shortest_batch = [&](const Readings& left, const Readings& right, std::size_t& rows) {
    const auto run = [&](const Readings& r, std::size_t k) {
      while (k < axes && r.reads[static_cast<std::size_t>(plan.output[k])]) ++k;
      return k;
    };
    std::size_t batch = 0;
    for (std::size_t k = 0; k < axes; ++k) {
      const auto l = static_cast<std::size_t>(plan.output[k]);
      if (left.reads[l] && right.reads[l]) batch = k + 1;
    }
    while (run(right, run(left, batch)) != axes) ++batch;
    rows = run(left, batch);
    return batch;
  };
  std::size_t rows = 0, swapped_rows = 0;
  const std::size_t batch = shortest_batch(readings[0], readings[1], rows);
  const bool swapped = shortest_batch(readings[1], readings[0], swapped_rows) < batch;
  const std::size_t batch_end = swapped ? shortest_batch(readings[1], readings[0], rows) : batch;
  const Readings& left = readings[swapped ? 1 : 0];
  const Readings& right = readings[swapped ? 0 : 1];
  MatrixForm form;
  form.single = plan.single;
  form.swapped = swapped;
  for (std::size_t k = 0; k < axes; ++k) {
    const auto l = static_cast<std::size_t>(plan.output[k]);
    const uint64_t size = plan.sizes[l];
    form.result_shape.push_back(size);
    if (k < batch_end) {
      Append(form.left_batch, size, left.strides[l]);
      Append(form.right_batch, size, right.strides[l]);
    } else if (k < rows) {
      Append(form.left_rows, size, left.strides[l]);
    } else {
      Append(form.right_columns, size, right.strides[l]);
    }
  }
  if (summed != kNoLabel) {
    const auto l = static_cast<std::size_t>(summed);
    form.depth = plan.sizes[l];
    form.left_step = left.strides[l];
    form.right_step = right.strides[l];
  }
  return form;
}

ProductAlgorithm ChooseProductAlgorithm(const ProductPlan& plan, const std::optional<MatrixForm>& form) {
  if (!form) return ProductAlgorithm::kLabelled;
  if (plan.order == SumOrder::kWholeProducts) return ProductAlgorithm::kMatrix;
  // Term by term, the kernel's scaled sums keep that order; its sums of two polynomials' products and its
  // scalar sums do not. A batch of small matrices costs the kernel its set-up per matrix: the labelled sum
  // steps through them.
  const bool one_numeric = plan.operands[0].poly != plan.operands[1].poly;
  const uint64_t work = ShapeSize(form->left_rows.shape) * ShapeSize(form->right_columns.shape) * form->depth;
  return one_numeric && !plan.single && work >= kMinMatrixWork ? ProductAlgorithm::kMatrix
                                                               : ProductAlgorithm::kLabelled;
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

void AddScaledTerms(Poly& target, const Poly& p, double x) {
  if (const Poly::AllocatorPtr& allocator = p.allocator()) {
    if (!target.allocator()) {
      target.set_allocator(allocator);
    } else if (target.allocator() != allocator) {
      ThrowDifferentAllocator();
    }
  }
  if (IsWithinTolerance(x)) return;
  for (const auto& [key, c] : p.terms()) {
    const double v = c * x;
    if (!IsWithinTolerance(v)) target.AddTerm(key, v);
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
  plan.sum = PlanSum(SumProfile{.degree = linear ? std::size_t{1} : SumProfile::kUnknown,
                                .terms = plan.bound,
                                .sums = uses,
                                .factors = 1,
                                .products = depth,
                                .id_span = plan.cells.size() - 1});
  plan.dense = plan.sum.first == SumBackend::kDenseTable;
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

// The sum of products on one thread over the cells of `span`, which holds the ids of the right operand; kOutside where a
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

// SumProducts's dense rows on one thread: each key of two ids has two cells, so that the products of one y fill one
// row of the table (see SumProductsInTable); DenseSum, which reads one cell a key, serves the pool.
bool SumProductsOnOneThread(const Poly* left, std::ptrdiff_t left_step, const Poly* right, std::ptrdiff_t right_step,
                            std::size_t depth, std::size_t products, Poly& target) {
  const auto d = static_cast<std::ptrdiff_t>(depth);
  // The ids of the right operand and of the first left element: the left elements are read once, as they
  // are summed, unless one of them holds an id beyond these.
  LinearCells span;
  for (std::ptrdiff_t j = 0; j < d; ++j) {
    if (!span.Add(right[j * right_step])) return false;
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
                        std::size_t depth, uint32_t lo, const Poly::AllocatorPtr& allocator, std::size_t most_constants,
                        Poly& target) {
  // The key of each x_j's own variable times y_j (Binary x·x = x, Ising s·s = 1): a new term of its row,
  // except a constant met before.
  std::vector<Term> own(depth);
  std::vector<uint8_t> own_new(depth, 0);
  std::vector<std::size_t> starts(depth + 1, 0);
  std::size_t constant_row = depth, constants = 0;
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
    if (key.empty() && ++constants > most_constants) return FormSum::kDeclined;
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
// forms of LinearColumns are read from its numbers, their terms never made. Every key but the constant
// (Ising s·s = 1) meets at most two products; kDeclined where the constant meets more than `most_constants`.
FormSum SumSquareForm(const Poly* left, std::ptrdiff_t left_step, const Poly* right, std::ptrdiff_t right_step,
                      std::size_t depth, std::size_t most_constants, Poly& target) {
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
    return SumSquareFormOf(*columns, scale, right, right_step, depth, lo, allocator, most_constants, target);
  }
  TermRows rows;
  rows.rows.resize(depth);
  for (std::ptrdiff_t j = 0; j < d; ++j) rows.rows[static_cast<std::size_t>(j)] = left[j * left_step].terms().data();
  return SumSquareFormOf(rows, scale, right, right_step, depth, lo, allocator, most_constants, target);
}

// The square form of x_j · y_j or, x_j being one variable's term, of y_j · x_j: x_j · y_j then makes the terms
// of y_j in order, each coefficient the same product (x @ (Q @ x) is the square form with the roles swapped).
FormSum SumEitherSquareForm(const Poly* left, std::ptrdiff_t left_step, const Poly* right, std::ptrdiff_t right_step,
                            std::size_t depth, std::size_t most_constants, Poly& target) {
  for (const bool swapped : {false, true}) {
    const FormSum form = swapped ? SumSquareForm(right, right_step, left, left_step, depth, most_constants, target)
                                 : SumSquareForm(left, left_step, right, right_step, depth, most_constants, target);
    if (form != FormSum::kUnsuited) return form;
  }
  return FormSum::kUnsuited;
}

// The product terms of x_j · y_j over j.
std::size_t ProductTerms(const Poly* left, std::ptrdiff_t left_step, const Poly* right, std::ptrdiff_t right_step,
                         std::size_t depth) {
  std::size_t products = 0;
  for (std::size_t j = 0; j < depth; ++j) {
    const auto at = static_cast<std::ptrdiff_t>(j);
    products += left[at * left_step].size() * right[at * right_step].size();
  }
  return products;
}

}  // namespace

bool SumProductsAsSquareForm(const Poly* left, std::ptrdiff_t left_step, const Poly* right, std::ptrdiff_t right_step,
                             std::size_t depth, SumOrder order, Poly& target) {
  if (!target.empty() || depth == 0) return false;
  // A square form pairs elements of `depth` terms each with single terms: depth² products, known without
  // reading every element (an inner product of long vectors of single terms is never one).
  const SumProfile profile{.terms = depth * depth, .fresh_keys = true, .factors = 2, .products = depth,
                           .square_form = left[0].size() == depth || right[0].size() == depth};
  if (PlanSum(profile).first != SumBackend::kTriangle) return false;
  // In partial sums a key met three times may be added in another grouping than in order.
  const std::size_t most_constants = order == SumOrder::kWholeProducts ? SIZE_MAX : 2;
  return SumEitherSquareForm(left, left_step, right, right_step, depth, most_constants, target) == FormSum::kDone;
}

namespace {

// SumProducts in the dense rows on the pool (`helpers` of it), of `products` product terms.
bool SumProductsOnPool(const Poly* left, std::ptrdiff_t left_step, const Poly* right, std::ptrdiff_t right_step,
                       std::size_t depth, std::size_t products, std::size_t helpers, Poly& target) {
  const auto d = static_cast<std::ptrdiff_t>(depth);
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

}  // namespace

SumBackend SumProducts(const Poly* left, std::ptrdiff_t left_step, const Poly* right, std::ptrdiff_t right_step,
                       std::size_t depth, Poly& target) {
  const auto d = static_cast<std::ptrdiff_t>(depth);
  SumPlan plan;
  std::size_t products = 0, helpers = 0;
  if (target.empty() && depth != 0) {
    products = ProductTerms(left, left_step, right, right_step, depth);
    helpers = ParallelHelpers(GlobalThreadPool.get_thread_count(), products);
    plan = PlanSum(SumProfile{.terms = products, .threads = helpers + 1, .fresh_keys = true, .factors = 2,
                              .products = depth, .square_form = left[0].size() == depth || right[0].size() == depth});
  }
  return ServeSum(plan, [&](SumBackend backend) {
    switch (backend) {
      case SumBackend::kTriangle:
        return SumEitherSquareForm(left, left_step, right, right_step, depth, SIZE_MAX, target) == FormSum::kDone;
      case SumBackend::kDenseRows:
        // One thread fills a table of two cells a key (see SumProductsInTable); the pool the rows.
        if (helpers == 0) return SumProductsOnOneThread(left, left_step, right, right_step, depth, products, target);
        return SumProductsOnPool(left, left_step, right, right_step, depth, products, helpers, target);
      case SumBackend::kOrderedMap:
        for (std::ptrdiff_t j = 0; j < d; ++j) target += left[j * left_step] * right[j * right_step];
        return true;
      default: return false;
    }
  });
}

PolyOrPolyArray MatMul(const PolyArray& a, const PolyArray& b) {
  return EvaluateProduct(PlanMatMul(LayoutOf(a), LayoutOf(b)), {&a, &b}, MakePolyArray);
}

PolyOrPolyArray Dot(const PolyArray& a, const PolyArray& b) {
  return EvaluateProduct(PlanDot(LayoutOf(a), LayoutOf(b)), {&a, &b}, MakePolyArray);
}

void ContractInto(const MatrixForm& form, SumOrder order, const Poly* left, const Poly* right, Poly* out) {
  Contract(form, order, left, right, out);
}

}  // namespace libzor
