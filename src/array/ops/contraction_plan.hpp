// The plan of every array product, whatever spelled it (`@`, `dot`, `matmul`,
// `einsum`, a polynomial times a numeric array): the operands with the label
// each axis reads, the labels of the result, and the order in which each sum
// takes its products. The spelling parses and checks its arguments and makes
// the plan; the evaluator picks the algorithm from the plan alone (shape,
// sizes, operand kinds, order).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <type_traits>
#include <variant>
#include <vector>

#include "array/ndarray.hpp"
#include "array/poly_array.hpp"
#include "array/poly_or_poly_array.hpp"

namespace libzor {

/// How the products of one sum enter it. An output order is part of the plan: each algorithm reproduces
/// the order it serves, so that a result never depends on which one ran.
enum class SumOrder : uint8_t {
  /// Each product made as a polynomial, then added, in increasing index of the summed label: one partial sum.
  kWholeProducts,
  /// Each term of a product added as it is made, those within the tolerance left out; a sum to one
  /// polynomial taken in a fixed number of partial sums along the longest label, added in order.
  kTermByTerm,
};

/// The label of an axis that always reads index 0 (broadcast from another length).
inline constexpr int kNoLabel = -1;

/// One operand: its kind, its shape and element strides, and the label each axis reads.
struct ProductOperand {
  bool poly = false;
  ArrayShape shape;
  std::vector<std::ptrdiff_t> strides;
  std::vector<int> labels;  ///< an index into ProductPlan::sizes, or kNoLabel
};

/// A planned product.
struct ProductPlan {
  std::vector<uint64_t> sizes;           ///< the length of every label
  std::vector<ProductOperand> operands;  ///< in argument order
  std::vector<int> output;               ///< the labels of the result's axes, in order
  bool single = false;                   ///< the result is one Poly (no output labels)
  SumOrder order = SumOrder::kWholeProducts;
};

/// Shape and element strides of one operand, and its kind.
struct OperandLayout {
  ArrayShape shape;
  std::vector<std::ptrdiff_t> strides;
  bool poly = false;
  std::size_t ndim() const { return shape.size(); }
};

/// The layout of a PolyArray or a numpy view.
template <typename A>
OperandLayout LayoutOf(const A& array) {
  OperandLayout layout;
  layout.shape.assign(array.shape().begin(), array.shape().end());
  layout.strides.assign(array.strides().begin(), array.strides().end());
  layout.poly = std::is_same_v<A, PolyArray>;
  return layout;
}

/// The layout of one polynomial scaling an array.
inline OperandLayout PolyScalarLayout() {
  OperandLayout layout;
  layout.poly = true;
  return layout;
}

/// matmul rules: 0-D checks, inner product, promoted vectors, broadcast batches; numpy's messages.
ProductPlan PlanMatMul(const OperandLayout& a, const OperandLayout& b);
/// dot rules: 0-D scaling, inner product, a's last axis against b's second-to-last (or only) axis.
ProductPlan PlanDot(const OperandLayout& a, const OperandLayout& b);
/// Every element of the one operand times the 0-D other, in the operand's shape.
ProductPlan PlanScaledByScalar(const OperandLayout& array, const OperandLayout& scalar, bool array_on_left);

/// Axes walked row-major; the offset of a position is the sum of index times stride.
struct IndexGroup {
  ArrayShape shape;
  std::vector<std::ptrdiff_t> strides;
};

/// Offsets of the group's positions in row-major order (one offset 0 for an empty shape).
std::vector<std::ptrdiff_t> GroupOffsets(const IndexGroup& group);

/// A plan of two operands as the matrix kernel reads it: result element (g, i, l) of a row-major (G, N, M)
/// buffer receives left[g, i, j] * right[g, j, l] for j = 0 .. depth-1 in increasing order.
struct MatrixForm {
  ArrayShape result_shape;  ///< unused when `single`
  bool single = false;      ///< the result is one Poly rather than an array
  bool swapped = false;     ///< the plan's second operand is the left one
  IndexGroup left_batch;
  IndexGroup right_batch;  ///< over the same shape as left_batch
  IndexGroup left_rows;
  IndexGroup right_columns;
  uint64_t depth = 1;
  std::ptrdiff_t left_step = 0;
  std::ptrdiff_t right_step = 0;
};

/// The matrix form of a plan of two operands that sums at most one label: the result's axes split into a
/// batch (every label both operands read among them), the left operand's own labels and the right one's,
/// in that order; the operands are swapped where that makes the batch shorter. nullopt for any other plan.
std::optional<MatrixForm> MatrixFormOf(const ProductPlan& plan);

/// Fewest products per matrix of a batch for which a sum taken term by term goes to the matrix kernel.
inline constexpr uint64_t kMinMatrixWork = 256;

/// The algorithms of a product.
enum class ProductAlgorithm : uint8_t {
  kMatrix,    ///< the matrix kernel over the plan's matrix form (contraction_engine.hpp)
  kLabelled,  ///< the sum over every index tuple of the labels (contraction_labelled.cpp)
};

/// The algorithm for a plan: the matrix kernel wherever the plan has a matrix form whose sums it takes in the
/// plan's order (every order where one operand is numeric and the result is an array; whole products
/// otherwise), the labelled sum elsewhere.
ProductAlgorithm ChooseProductAlgorithm(const ProductPlan& plan, const std::optional<MatrixForm>& form);

/// The index tuples of labels of these sizes: their product, saturating (0 when any size is 0).
uint64_t TupleCount(const std::vector<uint64_t>& sizes);

/// One operand's elements: float64 numbers (a view the caller keeps alive) or a PolyArray.
using ProductOperandData = std::variant<const NdarrayView<double>*, const PolyArray*>;

/// Makes a result array of a shape, or refuses it with the spelling's error.
using ProductAllocator = PolyArray (*)(const ArrayShape& shape);

/// The one evaluator of a plan over float64 numbers and polynomials (`operands` in the plan's order): the
/// matrix kernel or the labelled sum, as ChooseProductAlgorithm says, an inner product of two vectors of
/// polynomials first offered to the ways that serve it in either order (the square form; the labelled sum of
/// single terms in one partial sum); a result array is made by `allocate`.
PolyOrPolyArray EvaluateProduct(const ProductPlan& plan, const std::vector<ProductOperandData>& operands,
                                ProductAllocator allocate);

/// An empty target = the sum over j of left[j * left_step] * right[j * right_step] in `order`, where the rows
/// of one operand hold the variables the other's single terms run over, in order (x @ Q against x, either
/// way round): the triangle of the square form written tile by tile. False leaves `target` as it was (too
/// few products, another shape, a sum within the tolerance, or a key the order would group otherwise).
bool SumProductsAsSquareForm(const Poly* left, std::ptrdiff_t left_step, const Poly* right, std::ptrdiff_t right_step,
                             std::size_t depth, SumOrder order, Poly& target);

/// The matrix kernel over polynomials and float64 numbers, the operands in the form's order (left first),
/// into the row-major buffer `out` of form.result_shape (one Poly where `single`).
void ContractInto(const MatrixForm& form, SumOrder order, const Poly* left, const double* right, Poly* out);
void ContractInto(const MatrixForm& form, SumOrder order, const double* left, const Poly* right, Poly* out);
void ContractInto(const MatrixForm& form, SumOrder order, const Poly* left, const Poly* right, Poly* out);

}  // namespace libzor
