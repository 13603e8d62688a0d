/*
 * Checks the queue that carries engine events to a consumer: order across threads, a single final
 * end, and wake-ups for events queued before or after the consumer attached. A last test covers
 * how events compare.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "voice/voice_engine.h"

namespace kivo {
namespace {

TEST(VoiceEventStream, DeliversEventsOfAnotherThreadInOrderThenTheEndOnly) {
  VoiceEventStream stream;
  // Atomic because the callback can run on the producer's thread while the test reads the count on
  // its own.
  std::atomic<int> wakes{0};
  stream.onAvailable([&] { ++wakes; });
  std::thread producer([&] {
    for (int i = 0; i < 200; ++i) stream.yield(VoiceEvent::transcript(std::to_string(i), false));
    stream.end(std::make_exception_ptr(std::runtime_error("recognition failed")));
    stream.yield(VoiceEvent::inputChanged());  // after the end: dropped
    stream.end();                              // a second end does not replace the first
  });
  std::vector<VoiceEvent> seen;
  for (;;) {
    VoiceEventStream::Element element = stream.waitNext();
    if (element.isEnd()) {
      ASSERT_TRUE(element.error);
      EXPECT_THROW(std::rethrow_exception(element.error), std::runtime_error);
      break;
    }
    seen.push_back(*element.event);
  }
  producer.join();
  ASSERT_EQ(seen.size(), 200u);
  for (int i = 0; i < 200; ++i)
    EXPECT_EQ(seen[i], VoiceEvent::transcript(std::to_string(i), false));
  // The end is not used up: waitNext already returned it, and next keeps returning it.
  ASSERT_TRUE(stream.next());
  EXPECT_TRUE(stream.next()->isEnd());
  // 200 events and one end make 201 wake-ups, so the dropped event and the second end cause none.
  EXPECT_EQ(wakes.load(), 201);
}

TEST(VoiceEventStream, AConsumerAttachedLateIsWokenForWhatWaits) {
  VoiceEventStream stream;
  stream.yield(VoiceEvent::interrupted());
  int wakes = 0;
  stream.onAvailable([&] { ++wakes; });
  EXPECT_EQ(wakes, 1);
  EXPECT_EQ(stream.next()->event, VoiceEvent::interrupted());
  // An open stream with nothing queued returns no element, which differs from an end.
  EXPECT_FALSE(stream.next());
}

TEST(VoiceEvent, EqualityComparesTheUpdateOfTranscriptsOnly) {
  EXPECT_EQ(VoiceEvent::transcript("a", true), VoiceEvent::transcript("a", true));
  EXPECT_NE(VoiceEvent::transcript("a", true), VoiceEvent::transcript("a", false));
  EXPECT_NE(VoiceEvent::transcript("a", false), VoiceEvent::transcript("b", false));
  EXPECT_EQ(VoiceEvent::inputChanged(), VoiceEvent::inputChanged());
  EXPECT_NE(VoiceEvent::inputChanged(), VoiceEvent::interrupted());
}

}  // namespace
}  // namespace kivo
