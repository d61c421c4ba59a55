#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "common/mempool_old.h"
#include "os_fixture.h"

namespace {

constexpr size_t kPage = QV_MPOOL_PAGE_SIZE;

// A private pool made with create_custom_mpool, with helpers that tell where a block lives.
class CustomPool {
 public:
  CustomPool(uint32_t pages, std::vector<uint16_t> counts)
      : pages_(pages), counts_(std::move(counts)) {
    ret_ =
        create_custom_mpool(pages_, static_cast<uint32_t>(counts_.size()), counts_.data(), &pool_);
  }
  ~CustomPool() { destroy_custom_mpool(pool_); }

  int32_t ret() const { return ret_; }
  bool contains(const void *p) const {
    auto *b = reinterpret_cast<const uint8_t *>(pool_);
    return p >= b && p < b + pages_ * kPage;
  }
  void *take(size_t size) {
    void *mem = reinterpret_cast<void *>(1);
    EXPECT_EQ(0, qv_custom_mpool_malloc(pool_, size, &mem));
    return mem;
  }
  void give(void *mem) { EXPECT_EQ(0, qv_custom_mpool_free(pool_, mem)); }

 private:
  uint32_t pages_;
  std::vector<uint16_t> counts_;
  MEM_POOL *pool_ = nullptr;
  int32_t ret_;
};

std::vector<uint16_t> default_counts() {
  std::vector<uint16_t> c(QV_DEFAULT_MPOOL_CLASSES, 0);
  const uint16_t table[] = {1024, 512, 1024, 2048, 64, 128, 128, 128, 32, 32, 32, 8, 0, 96};
  std::copy(std::begin(table), std::end(table), c.begin());
  return c;
}

TEST(MemPool, ClassSizes) {
  const std::pair<uint32_t, size_t> cases[] = {
      {0, 4}, {1, 8}, {5, 128}, {9, 2048}, {10, 4096}, {11, 8192}, {13, 16384}, {521, 2u << 20}};
  for (auto [index, size] : cases) EXPECT_EQ(size, get_size(index)) << "class " << index;
}

TEST(MemPool, CreateRejectsBadLayouts) {
  struct Case {
    const char *what;
    uint32_t pages;
    std::vector<uint16_t> counts;
    int32_t expected;
  };
  std::vector<uint16_t> many_classes(1000, 0);
  const Case cases[] = {
      {"one page", 1, {}, QV_ERR_MPOOL_TOO_FEW_PAGES},
      {"class under 4096 bytes", 8, {100}, QV_ERR_MPOOL_CLASS_TOO_SMALL},
      {"large class beyond the end",
       2,
       {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
       QV_ERR_OUT_OF_MEMORY},
      {"unit and its back-pointer beyond the end", 2, {0, 0, 0, 128}, QV_ERR_OUT_OF_MEMORY},
      {"heads fill every page", 2, many_classes, QV_ERR_OUT_OF_MEMORY},
      {"unit that fits", 3, {0, 0, 0, 128}, QV_SUCCESS},
      {"default table", QV_DEFAULT_MPOOL_PAGES, default_counts(), QV_SUCCESS},
  };
  for (const Case &c : cases) {
    CustomPool pool(c.pages, c.counts);
    EXPECT_EQ(c.expected, pool.ret()) << c.what;
  }
}

TEST(MemPool, ZeroBytesAndNull) {
  CustomPool pool(QV_DEFAULT_MPOOL_PAGES, default_counts());
  EXPECT_EQ(nullptr, pool.take(0));
  pool.give(nullptr);
  void *mem = reinterpret_cast<void *>(1);
  EXPECT_EQ(0, qv_malloc(0, &mem));
  EXPECT_EQ(nullptr, mem);
  EXPECT_EQ(0, qv_free(nullptr));
}

TEST(MemPool, BlocksOf4096BytesComeFromTheHeap) {
  CustomPool pool(QV_DEFAULT_MPOOL_PAGES, default_counts());
  void *below = pool.take(4095);
  void *at = pool.take(4096);
  EXPECT_TRUE(pool.contains(below));
  EXPECT_FALSE(pool.contains(at));
  pool.give(below);
  pool.give(at);
}

// 100 bytes with the 128-byte class empty: the 256-byte list first, then the bump area, then the
// 8 KiB list, then the heap; a borrowed block goes back to its own class.
TEST(MemPool, SmallRequestFallsBackInOrder) {
  std::vector<uint16_t> counts(12, 0);
  counts[6] = 16;  // 256-byte blocks: one unit
  counts[11] = 1;  // one 8 KiB block
  CustomPool pool(5, counts);
  ASSERT_EQ(0, pool.ret());

  std::vector<void *> got;
  for (;;) {
    void *p = pool.take(100);
    ASSERT_NE(nullptr, p);
    got.push_back(p);
    if (!pool.contains(p)) break;
    ASSERT_LT(got.size(), 100u);
  }
  // 16 blocks of the 256-byte class in address order, bump blocks, the 8 KiB block, the heap.
  ASSERT_GE(got.size(), 19u);
  void *large = got[got.size() - 2];
  for (size_t i = 0; i < 16; ++i) {
    EXPECT_LT(got[i], large);
    if (i > 0) {
      EXPECT_LT(got[i - 1], got[i]);
    }
  }
  for (size_t i = 16; i + 2 < got.size(); ++i) EXPECT_GT(got[i], large) << "bump block " << i;
  for (void *p : got) EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(p) % 16);

  pool.give(got.back());  // heap
  pool.give(large);
  EXPECT_EQ(large, pool.take(100));  // back on the 8 KiB list, the only free block of its kind
  pool.give(got[3]);
  EXPECT_EQ(got[3], pool.take(200));  // back on the 256-byte list
}

TEST(MemPool, NewestBumpBlockReturnsToTheCursor) {
  std::vector<uint16_t> counts(12, 0);
  CustomPool pool(4, counts);  // no classes: everything below 4096 bytes is carved
  void *older = pool.take(48);
  void *newest = pool.take(48);
  ASSERT_TRUE(pool.contains(older));
  ASSERT_LT(older, newest);
  pool.give(newest);
  EXPECT_EQ(newest, pool.take(48));  // the cursor moved back
  pool.give(older);
  void *again = pool.take(40);  // same class: served from the class list
  EXPECT_EQ(older, again);
  void *next = pool.take(48);  // the list is empty again: carved after `newest`
  EXPECT_GT(next, newest);
}

// Random sizes, contents checked before every free: blocks never overlap and every block goes
// back to the right list (a wrong back-pointer shows up as a block handed out twice).
TEST(MemPool, RandomBlocksKeepTheirContents) {
  CustomPool pool(QV_DEFAULT_MPOOL_PAGES, default_counts());
  std::mt19937 rng(7);
  struct Block {
    uint8_t *p;
    size_t size;
    uint8_t fill;
  };
  std::vector<Block> live;
  auto check_and_free = [&](size_t i) {
    Block b = live[i];
    const uint8_t *bad = std::find_if(b.p, b.p + b.size, [&](uint8_t v) { return v != b.fill; });
    ASSERT_EQ(b.p + b.size, bad) << "block of " << b.size << " overwritten";
    pool.give(b.p);
    live[i] = live.back();
    live.pop_back();
  };
  for (int op = 0; op < 40000; ++op) {
    if (live.empty() || rng() % 100 < 55) {
      size_t size = rng() % 4 == 0 ? 1 + rng() % 20000 : 1 + rng() % 600;
      auto *p = static_cast<uint8_t *>(pool.take(size));
      ASSERT_NE(nullptr, p);
      ASSERT_EQ(0u, reinterpret_cast<uintptr_t>(p) % 16);
      auto fill = static_cast<uint8_t>(rng());
      std::memset(p, fill, size);
      live.push_back({p, size, fill});
    } else {
      check_and_free(rng() % live.size());
      if (HasFatalFailure()) return;
    }
  }
  while (!live.empty()) {
    check_and_free(live.size() - 1);
    if (HasFatalFailure()) return;
  }
}

// Slab rules on the real pool: the allocation mode is switched to the pool for these tests.
class SlabTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = mpool_use_system_alloc(0);
    ASSERT_EQ(0, default_mpool_init());
  }
  void TearDown() override {
    default_mpool_uninit();
    mpool_use_system_alloc(previous_);
  }

 private:
  int32_t previous_ = 0;
};

TEST_F(SlabTest, EmptySlabLendsFromThePoolAndTakesNothingBack) {
  SLAB *slab = nullptr;
  ASSERT_EQ(0, mpool_create_slab(20, 4, nullptr, &slab));
  auto *base = reinterpret_cast<uint8_t *>(slab);
  std::vector<uint8_t *> items;
  for (int i = 0; i < 4; ++i) {
    void *item = nullptr;
    ASSERT_EQ(0, mpool_get_slip(slab, &item));
    items.push_back(static_cast<uint8_t *>(item));
  }
  for (size_t i = 0; i < items.size(); ++i) {
    EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(items[i]) % 16);
    EXPECT_GT(items[i], base);
    EXPECT_LT(items[i], base + 4 * 32 + 64);
    if (i > 0) {
      EXPECT_GE(items[i] - items[i - 1], 20);  // address order, items do not overlap
    }
  }

  void *borrowed = nullptr;
  ASSERT_EQ(0, mpool_get_slip(slab, &borrowed));
  EXPECT_TRUE(std::find(items.begin(), items.end(), borrowed) == items.end());
  EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(borrowed) % 16);
  std::memset(borrowed, 0xAB, 20);

  EXPECT_EQ(0, mpool_free_slip(slab, borrowed));  // to the pool
  EXPECT_EQ(0, mpool_free_slip(slab, items[2]));  // to the slab
  void *first = nullptr;
  void *second = nullptr;
  ASSERT_EQ(0, mpool_get_slip(slab, &first));
  ASSERT_EQ(0, mpool_get_slip(slab, &second));
  EXPECT_EQ(items[2], first);
  EXPECT_TRUE(std::find(items.begin(), items.end(), second) == items.end());

  for (void *p : {first, second}) EXPECT_EQ(0, mpool_free_slip(slab, p));
  for (uint8_t *p : items) EXPECT_EQ(0, mpool_free_slip(slab, p));
  EXPECT_EQ(0, mpool_destory_slab(slab));
}

TEST_F(SlabTest, LargeItemsOfAnEmptySlabComeFromTheHeap) {
  SLAB *slab = nullptr;
  ASSERT_EQ(0, mpool_create_slab(200, 1, nullptr, &slab));
  void *a = nullptr;
  void *b = nullptr;
  ASSERT_EQ(0, mpool_get_slip(slab, &a));
  ASSERT_EQ(0, mpool_get_slip(slab, &b));
  std::memset(b, 0x5A, 200);
  EXPECT_EQ(0, mpool_free_slip(slab, b));
  EXPECT_EQ(0, mpool_free_slip(slab, a));
  EXPECT_EQ(0, mpool_destory_slab(slab));
  EXPECT_EQ(QV_ERR_INVALID_ARGUMENT, mpool_get_slip(nullptr, &a));
}

#if QV_SYSTEM_ALLOC && defined(__SANITIZE_ADDRESS__)
// The sanitizer build routes every block to the system allocator so that overflows are caught.
TEST(MemPoolSystemAlloc, AddressSanitizerSeesOverflows) {
  ASSERT_EQ(0, vz_os_init());
  EXPECT_DEATH(
      {
        void *mem = nullptr;
        qv_malloc(24, &mem);
        static_cast<volatile char *>(mem)[24] = 1;
      },
      "heap-buffer-overflow");
  SLAB *slab = nullptr;
  ASSERT_EQ(0, mpool_create_slab(24, 16, nullptr, &slab));
  EXPECT_DEATH(
      {
        void *item = nullptr;
        mpool_get_slip(slab, &item);
        static_cast<volatile char *>(item)[24] = 1;
      },
      "heap-buffer-overflow");
  mpool_destory_slab(slab);
  vz_os_uninit();
}
#endif

}  // namespace
