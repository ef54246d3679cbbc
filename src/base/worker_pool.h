// WorkerPool: threads for blocking background work (model preparation,
// downloads, answers, update checks).
//
// A job is handed over with spawn() and the caller returns at once; there is
// no way to join a job. Threads are added whenever no idle thread is free, so
// a job that blocks on the model lock never holds up the jobs behind it, and
// idle threads retire after a while. No thread belongs to one kind of job.
//
// Thread contract: spawn() is safe from any thread. A job that throws is
// caught at the pool boundary; use spawn_with_result() to learn about it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace ardimon {

class WorkerPool {
 public:
  // Starts a detached thread running the given loop; throws
  // std::system_error when no thread can be created. Replaceable for tests.
  using ThreadStarter = std::function<void(std::function<void()>)>;

  explicit WorkerPool(std::chrono::milliseconds idle_timeout = std::chrono::seconds(30),
                      ThreadStarter start_thread = {});
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  // Threads still running are detached: at exit the process does not wait
  // for background jobs.
  ~WorkerPool();

  // Hands `job` to a thread. When no thread can be created for it, throws
  // and the job is dropped, so it never runs after its caller has reported
  // the failure; if another thread has already taken it, it runs and spawn
  // returns normally.
  void spawn(std::function<void()> job);

  // Runs `job` on the pool and hands its outcome to `done` on the same worker
  // thread: the job's value, or the text of the exception that ended it.
  template <typename T>
  void spawn_with_result(std::function<T()> job,
                         std::function<void(std::expected<T, std::string>)> done) {
    spawn([job = std::move(job), done = std::move(done)] {
      std::expected<T, std::string> outcome = run_catching(job);
      done(std::move(outcome));
    });
  }

  // Describes the exception in flight; used inside catch (...) blocks.
  static std::string describe_current_exception();

 private:
  template <typename T>
  static std::expected<T, std::string> run_catching(const std::function<T()>& job) {
    try {
      return job();
    } catch (...) {
      return std::unexpected(describe_current_exception());
    }
  }

  struct Shared;
  static void worker_loop(std::shared_ptr<Shared> shared);
  std::shared_ptr<Shared> shared_;
  ThreadStarter start_thread_;
};

}  // namespace ardimon
