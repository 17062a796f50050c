#include "core/packed_sum.hpp"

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

// The whole pages within [data, data + bytes) from the one that holds data + from on: for a buffer read
// from its start, given back in steps whose bounds fall inside pages.
void ReleasePages(void* data, std::size_t bytes, std::size_t from) {
  constexpr std::uintptr_t kPage = 4096;
  const auto at = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t first = std::max((at + kPage - 1) & ~(kPage - 1), (at + from) & ~(kPage - 1));
  if (at + bytes > first) ReleasePages(reinterpret_cast<void*>(first), at + bytes - first);
}

// Scratch (16 bytes a position) from this size on is given back chunk by chunk as the result is written.
// A smaller one is little beside what the process holds, and each give-back stalls every thread of it for a
// flush of its address cache, which on the pool cost half the write.
constexpr std::size_t kReleasedScratch = std::size_t{4} << 20;
// Positions unpacked between two give-backs of a released sum (1 MiB of packed terms).
constexpr std::size_t kReleasedChunk = std::size_t{1} << 16;

// A key of a partition: its first position, and where it comes back, its running sums.
struct Entry {
  uint64_t key;
  uint32_t first;
  uint32_t repeat;  // index of its running sums, or kNone
};
constexpr uint32_t kNone = UINT32_MAX;

// Finds the keys met more than once, in partitions by hash of the packed key, and runs the sequence over
// their terms: each later term of such a key is dropped (its position then holds none), and the first
// one's coefficient becomes the key's sum. False where the sequence declines. Items are a packed key
// above its position in one word, so that the partitions move few bytes.
bool FindRepeats(unsigned shift, uint64_t* packed, double* coefficients, std::size_t n,
                 const std::vector<std::size_t>& group_starts) {
  PartitionedItems<uint64_t> items(n);
  const std::size_t partitions = items.partitions();
  std::atomic<bool> declined{false};
  items.LayOut(
      ParallelHelpers(items.chunks(), PartitionChunkTerms(n) * 8),
      [&](std::size_t begin, std::size_t end, auto&& record) {
        for (std::size_t t = begin; t < end; ++t) {
          if (packed[t] == kNoPackedTerm) continue;
          // A near-zero term is skipped by an addition, which the partitions do not model.
          if (IsWithinTolerance(coefficients[t])) declined.store(true, std::memory_order_relaxed);
          record(t, MixBits(packed[t]));
        }
      },
      [packed](std::size_t t) { return packed[t] != kNoPackedTerm; },
      [packed, shift](std::size_t t, uint64_t) { return packed[t] << shift | t; });
  if (declined.load()) return false;

  // Each partition finds its keys met more than once and runs the sequence over their terms; the others
  // are kept as they are.
  const auto group_of = [&group_starts](std::size_t t) {
    return static_cast<uint32_t>(std::upper_bound(group_starts.begin(), group_starts.end(), t) - group_starts.begin() - 1);
  };
  const uint64_t position_mask = (uint64_t{1} << shift) - 1;
  ParallelFor(partitions, std::max<std::size_t>(1, partitions / 64), ParallelHelpers(partitions, kPartitionTerms * 8),
              [&](std::size_t first, std::size_t last) {
    PackedIndex index;
    std::vector<Entry> entries;
    std::vector<std::pair<GroupedSum, uint32_t>> repeats;  // running sums and first position
    const auto key_of = [&entries](uint32_t e) { return entries[e].key; };
    for (std::size_t p = first; p < last && !declined.load(std::memory_order_relaxed); ++p) {
      index.ResetFor(items.Size(p));
      entries.clear();
      repeats.clear();
      const bool kept = items.ForEach(p, [&](uint64_t item) {
        const uint64_t key = item >> shift;
        const auto position = static_cast<uint32_t>(item & position_mask);
        const auto [i, found] = index.Find(key, key_of);
        if (!found) {
          index.Place(i, static_cast<uint32_t>(entries.size()));
          entries.push_back(Entry{key, position, kNone});
          return true;
        }
        Entry& entry = entries[index[i]];
        if (entry.repeat == kNone) {
          entry.repeat = static_cast<uint32_t>(repeats.size());
          repeats.emplace_back(GroupedSum{.partial = coefficients[entry.first], .group = group_of(entry.first)}, entry.first);
        }
        if (!repeats[entry.repeat].first.Add(group_of(position), coefficients[position])) return false;
        // Only this partition reads the positions of its keys, and the items were laid out before.
        packed[position] = kNoPackedTerm;
        return true;
      });
      for (auto& [sums, at] : repeats) {
        if (!kept || !sums.Fold()) {
          declined.store(true, std::memory_order_relaxed);
          return;
        }
        coefficients[at] = sums.total;
      }
      if (!kept) declined.store(true, std::memory_order_relaxed);
    }
  });
  return !declined.load();
}

}  // namespace

TermVector PackedSum::Release(const PackedPairKeys& keys) {
  index_.Drop();
  const std::size_t n = terms_.size();
  TermVector out;
  out.reserve(n);
  const bool release = n * sizeof(terms_[0]) >= kReleasedScratch;
  for (std::size_t begin = 0; begin < n; begin += kReleasedChunk) {
    const std::size_t end = std::min(n, begin + kReleasedChunk);
    for (std::size_t t = begin; t < end; ++t) out.emplace_back(keys.Unpack(terms_[t].first), terms_[t].second);
    // A page two chunks share goes with the later one: none is given back before all of it is read.
    if (release) ReleasePages(terms_.data(), end * sizeof(terms_[0]), begin * sizeof(terms_[0]));
  }
  std::vector<std::pair<uint64_t, double>>().swap(terms_);
  return out;
}

std::optional<TermVector> SumPackedTerms(const PackedPairKeys& keys, uint64_t* packed, double* coefficients,
                                         std::size_t n, const std::vector<std::size_t>& group_starts,
                                         std::size_t room) {
  assert(!group_starts.empty() && group_starts[0] == 0);
  assert(std::is_sorted(group_starts.begin(), group_starts.end()) && group_starts.back() <= n);
  if (n >= PackedIndex::kErased) return std::nullopt;
  unsigned position_bits = 1;
  while (position_bits < 32 && (std::size_t{1} << position_bits) < n) ++position_bits;
  if (2 * keys.bits + position_bits > 64) return std::nullopt;
  if (!FindRepeats(position_bits, packed, coefficients, n, group_starts)) return std::nullopt;
  const std::size_t chunks = ChunkCount(n);
  const std::size_t helpers = ParallelHelpers(chunks, PartitionChunkTerms(n) * 8);

  // Each chunk's kept terms, then the terms written in position order, each chunk to its own place.
  const std::vector<std::size_t> out_starts =
      KeptStarts(n, helpers, [packed](std::size_t t) { return packed[t] != kNoPackedTerm; });
  TermVector out;
  out.reserve(out_starts[chunks] + room);
  UnbuiltTerms unbuilt(out, out_starts[chunks]);
  const bool release = n * (sizeof(uint64_t) + sizeof(double)) >= kReleasedScratch;
  ParallelFor(chunks, 1, helpers, [&](std::size_t first, std::size_t last) {
    for (std::size_t c = first; c < last; ++c) {
      Term* to = unbuilt.data() + out_starts[c];
      const std::size_t begin = ChunkBegin(n, c), end = ChunkBegin(n, c + 1);
      for (std::size_t t = begin; t < end; ++t) {
        if (packed[t] == kNoPackedTerm) continue;
        std::construct_at(to, keys.Unpack(packed[t]), coefficients[t]);
        ++to;
      }
      // The chunk's scratch is read no more: its pages go back while the result's are faulted in, so
      // that the two are not held in full together.
      if (!release) continue;
      ReleasePages(packed + begin, (end - begin) * sizeof(uint64_t));
      ReleasePages(coefficients + begin, (end - begin) * sizeof(double));
    }
  });
  unbuilt.Finish();
  return out;
}

}  // namespace libzor
