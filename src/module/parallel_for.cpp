#include "module/parallel_for.hpp"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>

#include "module/runtime.hpp"

namespace libzor {

// Shared by the caller and its helpers; a helper that starts after all chunks were
// claimed touches nothing but this record, which it co-owns. Each chunk is claimed once and
// counted in `done` once, so `done` never passes `count`, and reaches it only once every chunk
// has ended: the caller then clears `body`, which no thread reads any more.
struct ParallelShared {
  std::size_t count = 0;
  std::size_t chunk = 1;
  const std::function<void(std::size_t, std::size_t)>* body = nullptr;  // valid while chunks are unfinished
  std::function<void(std::size_t, std::size_t)> owned;  // a ParallelRun's body, which `body` points to
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  // Items of finished (or skipped) chunks. Each thread adds its own once it finds no chunk left, so
  // that many small chunks cost no lock each; the mutex is taken only by the thread that completes the
  // count, to wake the caller, and for an error.
  std::atomic<std::size_t> done{0};
  std::mutex mutex;
  std::condition_variable finished;
  std::exception_ptr error;
};

namespace {

using Shared = ParallelShared;

// Below this many operations the hand-over to the pool costs more than it saves.
constexpr std::size_t kMinParallelWork = std::size_t{1} << 16;

void Work(Shared& shared) {
  std::size_t finished = 0;
  for (;;) {
    const std::size_t begin = shared.next.fetch_add(shared.chunk);
    if (begin >= shared.count) break;
    const std::size_t end = std::min(shared.count, begin + shared.chunk);
    assert(shared.body != nullptr);  // a chunk is never claimed once the count is complete
    if (!shared.failed.load(std::memory_order_relaxed)) {
      try {
        (*shared.body)(begin, end);
      } catch (...) {
        std::exception_ptr error = std::current_exception();
        shared.failed.store(true, std::memory_order_relaxed);
        std::lock_guard lock(shared.mutex);
        if (!shared.error) shared.error = std::move(error);
      }
    }
    finished += end - begin;
  }
  if (finished == 0) return;
  // Release: the chunks' writes are seen by the caller that reads the count with acquire.
  const std::size_t before = shared.done.fetch_add(finished, std::memory_order_acq_rel);
  assert(before + finished <= shared.count);
  if (before + finished == shared.count) {
    std::lock_guard lock(shared.mutex);
    shared.finished.notify_all();
  }
}

// The helpers worth waking for `count` items in chunks of `chunk`: none on a pool worker.
std::size_t UsefulHelpers(std::size_t count, std::size_t chunk, std::size_t helpers) {
  if (count == 0 || ThreadPool::IsWorkerThread()) return 0;
  return std::min(helpers, (count + chunk - 1) / chunk - 1);
}

void Launch(const std::shared_ptr<Shared>& shared, std::size_t helpers) {
  try {
    GlobalThreadPool.submit_copies(helpers, [shared] { Work(*shared); });
  } catch (...) {
    // Fewer helpers, or none: the caller claims the chunks they would have run.
  }
}

// The caller's part: the chunks no helper has claimed, then the wait for the helpers' own.
void Finish(Shared& shared) {
  Work(shared);
  // The helpers' last chunks tend to end soon after the caller's: wait for them awake first.
  SpinUntil(kSpinBeforeSleep, [&] { return shared.done.load(std::memory_order_acquire) == shared.count; });
  std::exception_ptr error;
  {
    std::unique_lock lock(shared.mutex);
    shared.finished.wait(lock, [&] { return shared.done.load(std::memory_order_acquire) == shared.count; });
    error = std::exchange(shared.error, nullptr);
  }
  // Every chunk was claimed: a helper that starts from now on finds none.
  assert(shared.next.load(std::memory_order_relaxed) >= shared.count);
  shared.body = nullptr;
  shared.owned = nullptr;
  if (error) std::rethrow_exception(error);
}

}  // namespace

void ParallelFor(std::size_t count, std::size_t chunk, std::size_t helpers,
                 const std::function<void(std::size_t, std::size_t)>& body) {
  if (count == 0) return;
  chunk = std::max<std::size_t>(chunk, 1);
  helpers = UsefulHelpers(count, chunk, helpers);
  if (helpers == 0) {
    body(0, count);
    return;
  }
  auto shared = std::make_shared<Shared>();
  shared->count = count;
  shared->chunk = chunk;
  shared->body = &body;
  Launch(shared, helpers);
  Finish(*shared);
}

ParallelRun::ParallelRun(std::size_t count, std::size_t chunk, std::size_t helpers,
                         std::function<void(std::size_t, std::size_t)> body)
    : shared_(std::make_shared<ParallelShared>()) {
  shared_->count = count;
  shared_->owned = std::move(body);
  shared_->body = &shared_->owned;
  if ((helpers = UsefulHelpers(count, std::max<std::size_t>(chunk, 1), helpers)) == 0) {
    shared_->chunk = std::max<std::size_t>(count, 1);  // one chunk: the body runs whole in Join
    return;
  }
  shared_->chunk = std::max<std::size_t>(chunk, 1);
  Launch(shared_, helpers);
}

ParallelRun::ParallelRun(ParallelRun&&) noexcept = default;

ParallelRun::~ParallelRun() {
  try {
    Join();
  } catch (...) {
  }
}

void ParallelRun::Join() {
  if (!shared_) return;
  const std::shared_ptr<ParallelShared> shared = std::move(shared_);
  Finish(*shared);
}

std::size_t ParallelHelpers(std::size_t count, std::size_t cost) {
  if (count < 2 || ThreadPool::IsWorkerThread()) return 0;
  const std::size_t threads = GlobalThreadPool.get_thread_count();
  if (threads < 2) return 0;
  const std::size_t work = count * std::max<std::size_t>(cost, 1);
  if (work / std::max<std::size_t>(count, 1) != std::max<std::size_t>(cost, 1)) return threads;  // overflow: plenty
  if (work < kMinParallelWork) return 0;
  return std::min<std::size_t>(threads, count - 1);
}

}  // namespace libzor
