// Feeds bytes to every picture loader through the entry points the client uses: the file-type
// dispatch of textures and file canvases (create_bitmap_from_file), the resource manager's BMP
// reader (load_bitmap), the image widget's PNG and JPEG readers (load_png, load_jpeg), and the
// GIF player, played frame by frame and drawn into a canvas. Every picture that loads must lie
// within the pixel budget, and its pixels must all be readable.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "canvas/canvas.h"
#include "common/qv_os.h"
#include "graphic/bitmap/bitmap.h"
#include "graphic/bitmap/image_loader.h"
#include "graphic/gif.h"

namespace {

void check(bool ok) {
  if (!ok) abort();
}

int32_t no_timer(widget *, int32_t, uint32_t) {
  return 0;
}
int32_t no_stop(widget *, int32_t) {
  return 0;
}

int g_file = -1;
std::string g_path;
canvas *g_canvas = nullptr;

// Checks a loaded picture (null is a refusal) and frees it.
void check_picture(bitmap *b) {
  if (b == nullptr) return;
  check(bitmap_size_in_budget(b->width, b->height));
  check(b->pitch == 4 * b->width && b->own_pixels == 1);
  uint32_t sum = 0;
  for (int32_t y = 0; y < b->height; ++y) sum += get_bitmap_pixel(b, b->width - 1, y);
  volatile uint32_t keep = sum;
  (void)keep;
  destroy_bitmap(b);
}

void play_gif() {
  rect r = {0, 0, 64, 64};
  gif *g = create_gif(g_path.c_str(), nullptr, &r, GIF_WIDGET_TIMER_ID, 1);
  if (g == nullptr) return;
  check(bitmap_size_in_budget(get_gif_width(g), get_gif_height(g)));
  for (int i = 0; i < 24; ++i) {
    render_gif(g, g_canvas);
    if (get_gif_status(g) != GIF_STATUS_PLAYING || update_gif(g) != 0) break;
  }
  destroy_gif(g);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  if (vz_os_init() != 0) abort();
  static const gif_host host = {no_timer, no_stop, nullptr};
  set_gif_host(&host);
  // The BMP reader prints its refusals to the standard output.
  if (freopen("/dev/null", "w", stdout) == nullptr) abort();
  g_file = memfd_create("picture", 0);
  if (g_file < 0) abort();
  g_path = "/proc/self/fd/" + std::to_string(g_file);
  eui_size size = {64, 64};
  g_canvas = create_custom_canvas(&size, 32, CANVAS_FLAG_BLEND_SOURCE | CANVAS_FLAG_DRAWABLE);
  if (g_canvas == nullptr) abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (ftruncate(g_file, 0) != 0 || pwrite(g_file, data, size, 0) != static_cast<ssize_t>(size)) {
    abort();
  }
  const char *path = g_path.c_str();
  check_picture(create_bitmap_from_file(path, static_cast<int32_t>(g_path.size())));
  check_picture(load_bitmap(path, static_cast<int32_t>(g_path.size())));
  check_picture(load_png(path));
  check_picture(load_jpeg(path));
  play_gif();
  return 0;
}
