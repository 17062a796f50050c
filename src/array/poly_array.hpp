// The n-dimensional strided array of polynomials: fresh arrays own a
// row-major buffer, views point into their parent's buffer.
#pragma once

#include <xtensor/xadapt.hpp>
#include <xtensor/xarray.hpp>
#include <xtensor/xbuffer_adaptor.hpp>
#include <xtensor/xstrided_view.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "core/poly.hpp"

namespace libzor {

/// Owner of an array's elements: an owning buffer, a container's keeper, or (views) nothing.
using PolyOwner = std::shared_ptr<Poly[]>;

/// Non-owning pointer buffer of Poly whose lifetime answers to a PolyOwner.
using PolyBuffer = xt::xbuffer_adaptor<Poly*, xt::no_ownership, PolyOwner>;

/// Dynamic-layout adaptor with 64-bit extents; strides count elements, 0 on every axis of length 1.
using PolyArray = xt::xarray_adaptor<PolyBuffer, xt::layout_type::dynamic, std::vector<uint64_t>,
                                     xt::xtensor_expression_tag>;

/// An array of T laid out like a PolyArray: row-major strides, a shared owner of the elements.
template <typename T>
using SharedArray = xt::xarray_adaptor<xt::xbuffer_adaptor<T*, xt::no_ownership, std::shared_ptr<T[]>>,
                                       xt::layout_type::dynamic, std::vector<uint64_t>, xt::xtensor_expression_tag>;

static_assert(std::is_same_v<SharedArray<Poly>, PolyArray>);

using ArrayShape = std::vector<uint64_t>;
using ArrayStrides = PolyArray::strides_type;

/// A new array of zero polynomials with an owning row-major buffer; the empty shape gives one element.
/// A buffer that cannot be had throws ArrayAllocationError; an empty shape too big to describe, ValueError.
PolyArray MakePolyArray(const ArrayShape& shape);

/// No memory for the buffer of an array of `shape` (MemoryError naming the size and the shape).
class ArrayAllocationError : public std::bad_alloc {
 public:
  explicit ArrayAllocationError(const ArrayShape& shape);
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

/// Whether a shape can describe an array: its non-zero extents multiply to at most PTRDIFF_MAX bytes of Poly,
/// so that no stride or offset computed from it overflows (numpy's rule, zero extents ignored).
bool ShapeFits(const ArrayShape& shape);
/// numpy's ValueError for a shape that ShapeFits refuses.
[[noreturn]] void ThrowArrayTooBig();

/// An array over `data` with the given shape and element strides (extent-1 axes get stride 0).
PolyArray MakePolyArrayOver(Poly* data, PolyOwner owner, const ArrayShape& shape, const ArrayStrides& strides);

/// Whether the array is the only holder of elements it owns: a fresh array that no other array (a copy of
/// it sharing its buffer, a view's keeper) holds. Views into it hold no share and are not seen here; their
/// Python objects keep the array's own alive, which its caller checks.
bool OwnsElementsAlone(PolyArray& array);

/// A non-owning owner: its deleter does nothing.
PolyOwner NonOwning(Poly* data);

/// A view over the same elements as `expression` (a strided view of a PolyArray, or a PolyArray itself).
template <typename E>
PolyArray CreatePolyArrayView(E&& expression) {
  ArrayShape shape(expression.shape().begin(), expression.shape().end());
  ArrayStrides strides(expression.strides().begin(), expression.strides().end());
  Poly* data;
  if constexpr (std::is_same_v<std::decay_t<E>, PolyArray>) {
    data = expression.data();
  } else {
    data = expression.expression().data() + expression.data_offset();
  }
  return MakePolyArrayOver(data, NonOwning(data), shape, strides);
}

/// Row-major strides of a shape (0 on axes of length 1).
ArrayStrides RowMajorStrides(const ArrayShape& shape);

/// Number of elements of a shape (1 for the empty shape).
uint64_t ShapeSize(const ArrayShape& shape);

namespace poly_buffer_detail {
/// The allocators that an array's elements borrow (BorrowedAllocator), each anchored once from its
/// first element's making until the array ends: the one maker of borrowed allocators.
class BorrowedAllocators {
 public:
  BorrowedAllocators() = default;
  BorrowedAllocators(const BorrowedAllocators&) = delete;
  BorrowedAllocators& operator=(const BorrowedAllocators&) = delete;
  ~BorrowedAllocators() { ReturnAll(); }
  /// Anchors `owner`'s allocator for the array, unless it is already, and lends it to the array's
  /// elements; from any thread.
  BorrowedAllocator Add(const Poly::AllocatorPtr& owner);
  /// Whether any allocator is anchored.
  bool empty() const { return allocators_.empty(); }
  /// Gives every anchor back, once no element borrows any more.
  void ReturnAll() noexcept;

 private:
  std::mutex mutex_;
  std::vector<VariableAllocator*> allocators_;
};

/// The owner's deleter of an array's own elements: destroys them and releases their room, then gives
/// back the anchors of the allocators they borrow.
struct ElementsDeleter {
  uint64_t n;
  std::shared_ptr<BorrowedAllocators> borrowed = nullptr;
  void operator()(Poly* data) const noexcept;
};
/// Raw room for the `n` elements of `shape` (nothing constructed); the errors of MakePolyArray.
Poly* Allocate(const ArrayShape& shape, uint64_t n);
/// Releases room from Allocate whose elements are all destroyed.
void Release(Poly* data, uint64_t n) noexcept;
/// The array owning room from Allocate whose `n` elements are all constructed, some of them borrowing
/// the allocators `borrowed` anchors.
PolyArray Adopt(Poly* data, const ArrayShape& shape, uint64_t n,
                std::shared_ptr<BorrowedAllocators> borrowed = nullptr);
}  // namespace poly_buffer_detail

/// What the pieces of an array built on the pool copy their elements with: a copy borrows its source's
/// allocator, which the array anchors, so that no copy writes the allocator's shared count, whose one
/// cache line would serialise the pieces. One per piece, on the piece's thread.
class AllocatorLender {
 public:
  explicit AllocatorLender(poly_buffer_detail::BorrowedAllocators& anchors) : anchors_(anchors) {}
  /// Constructs a copy of `source` at `slot`, borrowing its allocator where it has one.
  void CopyInto(Poly* slot, const Poly& source) {
    const Poly::AllocatorPtr& allocator = source.allocator();
    if (!allocator) {
      ::new (static_cast<void*>(slot)) Poly(source);
      return;
    }
    if (!lent_ || lent_->get() != allocator.get()) lent_ = anchors_.Add(allocator);
    ::new (static_cast<void*>(slot)) Poly(*lent_, source);
  }
  /// Constructs at `slot` the polynomial of `terms` over `allocator`, borrowing it.
  void MakeInto(Poly* slot, const Poly::AllocatorPtr& allocator, Poly::TermMap terms) {
    if (!lent_ || lent_->get() != allocator.get()) lent_ = anchors_.Add(allocator);
    ::new (static_cast<void*>(slot)) Poly(*lent_, std::move(terms));
  }

 private:
  poly_buffer_detail::BorrowedAllocators& anchors_;
  std::optional<BorrowedAllocator> lent_;
};

/// Builds a new row-major array element by element in place: no zero polynomial is written first.
/// Elements are constructed in order; an unfinished builder destroys what it built.
class PolyArrayBuilder {
 public:
  explicit PolyArrayBuilder(ArrayShape shape)
      : shape_(std::move(shape)), n_(ShapeSize(shape_)), data_(poly_buffer_detail::Allocate(shape_, n_)) {}
  PolyArrayBuilder(const PolyArrayBuilder&) = delete;
  PolyArrayBuilder& operator=(const PolyArrayBuilder&) = delete;
  ~PolyArrayBuilder() {
    if (data_ == nullptr) return;
    std::destroy_n(data_, built_);
    poly_buffer_detail::Release(data_, n_);
  }
  /// Constructs the next element as the polynomial `make()` returns, in place.
  template <typename F>
  void Build(F&& make) {
    ::new (static_cast<void*>(data_ + built_)) Poly(make());
    ++built_;
  }
  /// The array whose element i is a copy of base[offsets[i]], built in pieces on the pool into a builder
  /// that has built nothing. The copies borrow their allocators, which the array anchors: no copy writes
  /// an allocator's shared count, whose one cache line would serialise the pieces.
  PolyArray GatherCopies(const Poly* base, const std::ptrdiff_t* offsets) &&;
  /// Writes the offsets of elements [begin, end) of a gather to out; called from any thread of the pool.
  using OffsetFill = std::function<void(uint64_t begin, uint64_t end, std::ptrdiff_t* out)>;
  /// GatherCopies with the offsets made a few hundred at a time as the copies need them, rather than
  /// held in a table as long as the array.
  PolyArray GatherCopies(const Poly* base, const OffsetFill& fill) &&;
  /// Whether a gather into this builder runs on the calling thread alone (and calls its fill there).
  bool GathersOnCallingThread() const;
  /// Builds elements [begin, end) of the array at `data` in order, counting in `next` those constructed
  /// (a piece that throws leaves only those to destroy); called from any thread of the pool.
  using PieceBuild = std::function<void(Poly* data, uint64_t begin, uint64_t end, uint64_t& next,
                                        AllocatorLender& lender)>;
  /// The array, built in pieces of `piece` elements on the pool (`helpers` of it) by `build`, into a
  /// builder that has built nothing. Where a piece throws, every element built is destroyed and the
  /// error of the first piece that met one, the one a build in order meets first, is rethrown.
  PolyArray BuildInPieces(std::size_t piece, std::size_t helpers, const PieceBuild& build) &&;
  /// The array, once every element is built.
  PolyArray Finish() && {
    Poly* data = data_;
    data_ = nullptr;
    return poly_buffer_detail::Adopt(data, shape_, n_, std::move(borrowed_));
  }

 private:
  ArrayShape shape_;
  uint64_t n_;
  Poly* data_;
  uint64_t built_ = 0;
  // The anchors of the allocators that gathered elements borrow, given back after the elements end.
  std::shared_ptr<poly_buffer_detail::BorrowedAllocators> borrowed_;

  PolyArray Gather(const Poly* base, const std::ptrdiff_t* offsets, const OffsetFill* fill);
};

/// A new row-major array of `shape` whose element i is `make(i)`, built in place for i = 0, 1, ... in order.
template <typename F>
PolyArray MakePolyArrayWith(const ArrayShape& shape, F&& make) {
  PolyArrayBuilder builder(shape);
  const uint64_t n = ShapeSize(shape);
  for (uint64_t i = 0; i < n; ++i) builder.Build([&] { return make(i); });
  return std::move(builder).Finish();
}

/// Replaces an element of a fresh array (a zero polynomial) by the polynomial `make()` returns, built
/// in place rather than assigned. If `make` throws, the element is the zero polynomial again.
template <typename F>
void BuildElement(Poly* element, F&& make) {
  std::destroy_at(element);
  try {
    ::new (static_cast<void*>(element)) Poly(make());
  } catch (...) {
    ::new (static_cast<void*>(element)) Poly();
    throw;
  }
}

/// Steps `index`, a row-major index over the first index.size() axes of `shape` (last fastest), on by one,
/// and `offset` along `strides` with it; past the last index both start again at the first.
template <typename Shape, typename Strides>
void StepRowMajor(std::vector<uint64_t>& index, const Shape& shape, const Strides& strides, std::ptrdiff_t& offset) {
  for (std::size_t k = index.size(); k-- > 0;) {
    if (++index[k] < shape[k]) {
      offset += strides[k];
      return;
    }
    offset -= strides[k] * static_cast<std::ptrdiff_t>(shape[k] - 1);
    index[k] = 0;
  }
}

/// Calls f(element) for every element in row-major order, through the strides.
template <typename A, typename F>
void ForEachRowMajor(A& array, F&& f) {
  const std::size_t n = array.size();
  if (n == 0) return;
  const auto& shape = array.shape();
  const auto& strides = array.strides();
  const std::size_t dims = shape.size();
  auto* base = array.data();
  if (dims == 0) {
    f(*base);
    return;
  }
  std::vector<uint64_t> index(dims, 0);
  std::ptrdiff_t offset = 0;
  for (std::size_t count = 0; count < n; ++count) {
    f(base[offset]);
    StepRowMajor(index, shape, strides, offset);
  }
}

}  // namespace libzor
