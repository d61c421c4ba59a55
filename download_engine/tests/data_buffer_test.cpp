// The data buffer pool, buffer lists and the data receiver: one table of the edge cases, each
// row on a fresh pool with the default settings (classes of 1 to 5 units, 2 MiB allocation
// limit, 1 MiB caching limit).
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "common/qv_os.h"
#include "common/range.h"
#include "common/settings.h"
#include "data_manager/data_buffer_pool.h"
#include "data_manager/data_receiver.h"
#include "data_manager/dm_errcode.h"
#include "data_manager/range_data_buffer.h"

// Runs a table of lambdas against the buffer pool, the sorted buffer lists and the receiver. The
// fixture brings up the layers below the pool once, and the loop at the end builds and destroys a
// pool around each row, so byte counters start from zero in every row. Rows take buffers, hand
// them to a list or receiver, and give back what they took before they end. The comparison sits in
// the global namespace beside RANGE so that std::vector's own comparison finds it by
// argument-dependent lookup.
inline bool operator==(const RANGE &a, const RANGE &b) {
  return a.index == b.index && a.num == b.num;
}

namespace {
namespace data_buffer_test {

// Bytes in one unit; a class n buffer holds n * 16384 bytes. The same constant is passed to
// initialize_data_buffer_pool, so rows and pool measure alike.
constexpr uint32_t kUnit = 16384;

// Copies the nodes in list order, so an expectation checks both the merging of ranges and their
// order.
std::vector<RANGE> ranges_of(const RANGE_LIST &list) {
  std::vector<RANGE> out;
  for (RANGE_LIST_NODE *n = list.head; n != nullptr; n = n->next) out.push_back(n->range);
  return out;
}

// Takes `count` buffers of `units` units each; the pool's allocation grows by each.
std::vector<char *> take(uint32_t count, uint32_t units) {
  std::vector<char *> out;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t length = units * kUnit;
    char *buffer = nullptr;
    EXPECT_EQ(dm_get_buffer_from_data_buffer(&length, &buffer), 0);
    // Pushed even when the get failed, so the vector has `count` entries and a row can index it;
    // the failure itself is reported by the EXPECT above.
    out.push_back(buffer);
  }
  return out;
}

char *one_unit_buffer() {
  uint32_t length = kUnit;
  char *buffer = nullptr;
  // EXPECT and not ASSERT: gtest's fatal checks return void and cannot stand in a function that
  // returns a value.
  EXPECT_EQ(dm_get_buffer_from_data_buffer(&length, &buffer), 0);
  return buffer;
}

struct Case {
  const char *name;
  std::function<void()> run;
};

class DataBufferTest : public ::testing::Test {
 protected:
  // Each step is undone in reverse order by TearDown. The pool is not created here but once per
  // row in the test's loop.
  void SetUp() override {
    ASSERT_EQ(vz_os_init(), 0);
    ASSERT_EQ(settings_initialize(), 0);
    ASSERT_EQ(init_range_module(), 0);
    ASSERT_EQ(init_range_data_buffer_slab(128), 0);
  }
  void TearDown() override {
    destroy_range_data_buffer_slab();
    uninit_range_module();
    settings_uninitialize();
    vz_os_uninit();
  }
};

TEST_F(DataBufferTest, EdgeCases) {
  const std::vector<Case> cases = {
      {"20000 bytes give a class-2 buffer of 32768",
       [] {
         // In and out: 20000 bytes need 1.22 units, so the pool rounds up to 2 and writes 32768
         // back. The free below passes that rounded length.
         uint32_t length = 20000;
         char *buffer = nullptr;
         ASSERT_EQ(dm_get_buffer_from_data_buffer(&length, &buffer), 0);
         EXPECT_EQ(length, 32768u);
         EXPECT_EQ(get_data_block_num(20000), 2u);
         EXPECT_EQ(dm_data_buffer_alloc_size(), 32768u);
         EXPECT_EQ(dm_free_buffer_to_data_buffer(length, &buffer), 0);
         EXPECT_EQ(buffer, nullptr);
       }},
      {"0 and 100000 bytes are outside the classes, for get and free",
       [] {
         // 0 lies below class 1, and 100000 bytes would need 7 units where the largest class has 5
         // (81920 bytes).
         for (uint32_t asked : {0u, 100000u}) {
           uint32_t length = asked;
           char *buffer = nullptr;
           EXPECT_EQ(dm_get_buffer_from_data_buffer(&length, &buffer), DM_ERR_BUFFER_CLASS);
           EXPECT_EQ(buffer, nullptr);
         }
         char *mine = one_unit_buffer();
         char *kept = mine;
         // A refused free must leave the pointer alone, since the caller still owns the buffer and
         // returns it with its right length two lines below.
         EXPECT_EQ(dm_free_buffer_to_data_buffer(100000, &mine), DM_ERR_BUFFER_CLASS);
         EXPECT_EQ(mine, kept);  // left untouched
         EXPECT_EQ(dm_free_buffer_to_data_buffer(kUnit, &mine), 0);
       }},
      {"at the 2 MiB limit a class with an empty free list is refused, one with a buffer is not",
       [] {
         std::vector<char *> two = take(1, 2);
         // Done first, while the pool is far below 1 MiB, so the buffer is cached. The sum is then
         // 2 cached + 25 * 5 + 1 = 128 units, exactly 2 MiB.
         EXPECT_EQ(dm_free_buffer_to_data_buffer(2 * kUnit, &two[0]), 0);  // cached, still counted
         std::vector<char *> big = take(25, 5);
         std::vector<char *> small = take(1, 1);
         ASSERT_EQ(dm_data_buffer_alloc_size(), 2u << 20);
         uint32_t length = 3 * kUnit;
         char *buffer = nullptr;
         EXPECT_EQ(dm_get_buffer_from_data_buffer(&length, &buffer), DM_ERR_BUFFER_POOL_FULL);
         length = 2 * kUnit;
         EXPECT_EQ(dm_get_buffer_from_data_buffer(&length, &buffer), 0);  // from the free list
         EXPECT_EQ(dm_data_buffer_alloc_size(), 2u << 20);
         dm_free_buffer_to_data_buffer(length, &buffer);
         for (char *&b : big) dm_free_buffer_to_data_buffer(5 * kUnit, &b);
         dm_free_buffer_to_data_buffer(kUnit, &small[0]);
       }},
      {"a buffer returned at 1 MiB or more is released, below it is cached",
       [] {
         // 65 units, one above the 64 that make 1 MiB. The first return leaves 60 units (960 KiB),
         // so the second falls below the limit and is cached.
         std::vector<char *> held = take(13, 5);  // 1040 KiB
         ASSERT_GE(dm_data_buffer_alloc_size(), 1u << 20);
         uint64_t before = dm_data_buffer_alloc_size();
         EXPECT_EQ(dm_free_buffer_to_data_buffer(5 * kUnit, &held[0]), 0);
         EXPECT_EQ(dm_data_buffer_alloc_size(), before - 5 * kUnit);  // released
         before = dm_data_buffer_alloc_size();                        // 960 KiB: below the limit
         EXPECT_EQ(dm_free_buffer_to_data_buffer(5 * kUnit, &held[1]), 0);
         EXPECT_EQ(dm_data_buffer_alloc_size(), before);  // cached
         for (size_t i = 2; i < held.size(); ++i) {
           dm_free_buffer_to_data_buffer(5 * kUnit, &held[i]);
         }
       }},
      {"records with indexes 5, 2, 5, 9 keep the order 2, 5 (first), 5 (second), 9",
       [] {
         LIST list;
         list_init(&list);
         // The data lengths serve as labels for the order of adding: the expected 2, 1, 3, 4 means
         // that the second record moved to the front and the two records of index 5 kept their
         // order.
         uint32_t lengths[] = {1, 2, 3, 4};
         uint32_t indexes[] = {5, 2, 5, 9};
         for (int i = 0; i < 4; ++i) {
           RANGE r{indexes[i], 1};
           ASSERT_EQ(buffer_list_add(&list, &r, one_unit_buffer(), lengths[i], kUnit), 0);
         }
         std::vector<uint32_t> order;
         for (LIST_NODE *n = LIST_BEGIN(list); n != LIST_END(list); n = LIST_NEXT(n)) {
           order.push_back(static_cast<RANGE_DATA_BUFFER *>(LIST_VALUE(n))->_data_length);
         }
         EXPECT_EQ(order, (std::vector<uint32_t>{2, 1, 3, 4}));
         drop_buffer_list(&list);
         EXPECT_EQ(list_size(&list), 0u);
       }},
      {"deleting units 4-5 frees a record of units 3-6 and removes 3-6 from both lists",
       [] {
         DATA_RECEIVER rx;
         data_receiver_init(&rx);
         RANGE held{3, 4}, other{10, 1};
         uint32_t length = 4 * kUnit;
         char *buffer = nullptr;
         ASSERT_EQ(dm_get_buffer_from_data_buffer(&length, &buffer), 0);
         ASSERT_EQ(data_receiver_add_buffer(&rx, &held, buffer, 4 * kUnit, length), 0);
         ASSERT_EQ(data_receiver_add_buffer(&rx, &other, one_unit_buffer(), kUnit, kUnit), 0);
         // Lies strictly inside the record of units 3 to 6. A record has one buffer and goes as a
         // whole, so units 3 and 6 must be fetched again too; unit 10 does not overlap and stays.
         RANGE asked{4, 2};
         EXPECT_EQ(data_receiver_del_buffer(&rx, &asked), 0);
         EXPECT_EQ(list_size(&rx._buffers), 1u);
         EXPECT_EQ(ranges_of(rx._received_ranges), (std::vector<RANGE>{{10, 1}}));
         EXPECT_EQ(ranges_of(rx._buffered_ranges), (std::vector<RANGE>{{10, 1}}));
         data_receiver_unit(&rx);
       }},
      {"after data_receiver_cp_buffer nothing is buffered and the received units stay",
       [] {
         DATA_RECEIVER rx;
         data_receiver_init(&rx);
         for (uint32_t i : {7u, 1u, 2u}) {
           RANGE r{i, 1};
           ASSERT_EQ(data_receiver_add_buffer(&rx, &r, one_unit_buffer(), kUnit, kUnit), 0);
         }
         LIST out;
         list_init(&out);
         // The records move to `out` rather than being duplicated, so the row has to drop that
         // list itself. Units 1 and 2, added apart, show up merged as {1, 2}.
         ASSERT_EQ(data_receiver_cp_buffer(&rx, &out), 0);
         EXPECT_EQ(list_size(&rx._buffers), 0u);
         EXPECT_EQ(range_list_size(&rx._buffered_ranges), 0u);
         EXPECT_EQ(ranges_of(rx._received_ranges), (std::vector<RANGE>{{1, 2}, {7, 1}}));
         EXPECT_EQ(list_size(&out), 3u);
         drop_buffer_list(&out);
         data_receiver_unit(&rx);
       }},
      {"a buffer whose units are no longer all received leaves the receiver",
       [] {
         DATA_RECEIVER rx;
         data_receiver_init(&rx);
         RANGE a{0, 2}, b{4, 1};
         uint32_t length = 2 * kUnit;
         char *buffer = nullptr;
         ASSERT_EQ(dm_get_buffer_from_data_buffer(&length, &buffer), 0);
         ASSERT_EQ(data_receiver_add_buffer(&rx, &a, buffer, length, length), 0);
         ASSERT_EQ(data_receiver_add_buffer(&rx, &b, one_unit_buffer(), kUnit, kUnit), 0);
         // Takes away half of the two-unit record. After the sync its buffer is gone, yet unit 0
         // still counts as received: the received list may hold units that have no buffer.
         RANGE gone{1, 1};
         data_receiver_erase_range(&rx, &gone);
         data_receiver_syn_data_buffer(&rx);
         EXPECT_EQ(list_size(&rx._buffers), 1u);
         EXPECT_EQ(ranges_of(rx._buffered_ranges), (std::vector<RANGE>{{4, 1}}));
         EXPECT_EQ(ranges_of(rx._received_ranges), (std::vector<RANGE>{{0, 1}, {4, 1}}));
         data_receiver_unit(&rx);
       }},
  };
  // An ASSERT inside a row returns only from its lambda, so the pool is still torn down and the
  // remaining rows still run; the trace names the row that failed.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(initialize_data_buffer_pool(kUnit, 1, 5, 2u << 20, 1u << 20), 0);
    c.run();
    EXPECT_EQ(unintialize_data_buffer_pool(), 0);
  }
}

}  // namespace data_buffer_test
}  // namespace
