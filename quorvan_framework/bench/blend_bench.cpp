// Blending and filling a 1024 x 768 surface: our blend and fill beside pixman doing the same
// compositing operation (and, for blending, beside a plain per-pixel float blend and our own
// one-pixel-at-a-time reference), all in one run.
//
//   source alpha    ours: _blend_bitmap mode 7, alpha 255     pixman: OVER, a8r8g8b8 source
//   constant alpha  ours: _blend_bitmap mode 6, alpha 128     pixman: OVER, x8r8g8b8 source,
//                                                                     solid 50 % mask
//   fill            ours: fill_canvas                         pixman: pixman_fill
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "canvas/canvas.h"
#include "graphic/bitmap/bitmap.h"
#include "graphic/bitmap/blend.h"
#include "graphic/bitmap/blend_kernels.h"

#if QV_HAVE_PIXMAN
#include <pixman.h>
#endif

namespace {

constexpr int32_t kWidth = 1024;
constexpr int32_t kHeight = 768;
constexpr int64_t kPixels = int64_t{kWidth} * kHeight;

// A source and a destination filled with random bytes from a fixed seed, so every run blends the
// same starting pixels. The fill walks each surface as one block of 1024 * 768 * 4 bytes, which
// relies on rows of 4096 bytes with no padding. Byte 3 of each pixel is alpha, and the second loop
// maps it into 1 to 254: 0 becomes 1, 253 becomes 254 and 255 becomes 2.
struct Surfaces {
  bitmap *src;
  bitmap *dest;
  Surfaces() {
    src = create_bitmap(kWidth, kHeight, 32);
    dest = create_bitmap(kWidth, kHeight, 32);
    std::mt19937 rng(7);
    for (int64_t i = 0; i < kPixels * 4; ++i) {
      src->pixels[i] = static_cast<uint8_t>(rng());
      dest->pixels[i] = static_cast<uint8_t>(rng());
    }
    // Translucent everywhere, so that no implementation can skip opaque or empty pixels.
    for (int64_t i = 3; i < kPixels * 4; i += 4) src->pixels[i] = 1 + src->pixels[i] % 254;
  }
  ~Surfaces() {
    destroy_bitmap(src);
    destroy_bitmap(dest);
  }
};

// Built on first use and shared by the blending benchmarks, which call it before their timed loop
// so that the setup is not measured. The destination is not refilled between iterations or
// benchmarks; each blend works on what the last one left.
Surfaces &surfaces() {
  static Surfaces s;
  return s;
}

// Call it after the timed loop, when the iteration count is final. Bytes count one surface,
// 3,145,728 per iteration, not source and destination together.
void finish(benchmark::State &state) {
  state.SetItemsProcessed(state.iterations() * kPixels);
  state.SetBytesProcessed(state.iterations() * kPixels * 4);
}

void BM_SourceAlpha_Ours(benchmark::State &state) {
  Surfaces &s = surfaces();
  rect r = {0, 0, kWidth, kHeight};
  for (auto _ : state) {
    _blend_bitmap(s.dest, s.src, &r, &r, 255, BLEND_MODE_SRC_ALPHA, 0);
    // Makes the compiler treat the pixels as read by someone else, so that it cannot drop or
    // postpone the writes being timed.
    benchmark::ClobberMemory();
  }
  finish(state);
}

void BM_SourceAlpha_OursWithAlphaChannel(benchmark::State &state) {
  Surfaces &s = surfaces();
  rect r = {0, 0, kWidth, kHeight};
  for (auto _ : state) {
    // Differs from the benchmark above only in the last argument, 1 instead of 0, so the gap
    // between the two is the cost of that option.
    _blend_bitmap(s.dest, s.src, &r, &r, 255, BLEND_MODE_SRC_ALPHA, 1);
    benchmark::ClobberMemory();
  }
  finish(state);
}

void BM_SourceAlpha_OurScalarReference(benchmark::State &state) {
  Surfaces &s = surfaces();
  for (auto _ : state) {
    // Takes raw pixels and pitches, so the rectangles that _blend_bitmap is given play no part
    // here.
    blend_reference(BLEND_OP_SRC_ALPHA, 0, s.dest->pixels, s.src->pixels, s.dest->pitch,
                    s.src->pitch, kWidth, kHeight, 255);
    benchmark::ClobberMemory();
  }
  finish(state);
}

// The straightforward way: every byte as a float weighted by the source's alpha.
void BM_SourceAlpha_NaiveFloat(benchmark::State &state) {
  Surfaces &s = surfaces();
  for (auto _ : state) {
    for (int32_t y = 0; y < kHeight; ++y) {
      uint8_t *d = s.dest->pixels + static_cast<std::ptrdiff_t>(y) * s.dest->pitch;
      const uint8_t *p = s.src->pixels + static_cast<std::ptrdiff_t>(y) * s.src->pitch;
      for (int32_t x = 0; x < kWidth; ++x) {
        // Alpha 51 gives a = 0.2, so a source byte of 200 over a destination byte of 100 becomes
        // 200 * 0.2 + 100 * 0.8 = 120. Only the three colour bytes are blended; the destination's
        // alpha byte stays as it was.
        float a = p[4 * x + 3] / 255.0f;
        for (int i = 0; i < 3; ++i) {
          d[4 * x + i] =
              static_cast<uint8_t>(std::lround(p[4 * x + i] * a + d[4 * x + i] * (1 - a)));
        }
      }
    }
    benchmark::ClobberMemory();
  }
  finish(state);
}

void BM_ConstAlpha_Ours(benchmark::State &state) {
  Surfaces &s = surfaces();
  rect r = {0, 0, kWidth, kHeight};
  for (auto _ : state) {
    _blend_bitmap(s.dest, s.src, &r, &r, 128, BLEND_MODE_CONST_ALPHA, 0);
    benchmark::ClobberMemory();
  }
  finish(state);
}

void BM_Fill_Ours(benchmark::State &state) {
  eui_size size = {kWidth, kHeight};
  // Made and destroyed outside the timed loop, so only the filling is measured.
  canvas *c = create_custom_canvas(&size, 32, 3);
  rect r = {0, 0, kWidth, kHeight};
  for (auto _ : state) {
    fill_canvas(c, 0xFF336699, &r);
    benchmark::ClobberMemory();
  }
  destroy_canvas(c);
  finish(state);
}

#if QV_HAVE_PIXMAN

// The image uses the bitmap's own pixels without copying them, so the bitmap must outlive it, and
// the caller must unref the image. The pitch is passed in bytes, as pixman expects here.
pixman_image_t *wrap(bitmap *b, pixman_format_code_t format) {
  return pixman_image_create_bits(format, b->width, b->height,
                                  reinterpret_cast<uint32_t *>(b->pixels), b->pitch);
}

void BM_SourceAlpha_Pixman(benchmark::State &state) {
  Surfaces &s = surfaces();
  pixman_image_t *src = wrap(s.src, PIXMAN_a8r8g8b8);
  pixman_image_t *dest = wrap(s.dest, PIXMAN_a8r8g8b8);
  for (auto _ : state) {
    pixman_image_composite32(PIXMAN_OP_OVER, src, nullptr, dest, 0, 0, 0, 0, 0, 0, kWidth, kHeight);
    benchmark::ClobberMemory();
  }
  pixman_image_unref(src);
  pixman_image_unref(dest);
  finish(state);
}

void BM_ConstAlpha_Pixman(benchmark::State &state) {
  Surfaces &s = surfaces();
  // The x8 format makes pixman ignore the random alpha bytes and take the source as opaque, which
  // leaves the mask alone to set the weight.
  pixman_image_t *src = wrap(s.src, PIXMAN_x8r8g8b8);
  pixman_image_t *dest = wrap(s.dest, PIXMAN_a8r8g8b8);
  // Pixman colours have 16 bits per channel: 0x8080 of 0xFFFF is exactly 128/255, the same weight
  // as the alpha of 128 in BM_ConstAlpha_Ours.
  pixman_color_t half = {0, 0, 0, 0x8080};
  pixman_image_t *mask = pixman_image_create_solid_fill(&half);
  for (auto _ : state) {
    pixman_image_composite32(PIXMAN_OP_OVER, src, mask, dest, 0, 0, 0, 0, 0, 0, kWidth, kHeight);
    benchmark::ClobberMemory();
  }
  pixman_image_unref(mask);
  pixman_image_unref(src);
  pixman_image_unref(dest);
  finish(state);
}

void BM_Fill_Pixman(benchmark::State &state) {
  eui_size size = {kWidth, kHeight};
  canvas *c = create_custom_canvas(&size, 32, 3);
  for (auto _ : state) {
    // Unlike the image constructor, pixman_fill counts its stride in 32-bit words, so the byte
    // pitch is divided by 4: 4096 becomes 1024.
    pixman_fill(reinterpret_cast<uint32_t *>(c->bmp->pixels), c->bmp->pitch / 4, 32, 0, 0, kWidth,
                kHeight, 0xFF336699);
    benchmark::ClobberMemory();
  }
  destroy_canvas(c);
  finish(state);
}

// Registered inside the #if, so a build without pixman still runs our own benchmarks. Benchmarks
// run in the order of registration, which puts these first.
BENCHMARK(BM_SourceAlpha_Pixman)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ConstAlpha_Pixman)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Fill_Pixman)->Unit(benchmark::kMicrosecond);

#endif

BENCHMARK(BM_SourceAlpha_Ours)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SourceAlpha_OursWithAlphaChannel)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SourceAlpha_OurScalarReference)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SourceAlpha_NaiveFloat)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ConstAlpha_Ours)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Fill_Ours)->Unit(benchmark::kMicrosecond);

}  // namespace

// Expands to main(), so it has to stand outside the unnamed namespace.
BENCHMARK_MAIN();
