// The thread types our FFmpeg video decoders run: frame and slice threads. Under ThreadSanitizer
// slices only: FFmpeg's frame threads hand pictures over through its own atomics, which the
// sanitizer cannot see in the uninstrumented library, so every hand-over would read as a race.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
}

#if defined(__SANITIZE_THREAD__)
inline constexpr int kFfmpegDecThreadTypes = FF_THREAD_SLICE;
#else
inline constexpr int kFfmpegDecThreadTypes = FF_THREAD_FRAME | FF_THREAD_SLICE;
#endif
