// Films for the player's tests, made at test time by the ffmpeg command line from its lavfi
// sources (never downloaded), and the command-line tools run as references.
#pragma once
#include <functional>
#include <string>
#include <vector>

namespace qvtest {

// Runs argv[0] (found on PATH) with the arguments; its standard output goes to *out when out is
// given, its standard error is dropped. true when it exits with status 0.
bool run_tool(const std::vector<std::string> &argv, std::string *out = nullptr);

// true when both ffmpeg and ffprobe are installed.
bool ffmpeg_tools_available();

// Makes `path` with "ffmpeg -hide_banner -loglevel error -y <args> <path>"; true on success.
// The clip is made once per build tree (see cached_output) and copied to `path`.
bool make_clip(const std::string &path, const std::vector<std::string> &args);

// Writes at `path` what `make` writes at the path it is given from `recipe` (the ffmpeg
// arguments, or any words that decide the output's bytes). The output is kept in the build
// tree's clip folder (the environment's QV_CLIP_CACHE overrides it; empty: none), by a digest of
// the installed ffmpeg's version, the recipe and path's extension, so the test programs of a run
// make each clip once (ctest starts a program per test) and the rest copy it. Programs asking for
// one clip at once wait for the first one's making. true when `path` holds the output.
bool cached_output(const std::string &path, const std::vector<std::string> &recipe,
                   const std::function<bool(const std::string &out)> &make);

// The clips the decoder tests share, each made once per process in a temporary folder the first
// time it is asked for; "" when ffmpeg could not make it. Names:
//   "h264_aac.mp4"   320x240 H.264 (B-frames), stereo AAC, 2 s
//   "h264_854.mp4"   854x480 H.264, 1 s
//   "ac3_51.mkv"     160x120 H.264 with 5.1 AC3, 1 s
//   "mpeg4.avi"      320x240 MPEG-4 part 2 with MP3, 1 s
//   "rv20.rm"        320x240 RealVideo 2 with AC3, 1 s
//   "wmv2.wmv"       320x240 WMV2 with WMA2, 1 s
//   "keys.flv"       320x240 H.264 + AAC, key frames every 2 s, 8 s, with a key-frame index
//   "keys3.flv"      the same, 6 s (three key frames)
//   "plain.flv"      as keys.flv without the index
//   "resize.h264"    raw H.264: 1 s at 320x240, then 1 s at 160x120
//   "srt.mkv", "ass.mkv"  160x120 H.264 with one SRT / ASS subtitle stream (see media_clips.cpp)
std::string clip(const std::string &name);

}  // namespace qvtest
