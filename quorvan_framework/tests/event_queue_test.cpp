/*
 * Pushes events into a fresh queue and checks what comes out: the order between kinds of event,
 * the merging of paints, the dropping of repeated timers, cleaning, and pushes from several
 * threads. The fixture makes the queue before a test and takes it down afterwards. Tests read the
 * order through pop_id_and_free, which turns the next event into its id and frees it, while
 * free_named reports freed names to freed_ through g_freed. A popped event belongs to the test,
 * which must destroy it.
 */
#include "event/event_queue.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "eui/eui_thread.h"
#include "widget/widget.h"

namespace {

// Every event made here carries a param whose destructor logs the event's name, so the log
// shows when each event was freed.
std::vector<std::string> *g_freed = nullptr;

struct Named {
  std::string name;
  intptr_t timer_id;
};

void free_named(void *param) {
  auto *n = static_cast<Named *>(param);
  if (g_freed != nullptr) g_freed->push_back(n->name);
  delete n;
}

class EventQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_freed = &freed_;
    queue_ = create_event_queue();
    ASSERT_EQ(init_event_queue(queue_), 0);
  }
  // g_freed is cleared last, because taking the queue down may still free events, and free_named
  // then writes to freed_.
  void TearDown() override {
    uninit_event_queue(queue_);
    destroy_event_queue(queue_);
    g_freed = nullptr;
  }
  event *general(const char *name) {
    return create_event(nullptr, 1500, new Named{name, 0}, free_named);
  }
  std::string pop_id_and_free() {
    event *ev = nullptr;
    if (try_pop_event(queue_, &ev) == 0) return "empty";
    std::string out = std::to_string(ev->id);
    destroy_event(ev);
    return out;
  }
  event_queue *queue_ = nullptr;
  std::vector<std::string> freed_;
  // Records that no window manager knows: events for them run no handler.
  widget w1_{}, w2_{};
  widget *w1() { return &w1_; }
  widget *w2() { return &w2_; }
};

TEST_F(EventQueueTest, PopsQuitThenGeneralThenPaintThenTimer) {
  event *timer = create_event(w1(), EUI_EVENT_TIMER, reinterpret_cast<void *>(7), nullptr);
  rect area{0, 0, 10, 10};
  EXPECT_EQ(push_event(queue_, timer), 0);
  EXPECT_EQ(push_event(queue_, create_paint_event(w1(), &area)), 0);
  EXPECT_EQ(push_event(queue_, general("a")), 0);
  EXPECT_EQ(push_event(queue_, create_event(nullptr, EUI_EVENT_QUIT, nullptr, nullptr)), 0);
  EXPECT_EQ(push_event(queue_, general("b")), 0);
  EXPECT_EQ(queue_->state, EUI_QUEUE_QUIT | EUI_QUEUE_PAINT | EUI_QUEUE_TIMER | EUI_QUEUE_GENERAL);
  EXPECT_EQ(eui_sync_object_signalled(queue_->ready), 1);

  std::vector<std::string> order;
  for (int i = 0; i < 6; ++i) order.push_back(pop_id_and_free());
  // The timer was pushed first and comes out last: quit (18) leads, then the two general events,
  // the paint (15) and the timer (275). Both general events carry 1500, so it is freed_ that shows
  // a leaving before b.
  EXPECT_EQ(order, (std::vector<std::string>{"18", "1500", "1500", "15", "275", "empty"}));
  EXPECT_EQ(freed_, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(queue_->state, 0);
  EXPECT_EQ(eui_sync_object_signalled(queue_->ready), 0);
}

TEST_F(EventQueueTest, PaintsMergePerWidgetAndDuplicateTimersDrop) {
  rect a{0, 0, 10, 10}, b{5, 20, 30, 25}, c{1, 1, 2, 2};
  EXPECT_EQ(push_event(queue_, create_paint_event(w1(), &a)), 0);
  EXPECT_EQ(push_event(queue_, create_paint_event(w2(), &c)), 0);
  EXPECT_EQ(push_event(queue_, create_paint_event(w1(), &b)), 1);  // merged
  event *t1 = create_event(w1(), EUI_EVENT_TIMER, reinterpret_cast<void *>(3), nullptr);
  event *t1_again = create_event(w1(), EUI_EVENT_TIMER, reinterpret_cast<void *>(3), nullptr);
  event *t2 = create_event(w2(), EUI_EVENT_TIMER, reinterpret_cast<void *>(3), nullptr);
  push_event(queue_, t1);
  push_event(queue_, t1_again);  // dropped
  push_event(queue_, t2);

  event *ev = nullptr;
  ASSERT_EQ(try_pop_event(queue_, &ev), 1);
  EXPECT_EQ(ev->target, w1());
  // The merged area takes the smaller left and top and the larger right and bottom: {0, 0, 10, 10}
  // with {5, 20, 30, 25} gives {0, 0, 30, 25}. It keeps the first paint's place, ahead of w2's.
  rect *merged = static_cast<rect *>(ev->param);
  EXPECT_EQ(merged->left, 0);
  EXPECT_EQ(merged->top, 0);
  EXPECT_EQ(merged->right, 30);
  EXPECT_EQ(merged->bottom, 25);
  destroy_event(ev);
  EXPECT_EQ(pop_id_and_free(), "15");
  ASSERT_EQ(try_pop_event(queue_, &ev), 1);
  EXPECT_EQ(ev, t1);
  destroy_event(ev);
  ASSERT_EQ(try_pop_event(queue_, &ev), 1);
  EXPECT_EQ(ev, t2);
  destroy_event(ev);
  EXPECT_EQ(pop_id_and_free(), "empty");
}

TEST_F(EventQueueTest, CleaningFreesEventsButLeavesWaitedOnesToTheirSender) {
  event *waited = general("waited");
  // manual_destroy leaves the freeing to whoever waits on sync, so cleaning signals sync and the
  // test destroys the event itself. If the queue freed it, the waiter would hold a dead pointer.
  waited->manual_destroy = 1;
  waited->sync = eui_create_sync_object(1);
  push_event(queue_, general("x"));
  push_event(queue_, waited);
  clean_event_queue(queue_);
  EXPECT_EQ(freed_, std::vector<std::string>{"x"});
  EXPECT_EQ(eui_sync_object_signalled(waited->sync), 1);
  EXPECT_EQ(pop_id_and_free(), "empty");
  destroy_event(waited);
}

TEST_F(EventQueueTest, ProducersOnOtherThreadsLoseNothing) {
  const int kThreads = 4, kEach = 500;
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([this] {
      for (int i = 0; i < kEach; ++i)
        push_event(queue_, create_event(nullptr, 1500 + i % 3, nullptr, nullptr));
    });
  }
  int popped = 0;
  // An empty pop just means that the producers are behind, so the loop yields and tries again
  // until 4 x 500 = 2000 events are out.
  while (popped < kThreads * kEach) {
    event *ev = nullptr;
    if (try_pop_event(queue_, &ev) == 1) {
      ++popped;
      destroy_event(ev);
    } else {
      std::this_thread::yield();
    }
  }
  for (auto &p : producers) p.join();
  EXPECT_EQ(pop_id_and_free(), "empty");
  EXPECT_EQ(queue_->state, 0);
}

}  // namespace
