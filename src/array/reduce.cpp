#include "array/reduce.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>

#include "array/copy.hpp"
#include "core/term_sink.hpp"
#include "module/parallel_for.hpp"

namespace libzor {

namespace {

[[noreturn]] void ThrowAxisOutOfBounds(int32_t axis, std::size_t d) {
  throw std::out_of_range(fmt::format("axis {} is out of bounds for array of dimension {}", axis, d));
}

// Result elements per piece of a sum over axes made on the pool.
constexpr uint64_t kSumPiece = 4096;

// Each result element is the sum of the input elements its kept axes name, added in increasing order
// of the summed indices. The elements are summed one after the other, each from all its inputs, so
// one term map grows at a time and is reserved once for all its addends' terms. Each element is alone:
// a large result is made in pieces on the pool, each element beginning as a copy of its first addend
// that borrows its allocator (AllocatorLender), as the sum of a zero polynomial and it would be.
PolyArray SumOver(const PolyArray& array, const std::vector<bool>& kept) {
  const std::size_t d = array.dimension();
  // Summing over no axis copies every element, the copy's own way.
  if (std::find(kept.begin(), kept.end(), false) == kept.end()) return CopyPolyArray(array, false);
  ArrayShape out_shape, summed_shape;
  std::vector<std::ptrdiff_t> kept_strides, summed_strides;
  for (std::size_t k = 0; k < d; ++k) {
    (kept[k] ? out_shape : summed_shape).push_back(array.shape()[k]);
    (kept[k] ? kept_strides : summed_strides).push_back(array.strides()[k]);
  }
  if (array.size() == 0) return MakePolyArray(out_shape);

  const Poly* in = array.data();
  const uint64_t addends = ShapeSize(summed_shape);
  const uint64_t n = ShapeSize(out_shape);
  const auto sum_piece = [&](Poly* data, uint64_t begin, uint64_t end, uint64_t& next, AllocatorLender& lender) {
    std::vector<const Poly*> inputs(addends);
    // The result index of `begin`, and the input offset of its first addend.
    std::vector<uint64_t> out_index(out_shape.size(), 0), index(summed_shape.size(), 0);
    std::ptrdiff_t base = 0;
    for (std::size_t k = out_shape.size(), rest = begin; k-- > 0;) {
      out_index[k] = rest % out_shape[k];
      rest /= out_shape[k];
      base += kept_strides[k] * static_cast<std::ptrdiff_t>(out_index[k]);
    }
    for (; next < end;) {
      // The addends in row-major order of the summed axes.
      std::ptrdiff_t offset = base;
      std::size_t terms = 0;
      for (uint64_t a = 0; a < addends; ++a) {
        inputs[a] = in + offset;
        __builtin_prefetch(inputs[a]);
        StepRowMajor(index, summed_shape, summed_strides, offset);
      }
      for (const Poly* input : inputs) terms += input->size();
      // Along a summed axis other than the last the addends lie far apart, each with its terms
      // elsewhere on the heap: their terms are fetched a few addends ahead.
      constexpr uint64_t kAhead = 8;
      for (uint64_t a = 0; a < std::min(kAhead, addends); ++a) __builtin_prefetch(inputs[a]->terms().data());
      // The first addend is taken over as it is (copied), so the reserve follows it.
      Poly& out = data[next];
      lender.CopyInto(&out, *inputs[0]);
      ++next;
      out.mutable_terms().reserve(terms);
      for (uint64_t a = 1; a < addends; ++a) {
        if (a + kAhead < addends) __builtin_prefetch(inputs[a + kAhead]->terms().data());
        out += *inputs[a];
      }
      // Terms that merged leave the reserve too large; a result kept for long should not carry it.
      if (2 * out.size() < terms) out.mutable_terms().shrink_to_fit();
      StepRowMajor(out_index, out_shape, kept_strides, base);
    }
  };
  const std::size_t pieces = static_cast<std::size_t>((n + kSumPiece - 1) / kSumPiece);
  const std::size_t helpers = ParallelHelpers(pieces, kSumPiece * 64 * static_cast<std::size_t>(addends));
  return PolyArrayBuilder(out_shape).BuildInPieces(kSumPiece, helpers, sum_piece);
}

}  // namespace

Poly SumPolyArray(const PolyArray& array, Poly start) {
  // The terms in all; of a large row-major array judged from its first elements: an exact count costs a
  // pass over every element, and the count only sizes the room.
  constexpr std::size_t kSample = 4096;
  const std::size_t n = array.size();
  const ArrayStrides row_major = RowMajorStrides(ArrayShape(array.shape().begin(), array.shape().end()));
  std::size_t terms = start.size();
  const bool is_row_major =
      std::equal(array.strides().begin(), array.strides().end(), row_major.begin(), row_major.end());
  if (n > 4 * kSample && is_row_major) {
    std::size_t sampled = 0;
    for (std::size_t i = 0; i < kSample; ++i) sampled += array.data()[i].size();
    terms += static_cast<std::size_t>(static_cast<double>(sampled) / kSample * static_cast<double>(n));
  } else {
    ForEachRowMajor(array, [&terms](const Poly& p) { terms += p.size(); });
  }
  // Where the elements lie in one row the backends that read them on the pool may take them.
  const bool in_row = start.empty() && !start.allocator() && is_row_major;
  return SumPolys(std::move(start), terms, in_row ? array.data() : nullptr, in_row ? n : 0,
                  [&array](auto&& add) { ForEachRowMajor(array, add); });
}

PolyArray SumPolyArrayAxis(const PolyArray& array, int32_t axis) {
  const std::size_t d = array.dimension();
  if (d == 0 && (axis == 0 || axis == -1)) return CopyPolyArray(array, false);
  const int64_t a = axis < 0 ? int64_t{axis} + static_cast<int64_t>(d) : axis;
  if (a < 0 || a >= static_cast<int64_t>(d)) ThrowAxisOutOfBounds(axis, d);
  std::vector<bool> kept(d, true);
  kept[static_cast<std::size_t>(a)] = false;
  return SumOver(array, kept);
}

PolyArray SumPolyArrayAxes(const PolyArray& array, std::vector<int32_t>& axes) {
  const std::size_t d = array.dimension();
  if (d == 0 && (axes.empty() || (axes.size() == 1 && (axes[0] == 0 || axes[0] == -1)))) {
    return CopyPolyArray(array, false);
  }
  for (int32_t& axis : axes) {
    const int32_t passed = axis;
    if (axis < 0) axis += static_cast<int32_t>(d);
    if (axis < 0 || axis >= static_cast<int32_t>(d)) ThrowAxisOutOfBounds(passed, d);
  }
  std::sort(axes.begin(), axes.end());
  if (std::adjacent_find(axes.begin(), axes.end()) != axes.end()) {
    throw std::invalid_argument("duplicate value in 'axis'");
  }
  std::vector<bool> kept(d, true);
  for (int32_t axis : axes) kept[static_cast<std::size_t>(axis)] = false;
  return SumOver(array, kept);
}

PolyOrPolyArray CollapseZeroDim(PolyArray&& array) {
  if (array.dimension() == 0) return std::move(*array.data());
  return std::move(array);
}

bool IsZeroPoly(const Poly& p) {
  if (p.empty()) return true;
  if (p.size() != 1) return false;
  const auto& [key, c] = *p.terms().begin();
  return key.empty() && IsWithinTolerance(c);
}

std::vector<std::vector<uint64_t>> NonzeroPositions(const PolyArray& array) {
  const std::size_t d = array.dimension();
  if (d == 0) {
    std::vector<std::vector<uint64_t>> single(1);
    if (!IsZeroPoly(*array.data())) single[0].push_back(0);
    return single;
  }
  std::vector<std::vector<uint64_t>> positions(d);
  std::vector<uint64_t> index(d, 0);
  const auto& shape = array.shape();
  ForEachRowMajor(array, [&](const Poly& p) {
    if (!IsZeroPoly(p)) {
      for (std::size_t j = 0; j < d; ++j) positions[j].push_back(index[j]);
    }
    for (std::size_t k = d; k-- > 0;) {
      if (++index[k] < shape[k]) break;
      index[k] = 0;
    }
  });
  return positions;
}

}  // namespace libzor
