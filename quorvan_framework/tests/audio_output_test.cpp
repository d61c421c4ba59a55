// The system audio output on the machine's own device: what reaches the terminal when it
// opens. On a machine without a sound card the device fails to open and the output falls back
// to a silent one.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "audio/linux/audio_device.h"
#include "text_lines.h"

namespace audio_output_test {

// Sends a standard stream (fd 1 or 2) to a temporary file until taken back.
class StreamCapture {
 public:
  explicit StreamCapture(int fd) : fd_(fd) {
    std::fflush(nullptr);
    file_ = std::tmpfile();
    saved_ = dup(fd_);
    dup2(fileno(file_), fd_);
  }
  std::string take() {
    std::fflush(nullptr);
    dup2(saved_, fd_);
    close(saved_);
    std::string text;
    std::rewind(file_);
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) text.append(buf, n);
    std::fclose(file_);
    return text;
  }

 private:
  int fd_;
  int saved_;
  FILE *file_;
};

using qvtest::count_lines_with;

TEST(AudioOutputTest, OpeningTwiceSaysAtMostOneLineOfOursAndNothingOfTheLibraries) {
  // The machine's own device, as a person's run opens it.
  unsetenv("ALSOFT_DRIVERS");
  audio_output_use_manual(0);
  StreamCapture out(1);
  StreamCapture err(2);
  int32_t kinds[2] = {AUDIO_OUTPUT_NONE, AUDIO_OUTPUT_NONE};
  for (int32_t &kind : kinds) {
    ASSERT_EQ(audio_output_open(), 0);
    kind = audio_output_kind();
    audio_output_close();
  }
  const std::string said_err = err.take();
  const std::string said_out = out.take();
  EXPECT_EQ(said_err, "");
  EXPECT_EQ(count_lines_with(said_out, "ALSA"), 0) << said_out;
  EXPECT_EQ(count_lines_with(said_out, "AL lib"), 0) << said_out;
  EXPECT_EQ(kinds[0], kinds[1]);
  if (kinds[0] == AUDIO_OUTPUT_SILENT) {
    EXPECT_EQ(count_lines_with(said_out, "no sound device"), 1) << said_out;
  } else {
    EXPECT_EQ(kinds[0], AUDIO_OUTPUT_SYSTEM);
    EXPECT_EQ(said_out, "");
  }
}

}  // namespace audio_output_test
