/*
 * Builds, compares, evaluates and prints a quadratic form over one block of consecutively numbered
 * variables. MakeMatrix checks the size, has the allocator add the block and passes its first id
 * to the constructor, which checks the block against the table and zeroes the coefficients. From
 * then on the arithmetic reads the quadratic array as a flat n x n row-major table with n = size_,
 * whatever the variable shape. to_poly turns that table into terms, both evaluate overloads meet
 * in EvaluateAt, and FormatMatrix prints the arrays beside the variable array, which is built on
 * first use and then kept.
 */
#include "array/matrix.hpp"

#include <fmt/format.h>

#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <stdexcept>

#include "array/array_text.hpp"
#include "array/evaluate.hpp"
#include "core/allocation_error.hpp"
#include "core/monomial.hpp"
#include "core/values.hpp"

namespace libzor {

// {2, 3} repeated twice is {2, 3, 2, 3}, the shape of Q for variables of shape {2, 3}. An empty
// shape stays empty for any accepted count.
Shape RepeatShape(const Shape& shape, std::size_t count) {
  if (count == 0) throw std::invalid_argument("repeat must be greater than 0");
  Shape result;
  result.reserve(shape.size() * count);
  for (std::size_t k = 0; k < count; ++k) result.insert(result.end(), shape.begin(), shape.end());
  return result;
}

namespace {

// The block is checked before its coefficient arrays are allocated.
uint64_t CheckedBlockSize(const Matrix::AllocatorPtr& allocator, uint32_t first_id, const Shape& shape) {
  // Comes first because the range check below reads the allocator's size.
  if (!allocator) throw std::invalid_argument("Variable allocator must not be null");
  // A zero extent makes an empty block, accepted whatever first_id is and before the other extents
  // are multiplied.
  if (std::find(shape.begin(), shape.end(), 0) != shape.end()) return 0;
  // A product past 64 bits is a block no table holds (and must not wrap to a small size).
  uint64_t n = 1;
  bool overflow = false;
  for (uint64_t extent : shape) overflow |= __builtin_mul_overflow(n, extent, &n);
  // n is compared with the table size first, so the subtraction cannot wrap; first_id + n is
  // avoided for the same reason. With 10 variables and n = 4, first_id 6 passes and 7 is refused.
  if (overflow || n > allocator->size() || first_id > allocator->size() - n) {
    throw std::invalid_argument("Invalid variable allocator");
  }
  return n;
}

// An empty shape yields one element, in step with n = 1 for a 0-D block.
MatrixArray Zeros(const Shape& shape) {
  return MatrixArray(std::vector<std::size_t>(shape.begin(), shape.end()), 0.0);
}

}  // namespace

// Members are initialised in the order of their declaration: size_ comes before allocator_, so
// CheckedBlockSize sees the pointer before it is moved away. Declaring allocator_ first would hand
// the check a null pointer.
Matrix::Matrix(AllocatorPtr allocator, uint32_t first_id, const Shape& shape)
    : shape_(shape), size_(CheckedBlockSize(allocator, first_id, shape)), first_id_(first_id),
      allocator_(std::move(allocator)) {
  // The arrays are filled here and not in the initialiser list, so that a failed allocation can be
  // reported with the matrix size. The need grows with the square: 1000 variables take 8 MB for Q
  // alone.
  try {
    quadratic = Zeros(RepeatShape(shape_, 2));
    linear = Zeros(shape_);
  } catch (const std::bad_alloc&) {
    throw AllocationError(fmt::format("Unable to allocate the coefficients of a matrix over {} variables ({}^2 float64)",
                                      size_, size_));
  }
}

Matrix::Matrix(const Matrix& other)
    : quadratic(other.quadratic), linear(other.linear), constant(other.constant), shape_(other.shape_),
      size_(other.size_), first_id_(other.first_id_), allocator_(other.allocator_),
      variable_array_(other.variable_array_) {}

Matrix::Matrix(Matrix&& other) noexcept
    : quadratic(std::move(other.quadratic)), linear(std::move(other.linear)), constant(other.constant),
      shape_(std::move(other.shape_)), size_(other.size_), first_id_(other.first_id_),
      allocator_(std::move(other.allocator_)), variable_array_(std::move(other.variable_array_)) {
  // A moved-from optional still counts as holding a value; without the reset, has_variable_array()
  // would stay true on the source.
  other.variable_array_.reset();
  // Moving an integer only copies it, so the source's count is cleared by hand to match its
  // emptied state.
  other.size_ = 0;
}

namespace {

// The shape test has to come first: it compares the number of axes too, while the element
// comparison reads as many entries of b as a has.
bool SameArrays(const MatrixArray& a, const MatrixArray& b) {
  if (!std::equal(a.shape().begin(), a.shape().end(), b.shape().begin(), b.shape().end())) return false;
  return std::equal(a.data(), a.data() + a.size(), b.data());  // element ==, so NaN is unequal
}

}  // namespace

// The shape is compared through the arrays: blocks of shape {6} and {2, 3} with equal ids and
// coefficients are unequal.
bool Matrix::operator==(const Matrix& other) const {
  return SameArrays(quadratic, other.quadratic) && SameArrays(linear, other.linear) && constant == other.constant &&
         first_id_ == other.first_id_ && allocator_ == other.allocator_;
}

const PolyArray& Matrix::variable_array() const {
  if (!variable_array_) {
    // Filled as a local and stored only when complete, so an exception midway leaves the cache
    // empty and the next call starts again.
    PolyArray array = MakePolyArray(shape_);
    // Ids follow the row-major visit: with shape {2, 3} and first id 10, element (1, 0) is at
    // position 3 and gets id 13.
    uint32_t id = first_id_;
    ForEachRowMajor(array, [&](Poly& element) {
      Symbols::Ids ids{id++};
      element = PolyFromMonomial(allocator_, Symbols(std::move(ids)));
    });
    variable_array_.emplace(std::move(array));
  }
  return *variable_array_;
}

// Casting const away is legal here because the cached array is a mutable member, not a const
// object. Changes made through the reference stay in the cache.
PolyArray& Matrix::variable_array() {
  return const_cast<PolyArray&>(static_cast<const Matrix&>(*this).variable_array());
}

// Visits Q row by row and adds each entry under a key with the smaller id first, so (r, c) and (c,
// r) meet in one term. With first id 5, entries 2 at (0, 1) and 3 at (1, 0) both go to the key {5,
// 6} and give 5. The tolerance test applies to each entry, not to the merged sum.
Poly Matrix::to_poly() const {
  const uint64_t n = size_;
  const double* q = quadratic.data();
  const double* p = linear.data();
  // Each used entry makes at most one new term.
  std::size_t used = 1;
  // The count starts at one for the constant and is an upper bound, since symmetric entries share
  // a term.
  for (uint64_t k = 0; k < n * n; ++k) used += !IsWithinTolerance(q[k]);
  for (uint64_t k = 0; k < n; ++k) used += !IsWithinTolerance(p[k]);

  Poly result(allocator_, Poly::TermMap{});
  result.mutable_terms().reserve(used);
  // Keeps the ids in the order given, so callers must pass the smaller position first; otherwise
  // the two halves of Q would get different keys.
  auto pair_key = [&](uint64_t a, uint64_t b) {
    return Symbols(Symbols::Ids{first_id_ + static_cast<uint32_t>(a), first_id_ + static_cast<uint32_t>(b)});
  };
  for (uint64_t r = 0; r < n; ++r) {
    const double* row = q + r * n;
    for (uint64_t c = 0; c < r; ++c) {
      if (!IsWithinTolerance(row[c])) result.AddTerm(pair_key(c, r), row[c]);
    }
    const double d = row[r];
    if (!IsWithinTolerance(d)) {
      const uint32_t id = first_id_ + static_cast<uint32_t>(r);
      // The variable's kind decides what its square becomes: a constant, the variable itself or a
      // true square. For kSelf, a diagonal entry 3 and a linear entry 2 end in the same term with
      // coefficient 5.
      switch (SquareOf(id, *allocator_)) {
        case Square::kOne: result += d; break;
        case Square::kSelf: result.AddTerm(Symbols(Symbols::Ids{id}), d); break;
        case Square::kSquare: result.AddTerm(pair_key(r, r), d); break;
      }
    }
    for (uint64_t c = r + 1; c < n; ++c) {
      if (!IsWithinTolerance(row[c])) result.AddTerm(pair_key(r, c), row[c]);
    }
  }
  for (uint64_t k = 0; k < n; ++k) {
    if (!IsWithinTolerance(p[k])) result.AddTerm(Symbols(Symbols::Ids{first_id_ + static_cast<uint32_t>(k)}), p[k]);
  }
  result += constant;
  return result;
}

double Matrix::evaluate(const std::vector<double>& values, std::optional<double> default_value) const {
  return EvaluateAt(DenseValues{values}, default_value);
}

double Matrix::evaluate(const Values& values, std::optional<double> default_value) const {
  return EvaluateAt(values, default_value);
}

template <typename Lookup>
double Matrix::EvaluateAt(const Lookup& values, std::optional<double> default_value) const {
  const uint64_t n = size_;
  // Values are looked up by variable id, not by position in the block: with first id 3 and n = 4,
  // at least 7 values are needed.
  if (values.length() < first_id_ + n) {
    throw std::invalid_argument("list size must not be less than number of variables");
  }
  const auto& records = allocator_->variables;
  std::vector<double> x(n);
  for (uint64_t k = 0; k < n; ++k) {
    const double v = values.Get(first_id_ + k);
    // NaN marks a missing value. The caller's default then takes precedence over the variable's
    // own, and x holds the final numbers before any product is formed.
    x[k] = !std::isnan(v) ? v : default_value ? *default_value : DefaultVariableValue(records[first_id_ + k]);
  }
  const double* q = quadratic.data();
  const double* p = linear.data();
  double s = constant;
  for (uint64_t i = 0; i < n; ++i) {
    // Runs once per variable and also covers values filled in from a default.
    WarnIfOutOfBounds(records[first_id_ + i], x[i]);
    const double* row = q + i * n;
    // Both halves of Q count and no entry is skipped as small, unlike in to_poly. With x = (2, 3),
    // Q = {{1, 4}, {0, 2}}, p = (1, 0) and c = 5, s goes 5, 9, 33, 35 in the first row and ends at
    // 53. Regrouping the sums may change the last bits of the result.
    for (uint64_t j = 0; j < n; ++j) s = s + (x[j] * x[i]) * row[j];
    s = x[i] * p[i] + s;
  }
  return s;
}

namespace {

// Refuses, before any variable is added, coefficients that this machine's memory cannot hold.
void CheckMatrixFits(const Shape& shape) {
  uint64_t n = 1;
  bool overflow = false;
  for (auto extent : shape) overflow |= __builtin_mul_overflow(n, static_cast<uint64_t>(extent), &n);
  uint64_t bytes = 0;
  // Q needs n * n * 8 bytes: 100,000 variables already take 80 GB. After an overflow the byte
  // count means nothing, so the flag is tested first below.
  overflow = overflow || __builtin_mul_overflow(n, n, &bytes) || __builtin_mul_overflow(bytes, sizeof(double), &bytes);
  // sysconf returns -1 when it cannot tell; the limit then becomes the largest 64-bit number and
  // only an overflow is refused.
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page_size = sysconf(_SC_PAGESIZE);
  const uint64_t memory = pages > 0 && page_size > 0 ? uint64_t(pages) * uint64_t(page_size) : UINT64_MAX;
  // Compares with the installed memory, not the free part, so the constructor can still run out
  // and must handle that itself.
  if (overflow || bytes > memory) {
    throw AllocationError(fmt::format("Unable to allocate the coefficients of a matrix over {} variables ({}^2 float64)",
                                      n, n));
  }
}

}  // namespace

Matrix MakeMatrix(std::shared_ptr<VariableAllocator> allocator, VariableType type, const std::string& name,
                  const Shape& shape) {
  if (!allocator) throw std::invalid_argument("Variable allocator must not be null");
  // Must precede the call that adds the variables: nothing here takes them out again if building
  // the matrix fails.
  CheckMatrixFits(shape);
  const uint32_t first = name.empty() ? allocator->AddArrayAutoName(type, shape) : allocator->AddArray(type, name, shape);
  return Matrix(std::move(allocator), first, shape);
}

Matrix MakeMatrix(std::shared_ptr<VariableAllocator> allocator, VariableType type, const std::string& name,
                  const Shape& shape, std::optional<double> lower, std::optional<double> upper) {
  if (!allocator) throw std::invalid_argument("Variable allocator must not be null");
  CheckMatrixFits(shape);
  const uint32_t first = name.empty() ? allocator->AddBoundedArrayAutoName(type, shape, lower, upper)
                                      : allocator->AddBoundedArray(type, name, shape, lower, upper);
  return Matrix(std::move(allocator), first, shape);
}

// The shapes must agree axis by axis, with no broadcasting: {3} does not fit a target of {1, 3}.
void CheckAssignShape(const MatrixArray& target, const std::vector<uint64_t>& shape) {
  if (!std::equal(target.shape().begin(), target.shape().end(), shape.begin(), shape.end())) {
    throw std::invalid_argument(fmt::format("Cannot assign an array with different shape, expected shape is {{{}}}",
                                            fmt::join(target.shape(), ", ")));
  }
}

// Compares the address range spanned by the source with that of the target. The answer errs
// towards true: a source that only steps between the target's elements counts as overlapping.
bool MayOverlap(const MatrixArray& target, const double* data, const std::vector<uint64_t>& shape,
                const std::vector<int64_t>& strides) {
  if (target.size() == 0) return false;
  // Addresses as integers: the two ranges may belong to unrelated objects.
  auto low = reinterpret_cast<std::uintptr_t>(data);
  auto high = low;
  for (std::size_t k = 0; k < shape.size(); ++k) {
    if (shape[k] == 0) return false;
    // Signed byte distance from the first to the last index of this axis. Negative strides lower
    // the low end, positive ones raise the high end: extent 3 with stride -2 gives -32. Adding it
    // as an unsigned number wraps round to the right address.
    const std::ptrdiff_t reach = strides[k] * static_cast<std::ptrdiff_t>(shape[k] - 1) * std::ptrdiff_t{sizeof(double)};
    (reach < 0 ? low : high) += static_cast<std::uintptr_t>(reach);
  }
  const auto begin = reinterpret_cast<std::uintptr_t>(target.data());
  const auto end = begin + target.size() * sizeof(double);
  // high is where the last element starts, hence the extra 8 bytes. Ranges that merely touch do
  // not overlap.
  return low < end && high + sizeof(double) > begin;
}

namespace {

// Texts of double entries in xtensor's floating-point layout: one field width
// from the largest magnitude; fixed notation with the fewest decimals (up to
// the precision) that show every value, or scientific notation as soon as one
// magnitude is very large or very small.
class FloatLayout {
 public:
  explicit FloatLayout(std::streamsize precision) : precision_(precision) {}

  void Update(double value) {
    // Zero, infinities and NaN have no usable logarithm, so they leave the layout as it is.
    if (value == 0 || !std::isfinite(value)) return;
    const double magnitude = std::fabs(value);
    if (!scientific_ || !large_exponent_) {
      // For magnitudes from 1 up this is the number of integer digits: 1234567 gives 7 and stays
      // fixed, 12345678 gives 8 and turns the whole array scientific.
      const int exponent = 1 + static_cast<int>(std::log10(magnitude));
      if (exponent <= -5 || exponent > 7) {
        scientific_ = true;
        // Scientific notation shows the full precision; setting it here also ends the search for
        // decimals below, for this and later values.
        required_precision_ = precision_;
        if (exponent <= -100 || exponent >= 100) large_exponent_ = true;
      }
    }
    max_ = std::max(max_, magnitude);
    // Stops at the latest where the scaled value overflows or becomes integral.
    while (required_precision_ < precision_ &&
           std::floor(value * std::pow(10, required_precision_)) != value * std::pow(10, required_precision_)) {
      // The count carries over between values and never shrinks: 0.25 raises it to 2, and a later
      // 1.5 leaves it there.
      ++required_precision_;
    }
  }

  void Finish() {
    precision_ = std::min(required_precision_, precision_);
    if (scientific_) {
      width_ = precision_ + 7 + (large_exponent_ ? 1 : 0);  // sign, digit, point and "e+00"
    } else {
      std::streamsize digits = 1;
      // Skipped below 1, where the logarithm of zero would be infinite. A maximum of 123.5 with
      // one decimal has 3 digits and a width of 6, enough for "-123.5".
      if (std::floor(max_) != 0) digits += static_cast<std::streamsize>(std::log10(std::floor(max_)));
      width_ = 2 + digits + precision_;  // sign and point
    }
    if (required_precision_ == 0) --width_;  // the point is written after the field
  }

  std::string Text(double value) const {
    std::ostringstream out;
    out.width(width_);
    out.precision(precision_);
    if (!scientific_) {
      out << std::fixed << value;
      // The point has to be there before the zeros are blanked: it stops the loop below, so "20."
      // keeps its zero.
      if (required_precision_ == 0 && std::isfinite(value)) out << '.';
      std::string text = std::move(out).str();
      // Blanks keep the points aligned: with two decimals, 1.50 is shown as "1.5" and one space.
      for (auto it = text.rbegin(); it != text.rend() && *it == '0'; ++it) *it = ' ';
      return text;
    }
    out << std::scientific << value;
    std::string text = std::move(out).str();
    // Finds a two-digit exponent such as "e+05". The field is one wider than such a text needs, so
    // the character erased in front is padding, and the added zero gives "e+005".
    if (large_exponent_ && text.size() >= 4 && text[text.size() - 4] == 'e') {
      // Three exponent digits throughout, in the same field width.
      text.erase(0, 1);
      text.insert(text.end() - 2, '0');
    }
    return text;
  }

 private:
  // The largest number of decimals allowed until Finish, the number in use afterwards. Hence the
  // order: Update for every value, Finish once, then Text.
  std::streamsize precision_;
  std::streamsize required_precision_ = 0;
  std::streamsize width_ = 0;
  double max_ = 0;
  bool scientific_ = false;
  bool large_exponent_ = false;
};

// The array printer's text of a coefficient array. The printer asks for the
// printed elements only, in the same order on every run: the first run finds
// them, so that the common layout covers exactly those.
std::string PrintedText(const MatrixArray& array) {
  const std::vector<uint64_t> shape(array.shape().begin(), array.shape().end());
  const std::vector<std::ptrdiff_t> strides(array.strides().begin(), array.strides().end());
  const double* data = array.data();
  std::vector<double> printed;
  std::ostringstream unused;
  PrintArrayText(shape, strides, [&](std::ptrdiff_t offset) {
    printed.push_back(data[offset]);
    return std::string();
  }, unused);
  // Precision -1 in the print settings: the stream's own, 6.
  FloatLayout layout(kArrayPrintOptions.precision < 0 ? std::ostringstream().precision()
                                                      : kArrayPrintOptions.precision);
  for (double value : printed) layout.Update(value);
  layout.Finish();
  std::size_t next = 0;
  std::ostringstream out;
  // Pairs texts with values by count alone and ignores the offset, so it relies on this run asking
  // for the same elements in the same order as the first.
  PrintArrayText(shape, strides, [&](std::ptrdiff_t) { return layout.Text(printed[next++]); }, out);
  return std::move(out).str();
}

// Continuation lines go under the first character of the value.
std::string Indented(const std::string& text, std::size_t indent) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    out += ch;
    if (ch == '\n') out.append(indent, ' ');
  }
  return out;
}

}  // namespace

std::string FormatMatrix(DisplayMode mode, const Matrix& matrix) {
  // Builds the variable array if it does not exist yet, so even printing a const matrix can fill
  // the cache.
  const std::string x = fmt::format("{}", matrix.variable_array());
  const std::string q = PrintedText(matrix.quadratic);
  const std::string p = PrintedText(matrix.linear);
  const double c = matrix.constant;
  switch (mode) {
    case DisplayMode::Repr:
      // Each indent is the length of the label before the value: "  quadratic: " has 13
      // characters. A changed label needs a changed number.
      return fmt::format(
          "Matrix({{\n  variable_array: {},\n  quadratic: {},\n  linear: {},\n  constant: {}\n}})", Indented(x, 18),
          Indented(q, 13), Indented(p, 10), c);
    case DisplayMode::Latex: {
      const std::string lx = ArrayTextToLatex(x);
      const std::string lq = ArrayTextToLatex(q);
      const std::string lp = ArrayTextToLatex(p);
      // A leading & means the array text brings its own alignment mark; the line of the constant
      // then needs one as well to line up.
      const bool aligned = !lx.empty() && lx.front() == '&';
      return fmt::format(
          "\\begin{{array}}{{l}}x^\\top Qx + p^\\top x + c\\\\\\text{{where:}}\\\\\\quad\\begin{{aligned}}"
          "x={},\\\\Q={},\\\\p={},\\\\{}{}\\end{{aligned}}\\end{{array}}",
          lx, lq, lp, aligned ? "c=&\\ " : "c=", c);
    }
    case DisplayMode::Text:
    default:
      return fmt::format("(x^T) Q x + (p^T) x + c\nwhere:\n  x = {},\n  Q = {},\n  p = {},\n  c = {}", Indented(x, 6),
                         Indented(q, 6), Indented(p, 6), c);
  }
}

}  // namespace libzor
