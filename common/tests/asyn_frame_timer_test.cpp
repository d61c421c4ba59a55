// The timing wheel on an injected clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "asyn_frame/timer.h"
#include "common/list.h"
#include "common/qv_os.h"

namespace {

// The one clock all tests share: fake_clock reads it, SetUp puts it back to 1000, and a test moves
// it before calling timer_wheel_refresh. Being 32-bit unsigned, it wraps to 0 after 0xFFFFFFFF.
uint32_t g_now = 0;
int32_t fake_clock(uint32_t *now) {
  *now = g_now;
  return 0;
}

// Follows the compare convention timer_wheel_erase is tested with: 0 means a match. Items here are
// integers in pointer form, so they are compared by value and not dereferenced.
int32_t same_item(void *a, void *b) {
  return a == b ? 0 : 1;
}

class TimerWheelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(vz_os_init(), 0);
    // Set before the wheel is initialised. 1000 is a multiple of 10, so the tests start on a tick
    // boundary and a timeout of 50 is due exactly at 1050.
    g_now = 1000;
    ASSERT_EQ(timer_wheel_init(&wheel_, fake_clock), 0);
  }
  void TearDown() override {
    timer_wheel_uninit(&wheel_);
    vz_os_uninit();
  }

  // Moves the clock to `now`, refreshes and returns what expired, in order.
  std::vector<intptr_t> pass_at(uint32_t now) {
    g_now = now;
    // EXPECT instead of ASSERT, because ASSERT needs a function that returns void.
    EXPECT_EQ(timer_wheel_refresh(&wheel_), 0);
    return pop();
  }
  std::vector<intptr_t> pop() {
    LIST out;
    list_init(&out);
    EXPECT_EQ(timer_wheel_pop_expired(&wheel_, &out), 0);
    std::vector<intptr_t> items;
    // The list order is kept, since several tests check the order in which items expire.
    for (LIST_NODE *n = LIST_BEGIN(out); n != LIST_END(out); n = LIST_NEXT(n)) {
      items.push_back(reinterpret_cast<intptr_t>(LIST_VALUE(n)));
    }
    list_clear(&out);
    return items;
  }
  // The entry receives the item's position in the wheel and is the handle for timer_wheel_remove;
  // tests that need neither leave it null. A failed ASSERT leaves only this helper, not the
  // calling test.
  void put(uint32_t timeout, intptr_t item, TIMER_ENTRY *entry = nullptr) {
    ASSERT_EQ(timer_wheel_put(&wheel_, timeout, reinterpret_cast<void *>(item), entry), 0);
  }

  TIMER_WHEEL wheel_;
};

using Items = std::vector<intptr_t>;

TEST_F(TimerWheelTest, FiftyMillisecondsLandFiveSlotsAheadAndExpireOnTheirTick) {
  TIMER_ENTRY entry;
  put(50, 1, &entry);
  // 50 ms at 10 ms a tick is 5 ticks, counted from slot 0.
  EXPECT_EQ(entry._slot, 5);
  EXPECT_EQ(entry._node->_turns, 0u);
  for (uint32_t t = 1010; t < 1050; t += 10) EXPECT_EQ(pass_at(t), Items{}) << t;
  EXPECT_EQ(pass_at(1049), Items{});
  EXPECT_EQ(pass_at(1050), Items{1});
  EXPECT_EQ(timer_wheel_count(&wheel_), 0u);
}

TEST_F(TimerWheelTest, TimeoutCountsFromThePhaseWithinTheTick) {
  g_now = 1007;
  ASSERT_EQ(timer_wheel_refresh(&wheel_), 0);
  TIMER_ENTRY entry;
  // The clock is 7 ms into the tick that began at 1000, so the item is due at 1010, only 3 ms
  // after it was armed.
  put(5, 1, &entry);  // (5 + 7) / 10 = 1 tick
  EXPECT_EQ(entry._slot, 1);
  EXPECT_EQ(pass_at(1009), Items{});
  EXPECT_EQ(pass_at(1010), Items{1});
}

TEST_F(TimerWheelTest, SameTickAndTurnShareOneNodeAndExpireInArmingOrder) {
  TIMER_ENTRY a, b, c;
  // 2500 ms is 250 ticks and 500 ms is 50. They differ by a whole number of turns, so all three
  // items fall into one slot, but c needs a node of its own.
  put(2500, 1, &a);
  put(2500, 2, &b);
  put(500, 3, &c);  // same slot, another turn
  EXPECT_EQ(a._node, b._node);
  EXPECT_EQ(a._slot, c._slot);
  EXPECT_NE(a._node, c._node);
  EXPECT_EQ(pass_at(1500), Items{3});
  EXPECT_EQ(pass_at(3499), Items{});
  EXPECT_EQ(pass_at(3500), (Items{1, 2}));
}

TEST_F(TimerWheelTest, LongTimeoutsExpireOnTheirTickAfterWholeTurns) {
  put(1000, 1);
  put(2340, 2);
  put(100000, 3);
  for (uint32_t t = 1010; t < 2000; t += 10) ASSERT_EQ(pass_at(t), Items{}) << t;
  EXPECT_EQ(pass_at(2000), Items{1});
  for (uint32_t t = 2010; t < 3340; t += 10) ASSERT_EQ(pass_at(t), Items{}) << t;
  EXPECT_EQ(pass_at(3340), Items{2});
  // A single pass from 3340 to 100999 crosses many turns and still must not release item 3 one
  // millisecond early.
  EXPECT_EQ(pass_at(100999), Items{});
  EXPECT_EQ(pass_at(101000), Items{3});
}

TEST_F(TimerWheelTest, ClockGoingBackAddsNoTicksAndDoesNotStallTheWheel) {
  put(50, 1);
  EXPECT_EQ(pass_at(1030), Items{});
  // An hour back: nothing expires, and the wheel's clock stays where it was.
  EXPECT_EQ(pass_at(1030 - 3600000), Items{});
  EXPECT_EQ(timer_wheel_now(&wheel_), 1030u);
  // The wheel goes on with the clock's forward progress from there, not an hour later.
  EXPECT_EQ(pass_at(1030 - 3600000 + 19), Items{});
  // The wheel stood at 1030 with 20 ms left for the item. Twenty milliseconds of forward progress
  // from the new clock value bring it to 1050.
  EXPECT_EQ(pass_at(1030 - 3600000 + 20), Items{1});
  EXPECT_EQ(timer_wheel_now(&wheel_), 1050u);
}

TEST_F(TimerWheelTest, JumpForwardExpiresEveryDueItemOnceInOnePass) {
  put(50, 1);
  put(30000, 2);
  put(7200000, 3);  // two hours
  Items both = pass_at(1000 + 3600000);
  // Sorted because the order among items of different ticks in one pass is not part of this test.
  std::sort(both.begin(), both.end());
  EXPECT_EQ(both, (Items{1, 2}));
  // One tick later nothing comes out again, so the jump released each due item once.
  EXPECT_EQ(pass_at(1000 + 3600000 + 10), Items{});
  EXPECT_EQ(pass_at(1000 + 7199990), Items{});
  EXPECT_EQ(pass_at(1000 + 7200000), Items{3});
}

TEST_F(TimerWheelTest, RemovingTheLastItemOfAMiddleNodeKeepsTheFollowingExpiry) {
  TIMER_ENTRY first, middle, last;
  put(50, 1, &first);
  put(1050, 2, &middle);
  put(3050, 3, &last);
  // Ticks 5, 105 and 305 must share a slot, or there would be no middle node to take out.
  ASSERT_EQ(first._slot, middle._slot);
  ASSERT_EQ(first._slot, last._slot);
  ASSERT_EQ(timer_wheel_remove(&wheel_, &middle), 0);
  EXPECT_EQ(middle._slot, TIMER_SLOT_NONE);
  EXPECT_EQ(pass_at(1050), Items{1});
  // 2050 is when the removed item would have been due. The last item must still wait until 1000 +
  // 3050 = 4050, neither earlier nor later for the removal.
  EXPECT_EQ(pass_at(2050), Items{});
  EXPECT_EQ(pass_at(4049), Items{});
  EXPECT_EQ(pass_at(4050), Items{3});
}

TEST_F(TimerWheelTest, EraseSearchesTheGivenSlotOnly) {
  TIMER_ENTRY entry;
  put(80, 1, &entry);
  ASSERT_EQ(entry._slot, 8);
  // Preset to a non-null value, so the null check below proves that a miss overwrites it.
  void *found = reinterpret_cast<void *>(0x1);
  EXPECT_EQ(timer_wheel_erase(&wheel_, reinterpret_cast<void *>(1), same_item, 7, &found), 0);
  EXPECT_EQ(found, nullptr);
  // A slot number outside the wheel is an error, unlike a valid slot without the item, which
  // returns 0.
  EXPECT_EQ(timer_wheel_erase(&wheel_, reinterpret_cast<void *>(1), same_item, 200, &found),
            QV_ERR_TIMER_INVALID_SLOT);
  EXPECT_EQ(timer_wheel_erase(&wheel_, reinterpret_cast<void *>(1), same_item, 8, &found), 0);
  EXPECT_EQ(found, reinterpret_cast<void *>(1));
  EXPECT_EQ(timer_wheel_count(&wheel_), 0u);
}

TEST_F(TimerWheelTest, ItemsWithoutTimeoutWaitUntilErasedFromEverywhere) {
  TIMER_ENTRY entry;
  put(TIMER_INFINITE, 1, &entry);
  put(20, 2);
  EXPECT_EQ(entry._slot, TIMER_SLOT_INFINITE);
  EXPECT_EQ(pass_at(1000 + 3600000), Items{2});
  void *found = nullptr;
  // TIMER_SLOT_ALL also reaches items armed without a timeout, which no pass would release.
  EXPECT_EQ(
      timer_wheel_erase(&wheel_, reinterpret_cast<void *>(1), same_item, TIMER_SLOT_ALL, &found),
      0);
  EXPECT_EQ(found, reinterpret_cast<void *>(1));
  EXPECT_EQ(timer_wheel_count(&wheel_), 0u);
}

// Random arming, removal, clock steps (back, forward, across the 32-bit wrap, jumps of hours)
// and passes, against a model that counts 10 ms ticks and expects every item exactly in the
// first pass at which its tick has come.
TEST_F(TimerWheelTest, EveryItemExpiresInTheFirstPassAtItsTickAcrossTheWrap) {
  // The first start wraps after about 25 seconds, the second after 4 ms, and the third begins 5 ms
  // into a tick.
  const uint32_t starts[] = {0xFFFFFFFFu - 25000, 0xFFFFFFFFu - 3, 12345};
  const uint32_t timeouts[] = {0,   1,   5,   9,   10,   11,   50,   99,
                               100, 101, 990, 999, 1000, 1001, 5000, 123456};
  const int32_t steps[] = {0, 1, 3, 9, 10, 11, 37, 99, 100, 101, 999, 1000, 1001, 12345, -5000};
  for (uint32_t start : starts) {
    // SetUp has already initialised the wheel, so it is released before each new start.
    timer_wheel_uninit(&wheel_);
    g_now = start;
    ASSERT_EQ(timer_wheel_init(&wheel_, fake_clock), 0);
    std::mt19937 rng(start);
    // The model's view of one armed item: the tick at which it is due, its handle, and whether it
    // has been neither removed nor popped. Its index in the vector is the value stored in the
    // wheel.
    struct Item {
      uint64_t tick;
      TIMER_ENTRY entry;
      bool live;
    };
    std::vector<Item> items;
    // The wheel is given the address of each entry, so the vector must not reallocate. At most one
    // item is added per round, and there are 4000 rounds.
    items.reserve(4000);
    // Ticks are counted from summed progress, not from the clock value, because 2^32 is no
    // multiple of 10. From 4294967292 the clock reaches 0 after 4 ms: progress is 2 + 4 = 6, while
    // the clock modulo 10 would say 0.
    uint64_t progress = start % 10;  // the wheel's ms past a tick boundary, summed
    uint32_t last_source = start;
    for (int round = 0; round < 4000; ++round) {
      int what = static_cast<int>(rng() % 10);
      // Out of ten draws four arm, one removes, three step the clock and two pop. A removal draw
      // with no items yet steps the clock instead.
      if (what < 4) {
        uint32_t timeout = timeouts[rng() % std::size(timeouts)];
        items.push_back(Item{progress / 10 + (timeout + progress % 10) / 10, {}, true});
        ASSERT_EQ(timer_wheel_put(&wheel_, timeout, reinterpret_cast<void *>(items.size() - 1),
                                  &items.back().entry),
                  0);
      } else if (what == 4 && !items.empty()) {
        Item &item = items[rng() % items.size()];
        if (item.live) {
          ASSERT_EQ(timer_wheel_remove(&wheel_, &item.entry), 0);
          item.live = false;
        }
      } else if (what < 8) {
        int32_t step = rng() % 50 == 0 ? 3600000 : steps[rng() % std::size(steps)];
        g_now += static_cast<uint32_t>(step);
        ASSERT_EQ(timer_wheel_refresh(&wheel_), 0);
        // The signed difference makes a step across the wrap positive: from 0xFFFFFFFC to 6 is 10.
        // A step back is negative and adds no progress, yet last_source follows it, so later steps
        // count from there.
        int32_t moved = static_cast<int32_t>(g_now - last_source);
        last_source = g_now;
        if (moved > 0) progress += static_cast<uint32_t>(moved);
      } else {
        std::vector<intptr_t> got = pop();
        std::vector<intptr_t> want;
        for (size_t i = 0; i < items.size(); ++i) {
          if (items[i].live && items[i].tick <= progress / 10) {
            want.push_back(static_cast<intptr_t>(i));
            items[i].live = false;
          }
        }
        // The expected list is in index order, whereas the wheel returns items by expiry; the
        // sorted copy compares the sets, and the loop below checks arming order within a tick.
        std::vector<intptr_t> sorted = got;
        std::sort(sorted.begin(), sorted.end());
        ASSERT_EQ(sorted, want) << "start " << start << " round " << round;
        for (size_t i = 1; i < got.size(); ++i) {
          if (items[got[i]].tick == items[got[i - 1]].tick) {
            ASSERT_LT(got[i - 1], got[i]);
          }
        }
      }
    }
    // Items that are due but not yet popped are still live in the model, so the wheel's count has
    // to include them.
    size_t live = std::count_if(items.begin(), items.end(), [](const Item &i) { return i.live; });
    EXPECT_EQ(timer_wheel_count(&wheel_), live);
    // The entries go with `items`: empty the wheel first.
    timer_wheel_uninit(&wheel_);
    ASSERT_EQ(timer_wheel_init(&wheel_, fake_clock), 0);
  }
}

}  // namespace
