// The parts that fork hands over (module/fork_handlers.hpp), kept busy by threads without the
// interpreter lock while Python forks: every lock those threads hold at the fork must be usable
// in the child.
#include <nanobind/nanobind.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <numeric>
#include <thread>
#include <vector>

#include "array/poly_array.hpp"
#include "array/rearrange.hpp"
#include "core/symbols.hpp"
#include "core/term_map.hpp"
#include "embedding/graph_cache.hpp"
#include "module/channels.hpp"
#include "module/runtime.hpp"
#include "testing_parts.hpp"

namespace nb = nanobind;
using namespace libzor;

namespace {

// Gathered from: constants over one allocator, so that every gather borrows it and anchors it.
const PolyArray& Source() {
  static const PolyArray* source = [] {
    auto allocator = std::make_shared<VariableAllocator>();
    return new PolyArray(MakePolyArrayWith({1'600}, [&](uint64_t k) { return Poly(allocator, double(k % 7)); }));
  }();
  return *source;
}

std::vector<int64_t> Positions(std::size_t count) {
  std::vector<int64_t> positions(count);
  std::iota(positions.begin(), positions.end(), int64_t{0});
  for (int64_t& position : positions) position %= 1'600;
  return positions;
}

// Small gathers: each anchors the allocator and gives it back.
std::size_t SmallGathers(int count) {
  std::size_t found = 0;
  for (int k = 0; k < count; ++k) found += TakePolyArray(Source(), Positions(2)).size();
  return found;
}

// Term maps that build their index on the first look-up, as many as there are lock stripes.
std::size_t IndexBuilds() {
  std::vector<TermMap> maps;
  for (uint32_t m = 0; m < 128; ++m) {
    TermVector terms;
    for (uint32_t k = 0; k < 16; ++k) terms.emplace_back(MakeMonomial({m, m + k + 1}), 1.0);
    maps.push_back(TermMap::FromDistinct(std::move(terms)));
  }
  std::size_t found = 0;
  for (uint32_t m = 0; m < maps.size(); ++m) found += maps[m].count(MakeMonomial({m, m + 5}));
  return found;
}

std::size_t GraphLookups(int count) {
  std::size_t found = 0;
  for (int k = 0; k < count; ++k) {
    found += PhysicalGraphCache.FindOrInsert("fork", [] { return PhysicalGraph{}; }) != nullptr;
  }
  return found;
}

// Tasks on the pool and both channels' locks.
std::size_t PoolAndChannels(int count) {
  std::size_t found = 0;
  for (int k = 0; k < count; ++k) {
    found += GlobalThreadPool.submit_task([] { return 1; }).get();
    found += LoggingOutput::Channel().BacklogSize() + WarningOutput::Channel().BacklogSize() < 1'000;
  }
  return found;
}

// One use of each part, with a gather large enough for the pool (its helpers, the anchors taken on
// them, the release on the pool). What it found, the same in any process.
std::size_t UseParts() {
  return TakePolyArray(Source(), Positions(48'000)).size() + SmallGathers(16) + IndexBuilds() + GraphLookups(1) +
         PoolAndChannels(1);
}

struct Busy {
  std::atomic<bool> stop{false};
  std::atomic<std::size_t> rounds{0};
  std::vector<std::thread> threads;
};
Busy* busy = nullptr;

}  // namespace

void BindTestingFork(nb::module_& m) {
  m.def("use_fork_parts", [] {
    nb::gil_scoped_release released;
    return UseParts();
  });
  // Starts threads that use the parts over and over, one part each besides one that uses them
  // all, so that each lock is held often; they keep a few messages queued on both channels (their
  // sinks need the interpreter lock, which these threads never take).
  m.def("start_busy_parts", [] {
    Source();
    busy = new Busy;
    const std::function<void()> uses[] = {
        [] { UseParts(); }, [] { SmallGathers(64); }, [] { IndexBuilds(); }, [] { GraphLookups(256); },
        [] {
          PoolAndChannels(64);
          if (LoggingOutput::Channel().BacklogSize() < 8) LoggingOutput::Log(LogLevel::Debug, "from a busy thread");
          if (WarningOutput::Channel().BacklogSize() < 8) Warn("from a busy thread");
        }};
    for (const auto& use : uses) {
      busy->threads.emplace_back([use] {
        while (!busy->stop.load()) {
          use();
          busy->rounds.fetch_add(1);
        }
      });
    }
  });
  // Stops them; the rounds they made.
  m.def("stop_busy_parts", [] {
    nb::gil_scoped_release released;
    busy->stop.store(true);
    for (auto& thread : busy->threads) thread.join();
    const std::size_t rounds = busy->rounds.load();
    delete std::exchange(busy, nullptr);
    return rounds;
  });
}
