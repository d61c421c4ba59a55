#include "graphic/gif.h"

#include <gif_lib.h>

#include <cstring>

#include "canvas/canvas.h"
#include "common/mempool_old.h"
#include "graphic/bitmap/image_loader.h"
#include "interface/qv_file.h"
#include "interface/qv_mem.h"
#include "timer/eui_timer.h"

namespace {

#define GIF_SIGNATURE_LENGTH 6
#define GIF_READ_BUFFER 4096
#define GIF_DEFAULT_DELAY_CS 10  // a frame without a graphic control extension: 100 ms
#define GIF_UPDATE_ZERO_DELAY_MS 50
#define GIF_START_ZERO_DELAY_MS 80
#define GIF_WHITE 0xFFFFFFFFu
#define GIF_OPAQUE 0xFF000000u

#define DISPOSE_TO_BACKGROUND 2
#define DISPOSE_TO_PREVIOUS 3

const gif_host kDefaultHost = {add_timer, remove_timer, nullptr};
gif_host g_host = kDefaultHost;

// giflib reads through the base library's file calls, a buffer at a time.
struct gif_reader {
  int32_t handle;
  int32_t used;
  int32_t filled;
  uint8_t buffer[GIF_READ_BUFFER];
};

}  // namespace

struct gif {
  int32_t width;
  int32_t height;
  uint32_t loop_limit;
  uint32_t passes;
  int32_t status;
  // The picture on show, made when the first frame is composed. Frames are composed into it in
  // place: what the previous frame's disposal asks is undone on its rectangle only, just before
  // the next image is drawn, so a frame costs its own rectangle, never the whole screen.
  uint32_t *pixels;
  uint8_t *line;  // one row of colour indices
  int32_t line_capacity;
  // What lay under the last image whose disposal restores the previous picture (its rectangle,
  // rows packed), and its capacity in pixels.
  uint32_t *under;
  int64_t under_capacity;
  // The disposal still owed by the last image drawn, and the rectangle (clipped to the screen)
  // and colour it applies to.
  int32_t owed_disposal;
  rect owed_rect;
  uint32_t owed_color;
  uint32_t transparent_background;
  uint32_t background;
  widget *target;
  rect area;
  int32_t timer_id;
  GifFileType *file;
  int32_t transparent_on;
  int32_t blend_mode;
  gif_frame *frame;
  // The parameters of the frame being decoded.
  int32_t delay_cs;
  int32_t transparent_index;
  int32_t disposal;
  // Images met since the file was (re)started: a pass without any finishes the animation.
  int32_t images_this_pass;
  gif_reader reader;
};

namespace {

int read_gif(GifFileType *file, GifByteType *out, int length) {
  auto *r = static_cast<gif_reader *>(file->UserData);
  int done = 0;
  while (done < length) {
    if (r->used == r->filled) {
      r->used = 0;
      r->filled = gif_custom_read(r->handle, r->buffer, GIF_READ_BUFFER);
      if (r->filled <= 0) {
        r->filled = 0;
        break;
      }
    }
    int n = r->filled - r->used;
    if (n > length - done) n = length - done;
    std::memcpy(out + done, r->buffer + r->used, static_cast<size_t>(n));
    r->used += n;
    done += n;
  }
  return done;
}

uint32_t *pixel_at(gif *g, int32_t x, int32_t y) {
  return g->pixels + static_cast<size_t>(y) * g->width + x;
}

// Makes the picture, all opaque white, when there is none yet; false when memory runs out.
// Nothing the size of the screen is made before a frame needs it, so a file that ends before its
// first image costs no picture.
bool ensure_picture(gif *g) {
  if (g->pixels != nullptr) return true;
  size_t count = static_cast<size_t>(g->width) * g->height;
  void *mem = nullptr;
  if (qv_malloc(count * 4, &mem) != 0 || mem == nullptr) return false;
  qv_advise_large_block(mem, count * 4);
  g->pixels = static_cast<uint32_t *>(mem);
  FillGIF(g->pixels, GIF_WHITE, static_cast<int32_t>(count));
  return true;
}

// Gives the frame its view onto the picture; false when either cannot be made.
bool bind_frame(gif *g) {
  if (!ensure_picture(g)) return false;
  if (g->frame->bmp == nullptr) {
    g->frame->bmp =
        create_bitmap_bind(g->width, g->height, 32, BITMAP_COLOR_BGRA32, g->width * 4, g->pixels);
  }
  return g->frame->bmp != nullptr;
}

void discard_frame(gif *g) {
  gif_destroy_frame(g->frame);
  g->frame = nullptr;
}

const uint8_t *table_of(const ColorMapObject *map) {
  return map != nullptr ? reinterpret_cast<const uint8_t *>(map->Colors) : nullptr;
}

// Reads one extension record to its end; false when it cannot be read.
bool read_extension(gif *g) {
  int code = 0;
  GifByteType *block = nullptr;
  if (DGifGetExtension(g->file, &code, &block) == GIF_ERROR) return false;
  bool looping = false;
  if (code == GRAPHICS_EXT_FUNC_CODE && block != nullptr && block[0] >= 4) {
    g->delay_cs = block[2] | (block[3] << 8);
    g->transparent_index = (block[1] & 0x01) ? block[4] : -1;
    g->disposal = (block[1] >> 2) & 0x07;
  } else if (code == APPLICATION_EXT_FUNC_CODE && block != nullptr &&
             std::memcmp(block, "\x0bNETSCAPE2.", 11) == 0) {
    looping = true;
  }
  while (block != nullptr) {
    if (DGifGetExtensionNext(g->file, &block) == GIF_ERROR) return false;
    if (looping && block != nullptr && block[0] == 3 && (block[1] & 0x07) == 1)
      g->loop_limit = static_cast<uint32_t>(block[2] | (block[3] << 8)) - 1u;
  }
  return true;
}

bool reserve_line(gif *g, int32_t width) {
  if (width <= g->line_capacity) return true;
  void *mem = nullptr;
  if (qv_malloc(static_cast<size_t>(width), &mem) != 0 || mem == nullptr) return false;
  qv_free(g->line);
  g->line = static_cast<uint8_t *>(mem);
  g->line_capacity = width;
  return true;
}

// Writes the decoded row at (left, y) of the picture, clipped to the screen.
void write_row(gif *g, int32_t left, int32_t y, int32_t width, const ColorMapObject *map) {
  if (map == nullptr || y < 0 || y >= g->height || left >= g->width) return;
  int32_t count = width < g->width - left ? width : g->width - left;
  CopyGIF(pixel_at(g, left, y), g->line, count, g->transparent_index, table_of(map),
          map->ColorCount, g->transparent_on);
}

// The image's rectangle on the screen; false when it lies wholly outside.
bool screen_part(const gif *g, const GifImageDesc &d, rect *out) {
  rect image = {d.Left, d.Top, d.Left + d.Width, d.Top + d.Height};
  rect screen = {0, 0, g->width, g->height};
  return intersect_rect(out, &image, &screen) == 0 && !is_rect_empty(out);
}

// Copies the rectangle's rows between the picture and the packed buffer.
void copy_part(gif *g, const rect &r, bool to_picture) {
  int32_t width = rect_width(&r);
  uint32_t *packed = g->under;
  for (int32_t y = r.top; y < r.bottom; ++y, packed += width) {
    uint32_t *row = pixel_at(g, r.left, y);
    if (to_picture) {
      std::memcpy(row, packed, static_cast<size_t>(width) * 4);
    } else {
      std::memcpy(packed, row, static_cast<size_t>(width) * 4);
    }
  }
}

// Undoes what the last image drawn left to its disposal: its rectangle goes back to the
// background (2) or to what lay under it (3); other methods keep the image. The picture is then
// the one the next image is drawn over.
void pay_owed_disposal(gif *g) {
  const rect &r = g->owed_rect;
  if (!is_rect_empty(&r)) {
    if (g->owed_disposal == DISPOSE_TO_BACKGROUND) {
      for (int32_t y = r.top; y < r.bottom; ++y)
        FillGIF(pixel_at(g, r.left, y), g->owed_color, rect_width(&r));
    } else if (g->owed_disposal == DISPOSE_TO_PREVIOUS) {
      copy_part(g, r, true);
    }
  }
  g->owed_disposal = 0;
  g->owed_rect = rect{};
}

// The pixels kept under an image whose descriptor was just read (0 unless its disposal
// restores the previous picture), and the image's rectangle on the screen.
int64_t pixels_to_keep(const gif *g, rect *part) {
  if (!screen_part(g, g->file->Image, part)) *part = rect{};
  if (g->disposal != DISPOSE_TO_PREVIOUS) return 0;
  return int64_t{rect_width(part)} * rect_height(part);
}

// False when the picture and what must be kept under the image whose descriptor was just read
// would together pass the pixel budget; checked before either is made.
bool image_fits_budget(const gif *g) {
  rect part;
  return int64_t{g->width} * g->height + pixels_to_keep(g, &part) <= BITMAP_MAX_PIXELS;
}

// Keeps what lies under r before an image that restores it is drawn; false when memory runs
// out.
bool keep_under(gif *g, const rect &r) {
  int64_t count = int64_t{rect_width(&r)} * rect_height(&r);
  if (count > g->under_capacity) {
    void *mem = nullptr;
    if (qv_malloc(static_cast<size_t>(count) * 4, &mem) != 0 || mem == nullptr) return false;
    qv_free(g->under);
    g->under = static_cast<uint32_t *>(mem);
    g->under_capacity = count;
  }
  copy_part(g, r, false);
  return true;
}

// Decodes the image whose descriptor was just read onto the picture, after paying the previous
// image's disposal, and notes what its own disposal will owe; false when a row cannot be
// decoded or what lies under it cannot be kept. (A failed image stays half drawn; the animation
// ends there.)
bool decode_image(gif *g) {
  const GifImageDesc &d = g->file->Image;
  const ColorMapObject *map = d.ColorMap != nullptr ? d.ColorMap : g->file->SColorMap;
  pay_owed_disposal(g);
  rect part;
  if (pixels_to_keep(g, &part) > 0 && !keep_under(g, part)) return false;
  if (d.Width <= 0 || d.Height <= 0) {
    // Nothing to draw, but its (empty) data must still be read past.
    int code_size = 0;
    GifByteType *block = nullptr;
    if (DGifGetCode(g->file, &code_size, &block) == GIF_ERROR) return false;
    while (block != nullptr) {
      if (DGifGetCodeNext(g->file, &block) == GIF_ERROR) return false;
    }
  } else {
    if (!reserve_line(g, d.Width)) return false;
    static const int32_t kStart[] = {0, 4, 2, 1};
    static const int32_t kStep[] = {8, 8, 4, 2};
    int32_t passes = d.Interlace ? 4 : 1;
    for (int32_t pass = 0; pass < passes; ++pass) {
      int32_t start = d.Interlace ? kStart[pass] : 0;
      int32_t step = d.Interlace ? kStep[pass] : 1;
      for (int32_t row = start; row < d.Height; row += step) {
        if (DGifGetLine(g->file, g->line, d.Width) == GIF_ERROR) return false;
        write_row(g, d.Left, d.Top + row, d.Width, map);
      }
    }
  }
  g->owed_disposal = g->disposal;
  g->owed_rect = part;
  g->owed_color = g->transparent_index >= 0 ? g->transparent_background : g->background;
  return true;
}

// Back to the first record after the signature for the next pass.
bool rewind_file(gif *g) {
  if (qv_setfilepos(g->reader.handle, GIF_SIGNATURE_LENGTH) != 0) return false;
  g->reader.used = g->reader.filled = 0;
  GifFreeMapObject(g->file->SColorMap);
  g->file->SColorMap = nullptr;
  if (DGifGetScreenDesc(g->file) == GIF_ERROR) return false;
  return g->file->SWidth == g->width && g->file->SHeight == g->height;
}

uint32_t timer_delay(int32_t delay, uint32_t for_zero) {
  return delay == 0 ? for_zero : static_cast<uint32_t>(delay);
}

}  // namespace

void set_gif_host(const gif_host *host) {
  g_host = host != nullptr ? *host : kDefaultHost;
}

gif *create_gif(const char *path, widget *target, const rect *r, int32_t timer_id, int32_t start) {
  void *mem = nullptr;
  if (qv_malloc(sizeof(gif), &mem) != 0 || mem == nullptr) return nullptr;
  std::memset(mem, 0, sizeof(gif));
  auto *g = static_cast<gif *>(mem);
  g->reader.handle = gif_custom_open(path);
  if (g->reader.handle < 0) {
    qv_free(g);
    return nullptr;
  }
  int error = 0;
  g->file = DGifOpen(&g->reader, read_gif, &error);
  if (g->file == nullptr || !bitmap_size_in_budget(g->file->SWidth, g->file->SHeight)) {
    destroy_gif(g);
    return nullptr;
  }
  g->width = g->file->SWidth;
  g->height = g->file->SHeight;
  if (!reserve_line(g, g->width)) {
    destroy_gif(g);
    return nullptr;
  }
  g->transparent_background = GIF_WHITE;
  const ColorMapObject *map = g->file->SColorMap;
  g->background = GIF_WHITE;
  if (map != nullptr && g->file->SBackGroundColor < map->ColorCount) {
    const GifColorType &c = map->Colors[g->file->SBackGroundColor];
    g->background = GIF_OPAQUE | (uint32_t{c.Red} << 16) | (uint32_t{c.Green} << 8) | c.Blue;
  }
  g->status = GIF_STATUS_CREATED;
  g->target = target;
  if (r != nullptr) g->area = *r;
  g->timer_id = timer_id;
  g->transparent_on = 1;
  g->blend_mode = 7;
  if (start == 1) {
    gif_get_next_frame(g);
    start_gif(g);
  }
  return g;
}

gif_frame *gif_get_next_frame(gif *g) {
  if (g == nullptr || g->file == nullptr) return nullptr;
  if (g->frame == nullptr) {
    g->frame = gif_construct_frame();
    if (g->frame == nullptr) return nullptr;
    g->frame->width = g->width;
    g->frame->height = g->height;
  }
  g->delay_cs = GIF_DEFAULT_DELAY_CS;
  g->transparent_index = -1;
  g->disposal = 0;
  for (;;) {
    if (g->status == GIF_STATUS_FINISHED) return g->frame;
    GifRecordType type = UNDEFINED_RECORD_TYPE;
    if (DGifGetRecordType(g->file, &type) == GIF_ERROR) {
      discard_frame(g);
      return nullptr;
    }
    switch (type) {
      case EXTENSION_RECORD_TYPE:
        if (!read_extension(g)) {
          discard_frame(g);
          return nullptr;
        }
        break;
      case IMAGE_DESC_RECORD_TYPE:
        // The descriptor alone: giflib keeps no copy of each image this way, so an animation
        // that loops for hours does not grow.
        if (DGifGetImageHeader(g->file) == GIF_ERROR) break;
        if (!image_fits_budget(g) || !bind_frame(g) || !decode_image(g)) {
          discard_frame(g);
          return nullptr;
        }
        ++g->images_this_pass;
        g->frame->delay = GIF_DEFAULT_DELAY_CS * g->delay_cs;
        return g->frame;
      case TERMINATE_RECORD_TYPE:
        if (g->loop_limit == 0 || g->passes >= g->loop_limit || g->images_this_pass == 0) {
          if (!bind_frame(g)) {
            discard_frame(g);
            return nullptr;
          }
          g->status = GIF_STATUS_FINISHED;
          g->frame->delay = -1;
          return g->frame;
        }
        if (!rewind_file(g)) {
          discard_frame(g);
          return nullptr;
        }
        ++g->passes;
        g->images_this_pass = 0;
        break;
      default:
        break;
    }
  }
}

int32_t update_gif(gif *g) {
  if (g == nullptr) return -1;
  g_host.stop_timer(g->target, g->timer_id);
  if (g->status != GIF_STATUS_PLAYING) return 0;
  gif_frame *f = gif_get_next_frame(g);
  if (f == nullptr) return -1;
  if (f->delay != -1)
    g_host.start_timer(g->target, g->timer_id, timer_delay(f->delay, GIF_UPDATE_ZERO_DELAY_MS));
  if (g_host.invalidate != nullptr) g_host.invalidate(g->target, &g->area);
  return 0;
}

int32_t start_gif(gif *g) {
  if (g == nullptr) return -1;
  if (g->status == GIF_STATUS_PLAYING || g->status == GIF_STATUS_FINISHED) return 0;
  int32_t delay = gif_get_frame_delay(g->frame);
  if (delay != -1)
    g_host.start_timer(g->target, g->timer_id, timer_delay(delay, GIF_START_ZERO_DELAY_MS));
  g->status = GIF_STATUS_PLAYING;
  return 0;
}

int32_t stop_gif(gif *g) {
  if (g == nullptr) return -1;
  if (g->status == GIF_STATUS_PLAYING) {
    g_host.stop_timer(g->target, g->timer_id);
    g->status = GIF_STATUS_STOPPED;
  }
  return 0;
}

int32_t render_gif(gif *g, canvas *c) {
  if (g == nullptr || c == nullptr || g->frame == nullptr || g->frame->bmp == nullptr) return -1;
  rect covered;
  get_canvas_rect(c, &covered);
  rect shown;
  if (intersect_rect(&shown, &g->area, &covered) != 0 || is_rect_empty(&shown)) return 0;
  rect natural = {g->area.left, g->area.top, g->area.left + g->frame->bmp->width,
                  g->area.top + g->frame->bmp->height};
  if (intersect_rect(&shown, &shown, &natural) != 0 || is_rect_empty(&shown)) return 0;
  rect source = shown;
  offset_rect(&source, -g->area.left, -g->area.top);
  blend_bitmap_to_canvas(c, g->frame->bmp, &shown, &source, 255, g->blend_mode);
  return 0;
}

int32_t destroy_gif(gif *g) {
  if (g == nullptr) return 0;
  stop_gif(g);
  if (g->file != nullptr) DGifCloseFile(g->file, nullptr);
  if (g->reader.handle >= 0) gif_custom_close(g->reader.handle);
  gif_destroy_frame(g->frame);
  qv_free(g->pixels);
  qv_free(g->under);
  qv_free(g->line);
  qv_free(g);
  return 0;
}

int32_t set_gif_blend_mode(gif *g, int32_t mode) {
  if (g != nullptr) g->blend_mode = mode;
  return 0;
}

int32_t set_gif_support_transparent(gif *g, int32_t on) {
  if (g != nullptr) g->transparent_on = on;
  return 0;
}

int32_t get_gif_width(const gif *g) {
  return g != nullptr ? g->width : 0;
}
int32_t get_gif_height(const gif *g) {
  return g != nullptr ? g->height : 0;
}
int32_t get_gif_status(const gif *g) {
  return g != nullptr ? g->status : -1;
}
uint32_t get_gif_loop_limit(const gif *g) {
  return g != nullptr ? g->loop_limit : 0;
}
gif_frame *get_gif_frame(const gif *g) {
  return g != nullptr ? g->frame : nullptr;
}

int32_t set_gif_rect(gif *g, const rect *r) {
  if (g != nullptr && r != nullptr) g->area = *r;
  return 0;
}

int32_t get_gif_rect(const gif *g, rect *out) {
  if (g == nullptr || out == nullptr) return -1;
  *out = g->area;
  return 0;
}

gif_frame *gif_construct_frame(void) {
  void *mem = nullptr;
  if (qv_malloc(sizeof(gif_frame), &mem) != 0 || mem == nullptr) return nullptr;
  std::memset(mem, 0, sizeof(gif_frame));
  return static_cast<gif_frame *>(mem);
}

void gif_destroy_frame(gif_frame *f) {
  if (f == nullptr) return;
  destroy_bitmap(f->bmp);
  qv_free(f);
}

void gif_set_frame_bitmap(gif_frame *f, bitmap *b) {
  if (f != nullptr) f->bmp = b;
}
bitmap *gif_get_frame_bitmap(const gif_frame *f) {
  return f != nullptr ? f->bmp : nullptr;
}
void gif_set_frame_delay(gif_frame *f, int32_t delay) {
  if (f != nullptr) f->delay = delay;
}
int32_t gif_get_frame_delay(const gif_frame *f) {
  return f != nullptr ? f->delay : -1;
}
void gif_set_frame_width(gif_frame *f, int32_t width) {
  if (f != nullptr) f->width = width;
}
void gif_set_frame_height(gif_frame *f, int32_t height) {
  if (f != nullptr) f->height = height;
}

void FillGIF(uint32_t *dest, uint32_t color, int32_t count) {
  for (int32_t i = 0; i < count; ++i) dest[i] = color;
}

void CopyGIF(uint32_t *dest, const uint8_t *indices, int32_t count, int32_t transparent_index,
             const uint8_t *rgb_table, int32_t color_count, int32_t transparent_on) {
  for (int32_t i = 0; i < count; ++i) {
    int32_t index = indices[i];
    uint32_t alpha = index == transparent_index && transparent_on == 1 ? 0u : 0xFFu;
    uint32_t rgb = 0;
    if (rgb_table != nullptr && index < color_count) {
      const uint8_t *entry = rgb_table + 3 * index;
      rgb = (uint32_t{entry[0]} << 16) | (uint32_t{entry[1]} << 8) | entry[2];
    }
    dest[i] = (alpha << 24) | rgb;
  }
}
