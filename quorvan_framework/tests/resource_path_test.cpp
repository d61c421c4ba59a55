/*
 * Exercises the Linux resource path functions against temporary folders, so that no test writes to
 * the real home folder. The fixture only sets the environment; each test calls init_resource_path
 * itself, which lets it change a variable or the screen first. The path getters, the space queries
 * and the font map are then checked against what that call produced. The font tests add a map on
 * top of this fixture and own the keys and values put in it.
 */
#include "interface/linux/resource_path.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>

#include "common/mempool_old.h"
#include "env_guard.h"
#include "platform/folders.h"
#include "platform/screen.h"
#include "temp_dir.h"

namespace {

class ResourcePathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("LUMBRA_HOME", home_.path().c_str());
    env_.set("LUMBRA_RESOURCES", "/opt/lumbra/resources");
    // The colon-separated order matters: when both folders hold the same face, the one from
    // fonts_a_ is expected to win.
    env_.set("LUMBRA_FONT_DIRS", (fonts_a_.path() + ":" + fonts_b_.path()).c_str());
  }
  void TearDown() override {
    uninit_resource_path();
    // The main screen outlives a test, so without this reset a density of 2 would carry over into
    // the next one.
    platform::set_main_screen(platform::ScreenInfo());
  }
  void touch(const std::string &path, size_t bytes = 0) {
    std::ofstream(path) << std::string(bytes, 'x');
  }

  // Members are destroyed in reverse order, so env_ goes before the folders its values point to.
  qvtest::TempDir home_, fonts_a_, fonts_b_;
  qvtest::EnvGuard env_;
};

TEST_F(ResourcePathTest, FoldersAreFixedAndTheWritableOnesMade) {
  ASSERT_EQ(init_resource_path(), 0);
  EXPECT_STREQ(get_resource_path(), "/opt/lumbra/resources/");
  EXPECT_EQ(get_home_path(), home_.path() + "/Documents/.config/");
  EXPECT_EQ(get_temporary_path(), home_.path() + "/Library/Caches/tmp/");
  EXPECT_TRUE(platform::is_folder(get_home_path()));
  EXPECT_TRUE(platform::is_folder(get_temporary_path()));
  ASSERT_NE(get_os_version(), nullptr);
  // atoi gives 0 for text that doesn't start with a number, so this also rejects a non-numeric
  // version.
  EXPECT_GT(std::atoi(get_os_version()), 0);
  EXPECT_EQ(addSkipBackupAttributeToItemAtURL(nullptr), 1);
  EXPECT_EQ(addSkipBackupAttributeToItemAtURL((home_.path() + "/none").c_str()), 0);

  // A second launch leaves what the folders hold alone.
  touch(std::string(get_home_path()) + "keep.dat", 3);
  ASSERT_EQ(init_resource_path(), 0);
  EXPECT_TRUE(platform::path_exists(std::string(get_home_path()) + "keep.dat"));
  uninit_resource_path();
  // TearDown calls uninit_resource_path again after this, so a repeated call has to be harmless.
  EXPECT_EQ(get_home_path(), nullptr);
}

TEST_F(ResourcePathTest, DoubleDensityScreensUseTheRetinaFolder) {
  platform::set_main_screen(platform::ScreenInfo{1024, 768, 2});
  ASSERT_EQ(init_resource_path(), 0);
  EXPECT_STREQ(get_resource_path(), "/opt/lumbra/resources/retina/");
}

TEST_F(ResourcePathTest, FoldersThatCannotBeMadeFailNamingThePath) {
  // A regular file blocks folder creation at two depths: "plain" stands where the data root should
  // be, and "with-docs" is a real folder whose Documents entry is a file. The /proc case fails
  // even for root, as that filesystem takes no new folders.
  touch(home_.file("plain"));
  platform::make_folders(home_.file("with-docs"));
  touch(home_.file("with-docs/Documents"));
  struct Case {
    std::string data_root, named;
  } cases[] = {
      {"/proc", "/proc/Documents/.config/"},
      {home_.file("plain"), home_.file("plain") + "/Documents/.config/"},
      {home_.file("with-docs"), home_.file("with-docs") + "/Documents/.config/"},
  };
  for (const Case &c : cases) {
    env_.set("LUMBRA_HOME", c.data_root.c_str());
    EXPECT_EQ(init_resource_path(), -1) << c.data_root;
    EXPECT_NE(std::string(get_resource_path_error()).find("home folder " + c.named),
              std::string::npos)
        << get_resource_path_error();
  }
  // A later success clears the message.
  env_.set("LUMBRA_HOME", home_.file("fine").c_str());
  // Nothing has created "fine" yet, so success also means that missing parents are made.
  ASSERT_EQ(init_resource_path(), 0);
  EXPECT_STREQ(get_resource_path_error(), "");
}

TEST_F(ResourcePathTest, UsedAndFreeSpace) {
  ASSERT_EQ(init_resource_path(), 0);
  std::string wifi = std::string(get_home_path()) + "QZWifi/";
  ASSERT_EQ(platform::make_folders(wifi), 0);
  EXPECT_EQ(getUsedSpace("QZWifi/"), 0);
  touch(wifi + "a.mp4", 1000);
  touch(wifi + "b.mp4", 24);
  // The argument is relative to the home path, and the file sizes add up: 1000 + 24 = 1024. The
  // empty folder counted as 0 above, so the folder's own size is left out.
  EXPECT_EQ(getUsedSpace("QZWifi/"), 1024);
  EXPECT_EQ(getUsedSpace("missing/"), 0);
  EXPECT_GT(getTotalDiskSpace(), 0);
  EXPECT_LE(getFreeDiskSpace(), getTotalDiskSpace());
}

// Face names are zero-terminated UTF-16; the map orders them unit by unit.
int32_t compare_faces(void *a, void *b) {
  auto *x = static_cast<const uint16_t *>(a);
  auto *y = static_cast<const uint16_t *>(b);
  while (*x != 0 && *x == *y) ++x, ++y;
  // Both units widen to 32 bits, so the difference can't overflow. A prefix sorts first: "ab"
  // against "abc" gives 0 - 99 = -99.
  return static_cast<int32_t>(*x) - static_cast<int32_t>(*y);
}

// Keeps only the low byte of each unit, so it suits ASCII names alone; 0x0141 would come out as
// 'A'.
std::string ascii(const uint16_t *face) {
  std::string out;
  for (; *face != 0; ++face) out += static_cast<char>(*face);
  return out;
}

class FontMapTest : public ResourcePathTest {
 protected:
  void SetUp() override {
    ResourcePathTest::SetUp();
    map_init(&map_, compare_faces);
  }
  void TearDown() override {
    // The map holds bare pointers, so the keys and values are freed here, before map_clear drops
    // the entries the walk reads them from.
    for (MAP_ITERATOR it = MAP_BEGIN(map_); it != MAP_END(map_); it = MAP_NEXT(map_, it)) {
      qv_free(MAP_KEY(it));
      qv_free(MAP_VALUE(it));
    }
    map_clear(&map_);
    ResourcePathTest::TearDown();
  }
  std::map<std::string, std::string> contents() {
    std::map<std::string, std::string> out;
    for (MAP_ITERATOR it = MAP_BEGIN(map_); it != MAP_END(map_); it = MAP_NEXT(map_, it))
      out[ascii(static_cast<uint16_t *>(MAP_KEY(it)))] = static_cast<char *>(MAP_VALUE(it));
    return out;
  }
  MAP map_;
  uint16_t *default_face_ = nullptr;
};

TEST_F(FontMapTest, ListsTtfAndTtcFilesAndPicksTheDefaultFace) {
  touch(fonts_a_.file("DejaVuSans.ttf"));
  touch(fonts_a_.file("readme.txt"));
  touch(fonts_a_.file("\xFF\xFE.ttf"));                  // not UTF-8: skipped, not fatal
  touch(fonts_a_.file(std::string(260, 'l') + ".ttf"));  // path too long: skipped
  // The upper-case extension checks that matching ignores case while the stored path keeps it.
  touch(fonts_b_.file("wqy-microhei.TTC"));
  touch(fonts_b_.file("DejaVuSans.ttf"));  // the same face again: the first stays
  ASSERT_EQ(init_resource_path(), 0);
  EXPECT_EQ(init_font_family_map(&map_, &default_face_), 0);
  std::map<std::string, std::string> faces = contents();
  EXPECT_EQ(faces, (std::map<std::string, std::string>{
                       {"DejaVuSans", fonts_a_.file("DejaVuSans.ttf")},
                       {"wqy-microhei", fonts_b_.file("wqy-microhei.TTC")}}));
  ASSERT_NE(default_face_, nullptr);
  // DejaVuSans comes first in both folder order and sort order, so the default isn't simply the
  // first face.
  EXPECT_EQ(ascii(default_face_), "wqy-microhei");
  EXPECT_EQ(init_font_family_map(nullptr, &default_face_), 1);
}

TEST_F(FontMapTest, FoldersWithoutFontsGiveAnEmptyMapAndEmptyFoldersFail) {
  ASSERT_EQ(init_resource_path(), 0);
  EXPECT_EQ(init_font_family_map(&map_, &default_face_), 1);  // nothing in either folder
  touch(fonts_a_.file("notes.txt"));
  // One file of any kind turns the result from 1 to 0, even though it adds no face.
  EXPECT_EQ(init_font_family_map(&map_, &default_face_), 0);
  EXPECT_EQ(map_size(&map_), 0u);
  EXPECT_EQ(default_face_, nullptr);
}

TEST_F(FontMapTest, TheSystemFontsAreThere) {
  env_.set("LUMBRA_FONT_DIRS", nullptr);
  ASSERT_EQ(init_resource_path(), 0);
  ASSERT_EQ(init_font_family_map(&map_, &default_face_), 0);
  std::map<std::string, std::string> faces = contents();
  // Indexing a missing face yields an empty string, so an absent font shows up as a path mismatch.
  // Both fonts must be installed at exactly these paths.
  EXPECT_EQ(faces["DejaVuSans"], "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf");
  EXPECT_EQ(faces["wqy-microhei"], "/usr/share/fonts/truetype/wqy/wqy-microhei.ttc");
  ASSERT_NE(default_face_, nullptr);
  EXPECT_EQ(ascii(default_face_), platform::kDefaultFontFace);
}

}  // namespace
