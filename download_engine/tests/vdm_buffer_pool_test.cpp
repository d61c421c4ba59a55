// The streaming buffer pool: one table of its edge cases, each row on a fresh pool with the
// default 10 MiB region unless the row sets another size before taking it.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "common/qv_os.h"
#include "common/range.h"
#include "data_manager/dm_errcode.h"
#include "vod_data_manager/vdm_data_buffer.h"

namespace {
namespace vdm_buffer_pool_test {

constexpr uint32_t kUnit = 16384;

class VdmBufferPoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(vz_os_init(), 0);
    ASSERT_EQ(init_range_module(), 0);
    ASSERT_EQ(vdm_data_buffer_init(), 0);
    ASSERT_EQ(vdm_set_vod_buffer_size(10485760), 0);
  }
  void TearDown() override {
    vdm_data_buffer_uninit();
    uninit_range_module();
    vz_os_uninit();
  }
};

int32_t take(uint32_t length, char **buffer = nullptr, uint32_t *out_length = nullptr) {
  char *b = nullptr;
  int32_t ret = vdm_get_data_buffer(nullptr, &b, &length);
  if (buffer != nullptr) *buffer = b;
  if (out_length != nullptr) *out_length = length;
  return ret;
}

TEST_F(VdmBufferPoolTest, EdgeCases) {
  struct Case {
    const char *what;
    std::function<void()> run;
  } cases[] = {
      {"20000 bytes take two units and report 32768",
       [] {
         ASSERT_EQ(vdm_vod_malloc_vod_buffer(), 0);
         char *b = nullptr;
         uint32_t length = 0;
         EXPECT_EQ(take(20000, &b, &length), 0);
         EXPECT_NE(b, nullptr);
         EXPECT_EQ(length, 32768u);
         EXPECT_EQ(vdm_data_buffer_handed_out(), 32768u);
       }},
      {"more than ten units and zero bytes fail with 6145, the pool unchanged",
       [] {
         ASSERT_EQ(vdm_vod_malloc_vod_buffer(), 0);
         EXPECT_EQ(take(163841), DM_ERR_BUFFER_CLASS);
         EXPECT_EQ(take(0), DM_ERR_BUFFER_CLASS);
         EXPECT_EQ(take(163840), 0);
         EXPECT_EQ(vdm_data_buffer_handed_out(), 163840u);
         char *b = reinterpret_cast<char *>(&b);
         EXPECT_EQ(vdm_free_data_buffer(nullptr, &b, 163841), DM_ERR_BUFFER_CLASS);
       }},
      {"a size below 2 MiB fails with 18544 and leaves 10 MiB",
       [] {
         EXPECT_EQ(vdm_set_vod_buffer_size(1048576), VDM_ERR_BUFFER_SIZE_TOO_SMALL);
         EXPECT_EQ(vdm_set_vod_buffer_size(-5), VDM_ERR_BUFFER_SIZE_TOO_SMALL);
         uint32_t bytes = 0;
         vdm_get_vod_buffer_size(&bytes);
         EXPECT_EQ(bytes, 10485760u);
       }},
      {"5242880 bytes before the first read give 320 units; none after it",
       [] {
         EXPECT_EQ(vdm_set_vod_buffer_size(5242880), 0);
         EXPECT_EQ(vdm_get_vod_buffer_units(), 320u);
         EXPECT_EQ(vdm_is_buffer_alloced(), 0);
         ASSERT_EQ(vdm_vod_malloc_vod_buffer(), 0);
         EXPECT_EQ(vdm_is_buffer_alloced(), 1);
         EXPECT_EQ(vdm_set_vod_buffer_size(8388608), VDM_ERR_BUFFER_ALLOCED);
         EXPECT_EQ(vdm_vod_malloc_vod_buffer(), VDM_ERR_BUFFER_ALLOCED);
         EXPECT_EQ(vdm_get_vod_buffer_units(), 320u);
       }},
      {"the limit reached: another length fails with 6146 though the first's list holds buffers",
       [] {
         ASSERT_EQ(vdm_set_vod_buffer_size(2097152), 0);  // 128 units
         ASSERT_EQ(vdm_vod_malloc_vod_buffer(), 0);
         std::vector<char *> taken(64);
         for (char *&b : taken) ASSERT_EQ(take(2 * kUnit, &b), 0);  // the whole region
         EXPECT_EQ(vdm_data_buffer_handed_out(), 2097152u);
         EXPECT_EQ(take(2 * kUnit), DM_ERR_BUFFER_POOL_FULL);
         char *last = taken.back();
         for (char *&b : taken) EXPECT_EQ(vdm_free_data_buffer(nullptr, &b, 2 * kUnit), 0);
         EXPECT_EQ(taken[0], nullptr);
         // Freed buffers still count as handed out; they come back for their own length only,
         // the most recent first.
         EXPECT_EQ(vdm_data_buffer_handed_out(), 2097152u);
         EXPECT_EQ(take(kUnit), DM_ERR_BUFFER_POOL_FULL);
         EXPECT_EQ(take(3 * kUnit), DM_ERR_BUFFER_POOL_FULL);
         char *again = nullptr;
         EXPECT_EQ(take(2 * kUnit - 1, &again), 0);
         EXPECT_EQ(again, last);
       }},
      {"a region that cannot hold the request answers 1025",
       [] {
         ASSERT_EQ(vdm_set_vod_buffer_size(2097152 + 5 * kUnit), 0);  // 133 units
         ASSERT_EQ(vdm_vod_malloc_vod_buffer(), 0);
         for (int i = 0; i < 13; ++i) ASSERT_EQ(take(10 * kUnit), 0);
         EXPECT_EQ(take(4 * kUnit), QV_ERR_OUT_OF_MEMORY);  // 3 units left
         EXPECT_EQ(take(3 * kUnit), 0);                     // ends exactly at the region's end
         EXPECT_EQ(take(kUnit), DM_ERR_BUFFER_POOL_FULL);
       }},
      {"without a region nothing is handed out",
       [] {
         EXPECT_EQ(take(kUnit), QV_ERR_OUT_OF_MEMORY);
         EXPECT_EQ(vdm_data_buffer_handed_out(), 0u);
       }},
      {"a freed buffer comes back for the same length only",
       [] {
         ASSERT_EQ(vdm_vod_malloc_vod_buffer(), 0);
         char *one = nullptr, *two = nullptr, *b = nullptr;
         ASSERT_EQ(take(kUnit, &one), 0);
         ASSERT_EQ(take(2 * kUnit, &two), 0);
         char *kept_one = one;
         vdm_free_data_buffer(nullptr, &one, kUnit);
         ASSERT_EQ(take(2 * kUnit, &b), 0);
         EXPECT_NE(b, kept_one);
         ASSERT_EQ(take(100, &b), 0);
         EXPECT_EQ(b, kept_one);
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    vdm_data_buffer_uninit();
    ASSERT_EQ(vdm_data_buffer_init(), 0);
    ASSERT_EQ(vdm_set_vod_buffer_size(10485760), 0);
    c.run();
  }
}

}  // namespace vdm_buffer_pool_test
}  // namespace
