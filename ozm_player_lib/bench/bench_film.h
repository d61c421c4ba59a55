// The film the decoding benchmarks play: 1920x1080 H.264 from the ffmpeg command line (testsrc2,
// 25 pictures a second, a key picture every second, yuv420p).
#pragma once
#include <string>

#include "media_clips.h"

namespace benchfilm {

// Makes the film of `seconds` at `path`; false when ffmpeg could not.
inline bool make_film_1080p(const std::string &path, int seconds) {
  return qvtest::make_clip(
      path,
      {"-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=25:duration=" + std::to_string(seconds),
       "-c:v", "libx264", "-preset", "veryfast", "-g", "25", "-pix_fmt", "yuv420p"});
}

}  // namespace benchfilm
