/*
 * Checks where the platform layer puts its data, resource and font folders for given environment
 * variables, then runs its folder and file-URL helpers. The folder cases compare whole paths as
 * strings, so one stray trailing slash in a result fails them. Variables are set through a local
 * qvtest::EnvGuard, and file work stays below a qvtest::TempDir.
 */
#include "platform/folders.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include "env_guard.h"
#include "temp_dir.h"

namespace platform {
namespace {

TEST(Folders, DataRootFollowsTheEnvironment) {
  struct Case {
    // LUMBRA_HOME wins and is used without a suffix, only losing its trailing slash. Next comes
    // XDG_DATA_HOME if absolute, then HOME. Relative XDG values are passed over, and empty strings
    // count as absent.
    const char *lumbra_home, *xdg, *home, *expected;
  } cases[] = {
      {"/data/lh/", "/x", "/h", "/data/lh"},
      {nullptr, "/x/share", "/h", "/x/share/lumbra-hd"},
      {nullptr, "relative", "/h", "/h/.local/share/lumbra-hd"},
      {nullptr, nullptr, "/home/u", "/home/u/.local/share/lumbra-hd"},
      {"", "", "/home/u/", "/home/u/.local/share/lumbra-hd"},
  };
  for (const Case &c : cases) {
    // Each row sets all three variables, so neither the machine's own values nor the previous row
    // can decide the result.
    qvtest::EnvGuard env;
    env.set("LUMBRA_HOME", c.lumbra_home);
    env.set("XDG_DATA_HOME", c.xdg);
    env.set("HOME", c.home);
    EXPECT_EQ(data_root(), c.expected);
    EXPECT_EQ(documents_folder(), std::string(c.expected) + "/Documents");
    EXPECT_EQ(library_folder(), std::string(c.expected) + "/Library");
  }
}

TEST(Folders, WithoutHomeTheDataRootComesFromThePasswordDatabase) {
  struct passwd *entry = getpwuid(getuid());
  ASSERT_NE(entry, nullptr);
  // getpwuid returns storage that a later call may overwrite, so the path is copied before
  // data_root() runs.
  std::string expected = std::string(entry->pw_dir) + "/.local/share/lumbra-hd";
  // The cast gives both list elements one type; a bare nullptr beside "" would not compile here.
  for (const char *home : {static_cast<const char *>(nullptr), ""}) {
    qvtest::EnvGuard env;
    env.set("LUMBRA_HOME", nullptr);
    env.set("XDG_DATA_HOME", nullptr);
    env.set("HOME", home);
    EXPECT_EQ(data_root(), expected);
    EXPECT_EQ(data_root().rfind("/tmp/", 0), std::string::npos);
  }
}

TEST(Folders, ResourceAndFontFoldersHaveOverrides) {
  qvtest::EnvGuard env;
  env.set("LUMBRA_RESOURCES", "/opt/res/");
  // Splitting at colons gives "/f/a/", "" and "/f/b"; the empty piece is dropped and the slash
  // trimmed, leaving two folders.
  env.set("LUMBRA_FONT_DIRS", "/f/a/::/f/b");
  EXPECT_EQ(resource_folder(), "/opt/res");
  EXPECT_EQ(system_font_folders(), (std::vector<std::string>{"/f/a", "/f/b"}));
  env.set("LUMBRA_RESOURCES", nullptr);
  env.set("LUMBRA_FONT_DIRS", nullptr);
  EXPECT_NE(resource_folder().find("resources"), std::string::npos);
  EXPECT_EQ(system_font_folders(), (std::vector<std::string>{"/usr/share/fonts/truetype/dejavu",
                                                             "/usr/share/fonts/truetype/wqy"}));
}

TEST(Folders, MakeListAndMeasure) {
  qvtest::TempDir dir;
  std::string deep = dir.file("a/b/c");
  EXPECT_EQ(make_folders(deep), 0);
  EXPECT_EQ(make_folders(deep), 0);  // already there
  EXPECT_TRUE(is_folder(deep));
  { std::ofstream(dir.file("a/file.bin")) << "12345"; }
  EXPECT_NE(make_folders(dir.file("a/file.bin/x")), 0);

  std::vector<FolderEntry> entries;
  ASSERT_EQ(list_folder(dir.file("a"), &entries), 0);
  // Two entries means "." and ".." are left out. The loop accepts either order.
  ASSERT_EQ(entries.size(), 2u);
  for (const FolderEntry &e : entries) {
    if (e.name == "file.bin") {
      EXPECT_FALSE(e.is_folder);
      EXPECT_EQ(e.size, 5u);
    } else {
      EXPECT_EQ(e.name, "b");
      EXPECT_TRUE(e.is_folder);
    }
  }
  EXPECT_NE(list_folder(dir.file("missing"), &entries), 0);

  EXPECT_EQ(check_folder_writable(deep), 0);
  EXPECT_EQ(check_folder_writable(deep + "/"), 0);
  EXPECT_EQ(check_folder_writable(dir.file("a/file.bin")), ENOTDIR);
  EXPECT_EQ(check_folder_writable(dir.file("missing")), ENOENT);
  ASSERT_EQ(list_folder(deep, &entries), 0);
  // The vector was used by earlier listings, so this also shows that no old entries linger.
  EXPECT_TRUE(entries.empty());  // the probe files are gone

  uint64_t free_bytes = 0, total = 0;
  EXPECT_EQ(disk_space(dir.path(), &free_bytes, &total), 0);
  EXPECT_GT(total, 0u);
  EXPECT_LE(free_bytes, total);
}

TEST(Folders, FileUrlsRoundTrip) {
  // The percent sign must itself become %25, or "%d" would read as an escape on the way back.
  EXPECT_EQ(file_url_from_path("/a b/c%d.mp4"), "file:///a%20b/c%25d.mp4");
  std::string path;
  for (const char *p : {"/a/b/c.mp4", "/sp ace/#hash?.mkv", "/\xE4\xB8\xAD.avi"}) {
    ASSERT_TRUE(path_from_file_url(file_url_from_path(p), &path));
    EXPECT_EQ(path, p);
  }
  EXPECT_TRUE(path_from_file_url("file://localhost/x", &path));
  EXPECT_EQ(path, "/x");
  EXPECT_FALSE(path_from_file_url("http://host/x", &path));
  EXPECT_FALSE(path_from_file_url("file://other/x", &path));
  // A decoded NUL would cut the path short in C file calls, so the URL is refused.
  EXPECT_FALSE(path_from_file_url("file:///nul%00byte", &path));
}

}  // namespace
}  // namespace platform
