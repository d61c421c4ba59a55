// Films made by the ffmpeg command line for the streaming tests and benchmarks: FLV with an
// onMetaData script, ASF (.wmv), RealMedia (.rm) and MP4, from ffmpeg's own test patterns.
// Nothing is downloaded; a missing ffmpeg fails the test that asks.
#pragma once
#include <sys/wait.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "media_clips.h"

namespace qvtest {

enum class Film { kFlv, kWmv, kRm, kMp4 };

inline const char *film_suffix(Film kind) {
  switch (kind) {
    case Film::kFlv:
      return ".flv";
    case Film::kWmv:
      return ".wmv";
    case Film::kRm:
      return ".rm";
    default:
      return ".mp4";
  }
}

// Runs a shell command line; true when it exits with 0.
inline bool run_command(const std::string &line) {
  int status = std::system(line.c_str());
  return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Writes a film of `seconds` seconds (320x240, 25 frames/s, a sine tone) to path. extra goes
// before the output name (for example "-metadata comment=...").
inline bool make_film(const std::string &path, Film kind, int seconds,
                      const std::string &extra = "") {
  std::string codecs;
  switch (kind) {
    case Film::kFlv:
      codecs = "-c:v flv1 -b:v 400k -c:a libmp3lame -b:a 96k -f flv";
      break;
    case Film::kWmv:
      codecs = "-c:v wmv2 -b:v 400k -c:a wmav2 -b:a 96k -f asf";
      break;
    case Film::kRm:
      codecs = "-c:v rv20 -b:v 400k -c:a ac3 -b:a 96k -f rm";
      break;
    case Film::kMp4:
      codecs = "-c:v mpeg4 -b:v 400k -c:a aac -b:a 96k -movflags +faststart -f mp4";
      break;
  }
  const std::string line =
      "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i testsrc=size=320x240:rate=25 "
      "-f lavfi -i sine=frequency=440:sample_rate=44100 -t " +
      std::to_string(seconds) + " " + codecs + " " + extra + " ";
  return cached_output(path, {line},
                       [&](const std::string &out) { return run_command(line + "'" + out + "'"); });
}

inline std::vector<uint8_t> read_film_bytes(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::string read_film_text(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace qvtest
