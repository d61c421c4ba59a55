// Hostile pictures beside normal ones, through the entry points the client loads them with
// (create_bitmap_from_file for BMP, PNG and JPEG; the GIF player for GIF): the time of one load
// and the most memory it held at once (peak_MiB: every block of the C heap, which the decoding
// libraries and the framework's picture buffers come from, counted by this program's own
// malloc). A hostile picture must cost under 50 ms and 64 MiB, whatever its header claims.
//
// The GIF frame rows time one frame of an animation whose screen is the whole pixel budget and
// whose images are one pixel each, beside the reference cost of copying that screen twice (what
// composing a frame cost when each frame started from a copy of a saved picture and ended by
// saving the result).
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/qv_os.h"
#include "graphic/bitmap/bitmap.h"
#include "graphic/bitmap/image_loader.h"
#include "graphic/gif.h"
#include "picture_files.h"

// --- counting the C heap -------------------------------------------------------------------

extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void __libc_free(void *);
void *__libc_memalign(size_t, size_t);
}

namespace {

std::atomic<int64_t> g_live{0};
std::atomic<int64_t> g_peak{0};

void *counted(void *p) {
  if (p != nullptr) {
    int64_t now = g_live.fetch_add(static_cast<int64_t>(malloc_usable_size(p))) +
                  static_cast<int64_t>(malloc_usable_size(p));
    int64_t peak = g_peak.load(std::memory_order_relaxed);
    while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
    }
  }
  return p;
}

void uncount(void *p) {
  if (p != nullptr) g_live.fetch_sub(static_cast<int64_t>(malloc_usable_size(p)));
}

}  // namespace

extern "C" {
void *malloc(size_t size) {
  return counted(__libc_malloc(size));
}
void *calloc(size_t count, size_t size) {
  return counted(__libc_calloc(count, size));
}
void *realloc(void *p, size_t size) {
  uncount(p);
  return counted(__libc_realloc(p, size));
}
void free(void *p) {
  uncount(p);
  __libc_free(p);
}
void *memalign(size_t alignment, size_t size) {
  return counted(__libc_memalign(alignment, size));
}
void *aligned_alloc(size_t alignment, size_t size) {
  return counted(__libc_memalign(alignment, size));
}
int posix_memalign(void **out, size_t alignment, size_t size) {
  void *p = counted(__libc_memalign(alignment, size));
  if (p == nullptr) return ENOMEM;
  *out = p;
  return 0;
}
}

namespace {

using namespace qvtest;

enum class Entry { kStill, kGif };

struct Picture {
  std::string name;
  Entry entry;
  Bytes bytes;
  std::string path;
};

int32_t no_timer(widget *, int32_t, uint32_t) {
  return 0;
}
int32_t no_stop(widget *, int32_t) {
  return 0;
}

const std::vector<Rgb> kTable = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {9, 9, 9}};

// `frames` images of w x h pixels at the top left of a screen of width x height, looping.
Bytes gif_animation(int width, int height, int w, int h, int disposal, int frames) {
  std::string s = raw_header(width, height, 2, 3, kTable) + raw_netscape(0);
  for (int i = 0; i < frames; ++i) {
    std::vector<uint8_t> pixels(static_cast<size_t>(w * h));
    for (size_t p = 0; p < pixels.size(); ++p) pixels[p] = static_cast<uint8_t>((p + i) % 3);
    s += raw_gce(2, -1, disposal) + raw_image(0, 0, w, h, 2, pixels);
  }
  return to_bytes(s + ";");
}

// A loading animation as an encoder writes it: a full first frame, then a quarter of the
// picture changing each frame.
Bytes spinner_gif(int side, int frames) {
  std::vector<GifImage> images;
  for (int i = 0; i < frames; ++i) {
    GifImage im;
    im.width = i == 0 ? side : side / 2;
    im.height = i == 0 ? side : side / 2;
    im.left = i == 0 ? 0 : (i % 2) * side / 2;
    im.top = i == 0 ? 0 : ((i / 2) % 2) * side / 2;
    im.pixels.resize(static_cast<size_t>(im.width * im.height));
    for (size_t p = 0; p < im.pixels.size(); ++p)
      im.pixels[p] = static_cast<uint8_t>((p / 7 + static_cast<size_t>(i)) % 4);
    images.push_back(im);
  }
  return to_bytes(gif_encode(side, side, 2, kTable, 0, images));
}

Bytes photo_jpeg(int width, int height, bool progressive) {
  return jpeg_encode(
      width, height, JCS_RGB, 3,
      [](int x, int y, uint8_t *p) {
        p[0] = static_cast<uint8_t>(x ^ y);
        p[1] = static_cast<uint8_t>(x * 3 + y);
        p[2] = static_cast<uint8_t>(y * 2);
      },
      progressive, 85);
}

Bytes photo_png(int width, int height) {
  std::vector<Bytes> rows(static_cast<size_t>(height), Bytes(static_cast<size_t>(width) * 3));
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width * 3; ++x)
      rows[static_cast<size_t>(y)][static_cast<size_t>(x)] = static_cast<uint8_t>(x ^ y);
  return png_file(
      {static_cast<uint32_t>(width), static_cast<uint32_t>(height), 8, PNG_COLOR_TYPE_RGB}, rows);
}

std::vector<Picture> &pictures() {
  static std::vector<Picture> all = [] {
    const Bytes jpeg = photo_jpeg(64, 48, false);
    const Bytes progressive = photo_jpeg(64, 48, true);
    std::vector<Picture> p = {
        // Normal pictures: a screen-sized photo in each format and a small animation.
        {"normal_jpeg_1024x768", Entry::kStill, photo_jpeg(1024, 768, false), ""},
        {"normal_progressive_jpeg_1024x768", Entry::kStill, photo_jpeg(1024, 768, true), ""},
        {"normal_png_1024x768", Entry::kStill, photo_png(1024, 768), ""},
        {"normal_bmp_1024x768", Entry::kStill,
         bmp_file(1024, 768, 24, Bytes(size_t{1024} * 768 * 3, 0x5A)), ""},
        {"normal_gif_200x200_16_frames", Entry::kGif, spinner_gif(200, 16), ""},
        // Hostile ones.
        {"bmp_header_8192x8192", Entry::kStill, bmp_file(8192, 8192, 32, Bytes(16, 0)), ""},
        {"bmp_at_budget_cut", Entry::kStill, bmp_file(4096, 3072, 24, Bytes(4096, 0)), ""},
        {"png_header_8192x8192", Entry::kStill, png_claiming(8192, 8192, 2, zlib_zeros(64)), ""},
        {"png_at_budget_cut", Entry::kStill, png_claiming(4096, 3072, 2, zlib_zeros(64)), ""},
        {"png_beyond_budget_complete", Entry::kStill,
         png_claiming(8192, 1537, 0, zlib_zeros(size_t{8193} * 1537)), ""},
        {"jpeg_claims_8192x8192", Entry::kStill, jpeg_claiming(jpeg, 8192, 8192), ""},
        {"jpeg_claims_4096x3072", Entry::kStill, jpeg_claiming(jpeg, 4096, 3072), ""},
        {"jpeg_progressive_claims_4096x3072", Entry::kStill, jpeg_claiming(progressive, 4096, 3072),
         ""},
        {"jpeg_progressive_claims_2048x1536", Entry::kStill, jpeg_claiming(progressive, 2048, 1536),
         ""},
        {"gif_14_byte_header_8192x8192", Entry::kGif,
         to_bytes(raw_header(8192, 8192, 0, 0, {}) + ";"), ""},
        {"gif_animation_8192x8192", Entry::kGif, gif_animation(8192, 8192, 1, 1, 1, 16), ""},
        {"gif_animation_at_budget_8192x1536", Entry::kGif, gif_animation(8192, 1536, 1, 1, 2, 16),
         ""},
        {"gif_at_budget_restore_previous", Entry::kGif, gif_animation(8192, 1536, 1, 1, 3, 16), ""},
    };
    for (Picture &pic : p) {
      char name[] = "/tmp/picture_bench_XXXXXX";
      int fd = mkstemp(name);
      if (fd < 0 ||
          write(fd, pic.bytes.data(), pic.bytes.size()) != static_cast<ssize_t>(pic.bytes.size())) {
        std::abort();
      }
      close(fd);
      pic.path = name;
    }
    return p;
  }();
  return all;
}

// One load as the client makes it; a GIF is opened and played through 16 frames. The pixels
// shown (0: refused).
int64_t load(const Picture &p) {
  if (p.entry == Entry::kStill) {
    bitmap *b = create_bitmap_from_file(p.path.c_str(), static_cast<int32_t>(p.path.size()));
    int64_t shown = b != nullptr ? int64_t{b->width} * b->height : 0;
    destroy_bitmap(b);
    return shown;
  }
  gif *g = create_gif(p.path.c_str(), nullptr, nullptr, GIF_WIDGET_TIMER_ID, 1);
  int64_t shown = 0;
  if (g != nullptr && get_gif_frame(g) != nullptr) {
    shown = int64_t{get_gif_width(g)} * get_gif_height(g);
    for (int i = 0; i < 15 && get_gif_status(g) == GIF_STATUS_PLAYING; ++i) update_gif(g);
  }
  destroy_gif(g);
  return shown;
}

void BM_Load(benchmark::State &state, size_t index) {
  const Picture &p = pictures()[index];
  int64_t peak = 0;
  int64_t shown = 0;
  for (auto _ : state) {
    int64_t base = g_live.load();
    g_peak.store(base);
    shown = load(p);
    peak = std::max(peak, g_peak.load() - base);
  }
  state.counters["peak_MiB"] = static_cast<double>(peak) / (1 << 20);
  state.counters["shown_Mpx"] = static_cast<double>(shown) / 1e6;
  state.counters["file_bytes"] = static_cast<double>(p.bytes.size());
}

// One frame of an animation of one-pixel images on a screen of the whole budget.
void BM_GifFrameAtBudget(benchmark::State &state) {
  const Picture &p = *std::find_if(pictures().begin(), pictures().end(), [](const Picture &q) {
    return q.name == "gif_animation_at_budget_8192x1536";
  });
  gif *g = create_gif(p.path.c_str(), nullptr, nullptr, GIF_WIDGET_TIMER_ID, 0);
  if (g == nullptr) {
    state.SkipWithError("no player");
    return;
  }
  for (auto _ : state) {
    if (gif_get_next_frame(g) == nullptr) state.SkipWithError("frame failed");
  }
  destroy_gif(g);
}
BENCHMARK(BM_GifFrameAtBudget)->Unit(benchmark::kMicrosecond);

// The reference: copying a screen of the whole budget twice.
void BM_TwoScreenCopiesAtBudget(benchmark::State &state) {
  std::vector<uint32_t> a(BITMAP_MAX_PIXELS, 0xFFFFFFFFu), b(BITMAP_MAX_PIXELS, 0);
  for (auto _ : state) {
    std::memcpy(b.data(), a.data(), a.size() * 4);
    benchmark::ClobberMemory();
    std::memcpy(a.data(), b.data(), a.size() * 4);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_TwoScreenCopiesAtBudget)->Unit(benchmark::kMicrosecond);

// The floor of any picture at the budget: taking its bytes from the system and writing each
// once (a picture shown must be written whole; the system gives fresh pages on first touch).
void BM_FirstTouchAtBudget(benchmark::State &state) {
  for (auto _ : state) {
    void *p = std::malloc(static_cast<size_t>(BITMAP_MAX_PICTURE_BYTES));
    std::memset(p, 0xFF, static_cast<size_t>(BITMAP_MAX_PICTURE_BYTES));
    benchmark::DoNotOptimize(p);
    std::free(p);
  }
}
BENCHMARK(BM_FirstTouchAtBudget)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv) {
  if (vz_os_init() != 0) return 1;
  static const gif_host host = {no_timer, no_stop, nullptr};
  set_gif_host(&host);
  for (size_t i = 0; i < pictures().size(); ++i) {
    benchmark::RegisterBenchmark(("BM_Load/" + pictures()[i].name).c_str(), BM_Load, i)
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (const Picture &p : pictures()) std::remove(p.path.c_str());
  set_gif_host(nullptr);
  vz_os_uninit();
  return 0;
}
