#include "base/worker_pool.h"

#include <exception>
#include <stdexcept>
#include <thread>

namespace ardimon {

struct WorkerPool::Shared {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::function<void()>> queue;
  int idle = 0;
  bool stopping = false;
  std::chrono::milliseconds idle_timeout;
};

WorkerPool::WorkerPool(std::chrono::milliseconds idle_timeout)
    : shared_(std::make_shared<Shared>()) {
  shared_->idle_timeout = idle_timeout;
}

WorkerPool::~WorkerPool() {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  shared_->stopping = true;
  shared_->wake.notify_all();
}

void WorkerPool::spawn(std::function<void()> job) {
  bool need_thread = false;
  {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->queue.push_back(std::move(job));
    // Count queued jobs against idle threads so a burst of spawns gets a
    // thread each instead of all waiting for the one that is waking up.
    need_thread = static_cast<int>(shared_->queue.size()) > shared_->idle;
  }
  if (need_thread) {
    std::thread(worker_loop, shared_).detach();
  } else {
    shared_->wake.notify_one();
  }
}

void WorkerPool::worker_loop(std::shared_ptr<Shared> shared) {
  std::unique_lock<std::mutex> lock(shared->mutex);
  for (;;) {
    while (shared->queue.empty()) {
      if (shared->stopping) return;
      ++shared->idle;
      bool woke = shared->wake.wait_for(lock, shared->idle_timeout,
                                        [&] { return !shared->queue.empty() || shared->stopping; });
      --shared->idle;
      if (!woke) return;
    }
    auto job = std::move(shared->queue.front());
    shared->queue.pop_front();
    lock.unlock();
    try {
      job();
    } catch (...) {
      // A job's failure stays inside the job; the worker lives on.
    }
    job = nullptr;
    lock.lock();
  }
}

std::string WorkerPool::describe_current_exception() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown panic";
  }
}

}  // namespace ardimon
