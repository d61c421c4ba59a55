/*
 * Checks which observers a notification reaches and when queued ones are delivered. The center
 * calls matching observers inside post(), while the queue holds notifications until the run loop
 * gets to their posting style and then goes through the center. Nothing queued is delivered until
 * the test runs the loop.
 */
#include "platform/notification.h"

#include <gtest/gtest.h>

#include "platform/headless_backend.h"

namespace platform {
namespace {

TEST(NotificationCenter, DeliversByNameAndObjectInOrder) {
  NotificationCenter center;
  int a = 0, b = 0;
  std::vector<std::string> log;
  center.add_observer("n", nullptr, [&](const Notification &) { log.push_back("any"); });
  center.add_observer("n", &a, [&](const Notification &) { log.push_back("a"); });
  center.add_observer("other", nullptr, [&](const Notification &) { log.push_back("other"); });
  // An observer with a null object hears every sender, so &a reaches "any" and "a", while &b
  // reaches only "any".
  center.post(Notification{"n", &a});
  center.post(Notification{"n", &b});
  EXPECT_EQ(log, (std::vector<std::string>{"any", "a", "any"}));
}

TEST(NotificationCenter, ObserverRemovedDuringDeliveryIsNotCalled) {
  NotificationCenter center;
  int calls = 0;
  ObserverId second = 0;
  // Captures second by reference, since its id is assigned only after this observer is added.
  // Observers run in the order they were added, so the removal comes before the second one's turn.
  center.add_observer("n", nullptr, [&](const Notification &) { center.remove_observer(second); });
  second = center.add_observer("n", nullptr, [&](const Notification &) { ++calls; });
  center.post(Notification{"n", nullptr});
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(center.observer_count(), 1u);
}

TEST(NotificationQueue, EveryEnqueuedNotificationIsDeliveredInItsStyle) {
  ManualClock clock;
  HeadlessBackend backend(ScreenInfo(), &clock);
  RunLoop loop(backend, clock);
  NotificationCenter center;
  NotificationQueue queue(loop, center);
  std::vector<std::string> log;
  center.add_observer("idle", nullptr, [&](const Notification &) { log.push_back("idle"); });
  center.add_observer("asap", nullptr, [&](const Notification &) { log.push_back("asap"); });
  // The two equal notifications are not merged, and "asap" overtakes them although it is enqueued
  // last.
  queue.enqueue(Notification{"idle", nullptr}, PostingStyle::kWhenIdle);
  queue.enqueue(Notification{"idle", nullptr}, PostingStyle::kWhenIdle);
  queue.enqueue(Notification{"asap", nullptr}, PostingStyle::kAsSoonAsPossible);
  EXPECT_TRUE(log.empty());
  loop.run_until_idle();
  EXPECT_EQ(log, (std::vector<std::string>{"asap", "idle", "idle"}));
}

}  // namespace
}  // namespace platform
