#include "core/sparse_sum.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cassert>
#include <atomic>
#include <cstdint>
#include <memory>

#include "core/poly.hpp"
#include "core/term_sum.hpp"
#include "module/parallel_for.hpp"

namespace libzor {
namespace {

// Gives back the whole pages within [data, data + bytes); they read as zeros if touched again.
void ReleasePages(void* data, std::size_t bytes) {
  constexpr std::uintptr_t kPage = 4096;
  const auto at = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t begin = (at + kPage - 1) & ~(kPage - 1), end = (at + bytes) & ~(kPage - 1);
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
}

// Terms per partition, so that its table stays in the core's own cache.
constexpr std::size_t kPartitionTerms = std::size_t{1} << 12;
constexpr unsigned kMaxPartitionBits = 12;
constexpr uint32_t kFree = UINT32_MAX;
// Scratch (16 bytes a position) from this size on is given back chunk by chunk as the result is written.
// A smaller one is little beside what the process holds, and each give-back stalls every thread of it for a
// flush of its address cache, which on the pool cost half the write.
constexpr std::size_t kReleasedScratch = std::size_t{4} << 20;

struct Slot {
  uint64_t key;
  uint32_t first;   // position of the key's first term, or kFree
  uint32_t repeat;  // index of its running sums once the key comes back, or kFree
};

// A key met more than once: its first position and its running sums.
struct Repeat {
  GroupedSum sums;
  uint32_t first;
};

// Items of the partitions: a packed key above its position in one word, so that the partitions move few
// bytes; the key's hash is made again where it is needed.
struct CompactLayout {
  unsigned shift;
  using Item = uint64_t;
  Item Make(uint64_t key, uint32_t position, uint64_t) const { return key << shift | position; }
  uint64_t Key(Item item) const { return item >> shift; }
  uint32_t Position(Item item) const { return static_cast<uint32_t>(item & ((uint64_t{1} << shift) - 1)); }
  uint32_t Hash(Item item) const { return static_cast<uint32_t>(MixBits(item >> shift)); }
};

// Finds the keys met more than once, in partitions by hash of the packed key, and runs the sequence over
// their terms: each later term of such a key is dropped (its position then holds none), and the first
// one's coefficient becomes the key's sum. False where the sequence declines.
bool FindRepeats(const CompactLayout& layout, uint64_t* packed, double* coefficients, std::size_t n,
                 const std::vector<std::size_t>& group_starts, unsigned bits) {
  const std::size_t partitions = std::size_t{1} << bits;
  const auto partition_of = [bits](uint64_t h) -> std::size_t { return bits == 0 ? 0 : h >> (64 - bits); };
  const std::size_t chunk = PartitionChunkTerms(n);
  const std::size_t chunks = (n + chunk - 1) / chunk;
  const auto chunk_begin = [n, chunk](std::size_t c) { return std::min(n, c * chunk); };
  const std::size_t helpers = ParallelHelpers(chunks, chunk * 8);
  std::atomic<bool> declined{false};

  // Each chunk lays its terms out by partition within its own stretch of `items`: a partition's items
  // are then its stretches in chunk order, which is position order.
  std::vector<uint32_t> starts(chunks * partitions), counts(chunks * partitions);
  using Item = CompactLayout::Item;
  auto items = std::make_unique_for_overwrite<Item[]>(n);
  ParallelFor(chunks, 1, helpers, [&](std::size_t first, std::size_t last) {
    thread_local std::vector<uint64_t> hash_buffer;
    hash_buffer.resize(chunk);
    // The buffer's address once: a thread-local of a shared library is a library call away.
    uint64_t* const hashes = hash_buffer.data();
    for (std::size_t c = first; c < last; ++c) {
      const std::size_t begin = chunk_begin(c), end = chunk_begin(c + 1);
      uint32_t* count = counts.data() + c * partitions;
      uint32_t* next = starts.data() + c * partitions;
      std::fill(count, count + partitions, 0);
      for (std::size_t t = begin; t < end; ++t) {
        if (packed[t] == kNoPackedTerm) continue;
        // A near-zero term is skipped by an addition, which the partitions do not model.
        if (IsWithinTolerance(coefficients[t])) declined.store(true, std::memory_order_relaxed);
        const uint64_t h = MixBits(packed[t]);
        hashes[t - begin] = h;
        ++count[partition_of(h)];
      }
      uint32_t running = static_cast<uint32_t>(begin);
      for (std::size_t p = 0; p < partitions; ++p) {
        next[p] = running;
        running += count[p];
      }
      for (std::size_t t = begin; t < end; ++t) {
        if (packed[t] == kNoPackedTerm) continue;
        const uint64_t h = hashes[t - begin];
        items[next[partition_of(h)]++] = layout.Make(packed[t], static_cast<uint32_t>(t), h);
      }
      for (std::size_t p = 0; p < partitions; ++p) next[p] -= count[p];
    }
  });
  if (declined.load()) return false;

  // Each partition finds its keys met more than once and runs the sequence over their terms; the others
  // are kept as they are.
  const auto group_of = [&group_starts](std::size_t t) {
    return static_cast<uint32_t>(std::upper_bound(group_starts.begin(), group_starts.end(), t) - group_starts.begin() - 1);
  };
  const std::size_t partition_helpers = ParallelHelpers(partitions, kPartitionTerms * 8);
  ParallelFor(partitions, std::max<std::size_t>(1, partitions / 64), partition_helpers,
              [&](std::size_t first, std::size_t last) {
    std::vector<Slot> table;
    std::vector<Repeat> repeats;
    for (std::size_t p = first; p < last && !declined.load(std::memory_order_relaxed); ++p) {
      std::size_t terms = 0;
      for (std::size_t c = 0; c < chunks; ++c) terms += counts[c * partitions + p];
      std::size_t size = 16;
      while (size < 2 * terms) size *= 2;
      table.assign(size, Slot{0, kFree, kFree});
      repeats.clear();
      const std::size_t mask = size - 1;
      for (std::size_t chunk = 0; chunk < chunks; ++chunk) {
        const Item* item = items.get() + starts[chunk * partitions + p];
        const Item* const stop = item + counts[chunk * partitions + p];
        for (; item != stop; ++item) {
          const uint64_t key = layout.Key(*item);
          const uint32_t position = layout.Position(*item);
          std::size_t i = layout.Hash(*item) & mask;
          while (table[i].first != kFree && table[i].key != key) i = (i + 1) & mask;
          Slot& slot = table[i];
          if (slot.first == kFree) {
            slot = Slot{key, position, kFree};
            continue;
          }
          if (slot.repeat == kFree) {
            slot.repeat = static_cast<uint32_t>(repeats.size());
            repeats.push_back(Repeat{GroupedSum{.partial = coefficients[slot.first], .group = group_of(slot.first)}, slot.first});
          }
          Repeat& r = repeats[slot.repeat];
          if (!r.sums.Add(group_of(position), coefficients[position])) {
            declined.store(true, std::memory_order_relaxed);
            return;
          }
          // Only this partition reads the positions of its keys, and the items were laid out before.
          packed[position] = kNoPackedTerm;
        }
      }
      for (Repeat& r : repeats) {
        if (!r.sums.Fold()) {
          declined.store(true, std::memory_order_relaxed);
          return;
        }
        coefficients[r.first] = r.sums.total;
      }
    }
  });
  if (declined.load()) return false;
  return true;
}

}  // namespace

std::optional<TermVector> SumPackedTerms(const PackedPairKeys& keys, uint64_t* packed, double* coefficients,
                                         std::size_t n, const std::vector<std::size_t>& group_starts,
                                         std::size_t room) {
  assert(!group_starts.empty() && group_starts[0] == 0);
  assert(std::is_sorted(group_starts.begin(), group_starts.end()) && group_starts.back() <= n);
  if (n >= kFree - 1) return std::nullopt;
  unsigned bits = 0;
  while ((n >> bits) > kPartitionTerms && bits < kMaxPartitionBits) ++bits;
  const std::size_t chunk = PartitionChunkTerms(n);
  const std::size_t chunks = (n + chunk - 1) / chunk;
  const auto chunk_begin = [n, chunk](std::size_t c) { return std::min(n, c * chunk); };
  const std::size_t helpers = ParallelHelpers(chunks, chunk * 8);

  unsigned position_bits = 1;
  while (position_bits < 32 && (std::size_t{1} << position_bits) < n) ++position_bits;
  if (2 * keys.bits + position_bits > 64) return std::nullopt;
  if (!FindRepeats(CompactLayout{position_bits}, packed, coefficients, n, group_starts, bits)) return std::nullopt;

  // Each chunk's kept terms, then the terms written in position order, each chunk to its own place.
  std::vector<std::size_t> out_starts(chunks + 1, 0);
  ParallelFor(chunks, 1, helpers, [&](std::size_t first, std::size_t last) {
    for (std::size_t c = first; c < last; ++c) {
      std::size_t kept = 0;
      for (std::size_t t = chunk_begin(c); t < chunk_begin(c + 1); ++t) {
        kept += packed[t] != kNoPackedTerm;
      }
      out_starts[c + 1] = kept;
    }
  });
  for (std::size_t c = 0; c < chunks; ++c) out_starts[c + 1] += out_starts[c];
  TermVector out;
  out.reserve(out_starts[chunks] + room);
  UnbuiltTerms unbuilt(out, out_starts[chunks]);
  const bool release = n * (sizeof(uint64_t) + sizeof(double)) >= kReleasedScratch;
  ParallelFor(chunks, 1, helpers, [&](std::size_t first, std::size_t last) {
    for (std::size_t c = first; c < last; ++c) {
      Term* to = unbuilt.data() + out_starts[c];
      for (std::size_t t = chunk_begin(c); t < chunk_begin(c + 1); ++t) {
        if (packed[t] == kNoPackedTerm) continue;
        std::construct_at(to, keys.Unpack(packed[t]), coefficients[t]);
        ++to;
      }
      // The chunk's scratch is read no more: its pages go back while the result's are faulted in, so
      // that the two are not held in full together.
      if (!release) continue;
      const std::size_t begin = chunk_begin(c), end = chunk_begin(c + 1);
      ReleasePages(packed + begin, (end - begin) * sizeof(uint64_t));
      ReleasePages(coefficients + begin, (end - begin) * sizeof(double));
    }
  });
  unbuilt.Finish();
  return out;
}

}  // namespace libzor
