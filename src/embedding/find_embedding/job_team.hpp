// The worker jobs of one parallel search: asynchronous jobs started on first use that
// stay for the whole run. A step is a number of work items that the calling thread and
// the jobs claim one at a time; the step ends when every item has been done, so a job
// that wakes late or not at all never holds it up. The jobs are waited for when the
// team is destroyed, so none outlives the run.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <vector>

namespace libzor::find_embedding {

class job_team {
 public:
  /// A team of `job_count` jobs (at least 1), the caller included; none started yet.
  explicit job_team(int job_count);
  /// Ends and waits for every job.
  ~job_team();
  job_team(const job_team&) = delete;
  job_team& operator=(const job_team&) = delete;

  /// Calls work(i) for every item i below `count`, spread over the caller and the jobs, and
  /// returns when all have been done; then rethrows the error of the lowest failed item.
  void run(std::size_t count, const std::function<void(std::size_t)>& work);
  /// Jobs that may take part in a step, the caller included.
  int size() const { return requested_; }

 private:
  struct step;
  void start();
  void serve(uint32_t seen);
  static void work_on(step& s);

  int requested_;
  bool started_ = false;
  std::vector<std::future<void>> helpers_;
  std::mutex current_mutex_;  // guards current_
  std::shared_ptr<step> current_;
  std::atomic<uint32_t> generation_{0};
  std::atomic<bool> stopping_{false};
};

}  // namespace libzor::find_embedding
