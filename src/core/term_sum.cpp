#include "core/term_sum.hpp"

#include <algorithm>
#include <cassert>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <new>
#include <string>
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
  GroupedSum sums;  // the partial sum read from `term` when the key comes back
  uint32_t position;
  bool changed;
};

// The sequence of additions over the occurrences of keys it is shown, in input order: which occurrences
// it drops (each key's later ones) and what each repeated key sums to.
class KeySequence {
 public:
  enum class Step { kFirst, kRepeat, kErases };

  // Empty, with room for `keys` keys.
  void Reset(std::size_t keys) {
    std::size_t size = 16;
    while (size < 2 * keys) size *= 2;
    table_.assign(size, Slot{0, kFree});
    entries_.clear();
    mask_ = size - 1;
  }

  // The occurrence `term` at `position` of `group`, whose key hashes to `hash`. kErases where the
  // addition would erase the key's term.
  Step Add(const Term* term, uint32_t position, uint32_t group, uint32_t hash) {
    if (2 * entries_.size() + 2 > table_.size()) Grow();
    std::size_t i = hash & mask_;
    Entry* found = nullptr;
    for (;; i = (i + 1) & mask_) {
      const Slot& slot = table_[i];
      if (slot.entry == kFree) break;
      if (slot.hash == hash && entries_[slot.entry].term->first == term->first) {
        found = &entries_[slot.entry];
        break;
      }
    }
    if (found == nullptr) {
      table_[i] = Slot{hash, static_cast<uint32_t>(entries_.size())};
      entries_.push_back(Entry{term, GroupedSum{.partial = 0.0, .group = group}, position, false});
      return Step::kFirst;
    }
    if (!found->changed) found->sums.partial = found->term->second;
    found->changed = true;
    return found->sums.Add(group, term->second) ? Step::kRepeat : Step::kErases;
  }

  // sum(first position, total) for every key met more than once, in order of first occurrence; false
  // where the last addition would erase a term.
  template <typename F>
  bool Finish(F&& sum) {
    for (Entry& e : entries_) {
      if (!e.changed) continue;
      if (!e.sums.Fold()) return false;
      sum(e.position, e.sums.total);
    }
    return true;
  }

 private:
  // Twice the room, for callers that cannot count their keys beforehand.
  void Grow() {
    std::vector<Slot> old = std::move(table_);
    table_.assign(std::max<std::size_t>(16, 2 * old.size()), Slot{0, kFree});
    mask_ = table_.size() - 1;
    for (const Slot& slot : old) {
      if (slot.entry == kFree) continue;
      std::size_t i = slot.hash & mask_;
      while (table_[i].entry != kFree) i = (i + 1) & mask_;
      table_[i] = slot;
    }
  }

  std::vector<Slot> table_;
  std::vector<Entry> entries_;
  std::size_t mask_ = 0;
};

class Runs {
 public:
  // Terms fetched ahead of the one read.
  static constexpr std::size_t kFetchAhead = 32;

  explicit Runs(const std::vector<TermRun>& runs) : runs_(runs), starts_(runs.size() + 1, 0) {
    for (std::size_t r = 0; r < runs.size(); ++r) {
      assert(r == 0 || runs[r].group >= runs[r - 1].group);
      starts_[r + 1] = starts_[r] + runs[r].size;
    }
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
      const std::size_t fetch_stop = starts_[r + 1] > kFetchAhead ? starts_[r + 1] - kFetchAhead : 0;
      for (; t < stop; ++t) {
        // Fresh term vectors lie in small pages, where the hardware stops fetching ahead at each edge.
        if (t < fetch_stop) __builtin_prefetch(data + (t - start) + kFetchAhead);
        f(t, data[t - start]);
      }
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

// Which terms the sum keeps, by hash partitions of their keys.
std::optional<Plan> PlanPartitions(const Runs& runs) {
  const std::size_t n = runs.size();
  if (n >= kFree - 1) return std::nullopt;
  PartitionedItems<Item> items(n);
  const std::size_t partitions = items.partitions(), chunks = items.chunks();
  const std::size_t helpers = ParallelHelpers(chunks, PartitionChunkTerms(n) * 16);
  std::atomic<bool> declined{false};

  // Each term hashed once; only keys that collide, and coefficients of keys met again, are read later.
  auto status = std::make_unique_for_overwrite<uint32_t[]>(n);
  AdviseHugePages(status.get(), n * sizeof(uint32_t));
  items.LayOut(
      helpers,
      [&](std::size_t begin, std::size_t end, auto&& record) {
        runs.ForEach(begin, end, [&](std::size_t t, const Term& term) {
          // A near-zero term is skipped by an addition, which the partitions do not model.
          if (IsWithinTolerance(term.second)) declined.store(true, std::memory_order_relaxed);
          record(t, term.first.hash());
          status[t] = 0;
        });
      },
      [](std::size_t) { return true; },
      [](std::size_t t, uint64_t h) { return Item{static_cast<uint32_t>(t), static_cast<uint32_t>(h)}; });
  if (declined.load()) return std::nullopt;

  // Each partition runs the sequence over its own keys; keys met again leave their sums here.
  std::vector<std::vector<std::pair<uint32_t, double>>> sums(partitions);
  const std::size_t partition_helpers = ParallelHelpers(partitions, kPartitionTerms * 16);
  ParallelFor(partitions, std::max<std::size_t>(1, partitions / 64), partition_helpers,
              [&](std::size_t first, std::size_t last) {
    KeySequence sequence;
    for (std::size_t p = first; p < last && !declined.load(std::memory_order_relaxed); ++p) {
      sequence.Reset(items.Size(p));
      Runs::Cursor cursor(runs);
      // Items in position order, as the cursor needs.
      const bool kept = items.ForEach(p, [&](const Item& item) {
        const Term* term = cursor.At(item.position);
        const KeySequence::Step step = sequence.Add(term, item.position, cursor.group(), item.hash);
        if (step == KeySequence::Step::kRepeat) status[item.position] = kDrop;
        return step != KeySequence::Step::kErases;
      });
      if (!kept || !sequence.Finish([&](uint32_t position, double total) { sums[p].emplace_back(position, total); })) {
        declined.store(true, std::memory_order_relaxed);
        return;
      }
    }
  });
  if (declined.load()) return std::nullopt;
  items.Free();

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

// Where each chunk's kept terms start in the sum, and (last) how many there are.
std::vector<std::size_t> KeptStarts(const Plan& plan, std::size_t n) {
  const uint32_t* status = plan.status.get();
  return libzor::KeptStarts(n, plan.helpers, [status](std::size_t t) { return status[t] != kDrop; });
}

// Writes each chunk's kept terms to its stretch [out_starts[c], out_starts[c + 1]) of `out`, on the pool.
// `for_chunk(c)` gives the chunk's test kept(t, term, coefficient): false drops the term, true keeps it
// with `coefficient`, which starts as its own.
// The first `prefix` positions are `out`'s own terms, summed where they lie: only their coefficients change,
// and the stretches count the kept terms after them.
template <typename ForChunk>
void WriteKept(const Runs& runs, const std::vector<std::size_t>& out_starts, std::size_t helpers, TermVector& out,
               ForChunk&& for_chunk, std::size_t prefix = 0) {
  const std::size_t n = runs.size(), chunks = out_starts.size() - 1;
  Term* const own = out.data();
  // The terms are constructed where they go, each chunk by the thread that fills it.
  UnbuiltTerms room(out, out_starts[chunks]);
  std::atomic<bool> failed{false};
  ParallelFor(chunks, 1, helpers, [&](std::size_t first, std::size_t last) {
    for (std::size_t c = first; c < last; ++c) {
      Term* to = room.data() + out_starts[c];
      Term* const stop = room.data() + out_starts[c + 1];
      auto kept = for_chunk(c);
      try {
        runs.ForEach(ChunkBegin(n, c), ChunkBegin(n, c + 1), [&](std::size_t t, const Term& term) {
          double coefficient = term.second;
          if (!kept(t, term, coefficient)) return;
          if (t < prefix) {
            if (coefficient != term.second) own[t].second = coefficient;
            return;
          }
          std::construct_at(to, term.first, coefficient);
          ++to;
        });
      } catch (...) {
        failed.store(true, std::memory_order_relaxed);
      }
      // A copy that failed (a key's ids on the heap) leaves empty terms, so the vector stays whole.
      for (; to < stop; ++to) std::construct_at(to);
    }
  });
  room.Finish();
  if (failed.load()) throw std::bad_alloc();
}

// Terms whose key may have come before: at most one in this many of the input, or the partitions do better.
constexpr std::size_t kMaxCandidateShare = 16;

// Room in `out` for `needed` terms, and for `wanted` where the system grants it: a room asked for terms to
// come is an estimate, never a reason to fail a sum that fits.
void ReserveRoom(TermVector& out, std::size_t needed, std::size_t wanted) {
  if (wanted > needed && wanted <= out.max_size()) {
    try {
      out.reserve(wanted);
      return;
    } catch (const std::bad_alloc&) {
    }
  }
  out.reserve(needed);
}

// A key's place in a filter of 64-bit words: one word, two bits of it.
struct FilterBits {
  std::size_t word;
  uint64_t bits;
};

FilterBits FilterPlace(uint64_t hash, unsigned word_bits) {
  const std::size_t word = word_bits == 0 ? 0 : static_cast<std::size_t>(hash >> (64 - word_bits));
  return {word, (uint64_t{1} << (hash & 63)) | (uint64_t{1} << ((hash >> 6) & 63))};
}

// Filter words for `keys` keys at `bits` bits each. At 16 bits about one key in 60 matches falsely, at 32
// one in 250.
unsigned FilterWordBits(std::size_t keys, std::size_t bits) {
  unsigned word_bits = 0;
  while ((std::size_t{64} << word_bits) < keys * bits) ++word_bits;
  return word_bits;
}

bool InFilter(const uint64_t* filter, FilterBits at) { return (filter[at.word] & at.bits) == at.bits; }

// Sets the key's bits; whether they were all set already.
template <bool kShared>
bool MarkInFilter(uint64_t* filter, FilterBits at) {
  uint64_t old;
  if constexpr (kShared) {
    old = std::atomic_ref<uint64_t>(filter[at.word]).fetch_or(at.bits, std::memory_order_relaxed);
  } else {
    old = filter[at.word];
    filter[at.word] = old | at.bits;
  }
  return (old & at.bits) == at.bits;
}

enum class Outcome { kDone, kDeclined, kUnsuited };

// A term whose key the filter lists, and what the sum does with it.
struct Occurrence {
  enum Action : uint32_t { kKeep, kDrop, kSum };
  uint32_t position;
  uint32_t hash;
  Action action = kKeep;
  double total = 0.0;
};

// On one thread: the terms written in a single pass, every occurrence of a key in the filter `keys`
// running the sequence as it comes, and the sums then written over their keys' first terms.
// The first `prefix` positions are `out`'s own terms, summed where they lie.
Outcome WriteInOrder(const Runs& runs, const uint64_t* keys, unsigned key_word_bits, std::size_t listed,
                     TermVector& out, std::size_t prefix) {
  Term* const own = out.data();
  UnbuiltTerms room(out, runs.size() - prefix);
  Term* const base = room.data();
  std::size_t written = 0;
  KeySequence sequence;
  sequence.Reset(listed);
  // (position, place in the sum: in `out` from its own first term) of listed keys
  std::vector<std::pair<uint32_t, uint32_t>> firsts;
  Runs::Cursor cursor(runs);
  bool erased = false;
  try {
    runs.ForEach(0, runs.size(), [&](std::size_t t, const Term& term) {
      const uint64_t h = term.first.hash();
      if (InFilter(keys, FilterPlace(h, key_word_bits)) && !erased) {
        cursor.At(t);
        switch (sequence.Add(&term, static_cast<uint32_t>(t), cursor.group(), static_cast<uint32_t>(h))) {
          case KeySequence::Step::kFirst:
            firsts.emplace_back(static_cast<uint32_t>(t), static_cast<uint32_t>(t < prefix ? t : prefix + written));
            break;
          case KeySequence::Step::kRepeat: return;
          case KeySequence::Step::kErases: erased = true; return;
        }
      }
      if (t < prefix) return;
      std::construct_at(base + written, term);
      ++written;
    });
  } catch (...) {
    std::destroy(base, base + written);
    throw;
  }
  // The sums of `out`'s own terms are written once every sum is known: a sum that declines leaves them.
  std::vector<std::pair<uint32_t, double>> own_sums;
  auto first = firsts.begin();
  if (erased || !sequence.Finish([&](uint32_t position, double total) {
        while (first->first != position) ++first;
        if (first->second < prefix) {
          own_sums.emplace_back(first->second, total);
        } else {
          base[first->second - prefix].second = total;
        }
      })) {
    std::destroy(base, base + written);
    return Outcome::kDeclined;
  }
  for (const auto& [place, total] : own_sums) own[place].second = total;
  room.Finish(written);
  return Outcome::kDone;
}

// The sum where few keys repeat, as where an objective meets penalties that share little of it. A
// filter of a few bits per key finds every term whose key may have come before; a second pass lists every
// occurrence of those keys, and only they run the sequence. The filter lives in the result's own
// buffer until the terms are written there, so the sum touches no memory per term beyond the result.
// The first `prefix` positions may be `out`'s own terms (distinct keys, the first group), summed where
// they lie, the other terms kept written after them; `out` is left as it was unless the sum is done.
Outcome SumFewRepeats(const Runs& runs, TermVector& out, std::size_t capacity, std::size_t prefix = 0) {
  const std::size_t n = runs.size();
  if (n >= kFree - 1) return Outcome::kDeclined;
  const std::size_t chunks = ChunkCount(n);
  const std::size_t helpers = ParallelHelpers(chunks, PartitionChunkTerms(n) * 16);
  const auto chunk_begin = [n](std::size_t c) { return ChunkBegin(n, c); };
  std::atomic<bool> declined{false};

  // A filter that the second-level address cache still covers: one twice as large, with half the false
  // matches, cost more in misses of that cache than it saved.
  const unsigned word_bits = FilterWordBits(n, 16);
  const std::size_t words = std::size_t{1} << word_bits;
  ReserveRoom(out, n, capacity);
  static_assert(sizeof(Term) >= 2 * sizeof(uint64_t));
  // Past `out`'s own terms; a vector of its own where the room there is too small.
  std::vector<uint64_t> own_filter;
  if (words * sizeof(uint64_t) > (out.capacity() - prefix) * sizeof(Term)) own_filter.resize(words);
  uint64_t* const filter = own_filter.empty() ? reinterpret_cast<uint64_t*>(out.data() + prefix) : own_filter.data();
  ParallelFor(chunks, 1, helpers, [&](std::size_t first, std::size_t last) {
    const std::size_t begin = words * first / chunks, end = words * last / chunks;
    std::fill(filter + begin, filter + end, uint64_t{0});
  });
  std::vector<std::vector<uint32_t>> candidates(chunks);
  const auto mark = [&]<bool kShared>(std::size_t first, std::size_t last) {
    // The filter is far larger than the cache: a block's words are fetched together, then marked.
    constexpr std::size_t kBlock = 32;
    FilterBits places[kBlock];
    for (std::size_t c = first; c < last; ++c) {
      for (std::size_t begin = chunk_begin(c); begin < chunk_begin(c + 1); begin += kBlock) {
        const std::size_t end = std::min(begin + kBlock, chunk_begin(c + 1));
        runs.ForEach(begin, end, [&](std::size_t t, const Term& term) {
          // A near-zero term is skipped by an addition, which the sum by keys does not model.
          if (IsWithinTolerance(term.second)) declined.store(true, std::memory_order_relaxed);
          places[t - begin] = FilterPlace(term.first.hash(), word_bits);
          __builtin_prefetch(filter + places[t - begin].word, 1);
        });
        for (std::size_t t = begin; t < end; ++t) {
          if (MarkInFilter<kShared>(filter, places[t - begin])) candidates[c].push_back(static_cast<uint32_t>(t));
        }
      }
    }
  };
  ParallelFor(chunks, 1, helpers, [&](std::size_t first, std::size_t last) {
    if (helpers == 0) {
      mark.template operator()<false>(first, last);
    } else {
      mark.template operator()<true>(first, last);
    }
  });
  if (declined.load()) return Outcome::kDeclined;
  std::size_t candidate_count = 0;
  for (const auto& list : candidates) candidate_count += list.size();
  if (candidate_count > n / kMaxCandidateShare) return Outcome::kUnsuited;

  // Every key met more than once has a candidate (all its occurrences but one); list all of their
  // occurrences, in input order.
  const unsigned key_word_bits = FilterWordBits(candidate_count, 32);
  std::vector<uint64_t> keys(std::size_t{1} << key_word_bits, 0);
  {
    Runs::Cursor cursor(runs);
    for (const auto& list : candidates) {
      for (uint32_t t : list) MarkInFilter<false>(keys.data(), FilterPlace(cursor.At(t)->first.hash(), key_word_bits));
    }
  }
  if (helpers == 0) {
    candidates = {};
    return WriteInOrder(runs, keys.data(), key_word_bits, candidate_count, out, prefix);
  }
  // On the pool each chunk lists its occurrences of those keys; partitions of the keys by hash then run
  // the sequence over them apart, and each occurrence learns whether its term is kept as it is, dropped,
  // or given a sum.
  std::vector<std::vector<Occurrence>> occurrences(chunks);
  if (candidate_count != 0) ParallelFor(chunks, 1, helpers, [&](std::size_t first, std::size_t last) {
    for (std::size_t c = first; c < last; ++c) {
      std::vector<uint32_t>().swap(candidates[c]);
      runs.ForEach(chunk_begin(c), chunk_begin(c + 1), [&](std::size_t t, const Term& term) {
        const uint64_t h = term.first.hash();
        if (InFilter(keys.data(), FilterPlace(h, key_word_bits))) {
          occurrences[c].push_back(Occurrence{static_cast<uint32_t>(t), static_cast<uint32_t>(h)});
        }
      });
    }
  });
  std::size_t listed = 0;
  for (const auto& list : occurrences) listed += list.size();
  const std::size_t parts = std::min<std::size_t>(helpers + 1, std::max<std::size_t>(1, listed / 1024));
  ParallelFor(parts, 1, parts - 1, [&](std::size_t first, std::size_t last) {
    for (std::size_t part = first; part < last && !declined.load(std::memory_order_relaxed); ++part) {
      KeySequence sequence;
      sequence.Reset(listed / parts);
      std::vector<Occurrence*> firsts;
      Runs::Cursor cursor(runs);
      for (auto& list : occurrences) {
        for (Occurrence& o : list) {
          // The high bits: the low ones place the key in the sequence's own table.
          if ((uint64_t{o.hash} * parts) >> 32 != part) continue;
          const Term* term = cursor.At(o.position);
          switch (sequence.Add(term, o.position, cursor.group(), o.hash)) {
            case KeySequence::Step::kFirst: firsts.push_back(&o); break;
            case KeySequence::Step::kRepeat: o.action = Occurrence::kDrop; break;
            case KeySequence::Step::kErases: declined.store(true, std::memory_order_relaxed); return;
          }
        }
      }
      auto next = firsts.begin();
      if (!sequence.Finish([&](uint32_t position, double total) {
            while ((*next)->position != position) ++next;
            (*next)->action = Occurrence::kSum;
            (*next)->total = total;
          })) {
        declined.store(true, std::memory_order_relaxed);
      }
    }
  });
  if (declined.load()) return Outcome::kDeclined;

  // Each chunk's kept terms, then the terms written to their places, over the filter.
  // The positions before `prefix` are kept where they lie (none of them repeats a key).
  std::vector<std::size_t> out_starts(chunks + 1, 0);
  for (std::size_t c = 0; c < chunks; ++c) {
    const std::size_t drops = static_cast<std::size_t>(std::count_if(
        occurrences[c].begin(), occurrences[c].end(), [](const Occurrence& o) { return o.action == Occurrence::kDrop; }));
    const std::size_t begin = std::max(chunk_begin(c), prefix), end = std::max(chunk_begin(c + 1), prefix);
    out_starts[c + 1] = out_starts[c] + (end - begin) - drops;
  }
  WriteKept(runs, out_starts, helpers, out, [&](std::size_t c) {
    const Occurrence* next = occurrences[c].data();
    const Occurrence* const end = next + occurrences[c].size();
    // Past every position once the chunk's list ends.
    std::size_t next_at = next == end ? SIZE_MAX : next->position;
    return [=](std::size_t t, const Term&, double& coefficient) mutable {
      if (t != next_at) return true;
      const Occurrence& o = *next;
      next_at = ++next == end ? SIZE_MAX : next->position;
      if (o.action == Occurrence::kSum) coefficient = o.total;
      return o.action != Occurrence::kDrop;
    };
  }, prefix);
  return Outcome::kDone;
}

}  // namespace

namespace {

// Whether a huge-page hint is free of stalls. Under THP defrag "always", "madvise" or "defer+madvise", a
// fault in an advised region compacts memory on the spot when no huge page is free; that stall can cost
// several times the 4 KiB faults it saves (a million-element buffer: 0.3 s against 0.1 s), and comes and
// goes with the machine's fragmentation. Under "defer" or "never" a fault takes a huge page only when one
// is free, so the hint can only help.
bool HugePagesWithoutStalls() {
  static const bool without = [] {
    std::ifstream in("/sys/kernel/mm/transparent_hugepage/defrag");
    std::string line;
    std::getline(in, line);
    const std::size_t open = line.find('[');
    const std::size_t close = line.find(']', open);
    if (open == std::string::npos || close == std::string::npos) return false;
    const std::string chosen = line.substr(open + 1, close - open - 1);
    return chosen == "defer" || chosen == "never";
  }();
  return without;
}

}  // namespace

void AdviseHugePages(const void* data, std::size_t bytes) {
  if (!HugePagesWithoutStalls()) return;
  constexpr std::uintptr_t kHuge = std::uintptr_t{1} << 21;
  const auto begin = (reinterpret_cast<std::uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(data) + bytes) & ~(kHuge - 1);
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

std::optional<TermVector> SumTermGroups(const std::vector<TermRun>& input, std::size_t capacity, bool few_repeats) {
  const Runs runs(input);
  if (few_repeats) {
    TermVector out;
    switch (SumFewRepeats(runs, out, capacity)) {
      case Outcome::kDone: return out;
      case Outcome::kDeclined: return std::nullopt;
      case Outcome::kUnsuited: break;
    }
  }
  std::optional<Plan> plan = PlanPartitions(runs);
  if (!plan) return std::nullopt;
  const std::size_t n = runs.size();
  const uint32_t* status = plan->status.get();
  const std::vector<double>& totals = plan->totals;
  // The kept terms in input order, each chunk copied to its own place.
  const std::vector<std::size_t> out_starts = KeptStarts(*plan, n);
  TermVector out;
  ReserveRoom(out, out_starts.back(), capacity);
  // No huge pages for the result: written once in order, it gains nothing from them, and where the
  // kernel compacts memory to find them its first touch took twice as long as with small pages.
  WriteKept(runs, out_starts, plan->helpers, out, [&](std::size_t) {
    return [&](std::size_t t, const Term&, double& coefficient) {
      const uint32_t s = status[t];
      if (s != 0 && s != kDrop) coefficient = totals[s - 1];
      return s != kDrop;
    };
  });
  return out;
}

std::optional<bool> SumTermGroupsOnto(TermVector& sum, const std::vector<TermRun>& input) {
  const Runs runs(input);
  assert(!input.empty() && input[0].data == sum.data() && input[0].size == sum.size() && input[0].group == 0);
  // Room for every term: the terms kept are written after the sum's own, which must not move.
  if (sum.capacity() < runs.size()) return std::nullopt;
  switch (SumFewRepeats(runs, sum, 0, sum.size())) {
    case Outcome::kDone: return true;
    case Outcome::kDeclined: return false;
    case Outcome::kUnsuited: break;
  }
  return std::nullopt;
}

bool SumTermGroupsInBuffer(TermVector& buffer, const std::vector<TermRun>& input) {
  const Runs runs(input);
  std::optional<Plan> plan = PlanPartitions(runs);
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
