// Large sums of term lists, computed by hash partitions of their keys instead of one look-up per
// term in a map too large for the cache.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "core/poly.hpp"
#include "core/sum_contract.hpp"
#include "core/term_map.hpp"
#include "module/parallel_for.hpp"

namespace libzor {

/// Asks for huge pages over the whole 2 MiB pages of a large fresh buffer before its first write: such
/// buffers are written once, and faulting them in 4 KiB pages costs as much as filling them. Asks only
/// where the kernel's THP settings let a fault fall back to small pages instead of compacting memory.
void AdviseHugePages(const void* data, std::size_t bytes);

/// Terms that belong to one group of a sum.
struct TermRun {
  const Term* data;
  std::size_t size;
  uint32_t group;  // non-decreasing along the runs
};

/// Terms per chunk of a partitioned sum's passes in input order: about a 64th of `n` within bounds, so
/// that a sum of a few hundred thousand terms has a chunk for every thread, a small one (whose passes take
/// less than waking a worker) stays on one thread, and a large one has few chunks.
constexpr std::size_t PartitionChunkTerms(std::size_t n) {
  std::size_t chunk = std::size_t{1} << 14;
  while (chunk < (std::size_t{1} << 16) && chunk * 64 < n) chunk *= 2;
  return chunk;
}

/// Below this many terms in all a sum by partitions pays for nothing: callers add one by one.
inline constexpr std::size_t kMinPartitionedTerms = std::size_t{1} << 15;

/// The chunks of a partitioned sum's `n` positions, and where chunk `c` begins.
constexpr std::size_t ChunkCount(std::size_t n) { return (n + PartitionChunkTerms(n) - 1) / PartitionChunkTerms(n); }
constexpr std::size_t ChunkBegin(std::size_t n, std::size_t c) { return std::min(n, c * PartitionChunkTerms(n)); }

/// Where each chunk's kept positions (kept(t)) start in a sum written in order, and (last) how many there are.
template <typename Kept>
std::vector<std::size_t> KeptStarts(std::size_t n, std::size_t helpers, Kept&& kept) {
  const std::size_t chunks = ChunkCount(n);
  std::vector<std::size_t> starts(chunks + 1, 0);
  ParallelFor(chunks, 1, helpers, [&](std::size_t first, std::size_t last) {
    for (std::size_t c = first; c < last; ++c) {
      std::size_t count = 0;
      for (std::size_t t = ChunkBegin(n, c), end = ChunkBegin(n, c + 1); t < end; ++t) count += kept(t);
      starts[c + 1] = count;
    }
  });
  for (std::size_t c = 0; c < chunks; ++c) starts[c + 1] += starts[c];
  return starts;
}

/// Items a partition of a partitioned sum holds about, so that its table stays in the core's own cache.
inline constexpr std::size_t kPartitionTerms = std::size_t{1} << 12;

/// Items of positions [0, n) laid out by partition (the high bits of their hash), about kPartitionTerms
/// a partition, at most 2^12 partitions. Each chunk of positions lays its items out
/// within its own stretch, so that a partition's items are its stretches in chunk order: position order.
template <typename Item>
class PartitionedItems {
 public:
  explicit PartitionedItems(std::size_t n) : n_(n), chunks_(ChunkCount(n)) {
    while ((n >> bits_) > kPartitionTerms && bits_ < 12) ++bits_;
    starts_.resize(chunks_ << bits_);
    counts_.resize(chunks_ << bits_);
  }

  std::size_t partitions() const { return std::size_t{1} << bits_; }
  std::size_t chunks() const { return chunks_; }

  /// Lays the items out on up to `helpers` helpers: hash_chunk(begin, end, record) calls record(t, hash)
  /// for each position of [begin, end) that holds an item (holds(t)), in order; make(t, hash) is its item.
  template <typename HashChunk, typename Holds, typename Make>
  void LayOut(std::size_t helpers, HashChunk&& hash_chunk, Holds&& holds, Make&& make) {
    items_ = std::make_unique_for_overwrite<Item[]>(n_);
    AdviseHugePages(items_.get(), n_ * sizeof(Item));
    const std::size_t partitions = this->partitions();
    ParallelFor(chunks_, 1, helpers, [&](std::size_t first, std::size_t last) {
      // Kept per thread: the body runs once per chunk, and a fresh buffer each time costs page faults.
      thread_local std::vector<uint64_t> buffer;
      buffer.resize(PartitionChunkTerms(n_));
      // The buffer's address once: a thread-local of a shared library is a library call away.
      uint64_t* const hashes = buffer.data();
      for (std::size_t c = first; c < last; ++c) {
        const std::size_t begin = ChunkBegin(n_, c), end = ChunkBegin(n_, c + 1);
        uint32_t* count = counts_.data() + c * partitions;
        uint32_t* next = starts_.data() + c * partitions;
        std::fill(count, count + partitions, 0);
        hash_chunk(begin, end, [&](std::size_t t, uint64_t h) {
          hashes[t - begin] = h;
          ++count[PartitionOf(h)];
        });
        uint32_t running = static_cast<uint32_t>(begin);
        for (std::size_t p = 0; p < partitions; ++p) {
          next[p] = running;
          running += count[p];
        }
        for (std::size_t t = begin; t < end; ++t) {
          if (holds(t)) items_[next[PartitionOf(hashes[t - begin])]++] = make(t, hashes[t - begin]);
        }
        // `next` now holds where each stretch ends: back to where it starts.
        for (std::size_t p = 0; p < partitions; ++p) next[p] -= count[p];
      }
    });
  }

  /// Items of partition `p`.
  std::size_t Size(std::size_t p) const {
    std::size_t size = 0;
    for (std::size_t c = 0; c < chunks_; ++c) size += counts_[(c << bits_) + p];
    return size;
  }
  /// f(item) over partition `p`'s items in position order, until f gives false; false where it did.
  template <typename F>
  bool ForEach(std::size_t p, F&& f) const {
    for (std::size_t c = 0; c < chunks_; ++c) {
      const Item* item = items_.get() + starts_[(c << bits_) + p];
      for (const Item* const stop = item + counts_[(c << bits_) + p]; item != stop; ++item) {
        if (!f(*item)) return false;
      }
    }
    return true;
  }
  /// The items given back once read.
  void Free() { items_.reset(); }

 private:
  std::size_t PartitionOf(uint64_t h) const { return bits_ == 0 ? 0 : static_cast<std::size_t>(h >> (64 - bits_)); }

  std::size_t n_, chunks_;
  unsigned bits_ = 0;
  std::vector<uint32_t> starts_, counts_;  // [chunk << bits | partition]
  std::unique_ptr<Item[]> items_;
};

/// The sum of the groups in order, as sequential additions make it: each group's terms added one by
/// one (AddTerm) into an empty map, and each such partial sum's terms then added one by one to the sum
/// of the groups before it, the first taken as it is. The same coefficients to the bit and the same
/// order (first occurrence), on any number of threads. Declines with nullopt where that sequence
/// would erase a term (a sum within the tolerance moves the last term into the gap) or would skip a
/// near-zero term of a later group: the caller then runs the sequence itself.
/// `capacity`: room the result keeps for terms added after it, at least. `few_repeats` false: the way
/// for sums where few keys repeat is not tried (SumTermGroupsOnto found them repeating too often).
std::optional<TermVector> SumTermGroups(const std::vector<TermRun>& runs, std::size_t capacity = 0,
                                        bool few_repeats = true);

/// SumTermGroups where the first run is `sum`'s own terms (group 0, distinct keys) and `sum` has room
/// for every term: where few keys repeat, the later runs' terms are summed onto it where it lies (its
/// terms' coefficients changed in place, the terms kept of the others written after them), and true;
/// false where SumTermGroups declines; nullopt where keys repeat too often for that (or the room is short),
/// for the caller to sum them anew. `sum` is left as it was unless the result is true.
std::optional<bool> SumTermGroupsOnto(TermVector& sum, const std::vector<TermRun>& runs);

/// SumTermGroups over runs that lie in `buffer`, in increasing order of place, every other term of the
/// buffer to be discarded: the sum is left in `buffer`, from its front. False leaves `buffer` as it was.
bool SumTermGroupsInBuffer(TermVector& buffer, const std::vector<TermRun>& runs);

}  // namespace libzor
