#include "base/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace ardimon {
namespace {

TEST(WorkerPool, BlockedJobsDoNotStarveLaterOnes) {
  WorkerPool pool;
  std::promise<void> release;
  auto released = release.get_future().share();
  constexpr int kBlocked = 6;
  std::latch all_blocked(kBlocked);
  for (int i = 0; i < kBlocked; ++i) {
    pool.spawn([&, released] {
      all_blocked.count_down();
      released.wait();
    });
  }
  all_blocked.wait();
  std::promise<int> later;
  pool.spawn([&] { later.set_value(7); });
  auto result = later.get_future();
  ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(result.get(), 7);
  release.set_value();
}

TEST(WorkerPool, SpawnWithResultReportsTheValueOrTheFault) {
  WorkerPool pool;
  std::promise<std::expected<int, std::string>> ok, fault;
  pool.spawn_with_result<int>([] { return 5; },
                              [&](std::expected<int, std::string> r) { ok.set_value(r); });
  pool.spawn_with_result<int>([]() -> int { throw std::runtime_error("worker died"); },
                              [&](std::expected<int, std::string> r) { fault.set_value(r); });
  auto a = ok.get_future().get();
  auto b = fault.get_future().get();
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, 5);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error(), "worker died");
}

// A job whose thread could not be created is reported by spawn() and never
// runs afterwards, so a caller that reports the failure is not followed by
// the job's own reply.
TEST(WorkerPool, JobWithoutAThreadIsDroppedNotRunLater) {
  std::atomic<int> starts{0};
  WorkerPool pool(std::chrono::seconds(30), [&starts](std::function<void()> loop) {
    if (starts.fetch_add(1) == 0) {
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    }
    std::thread(std::move(loop)).detach();
  });
  std::atomic<bool> dropped_ran{false};
  EXPECT_THROW(pool.spawn([&] { dropped_ran.store(true); }), std::system_error);
  std::promise<void> later;
  pool.spawn([&] { later.set_value(); });
  ASSERT_EQ(later.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // The second thread has drained the queue: the dropped job was not in it.
  std::promise<void> drained;
  pool.spawn([&] { drained.set_value(); });
  ASSERT_EQ(drained.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(dropped_ran.load());
}

}  // namespace
}  // namespace ardimon
