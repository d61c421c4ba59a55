#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <string>

#include "common/qv_debug_log.h"
#include "temp_dir.h"

namespace {

std::string read_all(const std::string &path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Off unless LUMBRA_DEBUG_LOG names a file: then the lines go there, each ended by a newline,
// and nothing of them to standard output.
TEST(DebugLog, OffUnlessTheEnvironmentNamesAFile) {
  qvtest::TempDir dir;
  const std::string path = dir.path() + "/debug.log";
  unsetenv("LUMBRA_DEBUG_LOG");
  qv_debug_log_reset();
  testing::internal::CaptureStdout();
  EXPECT_FALSE(qv_debug_log_on());
  qv_debug_log("listviewex: row on top %d", 3);

  setenv("LUMBRA_DEBUG_LOG", path.c_str(), 1);
  qv_debug_log_reset();
  EXPECT_TRUE(qv_debug_log_on());
  qv_debug_log("listviewex: row on top %d", 4);
  qv_debug_log("empty_buffer_queue: head %d tail %d\n", 1, 2);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(read_all(path), "listviewex: row on top 4\nempty_buffer_queue: head 1 tail 2\n");

  // A file that cannot be opened leaves the log off.
  setenv("LUMBRA_DEBUG_LOG", (dir.path() + "/no/such/folder/log").c_str(), 1);
  qv_debug_log_reset();
  EXPECT_FALSE(qv_debug_log_on());
  unsetenv("LUMBRA_DEBUG_LOG");
  qv_debug_log_reset();
}

}  // namespace
