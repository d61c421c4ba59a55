// Base services of the media player library that the UI framework's audio output and video
// surface use: a microsecond sleep, a byte fill, and the process-wide layout code of the decoded
// video frames.
//
// Threads: every function may be called from any thread. The frame type and the last-error word
// are process-wide atomics: the stream-opening thread writes the frame type, the renderer reads
// it.
#pragma once
#include <cstddef>
#include <cstdint>

// Frame layout codes the video window understands: three planes Y, U, V of 4:2:0 samples,
// a Y plane followed by interleaved U, V pairs (4:2:0), and 32-bit RGBA pixels (every other
// code; the player uses 8 for the frames it converts itself).
#define OZM_FRAME_TYPE_YUV420P 3
#define OZM_FRAME_TYPE_NV12 7
#define OZM_FRAME_TYPE_RGBA 8

// Suspends the calling thread for microseconds; 0, or the error number of the sleep.
int32_t ozm_sleep(uint32_t microseconds);

// Fills length bytes of buffer with the low byte of fill; returns buffer. No checks.
void *ozm_memset(void *buffer, int32_t fill, size_t length);

// Writes the layout code of the frames that the player hands to the video window into *type,
// clears the last-error word and returns 0.
int32_t ozm_get_video_frame_type(int32_t *type);

// Records the frame type of a stream being opened: OZM_FRAME_TYPE_RGBA when the picture is
// narrower than 1024 pixels and its width is not a multiple of 8 (the player converts such
// pictures itself), else the decoder's own frame type. Returns the code recorded.
int32_t ozm_set_video_frame_type(int32_t picture_width, int32_t decoder_frame_type);

// The player library's last-error word.
int32_t ozm_get_last_error(void);
void ozm_set_last_error(int32_t error);

// Device facts the decoders choose their work by. Each is read once and kept; any thread may call.
// The configured processor count (at least 1).
int32_t ozm_get_cpu_count(void);
// The system version text; never null. "4.0" (below the section decoding path's 4.1) unless the
// setting "player.section_path" is on, then the kernel release (e.g. "6.1.0-13-amd64").
const char *ozm_get_os_version(void);
// The main screen's application frame width in pixels, the frame held upright as the tablet
// reported it: the screen's short side (768 points) times the display scale.
int32_t ozm_get_screen_width(void);
// Compares two dotted version texts number by number, a missing number counting as 0 (each
// part's leading digits are its number): negative, 0 or positive. The same pointer is equal; a
// null text sorts first.
int32_t ozm_version_cmp(const char *a, const char *b);

// Test seam: replaces the facts above (0 or null keeps the machine's own). Not for production.
void ozm_set_device_facts_for_test(int32_t cpu_count, int32_t screen_width, const char *os_version);

// The application's home folder with a trailing "/": the folder given to ozm_set_home_folder
// (the player front gives the framework's home folder when it starts), else the process's current
// folder. The text is kept for the process.
const char *ozm_getcwd(void);
// Sets the folder ozm_getcwd reports ("/" is added when missing); null or "" is ignored. Called
// once at start, before any player runs.
void ozm_set_home_folder(const char *folder);
