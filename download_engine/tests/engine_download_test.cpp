// Real downloads through the engine API only: nginx as the origin and pyftpdlib added as a
// cloud-space server, hubs off.
#include <filesystem>

#include "engine_fixture.h"

namespace enginetest {
namespace {

bool leftovers(const std::string &dir, const std::string &name) {
  return std::filesystem::exists(dir + name + ".qz") ||
         std::filesystem::exists(dir + name + ".qz.cfg");
}

size_t count_of(const std::string &text, const std::string &what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST_F(EngineTest, OriginAndFtpServerDownloadOneFileTogether) {
  const uint64_t size = 200ull << 20;
  std::string data = make_data(size, 7);
  spill(www_ + "/film.bin", data);
  ASSERT_TRUE(start_nginx());
  ASSERT_TRUE(start_ftp());
  uint32_t id = 0;
  ASSERT_EQ(create_by_url(nginx_.url("/film.bin"), "film.bin", &id), 0);
  EXPECT_EQ(id, 1u);
  std::string ftp_url = ftp_.url("/film.bin");
  ENGINE_TASK_RESOURCE res{};
  res._kind = 0;
  res._url = ftp_url.c_str();
  res._url_len = static_cast<uint32_t>(ftp_url.size());
  ASSERT_EQ(vz_start_task(id), 0);
  ASSERT_EQ(vz_add_task_resource(id, &res), 0);
  engine_task_info info = wait_end(id, 600);
  EXPECT_EQ(info._state, static_cast<uint32_t>(PT_STATE_SUCCESS)) << info._failure_code;
  EXPECT_EQ((static_cast<uint64_t>(info._file_size_high) << 32) | info._file_size_low, size);
  EXPECT_EQ((static_cast<uint64_t>(info._downloaded_high) << 32) | info._downloaded_low, size);
  finish(id);
  EXPECT_TRUE(slurp(out_ + "film.bin") == data) << "the file differs";
  EXPECT_FALSE(leftovers(out_, "film.bin"));
  // Both servers served ranges of it.
  EXPECT_GT(count_of(nginx_.access_log(), " 206"), 0u) << nginx_.access_log();
  EXPECT_GT(count_of(ftp_.command_log(), "RETR film.bin"), 0u) << ftp_.command_log();
}

TEST_F(EngineTest, SmallAndOddSizesSucceed) {
  ASSERT_TRUE(start_nginx());
  const uint64_t sizes[] = {1, 16383, 61441};
  for (uint64_t size : sizes) {
    SCOPED_TRACE(size);
    std::string name = "f" + std::to_string(size) + ".bin";
    std::string data = make_data(size, size);
    spill(www_ + "/" + name, data);
    uint32_t id = 0;
    ASSERT_EQ(create_by_url(nginx_.url("/" + name), name, &id), 0);
    ASSERT_EQ(vz_start_task(id), 0);
    engine_task_info info = wait_end(id, 60);
    EXPECT_EQ(info._state, static_cast<uint32_t>(PT_STATE_SUCCESS)) << info._failure_code;
    finish(id);
    EXPECT_TRUE(slurp(out_ + name) == data);
    EXPECT_FALSE(leftovers(out_, name));
  }
}

}  // namespace
}  // namespace enginetest
