#include "app/event_stream.h"

#include <gtest/gtest.h>

#include <thread>

namespace ardimon {
namespace {

using namespace std::chrono_literals;
using Wait = EventStream::Subscriber::Wait;

TEST(SseFormat, WritesOneBlockOnOneDataLine) {
  EXPECT_EQ(format_sse_event("generation-token", "a\nб"),
            "event: generation-token\ndata: \"a\\nб\"\n\n");
  EXPECT_EQ(format_sse_event("model-status", nlohmann::ordered_json{{"state", "loading"}}),
            "event: model-status\ndata: {\"state\":\"loading\"}\n\n");
}

TEST(EventStream, EverySubscriberSeesEveryLaterEventInOrder) {
  EventStream stream;
  stream.publish("before");
  auto first = stream.subscribe();
  auto second = stream.subscribe();
  stream.publish("one");
  stream.publish("two");
  for (const auto& subscriber : {first, second}) {
    std::string chunk;
    ASSERT_EQ(subscriber->next(1s, chunk), Wait::chunk);
    EXPECT_EQ(chunk, "one");
    ASSERT_EQ(subscriber->next(1s, chunk), Wait::chunk);
    EXPECT_EQ(chunk, "two");
    EXPECT_EQ(subscriber->next(0ms, chunk), Wait::idle);
  }
}

TEST(EventStream, UnsubscribedGetNothingMore) {
  EventStream stream;
  auto subscriber = stream.subscribe();
  stream.unsubscribe(subscriber);
  stream.publish("one");
  std::string chunk;
  EXPECT_EQ(subscriber->next(0ms, chunk), Wait::idle);
}

TEST(EventStream, CloseWakesWaitersAndEndsLaterSubscriptions) {
  EventStream stream;
  auto subscriber = stream.subscribe();
  std::thread closer([&] { stream.close(); });
  std::string chunk;
  EXPECT_EQ(subscriber->next(std::chrono::hours(1), chunk), Wait::closed);
  closer.join();
  EXPECT_EQ(stream.subscribe()->next(std::chrono::hours(1), chunk), Wait::closed);
}

TEST(EventStream, QueuedEventsAreDeliveredBeforeTheClose) {
  EventStream stream;
  auto subscriber = stream.subscribe();
  stream.publish("last");
  stream.close();
  std::string chunk;
  ASSERT_EQ(subscriber->next(1s, chunk), Wait::chunk);
  EXPECT_EQ(chunk, "last");
  EXPECT_EQ(subscriber->next(1s, chunk), Wait::closed);
}

}  // namespace
}  // namespace ardimon
