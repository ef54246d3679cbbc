#include "base/guarded.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace ardimon {
namespace {

TEST(Guarded, LockGivesTheValue) {
  Guarded<int> value(41);
  {
    auto guard = value.lock();
    ASSERT_TRUE(guard);
    **guard += 1;
  }
  auto guard = value.lock();
  ASSERT_TRUE(guard);
  EXPECT_EQ(**guard, 42);
  EXPECT_FALSE(value.is_poisoned());
}

TEST(Guarded, EscapingExceptionBreaksTheLockForGood) {
  Guarded<int> value(1);
  EXPECT_THROW(
      {
        auto guard = value.lock();
        ASSERT_TRUE(guard);
        throw std::runtime_error("boom");
      },
      std::runtime_error);
  EXPECT_TRUE(value.is_poisoned());
  for (int i = 0; i < 2; ++i) {
    auto guard = value.lock();
    ASSERT_FALSE(guard);
    EXPECT_EQ(guard.error(), "poisoned lock: another task failed inside");
  }
}

TEST(Guarded, ExceptionCaughtInsideTheSectionDoesNotBreakIt) {
  Guarded<int> value(1);
  {
    auto guard = value.lock();
    try {
      throw std::runtime_error("handled");
    } catch (const std::exception&) {
    }
  }
  EXPECT_FALSE(value.is_poisoned());
}

TEST(Guarded, TakenDuringUnwindingOfAnotherExceptionAndReleasedNormally) {
  // A guard taken by a destructor while an unrelated exception unwinds must
  // not count that exception as its own.
  Guarded<int> value(1);
  struct TakesLock {
    Guarded<int>& value;
    ~TakesLock() { auto guard = value.lock(); }
  };
  try {
    TakesLock taker{value};
    throw std::runtime_error("outer");
  } catch (const std::exception&) {
  }
  EXPECT_FALSE(value.is_poisoned());
}

}  // namespace
}  // namespace ardimon
