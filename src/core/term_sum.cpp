#include "core/term_sum.hpp"

#include <algorithm>
#include <atomic>
#include <memory>
#include <new>
#include <utility>

#include <sys/mman.h>

#include "core/poly.hpp"
#include "module/parallel_for.hpp"

namespace libzor {
namespace {

// Status of an input term: kept as it is (0), dropped (a later occurrence of its key), or kept with
// the sum at index status - 1.
constexpr uint32_t kDrop = UINT32_MAX;
constexpr uint32_t kFree = UINT32_MAX;
// Terms per partition, so that its table and entries stay in the core's own cache.
constexpr std::size_t kPartitionTerms = std::size_t{1} << 12;
constexpr unsigned kMaxPartitionBits = 12;
// Terms per chunk of the passes in input order.
constexpr std::size_t kChunkTerms = std::size_t{1} << 16;

// A term as its partition sees it: only keys that collide in the hash, and coefficients of keys met
// more than once, are read from the input.
struct Item {
  uint32_t position;
  uint32_t hash;
};

struct Slot {
  uint32_t hash;
  uint32_t entry;
};

// One key of a partition: its first term and the running sums of the sequence.
struct Entry {
  const Term* term;
  uint32_t position;
  uint32_t group;
  double total;    // the sum of the groups before `group`, once has_total
  double partial;  // the sum within `group`, once changed (read from `term` when the key comes back)
  bool has_total;
  bool changed;
};

// The partial sum of the entry's group added to the total; false where that would erase the term.
bool Fold(Entry& e) {
  if (!e.has_total) {
    e.total = e.partial;
    e.has_total = true;
    return true;
  }
  e.total = e.total + e.partial;
  return !IsWithinTolerance(e.total);
}

class Runs {
 public:
  explicit Runs(const std::vector<TermRun>& runs) : runs_(runs), starts_(runs.size() + 1, 0) {
    for (std::size_t r = 0; r < runs.size(); ++r) starts_[r + 1] = starts_[r] + runs[r].size;
  }

  std::size_t size() const { return starts_.back(); }

  // f(position, term) over positions [begin, end) in order.
  template <typename F>
  void ForEach(std::size_t begin, std::size_t end, F&& f) const {
    std::size_t r = RunOf(begin);
    for (std::size_t t = begin; t < end; ++r) {
      const std::size_t stop = std::min(end, starts_[r + 1]);
      const Term* data = runs_[r].data;
      const std::size_t start = starts_[r];
      for (; t < stop; ++t) f(t, data[t - start]);
    }
  }

  // Reads positions in increasing order.
  class Cursor {
   public:
    explicit Cursor(const Runs& runs) : runs_(runs) {}
    const Term* At(std::size_t t) {
      while (runs_.starts_[r_ + 1] <= t) ++r_;
      return runs_.runs_[r_].data + (t - runs_.starts_[r_]);
    }
    uint32_t group() const { return runs_.runs_[r_].group; }

   private:
    const Runs& runs_;
    std::size_t r_ = 0;
  };

 private:
  std::size_t RunOf(std::size_t t) const {
    return static_cast<std::size_t>(std::upper_bound(starts_.begin(), starts_.end(), t) - starts_.begin()) - 1;
  }

  const std::vector<TermRun>& runs_;
  std::vector<std::size_t> starts_;
};

// What the sum keeps of each input term, and the sums of keys met more than once.
struct Plan {
  std::unique_ptr<uint32_t[]> status;
  std::vector<double> totals;
  std::size_t chunks;
  std::size_t helpers;
};

std::optional<Plan> PlanSum(const Runs& runs) {
  const std::size_t n = runs.size();
  if (n >= kFree - 1) return std::nullopt;
  unsigned bits = 0;
  while ((n >> bits) > kPartitionTerms && bits < kMaxPartitionBits) ++bits;
  const std::size_t partitions = std::size_t{1} << bits;
  const auto partition_of = [bits](uint64_t h) -> std::size_t { return bits == 0 ? 0 : h >> (64 - bits); };
  const std::size_t chunks = (n + kChunkTerms - 1) / kChunkTerms;
  const auto chunk_begin = [n](std::size_t c) { return std::min(n, c * kChunkTerms); };
  const std::size_t helpers = ParallelHelpers(chunks, kChunkTerms * 16);
  std::atomic<bool> declined{false};

  // Each chunk lays its items out by partition within its own stretch of `items`, hashing its terms
  // once: a partition's items are then its stretches in chunk order, which is input order.
  std::vector<uint32_t> starts(chunks * partitions), counts(chunks * partitions);
  auto items = std::make_unique_for_overwrite<Item[]>(n);
  auto status = std::make_unique_for_overwrite<uint32_t[]>(n);
  AdviseHugePages(items.get(), n * sizeof(Item));
  AdviseHugePages(status.get(), n * sizeof(uint32_t));
  ParallelFor(chunks, 1, helpers, [&](std::size_t first, std::size_t last) {
    // Kept per thread: the body runs once per chunk, and a fresh buffer each time costs page faults.
    thread_local std::vector<uint64_t> hashes;
    hashes.resize(kChunkTerms);
    for (std::size_t c = first; c < last; ++c) {
      const std::size_t begin = chunk_begin(c);
      uint32_t* count = counts.data() + c * partitions;
      uint32_t* next = starts.data() + c * partitions;
      std::fill(count, count + partitions, 0);
      runs.ForEach(begin, chunk_begin(c + 1), [&](std::size_t t, const Term& term) {
        // A near-zero term is skipped by an addition, which the partitions do not model.
        if (IsWithinTolerance(term.second)) declined.store(true, std::memory_order_relaxed);
        const uint64_t h = term.first.hash();
        hashes[t - begin] = h;
        ++count[partition_of(h)];
        status[t] = 0;
      });
      uint32_t running = static_cast<uint32_t>(begin);
      for (std::size_t p = 0; p < partitions; ++p) {
        next[p] = running;
        running += count[p];
      }
      for (std::size_t t = begin; t < chunk_begin(c + 1); ++t) {
        const uint64_t h = hashes[t - begin];
        items[next[partition_of(h)]++] = Item{static_cast<uint32_t>(t), static_cast<uint32_t>(h)};
      }
      // `next` now holds where each stretch ends: back to where it starts.
      for (std::size_t p = 0; p < partitions; ++p) next[p] -= count[p];
    }
  });
  if (declined.load()) return std::nullopt;

  // Each partition runs the sequence over its own keys; keys met again leave their sums here.
  std::vector<std::vector<std::pair<uint32_t, double>>> sums(partitions);
  const std::size_t partition_helpers = ParallelHelpers(partitions, kPartitionTerms * 16);
  ParallelFor(partitions, std::max<std::size_t>(1, partitions / 64), partition_helpers,
              [&](std::size_t first, std::size_t last) {
    std::vector<Slot> table;
    std::vector<Entry> entries;
    for (std::size_t p = first; p < last && !declined.load(std::memory_order_relaxed); ++p) {
      std::size_t terms = 0;
      for (std::size_t c = 0; c < chunks; ++c) terms += counts[c * partitions + p];
      std::size_t size = 16;
      while (size < 2 * terms) size *= 2;
      table.assign(size, Slot{0, kFree});
      entries.clear();
      const std::size_t mask = size - 1;
      Runs::Cursor cursor(runs);
      // Stretches in chunk order: positions increase, as the cursor needs.
      for (std::size_t chunk = 0; chunk < chunks; ++chunk) {
        const Item* stretch = items.get() + starts[chunk * partitions + p];
        const Item* const stretch_end = stretch + counts[chunk * partitions + p];
        for (; stretch != stretch_end; ++stretch) {
          const Item& item = *stretch;
          const Term* term = cursor.At(item.position);
          const uint32_t group = cursor.group();
          std::size_t i = item.hash & mask;
          Entry* found = nullptr;
          for (;; i = (i + 1) & mask) {
            const Slot& slot = table[i];
            if (slot.entry == kFree) break;
            if (slot.hash == item.hash && entries[slot.entry].term->first == term->first) {
              found = &entries[slot.entry];
              break;
            }
          }
          if (found == nullptr) {
            table[i] = Slot{item.hash, static_cast<uint32_t>(entries.size())};
            entries.push_back(Entry{term, item.position, group, 0.0, 0.0, false, false});
            continue;
          }
          if (!found->changed) found->partial = found->term->second;
          found->changed = true;
          status[item.position] = kDrop;
          const double c = term->second;
          bool kept = true;
          if (found->group == group) {
            found->partial = found->partial + c;
            kept = !IsWithinTolerance(found->partial);
          } else {
            kept = Fold(*found);
            found->group = group;
            found->partial = c;
          }
          if (!kept) {
            declined.store(true, std::memory_order_relaxed);
            return;
          }
        }
      }
      for (Entry& e : entries) {
        if (!e.changed) continue;
        if (!Fold(e)) {
          declined.store(true, std::memory_order_relaxed);
          return;
        }
        sums[p].emplace_back(e.position, e.total);
      }
    }
  });
  if (declined.load()) return std::nullopt;
  items.reset();

  std::vector<std::size_t> sum_starts(partitions + 1, 0);
  for (std::size_t p = 0; p < partitions; ++p) sum_starts[p + 1] = sum_starts[p] + sums[p].size();
  std::vector<double> totals(sum_starts[partitions]);
  ParallelFor(partitions, std::max<std::size_t>(1, partitions / 64), partition_helpers,
              [&](std::size_t first, std::size_t last) {
    for (std::size_t p = first; p < last; ++p) {
      for (std::size_t k = 0; k < sums[p].size(); ++k) {
        status[sums[p][k].first] = static_cast<uint32_t>(sum_starts[p] + k + 1);
        totals[sum_starts[p] + k] = sums[p][k].second;
      }
    }
  });

  return Plan{std::move(status), std::move(totals), chunks, helpers};
}

std::size_t ChunkBegin(std::size_t n, std::size_t c) { return std::min(n, c * kChunkTerms); }

// Where each chunk's kept terms start in the sum, and (last) how many there are.
std::vector<std::size_t> KeptStarts(const Plan& plan, std::size_t n) {
  std::vector<std::size_t> starts(plan.chunks + 1, 0);
  const uint32_t* status = plan.status.get();
  ParallelFor(plan.chunks, 1, plan.helpers, [&](std::size_t first, std::size_t last) {
    for (std::size_t c = first; c < last; ++c) {
      std::size_t kept = 0;
      for (std::size_t t = ChunkBegin(n, c); t < ChunkBegin(n, c + 1); ++t) kept += status[t] != kDrop;
      starts[c + 1] = kept;
    }
  });
  for (std::size_t c = 0; c < plan.chunks; ++c) starts[c + 1] += starts[c];
  return starts;
}

}  // namespace

void AdviseHugePages(const void* data, std::size_t bytes) {
  constexpr std::uintptr_t kHuge = std::uintptr_t{1} << 21;
  const auto begin = (reinterpret_cast<std::uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(data) + bytes) & ~(kHuge - 1);
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

std::optional<TermVector> SumTermGroups(const std::vector<TermRun>& input) {
  const Runs runs(input);
  std::optional<Plan> plan = PlanSum(runs);
  if (!plan) return std::nullopt;
  const std::size_t n = runs.size();
  const std::size_t chunks = plan->chunks, helpers = plan->helpers;
  const uint32_t* status = plan->status.get();
  const std::vector<double>& totals = plan->totals;
  const auto chunk_begin = [n](std::size_t c) { return ChunkBegin(n, c); };
  // The kept terms in input order, each chunk copied to its own place.
  const std::vector<std::size_t> out_starts = KeptStarts(*plan, n);
  const std::size_t total = out_starts[chunks];
  TermVector out;
  out.reserve(total);
  // No huge pages for the result: written once in order, it gains nothing from them, and where the
  // kernel compacts memory to find them its first touch took twice as long as with small pages.
  {
    // The terms are constructed where they go, each chunk by the thread that fills it.
    SkipTermValueInit unconstructed;
    out.resize(total);
  }
  std::atomic<bool> failed{false};
  ParallelFor(chunks, 1, helpers, [&](std::size_t first, std::size_t last) {
    for (std::size_t c = first; c < last; ++c) {
      Term* to = out.data() + out_starts[c];
      Term* const stop = out.data() + out_starts[c + 1];
      try {
        runs.ForEach(chunk_begin(c), chunk_begin(c + 1), [&](std::size_t t, const Term& term) {
          const uint32_t s = status[t];
          if (s == kDrop) return;
          std::construct_at(to, term.first, s == 0 ? term.second : totals[s - 1]);
          ++to;
        });
      } catch (...) {
        failed.store(true, std::memory_order_relaxed);
      }
      // A copy that failed (a key's ids on the heap) leaves empty terms, so the vector stays whole.
      for (; to < stop; ++to) std::construct_at(to);
    }
  });
  if (failed.load()) throw std::bad_alloc();
  return out;
}

bool SumTermGroupsInBuffer(TermVector& buffer, const std::vector<TermRun>& input) {
  const Runs runs(input);
  std::optional<Plan> plan = PlanSum(runs);
  if (!plan) return false;
  const std::size_t n = runs.size();
  const std::size_t chunks = plan->chunks, helpers = plan->helpers;
  const uint32_t* status = plan->status.get();
  const std::vector<double>& totals = plan->totals;
  const std::vector<std::size_t> out_starts = KeptStarts(*plan, n);
  Term* const base = buffer.data();
  const auto index_of = [base](const Term& term) { return static_cast<std::size_t>(&term - base); };
  // Kept terms only move towards the front. On the pool, a chunk's terms bound for places below its own
  // first term (whose room earlier chunks may still be reading) wait aside; the others move within the
  // chunk's own stretch, in order. Once every chunk is through, those set aside go to their places. On
  // one thread the chunks run in order and every term moves at once.
  std::vector<TermVector> aside(chunks);
  ParallelFor(chunks, 1, helpers, [&](std::size_t first, std::size_t last) {
    for (std::size_t c = first; c < last; ++c) {
      std::size_t to = out_starts[c];
      std::size_t own = SIZE_MAX;  // index of the chunk's first term
      runs.ForEach(ChunkBegin(n, c), ChunkBegin(n, c + 1), [&](std::size_t t, const Term& term) {
        const std::size_t from = index_of(term);
        if (own == SIZE_MAX) own = from;
        const uint32_t s = status[t];
        if (s == kDrop) return;
        Term& source = base[from];
        if (s != 0) source.second = totals[s - 1];
        if (to < own && helpers != 0) {
          aside[c].push_back(std::move(source));
        } else if (to != from) {
          base[to] = std::move(source);
        }
        ++to;
      });
    }
  });
  ParallelFor(chunks, 1, helpers, [&](std::size_t first, std::size_t last) {
    for (std::size_t c = first; c < last; ++c) {
      std::move(aside[c].begin(), aside[c].end(), base + out_starts[c]);
      TermVector().swap(aside[c]);
    }
  });
  buffer.erase(buffer.begin() + static_cast<std::ptrdiff_t>(out_starts[chunks]), buffer.end());
  return true;
}

}  // namespace libzor
