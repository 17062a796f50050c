#include "core/dense_accumulator.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <stdexcept>

#include "module/parallel_for.hpp"

namespace libzor {

namespace {

// The table and the totals at most 3 GiB.
constexpr uint64_t kMaxPlaces = uint64_t{1} << 27;

// Rows [bounds[p], bounds[p + 1]) for each of `parts` threads, with about as many keys a <= b each.
std::vector<uint32_t> RowBounds(uint32_t span, std::size_t parts) {
  std::vector<uint32_t> bounds(parts + 1, span);
  bounds[0] = 0;
  const double total = double(span) * (double(span) + 1) / 2;
  double before = 0;
  std::size_t p = 1;
  for (uint32_t r = 0; r < span && p < parts; ++r) {
    before += double(span - r);
    while (p < parts && before >= total * double(p) / double(parts)) bounds[p++] = r + 1;
  }
  return bounds;
}

}  // namespace

// The table and the totals of a sum, the totals touched only where a key comes back in a later group.
struct DenseSum::Tables {
  explicit Tables(const DenseKeys& keys) : table(keys, true), totals(keys, true) {}
  DenseTable<DenseAdder::Place> table;
  DenseTable<double> totals;
};

// The most bytes of table and totals read without a queue: they stay in a core's cache.
constexpr uint64_t kCachedTable = uint64_t{4} << 20;

void DenseSum::Prepare(DenseAdder& adder, const DenseKeys& keys, DenseAdder::Place* table, double* totals,
                       uint32_t row_begin, uint32_t row_end, std::size_t places) {
  adder.keys_ = keys;
  adder.table_ = table;
  adder.totals_ = totals;
  adder.row_begin_ = row_begin;
  adder.row_end_ = row_end;
  adder.direct_ = keys.size() * (sizeof(DenseAdder::Place) + sizeof(double)) <= kCachedTable;
  // Room for every key of the rows: the list never moves to grow (which would unmap its old pages and
  // stop every other thread to flush their address caches); pages no key reaches are never touched. Large
  // pages: faulted in 4 KiB at a time, the list's pages cost the threads more than filling it.
  adder.order_.reserve(places);
  AdviseHugePages(adder.order_.data(), places * sizeof(uint32_t));
}

std::optional<DenseKeys> DenseKeys::For(uint32_t lo, uint32_t hi, uint64_t additions) {
  if (lo > hi) return DenseKeys{0, 0};
  const uint64_t span = uint64_t{hi} - lo + 1;
  const DenseKeys keys{lo, static_cast<uint32_t>(span)};
  // At most 2^27 places: fewer than 2^14 ids a side, as DenseKeys::packing needs.
  if (span > (uint64_t{1} << 20) || keys.size() > kMaxPlaces || keys.size() > additions) return std::nullopt;
  return keys;
}

std::optional<TermVector> DenseSum::Run(const DenseKeys& keys, std::size_t helpers,
                                        const std::function<void(DenseAdder&)>& enumerate) {
  const std::size_t parts = std::max<std::size_t>(1, std::min<std::size_t>(helpers + 1, keys.span));
  helpers = parts - 1;
  const std::vector<uint32_t> bounds = RowBounds(keys.span, parts);
  Tables tables(keys);
  DenseAdder::Place* const table = tables.table.data();
  double* const totals = tables.totals.data();
  // Every thread sees every addition, so a thread that takes more rows costs no more: a thread takes one
  // share of the rows when it starts and, once through, every share no thread has started, so that shares
  // whose helper is late do not each cost the caller another pass.
  std::vector<DenseAdder> all(parts);
  std::vector<uint8_t> taken(parts, 0);
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  ParallelFor(parts, 1, helpers, [&](std::size_t, std::size_t) {
    for (bool started = false;; started = true) {
      std::size_t p = next.load();
      std::size_t end;
      do {
        if (p == parts) return;
        end = started ? parts : p + 1;
      } while (!next.compare_exchange_weak(p, end));
      taken[p] = 1;
      DenseAdder& adder = all[p];
      Prepare(adder, keys, table, totals, bounds[p], bounds[end],
              static_cast<std::size_t>(keys.Pair(bounds[end], bounds[end]) - keys.Pair(bounds[p], bounds[p]) +
                                       (bounds[end] - bounds[p]) + 1));
      enumerate(adder);
      adder.Flush();
      if (adder.failed_) failed.store(true, std::memory_order_relaxed);
    }
  });
  if (failed.load()) return std::nullopt;
  // Shares taken together leave the adders after the first of them unused.
  std::vector<DenseAdder*> adders;
  for (std::size_t p = 0; p < parts; ++p) {
    if (taken[p]) adders.push_back(&all[p]);
  }
  return Collect(keys, adders, tables, helpers);
}

// Additions listed at once on the pool (16 bytes each), unless a piece a thread takes more; pieces so
// large that a round would list past kMostListedAdditions are not listed.
constexpr uint64_t kListedAdditions = uint64_t{1} << 20;
constexpr uint64_t kMostListedAdditions = uint64_t{1} << 22;

std::optional<TermVector> DenseSum::Run(const DenseKeys& keys, std::size_t helpers, uint64_t pieces, uint64_t per_piece,
                                        const std::vector<uint64_t>& group_starts,
                                        const std::function<void(DenseAdder&, uint64_t, uint64_t)>& enumerate) {
  const std::size_t parts =
      std::max<std::size_t>(1, std::min<std::size_t>({helpers + 1, keys.span, static_cast<std::size_t>(pieces)}));
  // Pieces too large to list a round of leave each thread to go through all of them.
  if (parts == 1 || per_piece > kMostListedAdditions / parts) {
    return Run(keys, helpers, [&](DenseAdder& adder) { enumerate(adder, 0, pieces); });
  }
  helpers = parts - 1;
  // Rows dealt out in turn: the additions of a round tend to share their rows, and each thread should
  // have about as many of them.
  std::vector<uint16_t> owners(keys.span);
  std::vector<std::size_t> places(parts, 1);  // the constant and the keys of each row's ids
  for (uint32_t row = 0; row < keys.span; ++row) {
    owners[row] = static_cast<uint16_t>(row % parts);
    places[row % parts] += keys.span - row + 1;
  }
  Tables tables(keys);
  // Every thread writes into nearly every page: each faults in its own share of them first, instead of
  // all queueing on each page's first fault.
  const auto touch = [parts](void* memory, std::size_t bytes, std::size_t p) {
    std::memset(static_cast<char*>(memory) + bytes * p / parts, 0, bytes * (p + 1) / parts - bytes * p / parts);
  };
  std::vector<DenseAdder> all(parts);
  for (std::size_t p = 0; p < parts; ++p) {
    Prepare(all[p], keys, tables.table.data(), tables.totals.data(), 0, 0, places[p]);
  }
  std::atomic<bool> failed{false};
  const uint64_t round = std::max<uint64_t>(parts, kListedAdditions / std::max<uint64_t>(1, per_piece));
  // lists[l * parts + o]: what lister l found for owner o in this round, each with room for every addition
  // of the lister, in one buffer: a list never moves to grow, and one mapping is made and unmapped instead
  // of one a list (each unmapping stops every thread that touched it to flush its address cache). Pages
  // not written are never touched.
  const std::size_t room = static_cast<std::size_t>((std::min(pieces, round) + parts - 1) / parts * per_piece);
  auto listed = std::make_unique_for_overwrite<DenseAdder::Listed[]>(parts * parts * room);
  std::vector<DenseAdder::Bucket> lists(parts * parts);
  for (std::size_t k = 0; k < lists.size(); ++k) lists[k].data = listed.get() + k * room;
  // Faulted in by every thread at once: in large pages.
  AdviseHugePages(listed.get(), parts * parts * room * sizeof(DenseAdder::Listed));
  for (uint64_t start = 0; start < pieces && !failed.load(); start += round) {
    const uint64_t end = std::min(pieces, start + round);
    ParallelFor(parts, 1, helpers, [&](std::size_t first, std::size_t last) {
      for (std::size_t l = first; l < last; ++l) {
        // Before the first round's listing, on the same dispatch of the pool.
        if (start == 0) {
          touch(tables.table.data(), keys.size() * sizeof(DenseAdder::Place), l);
          touch(tables.totals.data(), keys.size() * sizeof(double), l);
        }
        DenseAdder lister;
        lister.keys_ = keys;
        lister.owners_ = owners.data();
        lister.buckets_ = lists.data() + l * parts;
        const uint64_t from = start + (end - start) * l / parts, to = start + (end - start) * (l + 1) / parts;
        for (std::size_t o = 0; o < parts; ++o) lister.buckets_[o].size = 0;
        lister.position_ = static_cast<uint32_t>(from * per_piece);
        if (from < to) enumerate(lister, from, to);
        if (lister.failed_) {
          failed.store(true, std::memory_order_relaxed);
        } else if (lister.position_ != static_cast<uint32_t>(to * per_piece)) {
          throw std::logic_error("dense sum: a piece made other than its additions");
        }
      }
    });
    if (failed.load()) break;
    ParallelFor(parts, 1, helpers, [&](std::size_t first, std::size_t last) {
      for (std::size_t o = first; o < last; ++o) {
        DenseAdder& adder = all[o];
        // Lister by lister, the additions come in the order of the whole sequence.
        for (std::size_t l = 0; l < parts; ++l) {
          const DenseAdder::Bucket& list = lists[l * parts + o];
          for (const DenseAdder::Listed& listed : std::span(list.data, list.size)) {
            if (group_starts.size() > adder.group_ + 1 && listed.position >= group_starts[adder.group_ + 1]) {
              uint32_t group = adder.group_;
              while (group + 1 < group_starts.size() && listed.position >= group_starts[group + 1]) ++group;
              adder.SetGroup(group);
            }
            adder.Push(DenseAdder::Pending{keys.PlaceOf(listed.ids), listed.position, listed.ids, listed.c});
          }
        }
        if (adder.failed_) failed.store(true, std::memory_order_relaxed);
      }
    });
  }
  if (failed.load()) return std::nullopt;
  listed.reset();
  std::vector<DenseAdder*> adders;
  for (DenseAdder& adder : all) {
    adder.Flush();
    if (adder.failed_) return std::nullopt;
    adder.position_ = static_cast<uint32_t>(pieces * per_piece);
    adders.push_back(&adder);
  }
  return Collect(keys, adders, tables, helpers);
}

std::optional<TermVector> DenseSum::Collect(const DenseKeys& keys, std::vector<DenseAdder*>& adders,
                                            Tables& tables, std::size_t helpers) {
  using Place = DenseAdder::Place;
  const uint32_t additions = adders[0]->position_;
  for (const DenseAdder* adder : adders) {
    if (adder->position_ != additions) throw std::logic_error("dense sum: the threads saw different additions");
  }
  const std::size_t used = adders.size();
  const auto make_term = [packing = keys.packing()](Term* to, uint32_t packed, double total) {
    // Keys of at most two ids stay inline: nothing here allocates.
    std::construct_at(to, packing.Unpack(packed), total);
  };
  constexpr std::size_t kAhead = 16;
  // The sum of the k-th key of `order`: its group's partial folded into its total (clearing `fits` where
  // that would erase it), the table rows of keys a little ahead asked for meanwhile.
  auto FoldInOrder = [&keys](DenseAdder::Place* table, double* totals, const std::vector<uint32_t>& order,
                             std::size_t k, bool& fits) {
    if (k + kAhead < order.size()) {
      const uint64_t ahead = keys.PlaceOf(order[k + kAhead]);
      __builtin_prefetch(table + ahead, 1);
      __builtin_prefetch(totals + ahead, 1);
    }
    const uint64_t place = keys.PlaceOf(order[k]);
    DenseAdder::Place& e = table[place];
    double& total = totals[place];
    // The last fold of each key: its place is read, never written (the table is dropped next).
    if (!FoldPartial((e.group_and_flag & DenseAdder::kHasTotal) != 0, total, e.partial)) fits = false;
    return total;
  };

  if (used == 1) {
    // One thread's keys are in order of first addition already: each made where it is folded.
    std::vector<uint32_t>& order = adders[0]->order_;
    TermVector out;
    UnbuiltTerms room(out, order.size());
    AdviseHugePages(room.data(), room.size() * sizeof(Term));
    Place* const table = tables.table.data();
    double* const totals = tables.totals.data();
    bool fits = true;
    for (std::size_t k = 0; k < order.size(); ++k) {
      make_term(room.data() + k, order[k], FoldInOrder(table, totals, order, k, fits));
    }
    room.Finish();
    std::vector<uint32_t>().swap(order);
    if (!fits) return std::nullopt;
    return out;
  }

  // Each thread's keys, in order of first addition, folded into their sums and copied out of the table
  // into a list of its own, written in order: the merge below then reads nothing at random, and the table
  // goes before the result is made.
  struct Found {
    uint32_t position;  // of the first addition
    uint32_t ids;  // packed
    double total;
  };
  std::vector<std::unique_ptr<Found[]>> found(used);
  std::vector<std::size_t> counts(used);
  std::atomic<bool> failed{false};
  {
    Place* const table = tables.table.data();
    double* const totals = tables.totals.data();
    ParallelFor(used, 1, std::min(helpers, used - 1), [&](std::size_t first, std::size_t last) {
      for (std::size_t p = first; p < last; ++p) {
        std::vector<uint32_t>& order = adders[p]->order_;
        found[p] = std::make_unique_for_overwrite<Found[]>(order.size());
        AdviseHugePages(found[p].get(), order.size() * sizeof(Found));
        counts[p] = order.size();
        Found* const to = found[p].get();
        bool fits = true;
        for (std::size_t k = 0; k < order.size(); ++k) {
          const double total = FoldInOrder(table, totals, order, k, fits);
          to[k] = Found{table[keys.PlaceOf(order[k])].first - 1, order[k], total};
        }
        if (!fits) failed.store(true, std::memory_order_relaxed);
        std::vector<uint32_t>().swap(order);
      }
    });
  }
  tables.table.Free();
  tables.totals.Free();
  if (failed.load()) return std::nullopt;

  // The result in blocks of the positions of first additions: a block's keys are the merge of each
  // thread's keys in it, and its place in the result the count of keys in the blocks before it, so
  // that every block is written apart, in order.
  const std::size_t blocks = 16 * (helpers + 1);
  // starts[b * used + p]: the first of thread p's keys in block b or after it.
  std::vector<std::size_t> starts((blocks + 1) * used);
  std::vector<std::size_t> before(blocks + 1, 0);
  for (std::size_t b = 0; b <= blocks; ++b) {
    const uint64_t bound = uint64_t{additions} * b / blocks;
    for (std::size_t p = 0; p < used; ++p) {
      const Found* const list = found[p].get();
      starts[b * used + p] = b == blocks ? counts[p]
                                         : static_cast<std::size_t>(
                                               std::partition_point(list, list + counts[p],
                                                                    [bound](const Found& f) { return f.position < bound; }) -
                                               list);
    }
    if (b != 0) {
      before[b] = before[b - 1];
      for (std::size_t p = 0; p < used; ++p) before[b] += starts[b * used + p] - starts[(b - 1) * used + p];
    }
  }

  TermVector out;
  UnbuiltTerms room(out, before[blocks]);
  AdviseHugePages(room.data(), room.size() * sizeof(Term));
  Term* const base = room.data();
  ParallelFor(blocks, 1, helpers, [&](std::size_t first, std::size_t last) {
    std::vector<std::size_t> at(used), ends(used);
    for (std::size_t b = first; b < last; ++b) {
      for (std::size_t p = 0; p < used; ++p) {
        at[p] = starts[b * used + p];
        ends[p] = starts[(b + 1) * used + p];
      }
      Term* to = base + before[b];
      for (;;) {
        // The thread whose next key came first, and the first position of any other thread: its keys
        // before that one go out in a run.
        std::size_t m = used;
        uint32_t lowest = UINT32_MAX, next = UINT32_MAX;
        for (std::size_t p = 0; p < used; ++p) {
          if (at[p] == ends[p]) continue;
          const uint32_t position = found[p][at[p]].position;
          if (position < lowest) {
            next = lowest;
            lowest = position;
            m = p;
          } else if (position < next) {
            next = position;
          }
        }
        if (m == used) break;
        const Found* const list = found[m].get();
        std::size_t k = at[m];
        do {
          make_term(to++, list[k].ids, list[k].total);
          ++k;
        } while (k != ends[m] && list[k].position < next);
        at[m] = k;
      }
    }
  });
  room.Finish();
  return out;
}

namespace {

// Table entries (4 bytes each) allowed per term summed, and at most in all.
constexpr uint64_t kSlotsPerTerm = 2;
constexpr uint64_t kMaxSlots = uint64_t{1} << 24;
// Fewest terms of a group for which the pool copies or adds it.
constexpr std::size_t kMinPooledTerms = std::size_t{1} << 16;
constexpr std::size_t kPooledChunk = std::size_t{1} << 14;
constexpr std::size_t kMostStreamChunks = 256;

// The chunks of `size` terms, and the helpers worth asking for them.
std::size_t Chunks(std::size_t size) { return (size + kPooledChunk - 1) / kPooledChunk; }

// The place of a streamed term whose ids lie within the table.
uint64_t StreamedPlace(const StreamedTerm& term, const DenseKeys& keys) {
  switch (term.count) {
    case 0: return keys.pairs() + keys.span;
    case 1: return keys.pairs() + term.ids[0];
    default: return keys.Pair(term.ids[0], term.ids[1]);
  }
}

// A group whose keys are distinct adds by chunks apart where no sum falls within the tolerance: each
// chunk first counts its new keys (CountNew: the term at `slot` brings one; `erases` set where its
// addition would erase its key's term), then adds its terms (PlaceApart), its new keys from `next` on.
bool CountNew(uint32_t slot, const Term* sum, double c, bool& erases) {
  if (slot == 0) return true;
  if (IsWithinTolerance(sum[slot - 1].second + c)) erases = true;
  return false;
}
template <typename MakeKey>
void PlaceApart(uint32_t& slot, Term* sum, std::size_t& next, double c, MakeKey&& make_key) {
  if (slot != 0) {
    double& total = sum[slot - 1].second;
    total = total + c;
    return;
  }
  std::construct_at(sum + next, make_key(), c);
  slot = static_cast<uint32_t>(++next);
}

// Streamed terms given one by one to `each`.
template <typename Each>
class EachStreamed final : public StreamedTermSink {
 public:
  explicit EachStreamed(Each each) : each_(std::move(each)) {}
  void Take(const StreamedTerm* terms, std::size_t size) override {
    for (std::size_t t = 0; t < size; ++t) each_(terms[t]);
  }

 private:
  Each each_;
};

}  // namespace

bool DenseTermSum::Fits(uint32_t bound, std::size_t terms) {
  const uint64_t slots = DenseKeys{0, bound}.size();  // the constant, each id, each pair i <= j
  return slots <= kMaxSlots && slots <= kSlotsPerTerm * terms;
}

DenseTermSum::DenseTermSum(uint32_t bound) : slots_(DenseKeys{0, bound}, false) {}

bool DenseTermSum::Start(const Term* data, std::size_t size) {
  // Room for the keys later groups bring, which costs only address space until they come: growing a
  // large sum would copy it.
  Grow(size + size / 4);
  const std::size_t chunks = Chunks(size);
  const std::size_t helpers = size >= kMinPooledTerms ? ParallelHelpers(chunks, kPooledChunk) : 0;
  const std::size_t from = terms_.size();
  UnbuiltTerms room(terms_, size);
  Term* const out = room.data();
  uint32_t* const slots = slots_.data();
  std::atomic<bool> outside{false};
  // Every term is copied, whatever a key beyond the table makes of the sum.
  ParallelFor(chunks, 1, std::min(helpers, chunks - 1), [&](std::size_t first, std::size_t last) {
    bool beyond = false;
    for (std::size_t t = first * kPooledChunk; t < std::min(size, last * kPooledChunk); ++t) {
      std::construct_at(out + t, data[t]);
      const std::optional<uint32_t> at = SlotOf(data[t].first);
      if (!at) {
        beyond = true;
        continue;
      }
      slots[*at] = static_cast<uint32_t>(from + t + 1);
    }
    if (beyond) outside.store(true, std::memory_order_relaxed);
  });
  room.Finish();
  if (outside.load()) {
    Take();  // the table left empty for another sum
    return false;
  }
  return true;
}

void DenseTermSum::Grow(std::size_t more) {
  const std::size_t needed = terms_.size() + more;
  if (needed <= terms_.capacity()) return;
  terms_.reserve(std::max(needed, 2 * terms_.size()));
}

void DenseTermSum::Reserve(std::size_t terms) {
  if (terms > terms_.size()) Grow(terms - terms_.size());
}

template <typename MakeKey>
void DenseTermSum::AddAt(uint32_t& slot, double c, std::size_t room, MakeKey&& make_key) {
  if (slot == 0) {
    Grow(room);
    terms_.emplace_back(make_key(), c);
    slot = static_cast<uint32_t>(terms_.size());
    return;
  }
  assert(slot <= terms_.size());
  double& total = terms_[slot - 1].second;
  total = total + c;
  if (!IsWithinTolerance(total)) return;
  // Erased as a map erases: the last term moves into the gap.
  const uint32_t gap = slot - 1;
  slot = 0;
  if (gap + 1 != terms_.size()) {
    terms_[gap] = std::move(terms_.back());
    slots_[*SlotOf(terms_[gap].first)] = gap + 1;
  }
  terms_.pop_back();
}

bool DenseTermSum::Add(const Term* data, std::size_t size) { return Add(const_cast<Term*>(data), size, false); }

bool DenseTermSum::Add(TermVector&& terms) { return Add(terms.data(), terms.size(), true); }

std::optional<bool> DenseTermSum::AddDistinct(Term* data, std::size_t size, bool take_keys, std::size_t helpers) {
  const std::size_t chunks = Chunks(size);
  helpers = std::min(helpers, chunks - 1);
  places_.resize(size);
  if (marks_.empty()) marks_.assign(slots_.keys().size() / 64 + 1, 0);
  uint32_t* const slots = slots_.data();
  Term* const sum = terms_.data();
  // Every key placed and marked, each addition to a present key tried, and each chunk's new keys
  // counted, before anything changes.
  std::atomic<bool> refused{false}, one_by_one{false};
  std::vector<std::size_t> fresh(chunks + 1, 0);
  ParallelFor(chunks, 1, helpers, [&](std::size_t first, std::size_t last) {
    for (std::size_t c = first; c < last; ++c) {
      bool refuse = false, again = false;
      std::size_t count = 0;
      for (std::size_t t = c * kPooledChunk; t < std::min(size, (c + 1) * kPooledChunk); ++t) {
        const std::optional<uint32_t> at = SlotOf(data[t].first);
        // A term within the tolerance: an addition of a polynomial skips it, an addition of one term keeps it.
        if (!at || IsWithinTolerance(data[t].second)) {
          refuse = true;
          break;
        }
        places_[t] = *at;
        const uint64_t bit = uint64_t{1} << (*at % 64);
        if (std::atomic_ref<uint64_t>(marks_[*at / 64]).fetch_or(bit, std::memory_order_relaxed) & bit) again = true;
        // An erasure moves a term: the sequence tells where.
        count += CountNew(slots[*at], sum, data[t].second, again);
      }
      fresh[c + 1] = count;
      if (refuse) refused.store(true, std::memory_order_relaxed);
      if (again) one_by_one.store(true, std::memory_order_relaxed);
    }
  });
  // The marks cleared for the next group (a refused chunk left some of its places unset).
  if (refused.load()) {
    std::fill(marks_.begin(), marks_.end(), 0);
    return false;
  }
  ParallelFor(chunks, 1, helpers, [&](std::size_t first, std::size_t last) {
    for (std::size_t t = first * kPooledChunk; t < std::min(size, last * kPooledChunk); ++t) {
      std::atomic_ref<uint64_t>(marks_[places_[t] / 64]).store(0, std::memory_order_relaxed);
    }
  });
  if (one_by_one.load()) return std::nullopt;
  for (std::size_t c = 0; c < chunks; ++c) fresh[c + 1] += fresh[c];
  const std::size_t from = terms_.size();
  Grow(fresh[chunks]);
  UnbuiltTerms room(terms_, fresh[chunks]);
  // Present keys' terms lie before the room, new ones in it.
  Term* const out = terms_.data();
  // Each key is met once: a present key's total and a new key's slot belong to this term alone.
  ParallelFor(chunks, 1, helpers, [&](std::size_t first, std::size_t last) {
    for (std::size_t c = first; c < last; ++c) {
      std::size_t next = from + fresh[c];
      for (std::size_t t = c * kPooledChunk; t < std::min(size, (c + 1) * kPooledChunk); ++t) {
        PlaceApart(slots[places_[t]], out, next, data[t].second,
                   [&]() -> Symbols { return take_keys ? std::move(data[t].first) : data[t].first; });
      }
    }
  });
  room.Finish();
  return true;
}

bool DenseTermSum::Add(Term* data, std::size_t size, bool take_keys) {
  if (size >= kMinPooledTerms) {
    const std::size_t helpers = ParallelHelpers(Chunks(size), kPooledChunk);
    if (helpers != 0) {
      if (const std::optional<bool> added = AddDistinct(data, size, take_keys, helpers)) return *added;
    }
  }
  // Every key placed first, so that a group the table cannot hold leaves the sum as it was.
  places_.resize(size);
  for (std::size_t t = 0; t < size; ++t) {
    const std::optional<uint32_t> at = SlotOf(data[t].first);
    // A term within the tolerance: an addition of a polynomial skips it, an addition of one term keeps it.
    if (!at || IsWithinTolerance(data[t].second)) return false;
    places_[t] = *at;
  }
  uint32_t* const slots = slots_.data();
  for (std::size_t t = 0; t < size; ++t) {
    // Grown geometrically: a group's own reservation would copy the sum again for every group.
    AddAt(slots[places_[t]], data[t].second, size - t, [&]() -> Symbols {
      return take_keys ? std::move(data[t].first) : data[t].first;
    });
  }
  return true;
}

bool DenseTermSum::Add(const TermStream& stream) {
  const DenseKeys& keys = slots_.keys();
  if (stream.IdBound() > keys.span) return false;
  const std::size_t rows = stream.Rows();
  if (rows == 0) return true;
  // Chunks of whole rows, of about kPooledChunk terms each, and at most about kMostStreamChunks of them:
  // each chunk's rows start with work in proportion to the rows' number.
  std::size_t total = 0;
  for (std::size_t r = 0; r < rows; ++r) total += stream.RowTerms(r);
  const std::size_t chunk_terms = std::max(kPooledChunk, total / kMostStreamChunks);
  std::vector<std::size_t> starts{0};
  std::size_t in_chunk = 0;
  for (std::size_t r = 0; r < rows; ++r) {
    in_chunk += stream.RowTerms(r);
    if (in_chunk >= chunk_terms && r + 1 < rows) {
      starts.push_back(r + 1);
      in_chunk = 0;
    }
  }
  starts.push_back(rows);
  const std::size_t chunks = starts.size() - 1;
  const std::size_t helpers =
      total >= kMinPooledTerms && chunks >= 2 ? std::min(ParallelHelpers(chunks, chunk_terms), chunks - 1) : 0;
  if (helpers != 0) {
    // Each chunk's new keys counted, and every addition tried, before anything changes: the stream
    // holds each key once, so with no sum erasing its term the chunks add apart.
    std::vector<std::size_t> fresh(chunks + 1, 0);
    std::atomic<bool> erases{false};
    ParallelFor(chunks, 1, helpers, [&](std::size_t first, std::size_t last) {
      for (std::size_t c = first; c < last; ++c) {
        std::size_t count = 0;
        bool erase = false;
        EachStreamed sink([&](const StreamedTerm& term) {
          count += CountNew(slots_[StreamedPlace(term, keys)], terms_.data(), term.coefficient, erase);
        });
        stream.Emit(starts[c], starts[c + 1], sink);
        fresh[c + 1] = count;
        if (erase) erases.store(true, std::memory_order_relaxed);
      }
    });
    if (!erases.load()) {
      for (std::size_t c = 0; c < chunks; ++c) fresh[c + 1] += fresh[c];
      const std::size_t from = terms_.size();
      Grow(fresh[chunks]);
      UnbuiltTerms room(terms_, fresh[chunks]);
      ParallelFor(chunks, 1, helpers, [&](std::size_t first, std::size_t last) {
        for (std::size_t c = first; c < last; ++c) {
          std::size_t next = from + fresh[c];
          EachStreamed sink([&](const StreamedTerm& term) {
            PlaceApart(slots_[StreamedPlace(term, keys)], terms_.data(), next, term.coefficient,
                       [&term] { return Symbols(term.ids, term.count); });
          });
          stream.Emit(starts[c], starts[c + 1], sink);
        }
      });
      room.Finish();
      return true;
    }
  }
  // One by one, a sum within the tolerance erasing its term as a map does.
  EachStreamed sink([&](const StreamedTerm& term) {
    AddAt(slots_[StreamedPlace(term, keys)], term.coefficient, 1, [&term] { return Symbols(term.ids, term.count); });
  });
  stream.Emit(0, rows, sink);
  return true;
}

TermVector DenseTermSum::Release() {
  slots_.Free();
  std::vector<uint64_t>().swap(marks_);
  return std::move(terms_);
}

TermVector DenseTermSum::Take() {
  uint32_t* const slots = slots_.data();
  const std::size_t size = terms_.size();
  if (size * 16 >= slots_.keys().size()) {
    std::fill(slots, slots + slots_.keys().size(), 0u);
  } else {
    for (const Term& term : terms_) {
      if (const std::optional<uint32_t> at = SlotOf(term.first)) slots[*at] = 0;
    }
  }
  TermVector taken = std::move(terms_);
  terms_ = TermVector();
  return taken;
}

}  // namespace libzor
