#include "base/generation_stops.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace ardimon {
namespace {

using Reason = GenerationStops::Reason;

TEST(GenerationStops, ARequestAppliesToEveryEarlierTicketAndNoLaterOne) {
  GenerationStops stops;
  const std::uint64_t first = stops.take_ticket();
  const std::uint64_t second = stops.take_ticket();
  EXPECT_EQ(stops.reason(first), Reason::none);
  // A stop sent before the generation of `second` has even started.
  stops.stop();
  const std::uint64_t third = stops.take_ticket();
  EXPECT_EQ(stops.reason(first), Reason::stopped);
  EXPECT_EQ(stops.reason(second), Reason::stopped);
  EXPECT_EQ(stops.reason(third), Reason::none);
  stops.interrupt();
  EXPECT_EQ(stops.reason(second), Reason::interrupted);
  EXPECT_EQ(stops.reason(third), Reason::interrupted);
  EXPECT_EQ(stops.reason(stops.take_ticket()), Reason::none);
}

TEST(GenerationStops, AStopBeforeAnyTicketStopsNothing) {
  GenerationStops stops;
  stops.stop();
  stops.interrupt();
  EXPECT_EQ(stops.reason(stops.take_ticket()), Reason::none);
}

TEST(GenerationStops, RacingRequestsCoverEveryTicketTakenBeforeThemAll) {
  GenerationStops stops;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&stops] {
      for (int i = 0; i < 1000; ++i) {
        stops.take_ticket();
        stops.stop();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  const std::uint64_t last = stops.take_ticket() - 1;
  EXPECT_EQ(last, 4000u);
  EXPECT_EQ(stops.reason(last), Reason::stopped);
}

}  // namespace
}  // namespace ardimon
