// The decoders' warm-up at the program's start: the built-in film is decoded (a picture and
// sound) even though the engine's byte source reads only the films of playback slots, and its
// temporary file is gone after.
#include <dirent.h>
#include <gtest/gtest.h>

#include <string>

#include "ozm_decoder/dec_proxy.h"
#include "ozm_decoder/decoder_warm_up.h"
#include "ozm_decoder/ffmpeg_input.h"
#include "temp_dir.h"

namespace dec_warm_up_test {

int g_refused = 0;

// As the engine's byte source does for a name no playback slot holds: nothing is read.
void *refuse_open(const char *) {
  ++g_refused;
  return nullptr;
}

void close_nothing(void *) {}
int32_t read_nothing(void *, int32_t, void *) {
  return -1;
}
int64_t no_length(void *) {
  return -1;
}
int64_t seek_nowhere(int64_t, void *) {
  return -1;
}

int32_t files_in(const std::string &folder) {
  int32_t n = 0;
  if (DIR *d = opendir(folder.c_str())) {
    while (dirent *e = readdir(d))
      n += std::string(e->d_name) != "." && std::string(e->d_name) != "..";
    closedir(d);
  }
  return n;
}

TEST(DecoderWarmUp, DecodesItsFilmBesideTheByteSourceAndLeavesNoFile) {
  qvtest::TempDir dir;
  const mif_io_ops saved = get_http_io_func();
  set_http_io_func(refuse_open, close_nothing, read_nothing, no_length, seek_nowhere);
  EXPECT_EQ(dec_warm_up_start(nullptr), 1);
  EXPECT_EQ(dec_warm_up_wait(), 0);  // not started
  ASSERT_EQ(dec_warm_up_start(dir.path().c_str()), 0);
  EXPECT_EQ(dec_warm_up_wait(), 1);
  // Once per process: a second start does nothing.
  EXPECT_EQ(dec_warm_up_start(dir.path().c_str()), 0);
  EXPECT_EQ(dec_warm_up_wait(), 1);
  set_http_io_func(saved.open, saved.close, saved.read, saved.get_length, saved.seek);
  EXPECT_EQ(g_refused, 0);
  EXPECT_EQ(files_in(dir.path()), 0);
}

}  // namespace dec_warm_up_test
