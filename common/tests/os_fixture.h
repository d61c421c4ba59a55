// Test fixtures that bring the base library up and down around each test.
#pragma once
#include <gtest/gtest.h>

#include <ostream>

#include "common/mempool_old.h"
#include "common/qv_os.h"

namespace qvtest {

// The base library started with the build's allocation mode.
class BaseLibTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(0, vz_os_init()); }
  void TearDown() override { vz_os_uninit(); }
};

enum class AllocMode { kSystem, kPool };

inline void PrintTo(AllocMode mode, std::ostream *os) {
  *os << (mode == AllocMode::kSystem ? "system allocator" : "pool and slabs");
}

inline const char *alloc_mode_name(const ::testing::TestParamInfo<AllocMode> &info) {
  return info.param == AllocMode::kSystem ? "SystemAlloc" : "PoolAlloc";
}

// The base library started with the system allocator or with the pool and slabs, so that the
// same container test runs once where AddressSanitizer sees every node and once on the real
// slabs.
class AllocModeTest : public ::testing::TestWithParam<AllocMode> {
 protected:
  void SetUp() override {
    previous_ = mpool_use_system_alloc(GetParam() == AllocMode::kSystem ? 1 : 0);
    ASSERT_EQ(0, vz_os_init());
  }
  void TearDown() override {
    vz_os_uninit();
    mpool_use_system_alloc(previous_);
  }

 private:
  int32_t previous_ = 0;
};

#define QV_INSTANTIATE_ALLOC_MODES(fixture)                                                    \
  INSTANTIATE_TEST_SUITE_P(                                                                    \
      Modes, fixture, ::testing::Values(qvtest::AllocMode::kSystem, qvtest::AllocMode::kPool), \
      qvtest::alloc_mode_name)

}  // namespace qvtest
