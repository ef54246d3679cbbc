#include "base/worker_pool.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <stdexcept>
#include <thread>

namespace ardimon {

struct WorkerPool::Shared {
  std::mutex mutex;
  std::condition_variable wake;
  // Each job with the number spawn() gave it, to find it again.
  std::deque<std::pair<std::uint64_t, std::function<void()>>> queue;
  std::uint64_t next_number = 0;
  int idle = 0;
  bool stopping = false;
  std::chrono::milliseconds idle_timeout;
};

WorkerPool::WorkerPool(std::chrono::milliseconds idle_timeout, ThreadStarter start_thread)
    : shared_(std::make_shared<Shared>()), start_thread_(std::move(start_thread)) {
  shared_->idle_timeout = idle_timeout;
  if (!start_thread_) {
    start_thread_ = [](std::function<void()> loop) { std::thread(std::move(loop)).detach(); };
  }
}

WorkerPool::~WorkerPool() {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  shared_->stopping = true;
  shared_->wake.notify_all();
}

void WorkerPool::spawn(std::function<void()> job) {
  bool need_thread = false;
  std::uint64_t number = 0;
  {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    number = shared_->next_number++;
    shared_->queue.emplace_back(number, std::move(job));
    // Count queued jobs against idle threads so a burst of spawns gets a
    // thread each instead of all waiting for the one that is waking up.
    need_thread = static_cast<int>(shared_->queue.size()) > shared_->idle;
  }
  if (!need_thread) {
    shared_->wake.notify_one();
    return;
  }
  try {
    start_thread_([shared = shared_] { worker_loop(shared); });
  } catch (...) {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    auto queued =
        std::ranges::find(shared_->queue, number, [](const auto& entry) { return entry.first; });
    if (queued == shared_->queue.end()) return;  // a running thread took it
    shared_->queue.erase(queued);
    throw;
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
    auto job = std::move(shared->queue.front().second);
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
