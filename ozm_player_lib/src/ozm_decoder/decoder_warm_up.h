// The decoders' warm-up: at the program's start a thread of its own opens and decodes a built-in
// film of a few frames (H.264 High and AAC in MP4) through the FFmpeg set, the way a playback
// does, so that the first film the person opens does not pay FFmpeg's one-time work (its
// demuxers' and decoders' code loaded, their tables built, the first threads' memory) on the
// play request's path. It plays nothing and touches no playback slot.
//
// Threads: dec_warm_up_start from any thread; the warm-up runs on its own thread and removes its
// file when done. dec_warm_up_wait from any thread.
#pragma once
#include <cstdint>

// Starts the warm-up once per process (later calls do nothing): the film is written to a
// temporary file in temp_folder and removed after. 0, or 1 when the thread cannot be started.
int32_t dec_warm_up_start(const char *temp_folder);
// Waits for a started warm-up to end: 1 when it decoded a picture and sound, 0 when it failed
// or was never started.
int32_t dec_warm_up_wait(void);
