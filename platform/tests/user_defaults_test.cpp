/*
 * Checks a key=value settings file by writing through one UserDefaults and reading back through
 * another, or by looking at the file itself. A set reaches the disk at once, with no separate save
 * call, while stored values are read by calling load. Zero means success throughout.
 */
#include "platform/user_defaults.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "platform/folders.h"
#include "temp_dir.h"

namespace platform {
namespace {

TEST(UserDefaults, ValuesSurviveAReloadWithTheirEscapes) {
  qvtest::TempDir dir;
  std::string path = dir.file("prefs/defaults.conf");  // the folder is made on first write
  {
    UserDefaults d(path);
    // The value holds the separator, a backslash and both line-end characters, which would break a
    // line-based file if written unescaped.
    EXPECT_EQ(d.set_string("token", "a=b\\c\nd\re"), 0);
    EXPECT_EQ(d.set_integer("count", -42), 0);
    EXPECT_EQ(d.set_string("empty", ""), 0);
    EXPECT_EQ(d.set_string("gone", "x"), 0);
    EXPECT_EQ(d.remove("gone"), 0);
  }
  // A second object, so the values can only come from the file.
  UserDefaults d(path);
  EXPECT_EQ(d.load(), 0);
  EXPECT_EQ(d.string_for_key("token").value_or("?"), "a=b\\c\nd\re");
  EXPECT_EQ(d.integer_for_key("count"), -42);
  // The fallback "?" tells a stored empty string from a missing key.
  EXPECT_EQ(d.string_for_key("empty").value_or("?"), "");
  EXPECT_FALSE(d.string_for_key("gone").has_value());
  EXPECT_FALSE(d.bool_for_key("token"));  // not a number
}

TEST(UserDefaults, KeysThatCannotBeStoredAreRefused) {
  qvtest::TempDir dir;
  UserDefaults d(dir.file("d.conf"));
  for (const char *key : {"", "a=b", "line\nbreak", "tab\tkey"}) {
    EXPECT_NE(d.set_string(key, "v"), 0) << key;
  }
  EXPECT_FALSE(path_exists(dir.file("d.conf")));
}

TEST(UserDefaults, RewriteLeavesOneFileWithItsModeAndSkipsBadLines) {
  qvtest::TempDir dir;
  std::string path = dir.file("secrets.conf");
  {
    std::ofstream out(path);
    // Only the last line is usable; the other two are skipped without making load fail.
    out << "no equals sign\n=empty key\nkept=1\n";
  }
  UserDefaults d(path, 0600);
  EXPECT_EQ(d.load(), 0);
  EXPECT_EQ(d.integer_for_key("kept"), 1);
  EXPECT_EQ(d.set_string("new", "2"), 0);
  std::vector<FolderEntry> entries;
  ASSERT_EQ(list_folder(dir.path(), &entries), 0);
  ASSERT_EQ(entries.size(), 1u);  // no temporary file left behind
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The stream above created the file without asking for a mode, so 0600 comes from the
  // constructor argument, applied by the rewrite.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "kept=1\nnew=2\n");
}

TEST(UserDefaults, MissingFileLoadsEmpty) {
  qvtest::TempDir dir;
  UserDefaults d(dir.file("none.conf"));
  // A missing file is not an error.
  EXPECT_EQ(d.load(), 0);
  EXPECT_FALSE(d.string_for_key("x").has_value());
}

}  // namespace
}  // namespace platform
