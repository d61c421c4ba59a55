// The hardware set of the decoder table (`i264_dec_`). It wraps an FFmpeg decoder record; for a
// suitable H.264 film (not AVI, avcC parameter sets, fewer than 16 reference frames) a
// preparation thread demuxes the film, re-muxes its video into two alternating MP4 sections and
// opens each finished section with the section reader, and the video decode thread takes one
// picture per sample at the times recorded while writing (decoder format 5). Audio and subtitle
// packets go straight to the engine's queues. Any other film is played by the wrapped FFmpeg
// decoder (format 4). This system has no hardware decoder: the section reader decodes in
// software (see i264_reader.h).
#pragma once
#include <atomic>
#include <cstdint>

#include "ozm_decoder/dec_proxy.h"

// Raised when a section could not be opened within its attempts; cleared by the next success.
extern std::atomic<int32_t> g_i264_broken;

// Fills the table's slots with this set (the FFmpeg set's functions where nothing differs).
void i264_dec_fill_proxy(mif_dec_proxy *table);

// The home folder (with its trailing '/') under which "tmp/_inner_data_" holds the sections;
// set once by the engine's init.
void i264_set_home_folder(const char *folder);
// The section folder ("" before the home folder is set).
const char *i264_section_folder();

// The screen's long side the section path chooses its sizes and copies by: the screen width,
// 320 taken as 480, 640 as 960 and 768 as 1024.
int32_t i264_idevice_width();

// Test seam: called on the preparation thread with each finished section's path, its index (0
// or 1) and its sample count, before the section is opened. Null removes it.
typedef void (*i264_section_hook_fn)(const char *path, int32_t index, int32_t samples, void *user);
void i264_set_section_hook_for_test(i264_section_hook_fn fn, void *user);
