// A fixed set of workers taking tasks from one FIFO queue: the process-wide
// compute pool, and the task threads of one parallel_solve call. Tasks never
// touch Python: they run without the interpreter lock. A task works for the
// call of the thread that submitted it (its Ctrl+C state goes with it).
//
// A child made by fork has none of the parent's workers: the pool then forgets
// them, and its locks (another thread may have held one), and starts workers of
// the same number on first use.
#pragma once

#include <cassert>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

namespace libzor {

/// The most workers set_num_threads asks for: far beyond any useful count, well within what a process can start.
inline constexpr uint32_t kMaxThreadCount = 1024;

class ThreadPool {
 public:
  /// What the workers do: compute (work that would wait for a pool runs inline on them), or
  /// wait for services (their work may hand computation to the compute pool).
  enum class Role { Compute, Waiting };

  /// Starts `thread_count` workers (0 means the hardware thread count).
  explicit ThreadPool(uint32_t thread_count, Role role = Role::Compute);
  /// Waits for every queued and running task, then joins the workers.
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  /// Number of workers.
  uint32_t get_thread_count() const;
  /// Waits for all tasks, then replaces the workers by `thread_count` new ones; if they cannot be started the old ones stay.
  /// Resets run one at a time, so the last one to start gives the size.
  void reset(uint32_t thread_count);
  /// Waits until the queue is empty and no task runs.
  void wait();

  /// Queues one task; its result or exception comes through the future.
  template <typename F, typename R = std::invoke_result_t<std::decay_t<F>>>
  std::future<R> submit_task(F&& task);

  /// Queues `copies` runs of a task that never throws and whose end nobody awaits through the pool,
  /// under one lock: a caller that hands out work to several workers at once wakes them without
  /// queueing behind each one it has woken.
  void submit_copies(std::size_t copies, const std::function<void()>& task);

  /// Splits [first, last) into at most `block_count` contiguous blocks, one task each calling `block(start, end)`.
  template <typename T, typename F, typename R = std::invoke_result_t<std::decay_t<F>, T, T>>
  std::vector<std::future<R>> submit_blocks(T first, T last, F&& block, std::size_t block_count = 0);

  /// Whether the calling thread is a worker of a compute pool (work that would wait for the pool then runs inline).
  static bool IsWorkerThread();

  /// Fork handlers (module/fork_handlers.hpp): the pool's lock is held across the fork, so the child
  /// finds its size and workers as one state; the child forgets the parent's workers, never
  /// waiting for or joining them, and starts as many on first use.
  void BeforeFork();
  void AfterFork(bool in_child);

 private:
  struct Workers;
  void Enqueue(std::function<void()> task);
  static std::shared_ptr<Workers> Start(uint32_t thread_count, Role role);
  static void Stop(Workers& workers);

  const Role role_;
  // One reset at a time. It may be held for long (a reset waits for the tasks), so a fork
  // child takes a fresh one and leaves the parent's, which a thread it lacks may hold.
  std::unique_ptr<std::mutex> reset_mutex_ = std::make_unique<std::mutex>();
  mutable std::mutex mutex_;  // guards workers_ and size_ against reset during a submission
  std::shared_ptr<Workers> workers_;  // null in a fork child until its first task
  uint32_t size_ = 0;                 // the number of workers, started or not
};

/// The hardware thread count, at least 1.
uint32_t DefaultThreadCount();

/// How long a thread that runs out of pool work stays awake for more before it sleeps: passes on the
/// pool tend to follow one another within microseconds, and a sleeping thread takes longer than that to
/// wake.
inline constexpr std::chrono::microseconds kSpinBeforeSleep{50};

/// Polls `ready` for up to `spin`; whether it became true.
template <typename Ready>
bool SpinUntil(std::chrono::microseconds spin, Ready&& ready) {
  const auto stop = std::chrono::steady_clock::now() + spin;
  for (;;) {
    for (int k = 0; k < 64; ++k) {
      if (ready()) return true;
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
    if (std::chrono::steady_clock::now() >= stop) return ready();
  }
}

template <typename F, typename R>
std::future<R> ThreadPool::submit_task(F&& task) {
  auto promise = std::make_shared<std::promise<R>>();
  std::future<R> future = promise->get_future();
  Enqueue([promise, task = std::forward<F>(task)]() mutable {
    try {
      if constexpr (std::is_void_v<R>) {
        task();
        promise->set_value();
      } else {
        promise->set_value(task());
      }
    } catch (...) {
      promise->set_exception(std::current_exception());
    }
  });
  return future;
}

template <typename T, typename F, typename R>
std::vector<std::future<R>> ThreadPool::submit_blocks(T first, T last, F&& block, std::size_t block_count) {
  std::vector<std::future<R>> futures;
  if (!(first < last)) return futures;
  const std::size_t total = static_cast<std::size_t>(last - first);
  if (block_count == 0) block_count = get_thread_count();
  if (block_count > total) block_count = total;
  const std::size_t base = total / block_count;
  const std::size_t extra = total % block_count;
  auto shared_block = std::make_shared<std::decay_t<F>>(std::forward<F>(block));
  T start = first;
  futures.reserve(block_count);
  for (std::size_t i = 0; i < block_count; ++i) {
    const T end = static_cast<T>(start + static_cast<T>(base + (i < extra ? 1 : 0)));
    futures.push_back(submit_task([shared_block, start, end]() { return (*shared_block)(start, end); }));
    start = end;
  }
  assert(start == last);  // the blocks cover the range, each once
  return futures;
}

}  // namespace libzor
