// Starts the base library (pool, container slabs) once for every application test.
#include <gtest/gtest.h>

#include "common/qv_os.h"

namespace {

class BaseLibraryEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { ASSERT_EQ(vz_os_init(), 0); }
  void TearDown() override { vz_os_uninit(); }
};

::testing::Environment *const g_env =
    ::testing::AddGlobalTestEnvironment(new BaseLibraryEnvironment);

}  // namespace
