#include "common/queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "os_fixture.h"

namespace {

void *queue_val(uintptr_t v) {
  return reinterpret_cast<void *>(v);
}
uintptr_t queue_num(void *p) {
  return reinterpret_cast<uintptr_t>(p);
}

int32_t node_count(const QUEUE &q) {
  return static_cast<int32_t>(q._alloc_count.load() - q._free_count.load());
}

// Walks the ring from the reader unit and returns its length (node count + 2).
int32_t ring_length(const QUEUE &q) {
  int32_t n = 0;
  const QUEUE_UNIT *u = q._queue_head;
  do {
    ++n;
    u = u->_nxt_unit.load();
  } while (u != q._queue_head && n < 1000000);
  return n;
}

class QueueTest : public qvtest::AllocModeTest {};
QV_INSTANTIATE_ALLOC_MODES(QueueTest);

TEST_P(QueueTest, ReservedRingTakesExactlyItsNodeCount) {
  QUEUE q;
  ASSERT_EQ(0, queue_init(&q, 16));
  void *data = queue_val(7);
  EXPECT_EQ(0, queue_pop(&q, &data));
  EXPECT_EQ(nullptr, data);
  EXPECT_EQ(QV_ERR_QUEUE_FULL, queue_push_without_alloc(&q, queue_val(1)));  // two units, no room

  ASSERT_EQ(0, queue_reserved(&q, 16));
  EXPECT_EQ(16, node_count(q));
  EXPECT_EQ(18, ring_length(q));
  for (uintptr_t i = 1; i <= 16; ++i) {
    ASSERT_EQ(0, queue_push_without_alloc(&q, queue_val(i)));
    QUEUE_UNIT *tail = nullptr;
    queue_get_tail_ptr(&q, &tail);
    EXPECT_EQ(i, queue_num(tail->_data));
  }
  EXPECT_EQ(QV_ERR_QUEUE_FULL, queue_push_without_alloc(&q, queue_val(17)));
  EXPECT_EQ(16, queue_size(&q));
  for (uintptr_t i = 1; i <= 16; ++i) {
    ASSERT_EQ(0, queue_pop_without_dealloc(&q, &data));
    EXPECT_EQ(i, queue_num(data));
  }
  EXPECT_EQ(0, queue_size(&q));
  EXPECT_EQ(18, ring_length(q));
  queue_uninit(&q);
}

TEST_P(QueueTest, PushGrowsAndPopShrinksToTheKeptSize) {
  QUEUE q;
  ASSERT_EQ(0, queue_init(&q, 4));
  for (uintptr_t i = 1; i <= 100; ++i) ASSERT_EQ(0, queue_push(&q, queue_val(i)));
  EXPECT_EQ(100, queue_size(&q));
  EXPECT_EQ(100, node_count(q));
  for (uintptr_t i = 1; i <= 100; ++i) {
    void *data = nullptr;
    ASSERT_EQ(0, queue_pop(&q, &data));
    ASSERT_EQ(i, queue_num(data));
  }
  EXPECT_EQ(4, node_count(q));  // every pop above the kept size freed a spare unit
  EXPECT_EQ(6, ring_length(q));
  queue_uninit(&q);
}

// Reader-side sizing: full on 12 checks in a row grows by half; under half used on 12 checks
// lowers the kept size to half the nodes, and the following pops give the surplus back.
TEST_P(QueueTest, ReaderChecksGrowAndShrink) {
  QUEUE q;
  ASSERT_EQ(0, queue_init(&q, 8));
  ASSERT_EQ(0, queue_reserved(&q, 8));
  for (uintptr_t i = 0; i < 8; ++i) ASSERT_EQ(0, queue_push_without_alloc(&q, queue_val(i + 1)));
  for (int i = 0; i < 11; ++i) queue_check_full(&q);
  EXPECT_EQ(8, node_count(q));
  queue_check_full(&q);
  EXPECT_EQ(12, node_count(q));
  for (uintptr_t i = 8; i < 12; ++i) ASSERT_EQ(0, queue_push_without_alloc(&q, queue_val(i + 1)));
  EXPECT_EQ(QV_ERR_QUEUE_FULL, queue_push_without_alloc(&q, queue_val(13)));

  void *data = nullptr;
  for (uintptr_t i = 1; i <= 7; ++i) {  // 5 left of 12 nodes: under half
    ASSERT_EQ(0, queue_pop_without_dealloc(&q, &data));
    EXPECT_EQ(i, queue_num(data));
  }
  for (int i = 0; i < 11; ++i) queue_check_full(&q);
  queue_check_full(&q);
  EXPECT_EQ(12, node_count(q));  // only the kept size changed
  for (uintptr_t i = 8; i <= 12; ++i) {
    ASSERT_EQ(0, queue_pop(&q, &data));
    EXPECT_EQ(i, queue_num(data));
  }
  EXPECT_EQ(7, node_count(q));  // one spare unit freed per pop
  for (int round = 0; round < 4; ++round) {
    ASSERT_EQ(0, queue_push_without_alloc(&q, queue_val(1)));
    ASSERT_EQ(0, queue_pop(&q, &data));
  }
  EXPECT_EQ(6, node_count(q));  // stops at the kept size
  queue_uninit(&q);
}

TEST_P(QueueTest, WriterCheckRecyclesAtOnceButNeverBelowTwo) {
  QUEUE q;
  ASSERT_EQ(0, queue_init(&q, 2));
  ASSERT_EQ(0, queue_reserved(&q, 10));
  ASSERT_EQ(0, queue_push(&q, queue_val(1)));
  for (int i = 0; i < 11; ++i) queue_check_empty(&q);
  EXPECT_EQ(10, node_count(q));
  queue_check_empty(&q);
  EXPECT_EQ(5, node_count(q));
  for (int i = 0; i < 36; ++i) queue_check_empty(&q);
  EXPECT_EQ(2, node_count(q));  // 5 -> 2 -> stays at 2
  void *data = nullptr;
  ASSERT_EQ(0, queue_pop(&q, &data));
  EXPECT_EQ(1u, queue_num(data));
  queue_uninit(&q);
}

// A million pointers from one thread to another, arriving in order. The shape owner resizes
// all the time while the other side uses only the calls that never allocate or free.
constexpr uintptr_t kStressCount = 1000000;

TEST_P(QueueTest, OwnerReaderResizesWhileWriterPushesWithoutAlloc) {
  QUEUE q;
  ASSERT_EQ(0, queue_init(&q, 4));
  ASSERT_EQ(0, queue_reserved(&q, 4));
  std::atomic<bool> hold{false};
  std::thread writer([&q, &hold] {
    for (uintptr_t i = 1; i <= kStressCount;) {
      if (!hold.load() && queue_push_without_alloc(&q, queue_val(i)) == 0) {
        ++i;
      } else {
        std::this_thread::yield();
      }
    }
  });
  uintptr_t expected = 1;
  uintptr_t wrong = 0;
  int32_t grown = 0;
  int32_t shrunk = 0;
  uintptr_t last_held = 0;
  while (expected <= kStressCount) {
    int32_t before = node_count(q);
    if (expected % 20000 == 0 && before < 4096 && expected + 2 * before < kStressCount) {
      // Now and then stop reading until the writer has filled the ring, so that the checks
      // find it full and grow it while the writer keeps pushing.
      while (queue_size(&q) < before) std::this_thread::yield();
      for (int i = 0; i < 12; ++i) queue_check_full(&q);
    }
    if (expected % 20000 == 10000 && expected != last_held) {
      last_held = expected;
      // And now and then hold the writer until the ring is empty, so that the checks find it
      // under-used and the pops that follow free units, whatever pace the writer runs at.
      hold.store(true);
    }
    if (hold.load() && queue_size(&q) == 0) {
      for (int i = 0; i < 12; ++i) queue_check_full(&q);
      hold.store(false);
    }
    void *data = nullptr;
    queue_pop(&q, &data);
    queue_check_full(&q);
    grown += node_count(q) > before;
    shrunk += node_count(q) < before;
    if (data == nullptr) {
      std::this_thread::yield();
      continue;
    }
    if (queue_num(data) != expected) ++wrong;
    expected = queue_num(data) + 1;
  }
  writer.join();
  EXPECT_EQ(0u, wrong);
  EXPECT_GT(grown, 0);
  EXPECT_GT(shrunk, 0);
  EXPECT_EQ(0, queue_size(&q));
  EXPECT_EQ(node_count(q) + 2, ring_length(q));
  queue_uninit(&q);
}

TEST_P(QueueTest, OwnerWriterResizesWhileReaderPopsWithoutDealloc) {
  QUEUE q;
  ASSERT_EQ(0, queue_init(&q, 4));
  std::atomic<bool> hold{false};
  std::thread reader([&q, &hold] {
    uintptr_t expected = 1;
    uintptr_t wrong = 0;
    while (expected <= kStressCount) {
      if (hold.load()) {
        std::this_thread::yield();
        continue;
      }
      void *data = nullptr;
      queue_pop_without_dealloc(&q, &data);
      if (data == nullptr) {
        std::this_thread::yield();
        continue;
      }
      if (queue_num(data) != expected) ++wrong;
      expected = queue_num(data) + 1;
    }
    EXPECT_EQ(0u, wrong);
  });
  int32_t grown = 0;
  int32_t shrunk = 0;
  for (uintptr_t i = 1; i <= kStressCount; ++i) {
    int32_t before = node_count(q);
    if (i % 20000 == 0 && i + 100 < kStressCount) {
      // Now and then hold the reader so that a burst of pushes must grow the ring, then let
      // it empty the ring so that the checks find it under-used and shrink it, whatever
      // pace the two threads happen to run at.
      hold.store(true);
      for (int k = 0; k < 64; ++k, ++i) ASSERT_EQ(0, queue_push(&q, queue_val(i)));
      grown += node_count(q) > before;
      hold.store(false);
      while (queue_size(&q) > 0) std::this_thread::yield();
      before = node_count(q);
      for (int k = 0; k < 12; ++k) queue_check_empty(&q);
      shrunk += node_count(q) < before;
      before = node_count(q);
    }
    ASSERT_EQ(0, queue_push(&q, queue_val(i)));
    queue_check_empty(&q);
    grown += node_count(q) > before;
    shrunk += node_count(q) < before;
  }
  reader.join();
  EXPECT_GT(grown, 0);
  EXPECT_GT(shrunk, 0);
  EXPECT_EQ(0, queue_size(&q));
  EXPECT_EQ(node_count(q) + 2, ring_length(q));
  queue_uninit(&q);
}

}  // namespace
