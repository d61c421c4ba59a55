/*
 * Round-trips generated text through the gzip command and the module's decompression, then damages
 * the archive to check the error code and that both files survive.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "quorvan_gz.h"
#include "temp_dir.h"

namespace {

std::string read_all(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(QuorvanGz, UnpacksAGzipBodyAndRefusesADamagedOne) {
  qvtest::TempDir dir;
  std::string text;
  for (int i = 0; i < 5000; ++i) text += "<item id=\"" + std::to_string(i) + "\"/>\n";
  // The temporary stream closes at the end of this statement, so the text is on disk before gzip
  // reads it.
  std::ofstream(dir.file("body.xml"), std::ios::binary) << text;
  ASSERT_EQ(std::system(("gzip -k " + dir.file("body.xml")).c_str()), 0);
  std::string gz = dir.file("body.xml.gz"), out = dir.file("body.xml.temp");
  ASSERT_EQ(qv_uncompress_file(gz.c_str(), out.c_str()), 0);
  EXPECT_EQ(read_all(out), text);

  std::string packed = read_all(gz);
  // Cuts the 8-byte trailer and the last 12 bytes of compressed data, so the stream ends early:
  // -1, not -3.
  std::ofstream(gz, std::ios::binary | std::ios::trunc) << packed.substr(0, packed.size() - 20);
  EXPECT_EQ(qv_uncompress_file(gz.c_str(), out.c_str()), -1);
  EXPECT_NE(std::ifstream(gz).good(), false);  // the source stays
  EXPECT_EQ(read_all(out), text);              // and so does the earlier result
}

}  // namespace
