#include "embedding/find_embedding/job_team.hpp"

#include <limits>
#include <system_error>
#include <thread>

namespace libzor::find_embedding {
namespace {

// Steps follow each other closely, so a short spin often saves a sleep and a wake-up.
constexpr int kSpins = 500;

inline void Relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
}

}  // namespace

/// One step: its items, the next one to claim, how many are done, and the first error.
struct job_team::step {
  const std::function<void(std::size_t)>* work = nullptr;  // called only for a claimed item
  std::size_t count = 0;
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> done{0};
  std::mutex error_mutex;
  std::size_t error_item = std::numeric_limits<std::size_t>::max();
  std::exception_ptr error;
};

job_team::job_team(int job_count) : requested_(job_count < 1 ? 1 : job_count) {}

job_team::~job_team() {
  if (helpers_.empty()) return;
  stopping_.store(true, std::memory_order_release);
  generation_.fetch_add(1, std::memory_order_release);
  generation_.notify_all();
  for (auto& helper : helpers_) helper.wait();
}

void job_team::start() {
  started_ = true;
  const uint32_t seen = generation_.load(std::memory_order_relaxed);
  helpers_.reserve(requested_ - 1);
  for (int j = 1; j < requested_; ++j) {
    try {
      helpers_.push_back(std::async(std::launch::async, [this, seen] { serve(seen); }));
    } catch (const std::system_error&) {
      break;  // fewer threads: the items are shared by those that run
    }
  }
}

void job_team::work_on(step& s) {
  for (std::size_t i = s.next.fetch_add(1); i < s.count; i = s.next.fetch_add(1)) {
    try {
      (*s.work)(i);
    } catch (...) {
      std::lock_guard lock(s.error_mutex);
      if (i < s.error_item) {
        s.error_item = i;
        s.error = std::current_exception();
      }
    }
    if (s.done.fetch_add(1, std::memory_order_acq_rel) + 1 == s.count) s.done.notify_all();
  }
}

void job_team::serve(uint32_t seen) {
  for (;;) {
    uint32_t now = seen;
    for (int i = 0; i < kSpins && now == seen; ++i) {
      Relax();
      now = generation_.load(std::memory_order_acquire);
    }
    while (now == seen) {
      generation_.wait(seen, std::memory_order_acquire);
      now = generation_.load(std::memory_order_acquire);
    }
    seen = now;
    if (stopping_.load(std::memory_order_acquire)) return;
    std::shared_ptr<step> s;
    {
      std::lock_guard lock(current_mutex_);
      s = current_;
    }
    // A step that ended before this job woke has no items left to claim.
    if (s) work_on(*s);
  }
}

void job_team::run(std::size_t count, const std::function<void(std::size_t)>& work) {
  if (count == 0) return;
  auto s = std::make_shared<step>();
  s->work = &work;
  s->count = count;
  const bool share = requested_ > 1 && count > 1;
  if (share) {
    if (!started_) start();
    {
      std::lock_guard lock(current_mutex_);
      current_ = s;
    }
    generation_.fetch_add(1, std::memory_order_release);
    generation_.notify_all();
  }
  work_on(*s);
  std::size_t done = s->done.load(std::memory_order_acquire);
  for (int i = 0; i < kSpins && done != count; ++i) {
    Relax();
    done = s->done.load(std::memory_order_acquire);
  }
  while (done != count) {
    s->done.wait(done, std::memory_order_acquire);
    done = s->done.load(std::memory_order_acquire);
  }
  if (share) {
    std::lock_guard lock(current_mutex_);
    current_.reset();
  }
  if (s->error) std::rethrow_exception(s->error);
}

}  // namespace libzor::find_embedding
