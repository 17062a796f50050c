#include "core/dense_accumulator.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <memory>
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

std::pair<uint32_t, uint32_t> DenseKeys::Ids(uint64_t place) const {
  if (place >= pairs()) {
    if (place == pairs() + span) return {DenseAdder::kNone, DenseAdder::kNone};
    return {static_cast<uint32_t>(place - pairs()), DenseAdder::kNone};
  }
  // The row a whose places [Pair(a, a), Pair(a + 1, a + 1)) hold `place`: the root of the quadratic, then
  // a step either way for rounding.
  const double w = 2.0 * double(span) + 1.0;
  auto a = static_cast<uint32_t>(std::max(0.0, (w - std::sqrt(std::max(0.0, w * w - 8.0 * double(place)))) / 2));
  a = std::min(a, span - 1);
  while (a > 0 && Pair(a, a) > place) --a;
  while (a + 1 < span && Pair(a + 1, a + 1) <= place) ++a;
  return {a, static_cast<uint32_t>(a + (place - Pair(a, a)))};
}

std::optional<DenseKeys> DenseKeys::For(uint32_t lo, uint32_t hi, uint64_t additions) {
  if (lo > hi) return DenseKeys{0, 0};
  const uint64_t span = uint64_t{hi} - lo + 1;
  const DenseKeys keys{lo, static_cast<uint32_t>(span)};
  if (span > (uint64_t{1} << 20) || keys.size() > kMaxPlaces || keys.size() > additions) return std::nullopt;
  return keys;
}

std::optional<TermVector> DenseSum::Run(const DenseKeys& keys, std::size_t helpers,
                                        const std::function<void(DenseAdder&)>& enumerate) {
  const std::size_t parts = std::max<std::size_t>(1, std::min<std::size_t>(helpers + 1, keys.span));
  helpers = parts - 1;
  const std::vector<uint32_t> bounds = RowBounds(keys.span, parts);
  // Zeros from calloc: the pages of keys nobody meets are never touched.
  using Place = DenseAdder::Place;
  const std::unique_ptr<Place, decltype(&std::free)> table(static_cast<Place*>(std::calloc(keys.size(), sizeof(Place))),
                                                           &std::free);
  // Totals are touched only where a key comes back in a later group.
  const std::unique_ptr<double, decltype(&std::free)> totals(static_cast<double*>(std::calloc(keys.size(), sizeof(double))),
                                                             &std::free);
  if (!table || !totals) throw std::bad_alloc();
  // Read at random: with small pages nearly every read would miss the address cache too.
  AdviseHugePages(table.get(), keys.size() * sizeof(Place));
  AdviseHugePages(totals.get(), keys.size() * sizeof(double));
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
      adder.keys_ = keys;
      adder.table_ = table.get();
      adder.totals_ = totals.get();
      adder.row_begin_ = bounds[p];
      adder.row_end_ = bounds[end];
      // Room for every key of the rows: the list never moves to grow (which would unmap its old pages and
      // stop every other thread to flush their address caches); pages no key reaches are never touched.
      adder.order_.reserve(static_cast<std::size_t>(keys.Pair(bounds[end], bounds[end]) - keys.Pair(bounds[p], bounds[p]) +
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
  const uint32_t additions = adders[0]->position_;
  for (const DenseAdder* adder : adders) {
    if (adder->position_ != additions) throw std::logic_error("dense sum: the threads saw different additions");
  }

  // The last folds, and the first additions marked: a key's place in the result is the number of first
  // additions before its own. One thread's keys are in order of first addition already.
  const std::size_t used = adders.size();
  helpers = used - 1;
  const std::size_t words = used > 1 ? (std::size_t{additions} + 63) / 64 : 0;
  std::vector<uint64_t> firsts(words, 0);
  constexpr std::size_t kAhead = 16;
  ParallelFor(used, 1, helpers, [&](std::size_t first, std::size_t last) {
    for (std::size_t p = first; p < last; ++p) {
      const std::vector<uint32_t>& order = adders[p]->order_;
      for (std::size_t k = 0; k < order.size(); ++k) {
        if (k + kAhead < order.size()) {
          __builtin_prefetch(table.get() + order[k + kAhead], 1);
          __builtin_prefetch(totals.get() + order[k + kAhead], 1);
        }
        Place& e = table.get()[order[k]];
        double& total = totals.get()[order[k]];
        if ((e.group_and_flag & DenseAdder::kHasTotal) == 0) {
          total = e.partial;
        } else if (!DenseAdder::Fold(e, total)) {
          failed.store(true, std::memory_order_relaxed);
        }
        if (words != 0) {
          const uint32_t position = e.first - 1;
          std::atomic_ref<uint64_t>(firsts[position / 64])
              .fetch_or(uint64_t{1} << (position % 64), std::memory_order_relaxed);
        }
      }
    }
  });
  if (failed.load()) return std::nullopt;
  std::vector<uint32_t> before(words + 1, 0);
  for (std::size_t w = 0; w < words; ++w) before[w + 1] = before[w] + static_cast<uint32_t>(std::popcount(firsts[w]));

  TermVector out;
  {
    SkipTermValueInit unconstructed;
    out.resize(words != 0 ? before.back() : adders[0]->order_.size());
  }
  Term* const base = out.data();
  ParallelFor(used, 1, helpers, [&](std::size_t first, std::size_t last) {
    for (std::size_t p = first; p < last; ++p) {
      const std::vector<uint32_t>& order = adders[p]->order_;
      Term* to = base;
      for (std::size_t k = 0; k < order.size(); ++k) {
        if (k + kAhead < order.size()) {
          __builtin_prefetch(table.get() + order[k + kAhead]);
          __builtin_prefetch(totals.get() + order[k + kAhead]);
        }
        const Place& e = table.get()[order[k]];
        if (words != 0) {
          const uint32_t position = e.first - 1;
          const uint64_t below = firsts[position / 64] & ((uint64_t{1} << (position % 64)) - 1);
          to = base + before[position / 64] + std::popcount(below);
        }
        const auto [a, b] = keys.Ids(order[k]);
        const uint32_t ids[2] = {a != DenseAdder::kNone ? keys.lo + a : 0, b != DenseAdder::kNone ? keys.lo + b : 0};
        const std::size_t count = a == DenseAdder::kNone ? 0 : b == DenseAdder::kNone ? 1 : 2;
        // Keys of at most two ids stay inline: nothing here allocates.
        std::construct_at(to, Symbols(ids, count), totals.get()[order[k]]);
        ++to;
      }
      std::vector<uint32_t>().swap(adders[p]->order_);
    }
  });
  return out;
}

}  // namespace libzor
