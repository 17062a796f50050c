#include "core/packed_sum.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cassert>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include <boost/unordered/unordered_flat_map.hpp>

#include "core/poly.hpp"
#include "core/term_sum.hpp"
#include "module/memory_release.hpp"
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

// Slots from this many bytes on are mapped apart.
constexpr std::size_t kMappedSlotBytes = std::size_t{256} << 10;

}  // namespace

namespace {

// The slots set to `value`: as bytes where its four bytes are one (the free mark, zero), which the
// compiler's loop of words does four times slower; a small sum's index is emptied once per polynomial.
void FillSlots(uint32_t* data, std::size_t n, uint32_t value) {
  if (value == (value & 0xFFu) * 0x01010101u) {
    std::memset(data, static_cast<int>(value & 0xFFu), n * sizeof(uint32_t));
  } else {
    std::fill(data, data + n, value);
  }
}

}  // namespace

void SlotArray::Assign(std::size_t n, uint32_t value) {
  // An index emptied again at its size (a thread's sum cleared for each product) keeps its slots.
  if (n == size_) {
    FillSlots(data_, n, value);
    return;
  }
  Free();
  const std::size_t bytes = n * sizeof(uint32_t);
  if (bytes >= kMappedSlotBytes) {
    void* mapped = MapFreshPages(bytes);
    if (!mapped) throw std::bad_alloc();
    data_ = static_cast<uint32_t*>(mapped);
    mapped_ = true;
  } else {
    data_ = new uint32_t[n];
  }
  size_ = n;
  FillSlots(data_, n, value);
}

void SlotArray::Free() noexcept {
  if (mapped_) {
    munmap(data_, size_ * sizeof(uint32_t));
  } else {
    delete[] data_;
  }
  data_ = nullptr;
  size_ = 0;
  mapped_ = false;
}

namespace {

// Packed terms in order unpacked, a wave at a time on the pool (a piece for each thread), the packed terms
// read given back after each wave: no more of them are held beside their unpacked copies than a wave's.
// `terms` is left empty, its room gone.
TermVector UnpackReleasing(std::vector<std::pair<uint64_t, double>>& terms, const PackedPairKeys& keys) {
  const std::size_t n = terms.size();
  TermVector out;
  UnbuiltTerms unbuilt(out, n);
  const bool release = n * sizeof(terms[0]) >= kReleasedScratch;
  constexpr std::size_t kPiece = kReleasedChunk / 4;
  const std::size_t wave = kPiece * (ParallelHelpers(n / kPiece, kPiece * 4) + 1);
  std::size_t given = 0;
  for (std::size_t w = 0; w < n; w += wave) {
    const std::size_t stop = std::min(n, w + wave);
    ParallelFor(stop - w, kPiece, ParallelHelpers((stop - w) / kPiece, kPiece * 4), [&](std::size_t first, std::size_t last) {
      for (std::size_t i = w + first; i < w + last; ++i) {
        std::construct_at(unbuilt.data() + i, keys.Unpack(terms[i].first), terms[i].second);
      }
    });
    // A page two waves share goes with the later one: none is given back before all of it is read.
    if (!release) continue;
    ReleasePages(terms.data(), stop * sizeof(terms[0]), given);
    given = stop * sizeof(terms[0]);
  }
  unbuilt.Finish();
  std::vector<std::pair<uint64_t, double>>().swap(terms);
  return out;
}

}  // namespace

TermVector PackedSum::Release(const PackedPairKeys& keys) {
  index_.Drop();
  return UnpackReleasing(terms_, keys);
}

namespace {

// Partitions of a pooled sum per thread: a thread done early finds another to take.
constexpr std::size_t kPartitionsPerThread = 4;
// Terms a chunk of a round's passes reads.
constexpr std::size_t kRoundChunk = std::size_t{1} << 13;
// What a round's term did to the order (the low two bits of its event, the term above them): nothing, made
// a new term (its index in its partition's `fresh` above the partition), cancelled one made in the round
// (the same), or cancelled one the sum held before (its place).
constexpr uint64_t kMade = 1, kCancelledFresh = 2, kCancelledHeld = 3;

// body(t, run, term) over the round's terms [begin, end), the runs laid end to end (`starts` where each begins).
template <typename Body>
void ForEachRoundTerm(std::span<const PartitionedPackedSum::Run> runs, const std::vector<std::size_t>& starts,
                      std::size_t begin, std::size_t end, Body&& body) {
  std::size_t r = static_cast<std::size_t>(std::upper_bound(starts.begin(), starts.end(), begin) - starts.begin()) - 1;
  for (std::size_t t = begin; t < end; ++r) {
    const std::size_t stop = std::min(end, starts[r + 1]);
    for (; t < stop; ++t) body(t, runs[r], runs[r].data[t - starts[r]]);
  }
}

// Positions [0, n) laid out by partition on the pool, each partition's in the order of their positions:
// `part(t)` is position t's partition (`partitions` where it holds nothing) and is asked in both passes;
// `place(t, slot)` writes its item at `slot`. `bounds` gets where each partition's slots begin, and their end;
// `counts` is room the caller keeps.
template <typename Part, typename Place>
void LayOutByPartition(std::size_t n, std::size_t partitions, std::vector<uint32_t>& counts,
                       std::vector<std::size_t>& bounds, Part&& part, Place&& place) {
  const std::size_t chunks = (n + kRoundChunk - 1) / kRoundChunk;
  const std::size_t helpers = ParallelHelpers(chunks, kRoundChunk * 4);
  counts.assign(chunks * partitions, 0);
  ParallelFor(chunks, 1, helpers, [&](std::size_t first, std::size_t last) {
    for (std::size_t c = first; c < last; ++c) {
      uint32_t* const count = counts.data() + c * partitions;
      for (std::size_t t = c * kRoundChunk; t < std::min(n, (c + 1) * kRoundChunk); ++t) {
        if (const std::size_t p = part(t); p < partitions) ++count[p];
      }
    }
  });
  // Each chunk's count becomes where its stretch of the partition begins.
  bounds.assign(partitions + 1, 0);
  std::size_t laid = 0;
  for (std::size_t p = 0; p < partitions; ++p) {
    bounds[p] = laid;
    for (std::size_t c = 0; c < chunks; ++c) laid += std::exchange(counts[c * partitions + p], static_cast<uint32_t>(laid));
  }
  bounds[partitions] = laid;
  ParallelFor(chunks, 1, helpers, [&](std::size_t first, std::size_t last) {
    for (std::size_t c = first; c < last; ++c) {
      uint32_t* const at = counts.data() + c * partitions;
      for (std::size_t t = c * kRoundChunk; t < std::min(n, (c + 1) * kRoundChunk); ++t) {
        if (const std::size_t p = part(t); p < partitions) place(t, at[p]++);
      }
    }
  });
}

}  // namespace

PartitionedPackedSum::PartitionedPackedSum(std::vector<std::pair<uint64_t, double>>&& sum, std::size_t terms,
                                           std::size_t threads)
    : terms_(std::move(sum)) {
  while ((std::size_t{1} << bits_) < threads * kPartitionsPerThread && bits_ < 8) ++bits_;
  const std::size_t partitions = std::size_t{1} << bits_;
  partitions_.resize(partitions);
  // The room made at once, as PackedSum's is: a large sum grows without copies. The indexes are written
  // whole, so each is made for its share, and a partition the hash fills above it grows its own.
  const std::size_t room = std::min<std::size_t>(std::max(terms, terms_.size()), kFresh);
  if (terms_.capacity() < room) terms_.reserve(room);
  for (Partition& partition : partitions_) partition.index.ResetFor(std::max<std::size_t>(room >> bits_, 16));
  // The terms so far: laid out by partition, then each partition's placed in its index.
  const std::size_t n = terms_.size();
  std::vector<uint32_t> places(n);
  LayOutByPartition(
      n, partitions, counts_, bounds_, [this](std::size_t t) { return PartitionOf(terms_[t].first); },
      [&places](std::size_t t, std::size_t slot) { places[slot] = static_cast<uint32_t>(t); });
  const std::vector<std::size_t>& bounds = bounds_;
  ParallelFor(partitions, 1, ParallelHelpers(partitions, n / partitions * 16 + 1), [&](std::size_t first, std::size_t last) {
    for (std::size_t p = first; p < last; ++p) {
      PackedIndex& index = partitions_[p].index;
      const auto key_of = [this](uint32_t h) { return terms_[h].first; };
      for (std::size_t k = bounds[p]; k < bounds[p + 1]; ++k) {
        if (index.Place(index.Find(terms_[places[k]].first, key_of).first, places[k])) index.Grow(key_of);
      }
    }
  });
}

bool PartitionedPackedSum::Add(std::span<const Run> runs, const PackedPairKeys& keys) {
  std::vector<std::size_t> starts(runs.size() + 1, 0);
  for (std::size_t r = 0; r < runs.size(); ++r) starts[r + 1] = starts[r] + runs[r].size;
  const std::size_t n = starts.back();
  if (n == 0) return true;
  // A place, and a new term's index above its partition, fit 31 bits; a round's place 32.
  if (terms_.size() + n >= kFresh) return false;
  const std::size_t partitions = partitions_.size();

  // The round's terms packed, then laid out by partition, each partition's in the round's order.
  auto fit = [](auto& room, std::size_t size) {
    if (room.capacity() > 4 * size + 4096) std::remove_reference_t<decltype(room)>().swap(room);
    room.clear();
    room.reserve(size);
  };
  auto sized = [&fit](auto& room, std::size_t size) {
    fit(room, size);
    room.resize(size);
  };
  sized(packed_, n);
  sized(coefficients_, n);
  uint64_t* const packed = packed_.data();
  double* const coefficients = coefficients_.data();
  const std::size_t chunks = (n + kRoundChunk - 1) / kRoundChunk;
  ParallelFor(chunks, 1, ParallelHelpers(chunks, kRoundChunk * 4), [&](std::size_t first, std::size_t last) {
    for (std::size_t c = first; c < last; ++c) {
      ForEachRoundTerm(runs, starts, c * kRoundChunk, std::min(n, (c + 1) * kRoundChunk),
                       [&](std::size_t t, const Run& run, const Term& term) {
                         // A later group's term within the tolerance is skipped, as its addition skips it.
                         const bool skipped = run.skip_small && IsWithinTolerance(term.second);
                         packed[t] = skipped ? kNoPackedTerm : keys.Pack(term.first);
                         coefficients[t] = term.second;
                       });
    }
  });
  sized(items_, n);
  RoundItem* const items = items_.data();
  LayOutByPartition(
      n, partitions, counts_, bounds_,
      [&](std::size_t t) { return packed[t] == kNoPackedTerm ? partitions : PartitionOf(packed[t]); },
      [&](std::size_t t, std::size_t slot) {
        items[slot] = RoundItem{packed[t], coefficients[t], static_cast<uint32_t>(t)};
      });
  const std::size_t* const bounds = bounds_.data();
  const std::size_t laid = bounds[partitions];

  // Each partition adds its terms as PackedSum would: a held term's sum where it lies (no other partition
  // holds its key), a new one's among the partition's new terms; where a term is made or cancelled is noted.
  // Room for as many new terms and events as terms come, made here: room a worker made would stay with its
  // heap. Each partition notes its own events: written into one array by place, neighbours from different
  // threads would share cache lines.
  for (std::size_t p = 0; p < partitions; ++p) {
    Partition& partition = partitions_[p];
    fit(partition.fresh, bounds[p + 1] - bounds[p]);
    fit(partition.events, bounds[p + 1] - bounds[p]);
  }
  const std::size_t partition_helpers = ParallelHelpers(partitions, laid / partitions * 16 + 1);
  ParallelFor(partitions, 1, partition_helpers, [&](std::size_t first, std::size_t last) {
    for (std::size_t p = first; p < last; ++p) {
      Partition& partition = partitions_[p];
      std::vector<Fresh>& fresh = partition.fresh;
      const auto key_of = [&](uint32_t h) { return h & kFresh ? fresh[h & ~kFresh].key : terms_[h].first; };
      const RoundItem* const begin = items + bounds[p];
      const RoundItem* const end = items + bounds[p + 1];
      constexpr std::ptrdiff_t kSlotAhead = 8, kTermAhead = 4;
      for (const RoundItem* item = begin; item != end; ++item) {
        if (end - item > kSlotAhead) partition.index.Prefetch(item[kSlotAhead].key);
        if (end - item > kTermAhead) {
          const uint32_t ahead = partition.index.HomeHandle(item[kTermAhead].key);
          if (ahead < kFresh) __builtin_prefetch(&terms_[ahead]);
        }
        const auto [slot, found] = partition.index.Find(item->key, key_of);
        if (!found) {
          const auto index = static_cast<uint32_t>(fresh.size());
          fresh.push_back(Fresh{item->key, item->c, 0});
          if (partition.index.Place(slot, kFresh | index)) partition.index.Grow(key_of);
          partition.events.emplace_back(item->time, (uint64_t{index} << bits_ | p) << 2 | kMade);
          continue;
        }
        const uint32_t h = partition.index[slot];
        double& sum = h & kFresh ? fresh[h & ~kFresh].c : terms_[h].second;
        const double total = sum + item->c;
        if (!IsWithinTolerance(total)) {
          sum = total;
          continue;
        }
        partition.index.Erase(slot);
        partition.events.emplace_back(item->time, h & kFresh ? (uint64_t{h & ~kFresh} << bits_ | p) << 2 | kCancelledFresh
                                                             : uint64_t{h} << 2 | kCancelledHeld);
      }
    }
  });
  Replay(n);
  return true;
}

void PartitionedPackedSum::Replay(std::size_t n) {
  // Who lies at each place the round changed: a place from `start` on was made in the round (`made`, while
  // the sum keeps it), one below that was filled by a move (`filled`). A term is named by its event's word
  // (a new one's) or its place before the round above a bit (a held one's).
  const auto start = static_cast<uint32_t>(terms_.size());
  std::vector<uint64_t>& made = made_;
  made.clear();
  boost::unordered_flat_map<uint32_t, uint64_t> filled;
  boost::unordered_flat_map<uint32_t, uint32_t> moved;  // a held term's place before the round -> its place now
  constexpr uint64_t kHeldName = uint64_t{1} << 63;
  const uint64_t mask = (uint64_t{1} << bits_) - 1;
  auto fresh_of = [&](uint64_t name) -> Fresh& { return partitions_[name & mask].fresh[name >> bits_]; };
  auto place_of = [&](uint64_t name) -> uint32_t {
    if (!(name & kHeldName)) return fresh_of(name).place;
    const auto held = static_cast<uint32_t>(name);
    const auto it = moved.find(held);
    return it == moved.end() ? held : it->second;
  };
  auto name_at = [&](uint32_t place) -> uint64_t {
    if (const auto it = filled.find(place); it != filled.end()) return it->second;
    return place >= start ? made[place - start] : kHeldName | place;
  };
  // While the sum holds `start` terms or more, `made` names each place from `start` on that no move filled.
  auto drop_last = [&] {
    const auto last = static_cast<uint32_t>(terms_.size() - 1);
    filled.erase(last);
    if (last >= start) made.pop_back();
    terms_.pop_back();
  };
  auto apply = [&](uint64_t event) {
    const uint64_t value = event >> 2;
    if ((event & 3) == kMade) {
      Fresh& fresh = fresh_of(value);
      const auto place = static_cast<uint32_t>(terms_.size());
      fresh.place = place;
      terms_.emplace_back(fresh.key, fresh.c);
      if (place >= start) {
        made.push_back(value);
      } else {
        filled[place] = value;
      }
      return;
    }
    const uint64_t name = (event & 3) == kCancelledFresh ? value : kHeldName | value;
    const uint32_t at = place_of(name);
    if (name & kHeldName) {
      moved.erase(static_cast<uint32_t>(name));
    } else {
      fresh_of(name).place = UINT32_MAX;
    }
    const auto last = static_cast<uint32_t>(terms_.size() - 1);
    if (at != last) {
      const uint64_t mover = name_at(last);
      terms_[at] = terms_[last];
      filled[at] = mover;
      if (mover & kHeldName) {
        moved[static_cast<uint32_t>(mover)] = at;
      } else {
        fresh_of(mover).place = at;
      }
    }
    drop_last();
  };
  // The partitions' events merged by place in the round, a window small enough for the cache at a time.
  const std::size_t partitions = partitions_.size();
  std::vector<std::size_t> read(partitions, 0);
  std::vector<uint64_t>& window = window_;
  window.resize(std::min(n, kRoundChunk));
  for (std::size_t begin = 0; begin < n; begin += kRoundChunk) {
    const std::size_t end = std::min(n, begin + kRoundChunk);
    std::fill(window.begin(), window.end(), 0);
    for (std::size_t p = 0; p < partitions; ++p) {
      const auto& events = partitions_[p].events;
      for (std::size_t& k = read[p]; k < events.size() && events[k].first < end; ++k) {
        window[events[k].first - begin] = events[k].second;
      }
    }
    for (std::size_t t = 0; t < end - begin; ++t) {
      if (window[t] != 0) apply(window[t]);
    }
  }

  // The indexes learn the places: each new term's, and each held term's that moved.
  std::vector<std::vector<std::pair<uint32_t, uint32_t>>> moves(partitions_.size());
  for (const auto& [before, now] : moved) {
    moves[PartitionOf(terms_[now].first)].emplace_back(before, now);
  }
  ParallelFor(partitions, 1, ParallelHelpers(partitions, n / partitions * 8 + 1),
              [&](std::size_t first, std::size_t last) {
    for (std::size_t p = first; p < last; ++p) {
      Partition& partition = partitions_[p];
      // Every slot found before any is written: until then each handle the index holds names one term.
      std::vector<std::pair<std::size_t, uint32_t>> writes;
      writes.reserve(partition.fresh.size() + moves[p].size());
      for (std::size_t k = 0; k < partition.fresh.size(); ++k) {
        const Fresh& fresh = partition.fresh[k];
        if (fresh.place == UINT32_MAX) continue;
        writes.emplace_back(partition.index.SlotOf(fresh.key, kFresh | static_cast<uint32_t>(k)), fresh.place);
      }
      for (const auto& [before, now] : moves[p]) {
        writes.emplace_back(partition.index.SlotOf(terms_[now].first, before), now);
      }
      for (const auto& [slot, place] : writes) partition.index[slot] = place;
    }
  });
}

TermVector PartitionedPackedSum::Release(const PackedPairKeys& keys) {
  std::vector<Partition>().swap(partitions_);
  return UnpackReleasing(terms_, keys);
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
