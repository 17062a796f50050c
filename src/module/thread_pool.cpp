#include "module/thread_pool.hpp"

#include <atomic>
#include <cassert>

#include "module/call_state.hpp"

namespace libzor {
namespace {
thread_local bool this_thread_is_worker = false;
// The workers the calling thread belongs to: one that waited for its own pool would wait for itself.
thread_local const void* this_thread_workers = nullptr;
}

// Invariants, under `mutex`: `queued` is the queue's length; `running` counts the tasks taken
// off the queue and not yet ended, at most one per thread; once `stopping`, nothing is queued
// and nothing runs, and no task is queued any more (reset and the destructor stop workers only
// after the pool's lock has handed new tasks to their successors).
struct ThreadPool::Workers {
  // A task with the call it works for, which its worker takes on while it runs.
  struct Queued {
    detail::CallStart call_start;
    std::function<void()> run;
  };
  std::mutex mutex;
  std::condition_variable task_available;
  std::condition_variable idle;
  std::deque<Queued> queue;
  std::atomic<std::size_t> queued{0};  // the queue's length, read without the lock by idle workers
  std::size_t running = 0;
  bool stopping = false;
  std::vector<std::thread> threads;

  // Only stopped workers are destroyed (a fork child leaks its parent's): no task is lost unrun.
  ~Workers() { assert(threads.empty() && queue.empty() && running == 0); }
};

uint32_t DefaultThreadCount() {
  const unsigned count = std::thread::hardware_concurrency();
  return count == 0 ? 1u : static_cast<uint32_t>(count);
}

std::shared_ptr<ThreadPool::Workers> ThreadPool::Start(uint32_t thread_count, Role role) {
  if (thread_count == 0) thread_count = DefaultThreadCount();
  auto workers = std::make_shared<Workers>();
  Workers* self = workers.get();
  try {
    workers->threads.reserve(thread_count);
    for (uint32_t i = 0; i < thread_count; ++i) {
      workers->threads.emplace_back([self, role] {
        this_thread_is_worker = role == Role::Compute;
        this_thread_workers = self;
        std::unique_lock<std::mutex> lock(self->mutex);
        for (;;) {
          if (self->queue.empty() && !self->stopping) {
            lock.unlock();
            SpinUntil(kSpinBeforeSleep, [self] { return self->queued.load(std::memory_order_relaxed) != 0; });
            lock.lock();
          }
          self->task_available.wait(lock, [self] { return self->stopping || !self->queue.empty(); });
          assert(self->queued.load(std::memory_order_relaxed) == self->queue.size());
          if (self->queue.empty()) {
            assert(self->stopping && self->running == 0);
            return;
          }
          assert(!self->stopping);
          Workers::Queued task = std::move(self->queue.front());
          self->queue.pop_front();
          self->queued.store(self->queue.size(), std::memory_order_relaxed);
          ++self->running;
          assert(self->running <= self->threads.size());
          lock.unlock();
          {
            const detail::CallScope call(task.call_start);
            task.run();  // exceptions are caught by the task wrapper
          }
          task.run = nullptr;
          lock.lock();
          assert(self->running > 0);
          --self->running;
          if (self->running == 0 && self->queue.empty()) self->idle.notify_all();
        }
      });
    }
  } catch (...) {
    Stop(*workers);
    throw;
  }
  return workers;
}

void ThreadPool::Stop(Workers& workers) {
  assert(this_thread_workers != &workers);
  {
    std::unique_lock<std::mutex> lock(workers.mutex);
    workers.idle.wait(lock, [&] { return workers.running == 0 && workers.queue.empty(); });
    workers.stopping = true;
  }
  workers.task_available.notify_all();
  for (auto& thread : workers.threads) {
    if (thread.joinable()) thread.join();
  }
  workers.threads.clear();
  assert(workers.queue.empty() && workers.running == 0);
}

ThreadPool::ThreadPool(uint32_t thread_count, Role role) : role_(role), workers_(Start(thread_count, role)) {
  size_ = static_cast<uint32_t>(workers_->threads.size());
  assert(size_ > 0);
}

ThreadPool::~ThreadPool() {
  if (workers_) Stop(*workers_);
}

uint32_t ThreadPool::get_thread_count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return size_;
}

void ThreadPool::wait() {
  std::shared_ptr<Workers> workers;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    workers = workers_;
  }
  if (!workers) return;  // a fork child's pool before its first task
  assert(this_thread_workers != workers.get());
  std::unique_lock<std::mutex> lock(workers->mutex);
  workers->idle.wait(lock, [&] { return workers->running == 0 && workers->queue.empty(); });
}

void ThreadPool::reset(uint32_t thread_count) {
  std::lock_guard<std::mutex> one_at_a_time(*reset_mutex_);
  wait();
  // Start the new workers first: if that fails, the old pool stays as it was.
  std::shared_ptr<Workers> fresh = Start(thread_count, role_);
  std::shared_ptr<Workers> old;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    size_ = static_cast<uint32_t>(fresh->threads.size());
    assert(size_ > 0);
    old = std::exchange(workers_, std::move(fresh));
  }
  if (old) Stop(*old);
}

void ThreadPool::Enqueue(std::function<void()> task) {
  Workers::Queued queued{detail::CurrentCallStart(), std::move(task)};
  // Held while queueing, so that a concurrent reset never strands a task in
  // workers that are already stopping.
  std::lock_guard<std::mutex> pool_lock(mutex_);
  if (!workers_) workers_ = Start(size_, role_);
  assert(workers_->threads.size() == size_);
  {
    std::lock_guard<std::mutex> lock(workers_->mutex);
    assert(!workers_->stopping);
    workers_->queue.push_back(std::move(queued));
    workers_->queued.store(workers_->queue.size(), std::memory_order_relaxed);
  }
  workers_->task_available.notify_one();
}

void ThreadPool::submit_copies(std::size_t copies, const std::function<void()>& task) {
  if (copies == 0) return;
  const detail::CallStart call_start = detail::CurrentCallStart();
  std::lock_guard<std::mutex> pool_lock(mutex_);
  if (!workers_) workers_ = Start(size_, role_);
  assert(workers_->threads.size() == size_);
  {
    std::lock_guard<std::mutex> lock(workers_->mutex);
    assert(!workers_->stopping);
    for (std::size_t k = 0; k < copies; ++k) workers_->queue.push_back(Workers::Queued{call_start, task});
    workers_->queued.store(workers_->queue.size(), std::memory_order_relaxed);
  }
  if (copies >= workers_->threads.size()) {
    workers_->task_available.notify_all();
  } else {
    for (std::size_t k = 0; k < copies; ++k) workers_->task_available.notify_one();
  }
}

void ThreadPool::BeforeFork() { mutex_.lock(); }

void ThreadPool::AfterFork(bool in_child) {
  // The size survives the fork: the child starts as many workers as the parent had.
  assert(size_ > 0);
  if (in_child) {
    // The parent's workers, their queue and their locks stay as the fork left them: the
    // threads are gone, a lock may be held for good, and destroying the workers would join
    // threads that do not exist. Left unreleased on purpose.
    if (workers_) static_cast<void>(new std::shared_ptr<Workers>(std::move(workers_)));
    static_cast<void>(reset_mutex_.release());
    reset_mutex_ = std::make_unique<std::mutex>();
  }
  mutex_.unlock();
}

bool ThreadPool::IsWorkerThread() { return this_thread_is_worker; }

}  // namespace libzor
