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

#include "core/term_sum.hpp"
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

// The table and the totals of a sum, zeros from calloc: the pages of keys nobody meets are never touched,
// and the totals only where a key comes back in a later group.
struct DenseSum::Tables {
  explicit Tables(const DenseKeys& keys)
      : table(static_cast<DenseAdder::Place*>(std::calloc(keys.size(), sizeof(DenseAdder::Place))), &std::free),
        totals(static_cast<double*>(std::calloc(keys.size(), sizeof(double))), &std::free) {
    if (!table || !totals) throw std::bad_alloc();
    // Read at random: with small pages nearly every read would miss the address cache too.
    AdviseHugePages(table.get(), keys.size() * sizeof(DenseAdder::Place));
    AdviseHugePages(totals.get(), keys.size() * sizeof(double));
  }
  std::unique_ptr<DenseAdder::Place, decltype(&std::free)> table;
  std::unique_ptr<double, decltype(&std::free)> totals;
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
  DenseAdder::Place* const table = tables.table.get();
  double* const totals = tables.totals.get();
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
    Prepare(all[p], keys, tables.table.get(), tables.totals.get(), 0, 0, places[p]);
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
          touch(tables.table.get(), keys.size() * sizeof(DenseAdder::Place), l);
          touch(tables.totals.get(), keys.size() * sizeof(double), l);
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
    Place* const table = tables.table.get();
    double* const totals = tables.totals.get();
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
    Place* const table = tables.table.get();
    double* const totals = tables.totals.get();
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
  tables.table.reset();
  tables.totals.reset();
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

}  // namespace libzor
