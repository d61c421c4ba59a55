// Real downloads through the engine API only: nginx as the origin and pyftpdlib added as a
// cloud-space server, hubs off.
#include <atomic>
#include <filesystem>

#include "data_manager/finished_block_file.h"
#include "engine_fixture.h"
#include "interface/qv_file.h"
#include "p2sp_download/p2sp_task.h"

namespace enginetest {
namespace {
namespace engine_download_test {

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
  // The origin sends at 16 MiB/s a connection: unthrottled, its first connection alone could
  // fetch the whole file before the FTP server's pipe is opened.
  ASSERT_EQ(create_by_url(nginx_.url("/rate/16777216/film.bin"), "film.bin", &id), 0);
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

// Holds the data writes of the file thread (positioned writes; resume files are written
// sequentially) while `hold` is set.
std::atomic<bool> g_hold{false};
std::atomic<int> g_held{0};
int32_t hold_data_writes(int32_t op, const char *, int32_t, uint64_t offset, uint32_t *) {
  if (op != QV_FILE_OP_WRITE || offset == UINT64_MAX || !g_hold.load()) return 0;
  g_held.fetch_add(1);
  while (g_hold.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return 0;
}

// A deleted task's files named for removal while its close still waits for a write: the write
// completes after the removal was asked for and saves the resume file again, so the removal
// must come after the close, or the resume file is left behind.
TEST_F(EngineTest, FilesRemovedWhileTheCloseWaitsForAWriteStayRemoved) {
  const uint64_t size = 16ull << 20;
  spill(www_ + "/film.bin", make_data(size, 11));
  ASSERT_TRUE(start_nginx());
  uint32_t id = 0;
  ASSERT_EQ(create_by_url(nginx_.url("/rate/524288/film.bin"), "film.bin", &id), 0);
  ASSERT_EQ(vz_start_task(id), 0);
  const std::string qz = out_ + "film.bin.qz";
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!std::filesystem::exists(qz + ".cfg") && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(std::filesystem::exists(qz + ".cfg"));
  g_held = 0;
  g_hold = true;
  qv_set_file_fault_hook(hold_data_writes);
  while (g_held.load() == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_GT(g_held.load(), 0) << "no data write came";
  finish(id);
  ASSERT_EQ(vz_remove_tmp_file(out_.c_str(), "film.bin"), 0);
  // The completing write saves the resume file when its save interval (1 s) has passed since
  // the close's own save: hold it past that, so a removal run early is undone for certain.
  const auto release_at = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
  while (std::chrono::steady_clock::now() < release_at)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  g_hold = false;
  qv_set_file_fault_hook(nullptr);
  // The close ends, then the removal runs on its own thread.
  deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (pt_closing_task_count() != 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(pt_closing_task_count(), 0u);
  while (leftovers(out_, "film.bin") && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(std::filesystem::exists(qz));
  EXPECT_FALSE(std::filesystem::exists(qz + ".cfg"));
}

// A task stopped in range mode and continued from its files keeps the layout its resume file
// records, whatever write mode it is given before its start: the download manager now asks every
// saved film for block mode, and a film begun before in range mode must not have its units read
// as blocks. Continued in block mode, a block-mode task stays in block mode.
TEST_F(EngineTest, AContinuedTaskKeepsTheWriteModeOfItsResumeFile) {
  const uint64_t size = 8ull << 20;
  std::string data = make_data(size, 23);
  spill(www_ + "/film.bin", data);
  ASSERT_TRUE(start_nginx());
  for (uint32_t first : {0u, 1u}) {
    SCOPED_TRACE(first);
    const std::string name = "film" + std::to_string(first) + ".bin";
    uint32_t id = 0;
    // 1 MiB/s a connection: the stop falls inside the download.
    const std::string url = nginx_.url("/rate/1048576/film.bin");
    ASSERT_EQ(create_by_url(url, name, &id), 0);
    ASSERT_EQ(vz_set_task_write_mode(id, first), 0);
    ASSERT_EQ(vz_start_task(id), 0);
    engine_task_info info{};
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline &&
           (vz_get_task_info(id, &info) != 0 || info._downloaded_low < (1u << 20)))
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_GE(info._downloaded_low, 1u << 20);
    ASSERT_LT(info._downloaded_low, size);
    finish(id);
    ASSERT_TRUE(std::filesystem::exists(out_ + name + ".qz.cfg"));
    // Continued, and given the other mode.
    ASSERT_EQ(create_by_url(nginx_.url("/film.bin"), name, &id, true), 0);
    ASSERT_EQ(vz_set_task_write_mode(id, 1 - first), 0);
    ASSERT_EQ(vz_start_task(id), 0);
    info = wait_end(id, 120);
    EXPECT_EQ(info._state, static_cast<uint32_t>(PT_STATE_SUCCESS)) << info._failure_code;
    finish(id);
    if (first == 0) {
      EXPECT_TRUE(slurp(out_ + name) == data) << "the file differs";
      EXPECT_FALSE(leftovers(out_, name));
    } else {
      // Block mode: the data file stays, read in order through its resume file's block index.
      EXPECT_FALSE(std::filesystem::exists(out_ + name));
      FINISHED_BLOCK_MAP map;
      const std::string qz = out_ + name + ".qz";
      ASSERT_TRUE(finished_block_map_load((qz + ".cfg").c_str(), std::filesystem::file_size(qz),
                                          size, 0, &map));
      std::string film(size, '\0');
      int32_t fd = -1;
      ASSERT_EQ(qv_open_ex(qz.c_str(), QV_OPEN_RDONLY, &fd), 0);
      EXPECT_EQ(finished_block_map_read(fd, map, 0, size, film.data()), 0);
      qv_close_ex(fd);
      EXPECT_TRUE(film == data) << "the film differs";
    }
  }
}

}  // namespace engine_download_test
}  // namespace
}  // namespace enginetest
