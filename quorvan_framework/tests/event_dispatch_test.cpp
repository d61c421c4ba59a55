// Dispatching, processing, queueing, posting and sending events.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "event/event_process.h"
#include "event/event_queue.h"
#include "framework_fixture.h"

namespace qvtest {
namespace {

// Gives each test a window with id 1 holding a plain child with id 2. Handlers log pairs of widget
// id and event id; those defined here log the negated event id, which tells their entries from
// those of record_event.
class EventDispatchTest : public FrameworkTest {
 protected:
  void SetUp() override {
    FrameworkTest::SetUp();
    rect r{0, 0, 400, 300};
    win_ = create_window(1, &r, 1, 0);
    ASSERT_NE(win_, nullptr);
    rect cr{10, 10, 110, 60};
    child_ = create_widget(2, &win_->base, &cr, 1, 0, WIDGET_TYPE_PLAIN);
    ASSERT_NE(child_, nullptr);
    // Drops whatever creating the widgets may have logged, since tests compare the whole log.
    event_log().clear();
  }

  // Returns 0 when a handler consumed the event and 1 when none did.
  int32_t send(widget *w, int32_t id, void *param = nullptr) {
    return send_event(create_event(w, id, param, nullptr));
  }

  window *win_ = nullptr;
  widget *child_ = nullptr;
};

// Returning 0 marks the event consumed but does not end the walk; only the stop flag does that.
int32_t consume(widget *w, int32_t id, void *, int32_t *) {
  event_log().emplace_back(get_widget_id(w), -id);
  return 0;
}

// Ends the walk yet returns 1, so the event counts as not consumed.
int32_t stop_here(widget *w, int32_t id, void *, int32_t *stop) {
  event_log().emplace_back(get_widget_id(w), -id);
  *stop = 1;
  return 1;
}

int32_t destroy_self(widget *w, int32_t, void *, int32_t *) {
  destroy_widget(w);
  return 1;
}

// Consuming and stopping are independent. In the first half the third handler still runs after
// consume, and its own result does not undo the 0. In the second half the walk stops at the first
// entry, yet the send returns 1.
TEST_F(EventDispatchTest, HandlersRunInRegistrationOrderUntilTheStopFlag) {
  const int32_t kId = 3000;
  connect_event(child_, kId, nullptr, record_event, 0);
  connect_event(child_, kId, nullptr, consume, 0);
  connect_event(child_, kId, nullptr, record_event, 0);  // twice: runs twice
  EXPECT_EQ(send(child_, kId), 0);                       // consumed
  EXPECT_EQ(event_log(), (EventLog{{2, kId}, {2, -kId}, {2, kId}}));

  event_log().clear();
  const int32_t kOther = 3001;
  connect_event(child_, kOther, nullptr, stop_here, 0);
  connect_event(child_, kOther, nullptr, record_event, 0);
  EXPECT_EQ(send(child_, kOther), 1);  // not consumed
  EXPECT_EQ(event_log(), (EventLog{{2, -kOther}}));
}

// With a receiver given, the handler is called with that widget instead of the one the event was
// sent to, so the log shows 7 and not 2.
TEST_F(EventDispatchTest, ReceiverGetsTheCallAndIsSkippedOnceDestroyed) {
  const int32_t kId = 3002;
  rect r{0, 0, 10, 10};
  widget *receiver = create_widget(7, &win_->base, &r, 1, 0, WIDGET_TYPE_PLAIN);
  connect_event(child_, kId, receiver, record_event, 0);
  send(child_, kId);
  EXPECT_EQ(event_log(), (EventLog{{7, kId}}));
  destroy_widget(receiver);
  event_log().clear();
  send(child_, kId);
  EXPECT_TRUE(event_log().empty());
}

// The last argument of connect_event marks an entry as permanent. disconnect_event removes just
// the ordinary entry, leaving 1, while disconnect_widget clears both.
TEST_F(EventDispatchTest, PermanentHandlersSurviveDisconnectEventButNotDisconnectWidget) {
  const int32_t kId = 3003;
  connect_event(child_, kId, nullptr, record_event, 1);
  connect_event(child_, kId, nullptr, record_event, 0);
  disconnect_event(child_, kId, nullptr);
  EXPECT_EQ(count_event_handlers(child_, kId), 1);
  disconnect_widget(child_);
  EXPECT_EQ(count_event_handlers(child_, kId), 0);
}

// Removes the entry that is running and the one after it while the dispatcher is still walking the
// list.
int32_t disconnect_self(widget *w, int32_t id, void *, int32_t *) {
  event_log().emplace_back(get_widget_id(w), -id);
  disconnect_event(w, id, nullptr);
  return 1;
}

TEST_F(EventDispatchTest, HandlersMayDisconnectDuringTheWalk) {
  const int32_t kId = 3004;
  connect_event(child_, kId, nullptr, disconnect_self, 0);
  connect_event(child_, kId, nullptr, record_event, 0);
  send(child_, kId);  // the second entry was removed by the first: skipped
  send(child_, kId);
  EXPECT_EQ(event_log(), (EventLog{{2, -kId}}));
  EXPECT_EQ(count_event_handlers(child_, kId), 0);
}

TEST_F(EventDispatchTest, HandlerDestroyingItsWidgetStopsLaterHandlersAndTheFollowUp) {
  connect_event(child_, EUI_EVENT_LBUTTONUP, nullptr, destroy_self, 0);
  connect_event(child_, EUI_EVENT_LBUTTONUP, nullptr, record_event, 0);
  connect_event(child_, EUI_EVENT_CLICK, nullptr, record_event, 0);
  // Read now because child_ dangles once the release handler has destroyed the widget; the id can
  // still be checked afterwards.
  uint32_t id = get_widget_internal_id(child_);
  // Press and release through the platform records, as a native view does.
  os_mouse_record down{child_, EUI_EVENT_LBUTTONDOWN, 0, 5, 5};
  process_os_event(&down, sizeof(down), EUI_EVENT_LBUTTONDOWN);
  os_mouse_record upr{child_, EUI_EVENT_LBUTTONUP, 0, 5, 5};
  process_os_event(&upr, sizeof(upr), EUI_EVENT_LBUTTONUP);
  EXPECT_EQ(is_widget_internal_id_valid(id), 0);
  EXPECT_TRUE(event_log().empty());
}

// The target pointer is valid and has a handler, so an address check alone would run it. The event
// has to stay tied to the widget it was created for.
TEST_F(EventDispatchTest, EventForADestroyedWidgetRunsNothingEvenAtAReusedAddress) {
  const int32_t kId = 3005;
  event *stale = create_event(child_, kId, nullptr, nullptr);
  destroy_widget(child_);
  rect r{0, 0, 10, 10};
  widget *fresh = create_widget(9, &win_->base, &r, 1, 0, WIDGET_TYPE_PLAIN);
  connect_event(fresh, kId, nullptr, record_event, 0);
  stale->target = fresh;  // as if the new widget sat at the old address
  EXPECT_EQ(process_standard_event(stale), 0);
  EXPECT_TRUE(event_log().empty());
}

TEST_F(EventDispatchTest, LaunchEventWithoutWidgetReachesNoHandler) {
  event *launch = create_event(nullptr, EUI_EVENT_LAUNCH, nullptr, nullptr);
  EXPECT_EQ(post_event(launch), 0);
  idle();
  EXPECT_TRUE(event_log().empty());
}

// Seven pushes leave five events: the child's second paint merges into its first, and the repeated
// timer 1 is dropped. The window's paint stays separate because its target differs.
TEST_F(EventDispatchTest, QueuedPaintEventsMergePerWidgetAndTimerDuplicatesAreDropped) {
  event_queue *q = create_event_queue();
  ASSERT_EQ(init_event_queue(q), 0);
  rect a{0, 0, 10, 10}, b{20, 5, 30, 40}, c{1, 1, 2, 2};
  EXPECT_EQ(push_event(q, create_paint_event(child_, &a)), 0);
  EXPECT_EQ(push_event(q, create_paint_event(child_, &b)), 1);  // merged
  EXPECT_EQ(push_event(q, create_paint_event(&win_->base, &c)), 0);
  auto timer = [&](widget *w, intptr_t id) {
    // The timer id travels as the value of the param pointer itself, with no record behind it.
    return create_event(w, EUI_EVENT_TIMER, reinterpret_cast<void *>(id), nullptr);
  };
  push_event(q, timer(child_, 1));
  push_event(q, timer(child_, 1));  // dropped
  push_event(q, timer(child_, 2));
  push_event(q, create_event(child_, 3006, nullptr, nullptr));

  std::vector<int32_t> order;
  event *ev = nullptr;
  while (try_pop_event(q, &ev) == 1) {
    order.push_back(ev->id);
    if (ev->id == EUI_EVENT_PAINT && ev->target == child_) {
      auto *r = static_cast<rect *>(ev->param);
      // The union takes the smallest left and top, 0 and 0, and the largest right and bottom, 30
      // and 40, from {0, 0, 10, 10} and {20, 5, 30, 40}.
      rect united{0, 0, 30, 40};
      EXPECT_EQ(is_rect_equal(r, &united), 1);
    }
    // A popped event belongs to the caller, who must destroy it.
    destroy_event(ev);
  }
  // Ordinary events come out first, then paints, then timers, so 3006 leads although it was pushed
  // last.
  EXPECT_EQ(order, (std::vector<int32_t>{3006, EUI_EVENT_PAINT, EUI_EVENT_PAINT, EUI_EVENT_TIMER,
                                         EUI_EVENT_TIMER}));
  uninit_event_queue(q);
  destroy_event_queue(q);
}

// Consumes without logging, which leaves only the ignored event in the sender test's log.
int32_t answer_seven(widget *, int32_t, void *, int32_t *) {
  return 0;
}

TEST_F(EventDispatchTest, SendFromAnotherThreadWaitsForTheHandlersResult) {
  const int32_t kConsumed = 3007, kIgnored = 3008;
  connect_event(child_, kConsumed, nullptr, answer_seven, 0);
  connect_event(child_, kIgnored, nullptr, record_event, 0);
  // Neither send result is -1, so that value means the send has not come back yet.
  std::atomic<int32_t> consumed{-1}, ignored{-1};
  std::thread sender([&] {
    consumed = send_event(create_event(child_, kConsumed, nullptr, nullptr));
    ignored = send_event(create_event(child_, kIgnored, nullptr, nullptr));
    // The loop may already be blocked in another pass when the last result is stored. Without this
    // wake-up it might not look at the result again.
    backend_->wake();
  });
  // The UI thread runs its loop (waiting for wake-ups) until both sends came back.
  while (ignored.load() == -1) app_->run_loop().run_pass(-1);
  sender.join();
  EXPECT_EQ(consumed.load(), 0);
  EXPECT_EQ(ignored.load(), 1);
  EXPECT_EQ(event_log(), (EventLog{{2, kIgnored}}));
}

TEST_F(EventDispatchTest, DroppedQueuedEventStillReleasesItsSender) {
  // From another thread: a paint event is queued, then a sent paint event for the same widget
  // merges into it and is dropped without running. Its sender must still come back.
  rect a{0, 0, 10, 10};
  std::atomic<int32_t> result{-1};
  std::thread sender([&] {
    post_event(create_paint_event(child_, &a));
    result = send_event(create_paint_event(child_, &a));
    backend_->wake();
  });
  while (result.load() == -1) app_->run_loop().run_pass(-1);
  sender.join();
  EXPECT_EQ(result.load(), 1);  // not run, so not consumed
}

TEST(EventWithoutFramework, SendReportsFailure) {
  // send_event takes over the event even when it fails, so nothing is destroyed here. A refused
  // post_event, below, leaves the event with its caller.
  EXPECT_EQ(send_event(create_event(nullptr, 3009, nullptr, nullptr)), 1);
  EXPECT_EQ(send_event(nullptr), 1);
  event *ev = create_event(nullptr, 3009, nullptr, nullptr);
  EXPECT_EQ(post_event(ev), 1);  // the caller keeps it
  destroy_event(ev);
}

// A null record, a size of 0 and a size too small for the mouse record are each refused with 1.
// The size passed in decides this, even though m itself is complete.
TEST(EventRecords, ProcessOsEventRefusesRecordsThatDoNotFit) {
  os_mouse_record m{nullptr, EUI_EVENT_LBUTTONDOWN, 0, 1, 2};
  EXPECT_EQ(process_os_event(nullptr, 20, EUI_EVENT_LBUTTONDOWN), 1);
  EXPECT_EQ(process_os_event(&m, 0, EUI_EVENT_LBUTTONDOWN), 1);
  EXPECT_EQ(process_os_event(&m, 8, EUI_EVENT_LBUTTONDOWN), 1);
  event *ev = create_mouse_event(nullptr, EUI_EVENT_LBUTTONUP, 0, 3, 4);
  auto *p = static_cast<mouse_param *>(ev->param);
  p->follow_up_id = EUI_EVENT_CLICK;
  p->capture_taken = 1;
  // The clone copies the position but starts with follow_up_id and capture_taken at 0, so results
  // noted on the original while it was handled do not carry over.
  event *copy = clone_event(ev);
  auto *q = static_cast<mouse_param *>(copy->param);
  EXPECT_EQ(q->x, 3);
  EXPECT_EQ(q->y, 4);
  EXPECT_EQ(q->follow_up_id, 0);
  EXPECT_EQ(q->capture_taken, 0);
  EXPECT_EQ(set_event_param(copy, nullptr, nullptr), 1);  // it has a param already
  destroy_event(copy);
  destroy_event(ev);
}

}  // namespace
}  // namespace qvtest
