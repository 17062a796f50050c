#include "array/reduce.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <stdexcept>

#include "array/copy.hpp"
#include "core/sparse_sum.hpp"
#include "module/parallel_for.hpp"

namespace libzor {

namespace {

[[noreturn]] void ThrowAxisOutOfBounds(int32_t axis, std::size_t d) {
  throw std::out_of_range(fmt::format("axis {} is out of bounds for array of dimension {}", axis, d));
}

// Each result element is the sum of the input elements its kept axes name, added in increasing order
// of the summed indices. The elements are summed one after the other, each from all its inputs, so
// one term map grows at a time and is reserved once for all its addends' terms.
PolyArray SumOver(const PolyArray& array, const std::vector<bool>& kept) {
  const std::size_t d = array.dimension();
  ArrayShape out_shape, summed_shape;
  std::vector<std::ptrdiff_t> kept_strides, summed_strides;
  for (std::size_t k = 0; k < d; ++k) {
    (kept[k] ? out_shape : summed_shape).push_back(array.shape()[k]);
    (kept[k] ? kept_strides : summed_strides).push_back(array.strides()[k]);
  }
  PolyArray result = MakePolyArray(out_shape);
  if (array.size() == 0) return result;

  const Poly* in = array.data();
  const uint64_t addends = ShapeSize(summed_shape);
  std::vector<const Poly*> inputs(addends);
  std::vector<uint64_t> out_index(out_shape.size(), 0), index(summed_shape.size(), 0);
  std::ptrdiff_t base = 0;  // input offset of the current result element's first addend
  ForEachRowMajor(result, [&](Poly& out) {
    // The addends in row-major order of the summed axes.
    std::ptrdiff_t offset = base;
    std::size_t terms = 0;
    for (uint64_t a = 0; a < addends; ++a) {
      inputs[a] = in + offset;
      __builtin_prefetch(inputs[a]);
      for (std::size_t k = index.size(); k-- > 0;) {
        if (++index[k] < summed_shape[k]) {
          offset += summed_strides[k];
          break;
        }
        offset -= summed_strides[k] * static_cast<std::ptrdiff_t>(summed_shape[k] - 1);
        index[k] = 0;
      }
    }
    for (const Poly* input : inputs) terms += input->size();
    // Along a summed axis other than the last the addends lie far apart, each with its terms
    // elsewhere on the heap: their terms are fetched a few addends ahead.
    constexpr uint64_t kAhead = 8;
    for (uint64_t a = 0; a < std::min(kAhead, addends); ++a) __builtin_prefetch(inputs[a]->terms().data());
    // The first addend is taken over as it is (copied), so the reserve follows it.
    out += *inputs[0];
    out.mutable_terms().reserve(terms);
    for (uint64_t a = 1; a < addends; ++a) {
      if (a + kAhead < addends) __builtin_prefetch(inputs[a + kAhead]->terms().data());
      out += *inputs[a];
    }
    // Terms that merged leave the reserve too large; a result kept for long should not carry it.
    if (2 * out.size() < terms) out.mutable_terms().shrink_to_fit();
    for (std::size_t k = out_index.size(); k-- > 0;) {
      if (++out_index[k] < out_shape[k]) {
        base += kept_strides[k];
        break;
      }
      base -= kept_strides[k] * static_cast<std::ptrdiff_t>(out_shape[k] - 1);
      out_index[k] = 0;
    }
  });
  return result;
}

}  // namespace

namespace {

// Sums of at least this many terms in all are accumulated with their keys looked up ahead.
constexpr std::size_t kLookAheadSumFrom = std::size_t{1} << 14;

// `+=` of many small polynomials in order. A large sum misses the cache twice a term, for the key's
// bucket and then for its term: the keys of a batch are hashed first, their buckets asked for well
// ahead and their terms a little ahead, so that the misses of many keys overlap. Each element is added
// as `+=` adds it: allocators checked and taken, taken over as it is into an empty sum, else term by term
// (near-zero terms skipped, a sum within the tolerance erasing its term).
class LookAheadSum {
 public:
  explicit LookAheadSum(Poly& sum) : sum_(sum) {}

  void Add(const Poly& p) {
    elements_.push_back(&p);
    batch_terms_ += p.size();
    if (batch_terms_ >= kBatch) Flush();
  }

  void Flush() {
    hashes_.clear();
    constexpr std::size_t kElementsAhead = 16;
    const std::size_t count = elements_.size();
    for (std::size_t e = 0; e < count; ++e) {
      // Each element's terms lie apart on the heap.
      if (e + kElementsAhead < count) __builtin_prefetch(elements_[e + kElementsAhead]->terms().data());
      for (const Term& term : elements_[e]->terms()) hashes_.push_back(term.first.hash());
    }
    Poly::TermMap& map = sum_.mutable_terms();
    const std::size_t n = hashes_.size();
    for (std::size_t k = 0; k < std::min(n, kBucketsAhead); ++k) map.Prefetch(hashes_[k], 0);
    for (std::size_t k = 0; k < std::min(n, kTermsAhead); ++k) map.Prefetch(hashes_[k], 1);
    std::size_t k = 0;
    for (const Poly* p : elements_) {
      sum_.CheckAllocator(*p);
      if (!sum_.allocator() && p->allocator()) sum_.set_allocator(p->allocator());
      const bool empty = map.empty();
      for (const Term& term : p->terms()) {
        if (k + kBucketsAhead < n) map.Prefetch(hashes_[k + kBucketsAhead], 0);
        if (k + kTermsAhead < n) map.Prefetch(hashes_[k + kTermsAhead], 1);
        const uint64_t hash = hashes_[k++];
        // Into an empty sum the element is taken as it is; otherwise near-zero terms are skipped.
        if (!empty && IsWithinTolerance(term.second)) continue;
        map.Accumulate(term.first, hash, term.second, [](double c) { return IsWithinTolerance(c); });
      }
    }
    elements_.clear();
    batch_terms_ = 0;
  }

 private:
  static constexpr std::size_t kBatch = 4096;
  static constexpr std::size_t kBucketsAhead = 48;
  static constexpr std::size_t kTermsAhead = 24;

  Poly& sum_;
  std::vector<const Poly*> elements_;
  std::vector<uint64_t> hashes_;
  std::size_t batch_terms_ = 0;
};


// Elements per chunk of the passes over a large array.
constexpr std::size_t kSumChunk = std::size_t{1} << 12;

// The sum of a row-major array into an empty start on the pool (`helpers` of it), where every key has
// at most two ids: the keys are packed into integers and summed by partitions, which never looks a key
// up in a large map. The result is the sequence of `+=` exactly; nullopt where the sequence would erase
// or skip a term, where the keys do not fit, or where allocators differ (the sequence raises that).
std::optional<Poly> SumPackedElements(const PolyArray& array, std::size_t helpers) {
  const std::size_t n = array.size();
  const Poly* elements = array.data();
  const std::size_t chunks = (n + kSumChunk - 1) / kSumChunk;
  struct Chunk {
    std::size_t terms = 0;
    const VariableAllocator* allocator = nullptr;  // the first one met
    uint32_t lo = UINT32_MAX, hi = 0;
    bool fits = true;
  };
  std::vector<Chunk> seen(chunks);
  std::atomic<bool> unfit{false};
  ParallelFor(chunks, 1, helpers, [&](std::size_t first, std::size_t last) {
    for (std::size_t c = first; c < last && !unfit.load(std::memory_order_relaxed); ++c) {
      Chunk& chunk = seen[c];
      const std::size_t end = std::min(n, (c + 1) * kSumChunk);
      for (std::size_t e = c * kSumChunk; e < end && chunk.fits; ++e) {
        const Poly& p = elements[e];
        if (e + 16 < end) __builtin_prefetch(elements[e + 16].terms().data());
        if (const VariableAllocator* a = p.allocator().get()) {
          if (chunk.allocator == nullptr) chunk.allocator = a;
          chunk.fits = chunk.allocator == a;
        }
        chunk.terms += p.size();
        for (const Term& term : p.terms()) {
          const auto& ids = term.first.ids();
          if (ids.size() > 2) chunk.fits = false;
          for (const uint32_t id : ids) {
            chunk.lo = std::min(chunk.lo, id);
            chunk.hi = std::max(chunk.hi, id);
          }
        }
      }
      if (!chunk.fits) unfit.store(true, std::memory_order_relaxed);
    }
  });
  if (unfit.load()) return std::nullopt;
  const VariableAllocator* allocator = nullptr;
  std::size_t terms = 0;
  uint32_t lo = UINT32_MAX, hi = 0;
  std::vector<std::size_t> offsets(chunks + 1, 0);
  for (std::size_t c = 0; c < chunks; ++c) {
    const Chunk& chunk = seen[c];
    if (!chunk.fits) return std::nullopt;
    if (chunk.allocator != nullptr) {
      if (allocator == nullptr) allocator = chunk.allocator;
      if (allocator != chunk.allocator) return std::nullopt;
    }
    lo = std::min(lo, chunk.lo);
    hi = std::max(hi, chunk.hi);
    terms += chunk.terms;
    offsets[c + 1] = terms;
  }
  if (terms == 0 || (lo <= hi && hi - lo >= (uint32_t{1} << 31))) return std::nullopt;
  const PackedPairKeys keys = PackedPairKeys::For(lo > hi ? 0 : lo, lo > hi ? 0 : hi);
  auto packed = std::make_unique_for_overwrite<uint64_t[]>(terms);
  auto coefficients = std::make_unique_for_overwrite<double[]>(terms);
  ParallelFor(chunks, 1, helpers, [&](std::size_t first, std::size_t last) {
    for (std::size_t c = first; c < last; ++c) {
      std::size_t t = offsets[c];
      const std::size_t end = std::min(n, (c + 1) * kSumChunk);
      for (std::size_t e = c * kSumChunk; e < end; ++e) {
        if (e + 16 < end) __builtin_prefetch(elements[e + 16].terms().data());
        for (const Term& term : elements[e].terms()) {
          packed[t] = keys.Pack(term.first);
          coefficients[t++] = term.second;
        }
      }
    }
  });
  // One group: an element holds each key once, so adding the terms one by one in order makes the same
  // sums, and erases at the same points, as adding the elements one by one.
  const std::vector<std::size_t> group_starts{0};
  std::optional<TermVector> sum = SumPackedTerms(keys, packed.get(), coefficients.get(), terms, group_starts);
  if (!sum) return std::nullopt;
  // Every element's allocator is the one found (or none): the sum shares the first element's pointer.
  Poly::AllocatorPtr shared;
  for (std::size_t e = 0; e < n && allocator != nullptr; ++e) {
    if (elements[e].allocator()) {
      shared = elements[e].allocator();
      break;
    }
  }
  return Poly(std::move(shared), Poly::TermMap::FromDistinct(std::move(*sum)));
}

// The same sum on one thread (where the partitions cost more than the tables below), where every key has
// at most two ids and the allocator has few variables for the terms: the sum of a key of one id is kept in a table indexed by the id, that of a pair in a
// table of packed pairs, and each key's term is appended to the result when it is first met. The keys of
// a term are never compared or hashed as keys, and a key met again touches its table entry only.
std::optional<Poly> SumOverIdTables(const PolyArray& array, std::size_t terms) {
  const std::size_t n = array.size();
  const Poly* elements = array.data();
  const Poly* with_allocator = nullptr;
  for (std::size_t e = 0; e < n && with_allocator == nullptr; ++e) {
    if (elements[e].allocator()) with_allocator = &elements[e];
  }
  if (with_allocator == nullptr) return std::nullopt;
  const VariableAllocator* allocator = with_allocator->allocator().get();
  const uint32_t ids = allocator->size();
  if (ids == 0 || ids > 4 * terms + 1024 || ids >= (uint32_t{1} << 31)) return std::nullopt;
  constexpr uint32_t kNew = UINT32_MAX;
  struct Sum {
    double total;
    uint32_t term;  // its place in the result, or kNew
  };
  std::vector<Sum> linear(ids, Sum{0.0, kNew});
  Sum constant{0.0, kNew};
  const PackedPairKeys keys = PackedPairKeys::For(0, ids - 1);
  // A pair's sum lies in its term of the result: pairs come back seldom, and a pass over the table
  // at the end would write the result at random.
  struct PairSum {
    uint64_t key;  // 0: free (a pair's packed key is never 0)
    uint32_t term;
  };
  // Room for the pairs judged from the first elements (up to a bound, as they may not be typical),
  // grown as they come.
  std::size_t sampled_pairs = 0;
  const std::size_t sample = std::min<std::size_t>(n, 4096);
  for (std::size_t e = 0; e < sample; ++e) {
    for (const Term& term : elements[e].terms()) sampled_pairs += term.first.size() == 2;
  }
  std::size_t slots = 1024;
  while (slots < 2 * sampled_pairs * n / std::max<std::size_t>(sample, 1) && slots < (std::size_t{1} << 22)) slots *= 2;
  std::vector<PairSum> pairs(slots, PairSum{0, kNew});
  std::size_t pair_count = 0;
  const auto slot_of = [](uint64_t key, std::size_t mask) { return MixBits(key) & mask; };
  const auto grow = [&] {
    std::vector<PairSum> larger(2 * pairs.size(), PairSum{0, kNew});
    const std::size_t mask = larger.size() - 1;
    for (const PairSum& p : pairs) {
      if (p.key == 0) continue;
      std::size_t i = slot_of(p.key, mask);
      while (larger[i].key != 0) i = (i + 1) & mask;
      larger[i] = p;
    }
    pairs = std::move(larger);
  };

  TermVector result;
  result.reserve(terms);
  // A term met again adds to its sum, which the sequence erases where it falls within the tolerance; a
  // near-zero term, which the sequence skips, cannot occur (no stored coefficient is one). Both decline.
  const auto add = [&result](Sum& sum, const Symbols& key, double c) {
    if (sum.term == kNew) {
      sum = Sum{c, static_cast<uint32_t>(result.size())};
      result.emplace_back(key, c);
      return true;
    }
    sum.total = sum.total + c;
    return !IsWithinTolerance(sum.total);
  };
  constexpr std::size_t kAhead = 8;
  for (std::size_t e = 0; e < n; ++e) {
    if (e + 2 * kAhead < n) __builtin_prefetch(elements[e + 2 * kAhead].terms().data());
    if (e + kAhead < n) {
      // The pairs of an element a little ahead: their slots are fetched while this one is added.
      const std::size_t mask = pairs.size() - 1;
      for (const Term& term : elements[e + kAhead].terms()) {
        if (term.first.size() == 2) __builtin_prefetch(&pairs[slot_of(keys.Pack(term.first), mask)], 1);
      }
    }
    const Poly& p = elements[e];
    if (p.allocator() && p.allocator().get() != allocator) return std::nullopt;
    for (const Term& term : p.terms()) {
      const double c = term.second;
      if (IsWithinTolerance(c)) return std::nullopt;
      const auto& key_ids = term.first.ids();
      bool kept = true;
      switch (key_ids.size()) {
        case 0: kept = add(constant, term.first, c); break;
        case 1:
          if (key_ids[0] >= ids) return std::nullopt;
          kept = add(linear[key_ids[0]], term.first, c);
          break;
        case 2: {
          if (key_ids[0] >= ids || key_ids[1] >= ids) return std::nullopt;
          const uint64_t key = keys.Pack(term.first);
          std::size_t mask = pairs.size() - 1;
          std::size_t i = slot_of(key, mask);
          while (pairs[i].key != 0 && pairs[i].key != key) i = (i + 1) & mask;
          PairSum& slot = pairs[i];
          if (slot.key == 0) {
            slot = PairSum{key, static_cast<uint32_t>(result.size())};
            result.emplace_back(term.first, c);
            if (2 * ++pair_count > pairs.size()) grow();
            break;
          }
          double& total = result[slot.term].second;
          total = total + c;
          kept = !IsWithinTolerance(total);
          break;
        }
        default: return std::nullopt;
      }
      if (!kept) return std::nullopt;
      if (result.size() >= (std::size_t{1} << 32) - 2) return std::nullopt;
    }
  }
  if (constant.term != kNew) result[constant.term].second = constant.total;
  for (const Sum& sum : linear) {
    if (sum.term != kNew) result[sum.term].second = sum.total;
  }
  return Poly(with_allocator->allocator(), Poly::TermMap::FromDistinct(std::move(result)));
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
  if (terms >= kLookAheadSumFrom) {
    if (start.empty() && !start.allocator() && is_row_major) {
      const std::size_t helpers = ParallelHelpers((n + kSumChunk - 1) / kSumChunk, kSumChunk * 4);
      std::optional<Poly> sum = helpers > 0 ? SumPackedElements(array, helpers) : SumOverIdTables(array, terms);
      if (sum) return std::move(*sum);
    }
    // Room for every term at once: the sum would otherwise grow and index itself anew many times.
    start.mutable_terms().reserve(terms);
    LookAheadSum sum(start);
    ForEachRowMajor(array, [&sum](const Poly& p) { sum.Add(p); });
    sum.Flush();
    return start;
  }
  // Added in runs, so that the keys of several elements are looked up together.
  constexpr std::size_t kRun = 256;
  std::vector<const Poly*> run;
  run.reserve(kRun);
  ForEachRowMajor(array, [&](const Poly& p) {
    run.push_back(&p);
    if (run.size() == kRun) {
      start.AddAll(run);
      run.clear();
    }
  });
  start.AddAll(run);
  return start;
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
