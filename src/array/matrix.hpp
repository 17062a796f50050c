// The quadratic form x^T Q x + p^T x + c over one block of consecutively
// numbered variables, stored as dense coefficient arrays.
#pragma once

#include <fmt/format.h>
#include <xtensor/xarray.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "array/poly_array.hpp"
#include "core/poly.hpp"
#include "core/variable_allocator.hpp"
#include "module/formatters.hpp"

namespace libzor {

class Values;

/// Dense row-major coefficient storage of a matrix.
using MatrixArray = xt::xarray<double, xt::layout_type::row_major>;

/// The shape repeated `count` times one after the other; a count of 0 is refused.
Shape RepeatShape(const Shape& shape, std::size_t count);

/// x^T Q x + p^T x + c over the variables first_id .. first_id + n - 1 of one allocator,
/// variable k standing at row-major position k of an array of the matrix's shape.
class Matrix {
 public:
  using AllocatorPtr = std::shared_ptr<VariableAllocator>;

  /// Zero coefficients over the block; refuses a null allocator and a block beyond its table.
  Matrix(AllocatorPtr allocator, uint32_t first_id, const Shape& shape);
  /// Copies the coefficients; shares the allocator and a built variable array's elements.
  Matrix(const Matrix& other);
  /// Takes everything over; the source is left empty.
  Matrix(Matrix&& other) noexcept;
  // Assignment would have to decide what happens to views of the coefficient storage; nothing needs it.
  Matrix& operator=(const Matrix&) = delete;
  Matrix& operator=(Matrix&&) = delete;
  ~Matrix() = default;

  /// Same coefficients (exactly), first id and allocator object. Whether the
  /// variable array has been built does not matter: it follows from the rest.
  bool operator==(const Matrix& other) const;
  bool operator!=(const Matrix& other) const { return !(*this == other); }

  /// The variable shape S.
  const Shape& shape() const { return shape_; }
  /// Number of variables n (product of the shape).
  uint64_t size() const { return size_; }
  /// Id of the variable at position 0.
  uint32_t first_id() const { return first_id_; }
  /// The variable table; never null.
  const AllocatorPtr& allocator() const { return allocator_; }

  /// The polynomials of the block's variables in an array of the shape, built on the first call and kept.
  PolyArray& variable_array();
  const PolyArray& variable_array() const;
  /// Whether the variable array has been built.
  bool has_variable_array() const { return variable_array_.has_value(); }

  /// The form as a polynomial: symmetric pairs merged, squares reduced by variable kind.
  Poly to_poly() const;
  /// The form's value; a NaN entry takes `default_value`, else the variable's default value.
  double evaluate(const std::vector<double>& values, std::optional<double> default_value = std::nullopt) const;
  /// As above at a result's values, read where they are stored.
  double evaluate(const Values& values, std::optional<double> default_value = std::nullopt) const;

  MatrixArray quadratic;  ///< Q, shape S followed by S; entry (r, c) of the n x n reading is the coefficient of x_r x_c
  MatrixArray linear;     ///< p, shape S
  double constant = 0.0;  ///< c

 private:
  Shape shape_;
  uint64_t size_ = 0;
  uint32_t first_id_ = 0;
  AllocatorPtr allocator_;
  template <typename Lookup>
  double EvaluateAt(const Lookup& values, std::optional<double> default_value) const;

  mutable std::optional<PolyArray> variable_array_;  // a cache: built under the interpreter lock
};

/// A matrix over a new block of unbounded variables of one kind: `name` is the
/// array prefix, or the kind's next automatic prefix when empty.
Matrix MakeMatrix(std::shared_ptr<VariableAllocator> allocator, VariableType type, const std::string& name,
                  const Shape& shape);
/// The same with bounds on every new variable (kept only by Integer and Real variables).
Matrix MakeMatrix(std::shared_ptr<VariableAllocator> allocator, VariableType type, const std::string& name,
                  const Shape& shape, std::optional<double> lower, std::optional<double> upper);

/// Throws the shape error unless `shape` is the shape of `target`.
void CheckAssignShape(const MatrixArray& target, const std::vector<uint64_t>& shape);
/// Whether a strided source of that shape may share memory with the target's storage.
bool MayOverlap(const MatrixArray& target, const double* data, const std::vector<uint64_t>& shape,
                const std::vector<int64_t>& strides);

/// Copies a strided array of the target's shape into the target's own storage,
/// row-major; the storage never moves, so views of it stay valid. Another
/// shape is refused and the target is left unchanged.
template <typename View>
void AssignCoefficients(MatrixArray& target, const View& source) {
  const std::vector<uint64_t> shape(source.shape().begin(), source.shape().end());
  CheckAssignShape(target, shape);
  const std::vector<int64_t> strides(source.strides().begin(), source.strides().end());
  if (MayOverlap(target, source.data(), shape, strides)) {
    // The source is (a view of) the target itself: read it all before writing.
    const std::vector<double> copy(source.begin(), source.end());
    std::copy(copy.begin(), copy.end(), target.data());
  } else {
    std::copy(source.begin(), source.end(), target.data());
  }
}

/// The text form, representation or LaTeX form of a matrix.
std::string FormatMatrix(DisplayMode mode, const Matrix& matrix);

/// "{}" the text form, "{:r}" the representation, "{:l}" the LaTeX form.
struct MatrixFormatter : DisplayFormatter {
  template <typename Context>
  auto format(const Matrix& matrix, Context& ctx) const {
    const std::string text = FormatMatrix(mode, matrix);
    return std::copy(text.begin(), text.end(), ctx.out());
  }
};

}  // namespace libzor

template <>
struct fmt::formatter<libzor::Matrix> : libzor::MatrixFormatter {};
