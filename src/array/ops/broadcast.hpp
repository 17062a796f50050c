// The one broadcast evaluation behind every element-wise operator of polynomial
// arrays: numpy's broadcast shape, a row-major walk that reads each operand
// through its own strides, a fresh result (polynomials or booleans), and the
// in-place update that writes through the target's strides.
#pragma once

#include <xtensor/xarray.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <type_traits>
#include <utility>
#include <vector>

#include "array/poly_array.hpp"
#include "core/poly.hpp"
#include "module/parallel_for.hpp"

namespace libzor {

/// A read-only strided operand: the first element, the shape and the element strides
/// (0 on axes of extent 1). A single value is 0-D and marked `single`.
template <typename V>
struct Strided {
  using value_type = V;
  const V* data = nullptr;
  ArrayShape shape;
  std::vector<std::ptrdiff_t> strides;
  bool single = false;
};

/// Any array with data(), shape() and strides() (a PolyArray, a numpy view, a converted list).
template <typename A>
auto StridedOf(const A& array) {
  using V = std::remove_const_t<std::remove_pointer_t<decltype(array.data())>>;
  return Strided<V>{array.data(), ArrayShape(array.shape().begin(), array.shape().end()),
                    std::vector<std::ptrdiff_t>(array.strides().begin(), array.strides().end())};
}

/// One value as a 0-D operand; the caller keeps it alive.
template <typename V>
Strided<V> Single(const V& value) {
  return Strided<V>{&value, {}, {}, true};
}

/// Boolean result of the comparisons: row-major, one byte per element.
using BoolArray = xt::xarray<bool>;

/// numpy's broadcast shape of two shapes; xt::broadcast_error when they do not broadcast.
ArrayShape BroadcastShape(const ArrayShape& a, const ArrayShape& b);

/// The shape of an array as a vector.
inline ArrayShape ShapeOf(const PolyArray& array) { return ArrayShape(array.shape().begin(), array.shape().end()); }

/// The in-place shape rule: the broadcast of the operand onto the target must keep the target's shape.
/// numpy's ValueError texts otherwise.
void CheckInPlaceShape(const ArrayShape& target, const ArrayShape& operand);

/// Moves the elements of a fresh row-major array of the target's shape into the target, through its strides.
void MoveInto(PolyArray& target, PolyArray& source);

/// A number read from a numpy buffer, as the operators see it: a bool is any non-zero byte,
/// every other type converted to double (64-bit integers to the nearest).
inline const Poly& OperandValue(const Poly& p) { return p; }
inline bool OperandValue(const bool& b) { return *reinterpret_cast<const uint8_t*>(&b) != 0; }
template <typename T, typename = std::enable_if_t<std::is_arithmetic_v<T>>>
double OperandValue(const T& v) {
  return static_cast<double>(v);
}

/// What an element operation receives for an element of type V.
template <typename V>
using OperandValueType = decltype(OperandValue(std::declval<const V&>()));

/// Element positions of an operand along a walk shape: its strides aligned at the last axis,
/// 0 where the operand lacks the axis or has extent 1.
template <typename V>
struct Cursor {
  V* base;
  std::vector<std::ptrdiff_t> steps;
};

template <typename V>
Cursor<const V> CursorOf(const Strided<V>& operand, const ArrayShape& shape) {
  std::vector<std::ptrdiff_t> steps(shape.size(), 0);
  const std::size_t offset = shape.size() - operand.shape.size();
  for (std::size_t k = 0; k < operand.shape.size(); ++k) {
    if (operand.shape[k] != 1) steps[offset + k] = operand.strides[k];
  }
  return {operand.data, std::move(steps)};
}

inline Cursor<Poly> CursorOf(PolyArray& target) {
  return {target.data(), std::vector<std::ptrdiff_t>(target.strides().begin(), target.strides().end())};
}

namespace walk_detail {

template <typename F, typename... V, std::size_t... I>
void Walk(const ArrayShape& shape, uint64_t begin, uint64_t end, F& f, std::index_sequence<I...>,
          const Cursor<V>&... cursors) {
  constexpr std::size_t N = sizeof...(V);
  if (begin >= end) return;
  const std::size_t dims = shape.size();
  if (dims == 0) {
    f(cursors.base[0]...);
    return;
  }
  const std::array<const std::vector<std::ptrdiff_t>*, N> steps{&cursors.steps...};
  const std::array<std::ptrdiff_t, N> last{cursors.steps[dims - 1]...};
  // The index of `begin`, and each cursor's offset at the start of its row.
  std::array<std::ptrdiff_t, N> offset{};
  std::vector<uint64_t> index(dims, 0);
  const uint64_t inner = shape[dims - 1];
  uint64_t j = begin % inner;
  for (uint64_t k = dims - 1, rest = begin / inner; k-- > 0;) {
    index[k] = rest % shape[k];
    rest /= shape[k];
    ((offset[I] += (*steps[I])[k] * static_cast<std::ptrdiff_t>(index[k])), ...);
  }
  for (uint64_t done = begin; done < end; j = 0) {
    const uint64_t stop = std::min<uint64_t>(inner, j + (end - done));
    done += stop - j;
    for (; j < stop; ++j) {
      const auto jj = static_cast<std::ptrdiff_t>(j);
      f(cursors.base[offset[I] + jj * last[I]]...);
    }
    for (std::size_t k = dims - 1; k-- > 0;) {
      if (++index[k] < shape[k]) {
        ((offset[I] += (*steps[I])[k]), ...);
        break;
      }
      ((offset[I] -= (*steps[I])[k] * static_cast<std::ptrdiff_t>(shape[k] - 1)), ...);
      index[k] = 0;
    }
  }
}

}  // namespace walk_detail

/// Calls f with the elements of every cursor at each index of `shape`, in row-major order
/// (last axis fastest); each cursor advances by its own steps.
template <typename F, typename... V>
void WalkRowMajor(const ArrayShape& shape, F&& f, const Cursor<V>&... cursors) {
  walk_detail::Walk(shape, 0, ShapeSize(shape), f, std::index_sequence_for<V...>{}, cursors...);
}

/// WalkRowMajor over the row-major positions [begin, end) of `shape` alone.
template <typename F, typename... V>
void WalkRowMajorRange(const ArrayShape& shape, uint64_t begin, uint64_t end, F&& f, const Cursor<V>&... cursors) {
  walk_detail::Walk(shape, begin, end, f, std::index_sequence_for<V...>{}, cursors...);
}

/// Elements per run of an element-wise operation shared out over the pool.
inline constexpr uint64_t kPoolRun = 4096;

/// Whether a row-major walk of `shape` reads the operand's element k at data[k] (data[0] for a single
/// value).
template <typename V>
bool ReadInOrder(const Strided<V>& operand, const ArrayShape& shape, const ArrayStrides& row_major) {
  return operand.single || (operand.shape == shape && std::equal(operand.strides.begin(), operand.strides.end(),
                                                                 row_major.begin(), row_major.end()));
}

/// run(k) for every position k of [0, n), in runs of kPoolRun positions on the pool. A run stops at its
/// first error; the error of the first run that met one is rethrown, the one a walk in order meets first.
template <typename Run>
void RunOnPool(uint64_t n, std::size_t helpers, const Run& run) {
  const std::size_t runs = static_cast<std::size_t>((n + kPoolRun - 1) / kPoolRun);
  std::vector<std::exception_ptr> errors(runs);
  ParallelFor(runs, 1, helpers, [&](std::size_t first, std::size_t last) {
    for (std::size_t r = first; r < last; ++r) {
      const uint64_t begin = r * kPoolRun, end = std::min<uint64_t>(n, begin + kPoolRun);
      try {
        for (uint64_t k = begin; k < end; ++k) run(k);
      } catch (...) {
        errors[r] = std::current_exception();
      }
    }
  });
  for (const std::exception_ptr& error : errors) {
    if (error) std::rethrow_exception(error);
  }
}

/// Helpers for an element-wise operation over n elements: none below a few runs of work. Only elements
/// that change where they lie, or that a copy borrowing its allocator begins, are made on the pool: a new
/// element that copies or makes the allocator's shared pointer writes its count, which, changed on many
/// threads at once, costs more than the work saved.
inline std::size_t PoolHelpers(uint64_t n) {
  return ParallelHelpers(static_cast<std::size_t>((n + kPoolRun - 1) / kPoolRun), kPoolRun * 64);
}

/// Whether op makes its result from one operand's copy changed where it lies: a Poly first changed by
/// `Into`, or a Poly second changed by `IntoSecond`; then a new array of its results can be made on the pool.
template <typename Op, typename A, typename B>
inline constexpr bool kChangesFirst =
    std::is_same_v<A, Poly> && requires(const Op& op, Poly& t, const B& b) { op.Into(t, OperandValue(b)); };
template <typename Op, typename A, typename B>
inline constexpr bool kChangesSecond = std::is_same_v<B, Poly> && requires(const Op& op, const A& a, Poly& t) {
  op.IntoSecond(OperandValue(a), t);
};

/// The broadcast evaluation `EvaluatePolyArray`: a new array of the broadcast shape whose element k
/// (row-major) is op(left element, right element) at that index, built in place. The shape is
/// settled before anything is allocated; an exception from op discards the partial result.
template <typename Result, typename A, typename B, typename Op>
Result EvaluatePolyArray(const Strided<A>& left, const Strided<B>& right, const Op& op) {
  const ArrayShape shape = BroadcastShape(left.shape, right.shape);
  if constexpr (std::is_same_v<Result, PolyArray>) {
    PolyArrayBuilder builder(shape);
    if constexpr (kChangesFirst<Op, A, B> || kChangesSecond<Op, A, B>) {
      // Each element begins as a copy of its polynomial operand that borrows its allocator, then changes
      // where it lies: a run of elements at a time on the pool. `op(a, b)` and the change give the same
      // polynomial, as they do for an operand given up.
      const uint64_t n = ShapeSize(shape);
      if (const std::size_t helpers = PoolHelpers(n); helpers > 0) {
        const Cursor<const A> a = CursorOf(left, shape);
        const Cursor<const B> b = CursorOf(right, shape);
        return std::move(builder).BuildInPieces(
            kPoolRun, helpers, [&](Poly* data, uint64_t begin, uint64_t end, uint64_t& next, AllocatorLender& lender) {
              WalkRowMajorRange(
                  shape, begin, end,
                  [&](const A& x, const B& y) {
                    Poly* const element = data + next;
                    if constexpr (kChangesFirst<Op, A, B>) {
                      lender.CopyInto(element, x);
                      ++next;
                      op.Into(*element, OperandValue(y));
                    } else {
                      lender.CopyInto(element, y);
                      ++next;
                      op.IntoSecond(OperandValue(x), *element);
                    }
                  },
                  a, b);
            });
      }
    }
    WalkRowMajor(
        shape,
        [&builder, &op](const A& a, const B& b) {
          builder.Build([&] { return Poly(op(OperandValue(a), OperandValue(b))); });
        },
        CursorOf(left, shape), CursorOf(right, shape));
    return std::move(builder).Finish();
  } else {
    Result result = Result::from_shape(typename Result::shape_type(shape.begin(), shape.end()));
    auto* out = result.data();
    WalkRowMajor(
        shape, [&out, &op](const A& a, const B& b) { *out++ = op(OperandValue(a), OperandValue(b)); },
        CursorOf(left, shape), CursorOf(right, shape));
    return result;
  }
}

/// `target` replaced by op(target, other) element by element (op(other, target) unless `target_first`),
/// each element handed to op to change or consume: for a target nothing else can see. False, with nothing
/// changed, where the broadcast shape is not the target's (then a new array is due); the broadcast error
/// is the one EvaluatePolyArray gives. An exception from op leaves the target partly changed.
template <bool target_first, typename V, typename Op>
bool EvaluateIntoTarget(PolyArray& target, const Strided<V>& other, const Op& op) {
  const ArrayShape own = ShapeOf(target);
  const ArrayShape shape = target_first ? BroadcastShape(own, other.shape) : BroadcastShape(other.shape, own);
  if (shape != own) return false;
  // An op that changes the element where it lies (`Into`, `IntoSecond`) spares the moves of a result.
  const auto apply = [&op](Poly& t, const V& v) {
    if constexpr (target_first && requires { op.Into(t, OperandValue(v)); }) {
      op.Into(t, OperandValue(v));
    } else if constexpr (!target_first && requires { op.IntoSecond(OperandValue(v), t); }) {
      op.IntoSecond(OperandValue(v), t);
    } else if constexpr (target_first) {
      t = Poly(op(std::move(t), OperandValue(v)));
    } else {
      t = Poly(op(OperandValue(v), std::move(t)));
    }
  };
  constexpr bool in_place = target_first ? requires(Poly& t, const V& v) { op.Into(t, OperandValue(v)); }
                                         : requires(Poly& t, const V& v) { op.IntoSecond(OperandValue(v), t); };
  if constexpr (in_place) {
    // Each element changes alone: a large array is shared out over the pool.
    const uint64_t n = ShapeSize(shape);
    const std::size_t helpers = PoolHelpers(n);
    const ArrayStrides row_major = RowMajorStrides(shape);
    if (helpers > 0 && std::equal(target.strides().begin(), target.strides().end(), row_major.begin(), row_major.end()) &&
        ReadInOrder(other, shape, row_major)) {
      Poly* const t = target.data();
      const std::ptrdiff_t step = other.single ? 0 : 1;
      RunOnPool(n, helpers, [&](uint64_t k) { apply(t[k], other.data[static_cast<std::ptrdiff_t>(k) * step]); });
      return true;
    }
  }
  WalkRowMajor(shape, apply, CursorOf(target), CursorOf(other, shape));
  return true;
}

/// The in-place update of every in-place operator: the whole op result is computed first and only then
/// moved into the target, so a failure on any element (an operand of another allocator) leaves the target
/// unchanged. Every operand element is read before any target element changes, which also gives numpy's
/// result for an operand sharing the target's memory. The target's shape, strides and buffer never change.
template <typename V, typename Op>
void UpdateInPlace(PolyArray& target, const Strided<V>& operand, const Op& op) {
  CheckInPlaceShape(ShapeOf(target), operand.shape);
  PolyArray result = EvaluatePolyArray<PolyArray>(StridedOf(target), operand, op);
  MoveInto(target, result);
}

}  // namespace libzor
