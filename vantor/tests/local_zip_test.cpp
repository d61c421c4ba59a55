// Archive extraction from the local library's tap: target names, the size and space checks with
// their messages, the worker's end events through the wait window, cancelling with the window's
// button while the worker is between blocks, and leaving the library during an extraction.
#include "local_zip.h"

#include <gtest/gtest.h>
#include <png.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "Unpacker.h"
#include "eui/eui_mtree.h"
#include "framework_fixture.h"
#include "interface/linux/resource_path.h"
#include "msg_wnd.h"
#include "resourcemanager/resource_manager.h"
#include "temp_dir.h"
#include "widget/widget.h"
#include "window/window.h"
#include "zip/zip_fixture.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using ziptest::make_archive;
using ziptest::read_file;
using ziptest::tree;

TEST(LocalZipTarget, SmallestFreeNumberAndEmptyBase) {
  qvtest::TempDir dir;
  std::string folder = dir.path() + "/";
  EXPECT_EQ(local_zip_target_name(folder, "film"), folder + "film");
  fs::create_directories(folder + "film");
  fs::create_directories(folder + "film_1");
  EXPECT_EQ(local_zip_target_name(folder, "film"), folder + "film_2");
  for (int n = 2; n <= 10; ++n) ziptest::write_file(folder + "film_" + std::to_string(n), "x");
  EXPECT_EQ(local_zip_target_name(folder, "film"), folder + "film_11");
  // An archive named ".zip": its base is empty and never names the folder itself.
  EXPECT_EQ(local_zip_target_name(folder, ""), folder + "_1");
  fs::create_directories(folder + "_1");
  EXPECT_EQ(local_zip_target_name(folder, ""), folder + "_2");
  EXPECT_EQ(local_zip_target_name(folder + "missing/", "film"), "");
}

int64_t g_free_bytes = 0;
int64_t free_bytes(void) {
  return g_free_bytes;
}

std::atomic<int> g_worker_ends{0};
void on_worker_end(int32_t) {
  ++g_worker_ends;
}

std::vector<std::string> g_extracted;
void on_extracted(void *, const local_zip_job *job) {
  g_extracted.push_back(job->target);
}

// Holds the worker at its fifth block until the test lets it go.
std::mutex g_mutex;
std::condition_variable g_cv;
std::atomic<int> g_blocks{0};
bool g_reached = false;
bool g_go = false;
void pause_at_fifth_block(void) {
  if (++g_blocks != 5) return;
  std::unique_lock<std::mutex> lock(g_mutex);
  g_reached = true;
  g_cv.notify_all();
  g_cv.wait(lock, [] { return g_go; });
}

class LocalZipTest : public qvtest::FrameworkTest {
 protected:
  void SetUp() override {
    FrameworkTest::SetUp();
    if (HasFatalFailure()) return;
    docs_ = dir_.path() + "/Documents/";
    fs::create_directories(docs_);
    g_free_bytes = int64_t(1) << 40;
    g_worker_ends = 0;
    g_extracted.clear();
    g_blocks = 0;
    g_reached = false;
    g_go = false;
    local_zip_set_free_space_source(free_bytes);
    local_zip_set_worker_end_hook(on_worker_end);
    host_.extracted = on_extracted;
  }
  void TearDown() override {
    release_worker();
    // A worker still running ends before the host goes.
    wait_for([&] { return g_worker_ends.load() >= started_; });
    unpacker_set_block_hook(nullptr);
    local_zip_inactivate(&host_);
    idle();
    app_common_destory_g_wnd();
    local_zip_set_free_space_source(nullptr);
    local_zip_set_worker_end_hook(nullptr);
    FrameworkTest::TearDown();
  }

  template <typename Cond>
  bool wait_for(Cond cond) {
    auto deadline = Clock::now() + std::chrono::seconds(60);
    while (!cond() && Clock::now() < deadline) app_->run_loop().run_pass(20);
    idle();
    return cond();
  }
  void release_worker() {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_go = true;
    g_cv.notify_all();
  }
  bool wait_for_pause() {
    std::unique_lock<std::mutex> lock(g_mutex);
    return g_cv.wait_for(lock, std::chrono::seconds(60), [] { return g_reached; });
  }

  int32_t tap(const std::string &name) {
    int32_t r = local_zip_item_click(&host_, name.c_str(), (docs_ + name).c_str(), 0, 0);
    if (r == 0) ++started_;
    return r;
  }
  // The end of the started extractions and of their events.
  bool finished() {
    return wait_for([&] { return g_worker_ends.load() >= started_ && host_.wait_wnd == nullptr; });
  }
  std::string message() {
    const char *text = app_common_msg_wnd_text();
    return text != nullptr ? text : "";
  }
  void close_message() { app_common_destory_g_wnd(); }
  void click(int x, int y) {
    down(float(x), float(y + WIDGET_STATUS_BAR_HEIGHT));
    up(float(x), float(y + WIDGET_STATUS_BAR_HEIGHT));
  }

  qvtest::TempDir dir_;
  std::string docs_;
  local_zip_host host_;
  int started_ = 0;
};

TEST_F(LocalZipTest, UnpacksBesideTenTakenNamesAndDeletesTheArchive) {
  ASSERT_TRUE(make_archive("gbk", docs_ + "film.zip"));
  fs::create_directories(docs_ + "film");
  for (int n = 1; n <= 10; ++n) fs::create_directories(docs_ + "film_" + std::to_string(n));
  ASSERT_EQ(tap("film.zip"), 0);
  EXPECT_NE(host_.wait_wnd, nullptr);
  ASSERT_TRUE(finished());
  EXPECT_EQ(message(), LOCAL_ZIP_DONE);
  EXPECT_FALSE(fs::exists(docs_ + "film.zip"));
  EXPECT_EQ(read_file(docs_ + "film_11/中文影片.txt"), "gbk name");
  EXPECT_EQ(read_file(docs_ + "film_11/folder/inside/file.txt"), "backslashes");
  EXPECT_EQ(g_extracted, std::vector<std::string>{docs_ + "film_11"});
  EXPECT_EQ(host_.cancel_flag.load(), 0);
}

TEST_F(LocalZipTest, EmptyBaseUnpacksIntoNumberedFolderAndFailureKeepsTheFolder) {
  ASSERT_TRUE(make_archive("plain", docs_ + ".zip"));
  ziptest::write_file(docs_ + "other.txt", "mine");
  ASSERT_EQ(tap(".zip"), 0);
  ASSERT_TRUE(finished());
  EXPECT_EQ(message(), LOCAL_ZIP_DONE);
  EXPECT_EQ(read_file(docs_ + "_1/a.txt"), "alpha");
  close_message();

  // A failing ".zip" removes only the folder it made, never the archive's own folder.
  ASSERT_TRUE(make_archive("bad_crc", docs_ + ".zip"));
  ASSERT_EQ(tap(".zip"), 0);
  ASSERT_TRUE(finished());
  EXPECT_EQ(message(), LOCAL_ZIP_FAILED);
  EXPECT_EQ(tree(docs_),
            (std::set<std::string>{".zip", "other.txt", "_1/", "_1/a.txt", "_1/b/", "_1/b/c.txt"}));
}

TEST_F(LocalZipTest, HostileArchiveFailuresAndLyingSizes) {
  struct Case {
    const char *kind;
    const char *message;
  };
  const Case cases[] = {{"hostile", LOCAL_ZIP_DONE},
                        {"lying_small", LOCAL_ZIP_FAILED},
                        {"lying_large", LOCAL_ZIP_FAILED},
                        {"empty", LOCAL_ZIP_FAILED}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.kind);
    std::string name = std::string(c.kind) + ".zip";
    ASSERT_TRUE(make_archive(c.kind, docs_ + name));
    ASSERT_EQ(tap(name), 0);
    ASSERT_TRUE(finished());
    EXPECT_EQ(message(), c.message);
    close_message();
  }
  // Only the hostile archive's entries that stay inside came out; failed targets are gone.
  EXPECT_EQ(tree(dir_.path()),
            (std::set<std::string>{
                "Documents/", "Documents/lying_small.zip", "Documents/lying_large.zip",
                "Documents/empty.zip", "Documents/hostile/", "Documents/hostile/ok.txt",
                "Documents/hostile/a/", "Documents/hostile/a/b.txt", "Documents/hostile/nested/",
                "Documents/hostile/nested/inner.txt"}));
}

// Names that Linux holds are written, a link among them; an entry the file system cannot hold
// fails the extraction: the archive stays, its folder goes and "解压失败" is shown.
TEST_F(LocalZipTest, EveryEntryIsWrittenOrTheArchiveStaysAndTheFailureShows) {
  ASSERT_TRUE(make_archive("names", docs_ + "names.zip"));
  ASSERT_EQ(tap("names.zip"), 0);
  ASSERT_TRUE(finished());
  EXPECT_EQ(message(), LOCAL_ZIP_DONE);
  close_message();
  EXPECT_EQ(tree(docs_), (std::set<std::string>{"names/", "names/Ep 1: Pilot.mkv",
                                                "names/what?.txt", "names/latest.mkv -> link"}));
  EXPECT_EQ(read_file(docs_ + "names/latest.mkv"), "pilot");

  ASSERT_TRUE(make_archive("names_too_long", docs_ + "long.zip"));
  ASSERT_EQ(tap("long.zip"), 0);
  ASSERT_TRUE(finished());
  EXPECT_EQ(message(), LOCAL_ZIP_FAILED);
  EXPECT_TRUE(fs::exists(docs_ + "long.zip"));
  EXPECT_FALSE(fs::exists(docs_ + "long"));
}

TEST_F(LocalZipTest, SizeAndSpaceChecks) {
  // A sparse archive file of 4 GiB - 1 bytes is refused before anything else.
  std::string huge = docs_ + "huge.zip";
  ziptest::write_file(huge, "");
  ASSERT_EQ(truncate(huge.c_str(), 4294967295LL), 0);
  EXPECT_EQ(tap("huge.zip"), 1);
  EXPECT_EQ(message(), LOCAL_ZIP_TOO_LARGE);
  EXPECT_EQ(host_.wait_wnd, nullptr);
  close_message();

  ASSERT_TRUE(make_archive("plain", docs_ + "film.zip"));  // 12 bytes unpacked
  g_free_bytes = 12 + 104857600;
  EXPECT_EQ(tap("film.zip"), 1);
  EXPECT_EQ(message(), LOCAL_ZIP_NO_SPACE);
  close_message();
  // Sizes that a lying archive declares near 6 GiB are compared in 64 bits.
  ASSERT_TRUE(make_archive("declared_huge", docs_ + "claims.zip"));
  g_free_bytes = int64_t(2 * 0xC0000000ull) + 104857600;
  EXPECT_EQ(tap("claims.zip"), 1);
  EXPECT_EQ(message(), LOCAL_ZIP_NO_SPACE);
  close_message();
  EXPECT_EQ(tree(docs_), (std::set<std::string>{"huge.zip", "film.zip", "claims.zip"}));

  g_free_bytes = 12 + 104857600 + 1;
  ASSERT_EQ(tap("film.zip"), 0);
  ASSERT_TRUE(finished());
  EXPECT_EQ(message(), LOCAL_ZIP_DONE);
}

TEST_F(LocalZipTest, CancelButtonStopsBetweenBlocksAndKeepsArchiveAndPartialFolder) {
  ASSERT_TRUE(make_archive("sized", docs_ + "film.zip", "3 200000"));
  unpacker_set_block_hook(pause_at_fifth_block);
  ASSERT_EQ(tap("film.zip"), 0);
  ASSERT_TRUE(wait_for_pause());
  // The wait window covers row 32 of the main table (filled with its colour where no picture is
  // loaded), and nothing around it.
  platform::Image shot = snapshot();
  auto pixel = [&](int x, int y) { return shot.at(x, y + WIDGET_STATUS_BAR_HEIGHT) | 0xFF000000u; };
  EXPECT_EQ(pixel(380, 310), 0xFF203048u);
  EXPECT_EQ(pixel(640, 440), 0xFF203048u);
  EXPECT_NE(pixel(360, 290), 0xFF203048u);
  EXPECT_NE(pixel(660, 455), 0xFF203048u);
  // "取消" at the window's row 33, the window at row 32 ({370, 300, ...}).
  click(370 + 139, 300 + 110);
  EXPECT_EQ(host_.cancel_flag.load(), 1);
  release_worker();
  ASSERT_TRUE(finished());
  EXPECT_EQ(message(), LOCAL_ZIP_FAILED);
  EXPECT_EQ(host_.cancel_flag.load(), 0);
  EXPECT_TRUE(fs::exists(docs_ + "film.zip"));
  EXPECT_EQ(fs::file_size(docs_ + "film/f000.bin"), 4u * UNPACKER_BLOCK_SIZE);
  close_message();

  // A second tap starts over into the next free name.
  unpacker_set_block_hook(nullptr);
  ASSERT_EQ(tap("film.zip"), 0);
  ASSERT_TRUE(finished());
  EXPECT_EQ(message(), LOCAL_ZIP_DONE);
  EXPECT_EQ(fs::file_size(docs_ + "film_1/f002.bin"), 200000u);
  EXPECT_FALSE(fs::exists(docs_ + "film.zip"));
}

TEST_F(LocalZipTest, LeavingTheLibraryStopsWithoutMessage) {
  ASSERT_TRUE(make_archive("sized", docs_ + "film.zip", "2 200000"));
  unpacker_set_block_hook(pause_at_fifth_block);
  ASSERT_EQ(tap("film.zip"), 0);
  ASSERT_TRUE(wait_for_pause());
  local_zip_inactivate(&host_);
  EXPECT_EQ(host_.wait_wnd, nullptr);
  release_worker();
  ASSERT_TRUE(wait_for([&] { return g_worker_ends.load() == 1; }));
  idle();
  EXPECT_EQ(app_common_msg_wnd_text(), nullptr);
  EXPECT_TRUE(fs::exists(docs_ + "film.zip"));
  // Entering the library again clears the flag.
  local_zip_activate(&host_);
  EXPECT_EQ(host_.cancel_flag.load(), 0);
}

// The wait window with the program's pictures and fonts: its picture, title, text and button
// caption over the window's rectangle, and screenshots for a person to look at.
class LocalZipScreenTest : public LocalZipTest {
 protected:
  void SetUp() override {
    LocalZipTest::SetUp();
    if (HasFatalFailure()) return;
    setenv("LUMBRA_HOME", (dir_.path() + "/root").c_str(), 1);
    setenv("LUMBRA_RESOURCES", VANTOR_RESOURCES, 1);
    ASSERT_EQ(init_resource_path(), 0);
    ASSERT_EQ(eui_mtree_alloctor_init(), 0);
    ASSERT_EQ(resourcemanager_init(1 << 24), 0);
    load_resource_from_xmlfile((std::string(get_resource_path()) + "common_res.xml").c_str());
  }
  void TearDown() override {
    LocalZipTest::TearDown();
    resourcemanager_uninit();
    eui_mtree_alloctor_uninit();
    uninit_resource_path();
    unsetenv("LUMBRA_HOME");
    unsetenv("LUMBRA_RESOURCES");
  }
  static uint32_t at(const platform::Image &shot, int x, int y) {
    return shot.at(x, y + WIDGET_STATUS_BAR_HEIGHT) | 0xFF000000u;
  }
  static void save(const platform::Image &image, const char *name) {
    fs::create_directories(VANTOR_SCREENS);
    png_image img;
    memset(&img, 0, sizeof img);
    img.version = PNG_IMAGE_VERSION;
    img.width = png_uint_32(image.width);
    img.height = png_uint_32(image.height);
    img.format = PNG_FORMAT_BGRA;
    std::vector<uint32_t> opaque(image.pixels);
    for (uint32_t &p : opaque) p |= 0xFF000000u;
    png_image_write_to_file(&img, (std::string(VANTOR_SCREENS) + "/" + name).c_str(), 0,
                            opaque.data(), 0, nullptr);
  }
};

TEST_F(LocalZipScreenTest, WaitWindowPicturesAndTexts) {
  ASSERT_TRUE(make_archive("sized", docs_ + "film.zip", "2 200000"));
  unpacker_set_block_hook(pause_at_fifth_block);
  platform::Image before = snapshot();
  ASSERT_EQ(tap("film.zip"), 0);
  ASSERT_TRUE(wait_for_pause());
  ASSERT_NE(get_resource2("msg_wnd", "bg"), nullptr);
  platform::Image shot = snapshot();
  save(shot, "zip_wait_window.png");
  // The background picture covers the plain fill; the text row differs from the picture beside
  // it somewhere (the text is drawn); outside the window the screen stays as it was.
  EXPECT_NE(at(shot, 380, 310), 0xFF203048u);
  EXPECT_EQ(at(shot, 360, 290), at(before, 360, 290));
  EXPECT_EQ(at(shot, 300, 200), at(before, 300, 200));
  bool text_drawn = false;
  for (int x = 370 + 23; x < 370 + 258 && !text_drawn; ++x)
    for (int y = 300 + 51; y < 300 + 85 && !text_drawn; ++y)
      text_drawn = at(shot, x, y) != at(shot, 370 + 12, y);
  EXPECT_TRUE(text_drawn);
  // The button's caption is drawn in its row; a tap on it cancels.
  bool caption_drawn = false;
  for (int x = 370 + 71; x < 370 + 207 && !caption_drawn; ++x)
    for (int y = 300 + 89; y < 300 + 130 && !caption_drawn; ++y)
      caption_drawn = at(shot, x, y) != at(shot, 370 + 12, y);
  EXPECT_TRUE(caption_drawn);
  click(370 + 139, 300 + 110);
  EXPECT_EQ(host_.cancel_flag.load(), 1);
  release_worker();
  ASSERT_TRUE(finished());
  EXPECT_EQ(message(), LOCAL_ZIP_FAILED);
  save(snapshot(), "zip_failed_message.png");
}

}  // namespace
