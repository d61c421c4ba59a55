/*
 * Stands between callers that use UTF-8 and points and a text engine that takes UCS-2 and pixels.
 * Measuring and drawing share one path: check the arguments, convert the text through Ucs2Text,
 * call the engine and, for measurements, divide the pixels by the display scale. Each character
 * becomes one unit, which lets get_single_line_text_extent_ex turn the engine's unit count back
 * into a byte offset with text_utf8_bytes_of. Environments are counted references: what
 * create_textenv, create_textenv_ex or clone_textenv returns is given back with destroy_textenv.
 */
#include "graphic/text/textenv.h"

#include "common/mempool_old.h"
#include "common/qv_charset.h"
#include "eui/display_scale.h"
#include "graphic/qx7_text/qx_graphic.h"

namespace {

constexpr uint16_t kReplacement = 0xFFFD;
// Applied after scaling, so at scale 2 it is 150 points wide, while kDefaultWrapPoints is
// multiplied by the scale and gives 600 pixels.
constexpr int32_t kDefaultWrapPixels = 300;
constexpr int32_t kDefaultWrapPoints = 300;
constexpr int32_t kStackUnits = 256;
// Longer texts are refused before anything is sized from their length.
constexpr int32_t kMaxTextBytes = 0x3FFFFFFF;

inline uint8_t byte_at(const char *text, int32_t i) {
  return static_cast<uint8_t>(text[i]);
}

inline bool is_continuation(uint8_t b) {
  return (b & 0xC0) == 0x80;
}

// Bytes of the character at text[i]: 1 to 3 for the forms the base library converts; a lead byte
// of 0xF0 or above with the continuation bytes after it (at most three) counts as one character.
// -1 for a byte that starts no character or a character cut off by the end.
int32_t char_length(const char *text, int32_t i, int32_t length) {
  const uint8_t b0 = byte_at(text, i);
  if (b0 < 0x80) return 1;
  // The result here is at least 1, so the loop in text_utf8_to_ucs2 moves on even after a lone
  // 0xF0.
  if (b0 >= 0xF0) {
    int32_t n = 1;
    while (n < 4 && i + n < length && is_continuation(byte_at(text, i + n))) ++n;
    return n;
  }
  if (b0 < 0xC0) return -1;
  const int32_t needed = b0 >= 0xE0 ? 3 : 2;
  if (i + needed > length) return -1;
  for (int32_t k = 1; k < needed; ++k) {
    if (!is_continuation(byte_at(text, i + k))) return -1;
  }
  return needed;
}

// Rounds a non-negative size up, so that the points cover the whole text: 301 pixels at scale 2
// give 150 + 1 = 151. scale must not be 0.
int32_t to_points(int32_t pixels, int32_t scale) {
  return pixels / scale + (pixels % scale != 0 ? 1 : 0);
}

// A UTF-8 text converted for the engine; short texts stay on the stack.
class Ucs2Text {
 public:
  Ucs2Text(const char *text, int32_t length) {
    if (text == nullptr || length <= 0 || length > kMaxTextBytes) return;
    const int32_t room = length + 1;  // every character takes at least one byte
    if (room > kStackUnits) {
      void *mem = nullptr;
      if (qv_malloc(sizeof(uint16_t) * static_cast<size_t>(room), &mem) != QV_SUCCESS) return;
      data_ = static_cast<uint16_t *>(mem);
    } else {
      data_ = stack_;
    }
    int32_t count = 0;
    // A failed conversion leaves count_ at 0, which is how ok() reports it, as it does an empty
    // text or a refused length.
    if (text_utf8_to_ucs2(text, length, data_, &count) == 0 && count > 0) count_ = count;
  }
  ~Ucs2Text() {
    if (data_ != stack_) qv_free(data_);
  }
  // A copy's data_ would point into the other object's stack_, or both destructors would free one
  // block.
  Ucs2Text(const Ucs2Text &) = delete;
  Ucs2Text &operator=(const Ucs2Text &) = delete;

  bool ok() const { return count_ > 0; }
  const uint16_t *units() const { return data_; }
  int32_t count() const { return count_; }

 private:
  uint16_t stack_[kStackUnits];
  uint16_t *data_ = nullptr;
  int32_t count_ = 0;
};

}  // namespace

int32_t text_utf8_to_ucs2(const char *text, int32_t length, uint16_t *dest, int32_t *count) {
  if (text == nullptr || count == nullptr || length < 0) return -1;
  int32_t units = 0;
  int32_t i = 0;
  while (i < length) {
    // These characters are taken out one at a time, and the stretches between them go to
    // qv_utf8_2_unicode whole. The bytes 61 F0 9F 98 80 62 thus give three units: 'a', U+FFFD,
    // 'b'.
    if (byte_at(text, i) >= 0xF0) {
      if (dest != nullptr) dest[units] = kReplacement;
      ++units;
      i += char_length(text, i, length);
      continue;
    }
    int32_t end = i;
    while (end < length && byte_at(text, end) < 0xF0) ++end;
    // dest has room for length + 1 units and units <= i, so end - i + 1 units fit here.
    int32_t run = end - i + 1;
    if (qv_utf8_2_unicode(text + i, end - i, dest != nullptr ? dest + units : nullptr, &run) != 0) {
      *count = 0;
      return -1;
    }
    units += run;
    i = end;
  }
  *count = units;
  return 0;
}

int32_t text_utf8_bytes_of(const char *text, int32_t length, int32_t units) {
  int32_t i = 0;
  for (int32_t n = 0; n < units && i < length; ++n) {
    const int32_t step = char_length(text, i, length);
    // Stepping one byte over a malformed one keeps the loop moving. In a text of 2-, 3- and 1-byte
    // characters, two units end at byte 5.
    i += step > 0 ? step : 1;
  }
  return i < length ? i : length;
}

textenv *create_textenv(font *f, uint32_t text_color, uint32_t bk_color, int32_t bk_mode,
                        int32_t alignment) {
  textenv *env = QX_CreateTextEnv2(QX_TEXTENV_FREETYPE);
  if (env == nullptr) return nullptr;
  if (f != nullptr) QX_SetTextFont(env, f);
  QX_SetTextColor(env, text_color);
  QX_SetBknColor(env, bk_color);
  QX_SetBknMode(env, bk_mode);
  QX_SetTextAlignment(env, alignment | QX_TEXT_ELLIPSIS);
  return env;
}

textenv *create_textenv_ex(const logfont *lf, uint32_t text_color, uint32_t bk_color,
                           int32_t bk_mode, int32_t alignment) {
  font *f = QX_CreateFont(lf);
  if (f == nullptr) return nullptr;
  textenv *env = create_textenv(f, text_color, bk_color, bk_mode, alignment);
  // The environment holds its own reference, so the creator's goes here; when create_textenv
  // failed, this drops the last one.
  QX_ReleaseFont(f);
  return env;
}

textenv *clone_textenv(textenv *env) {
  QX_AddRefTextEnv(env);
  return env;
}

int32_t destroy_textenv(textenv *env) {
  QX_ReleaseTextEnv(env);
  return 0;
}

int32_t get_textenv_linespace(const textenv *env) {
  return QX_GetLineGap(env);
}

void set_textenv_linespace(textenv *env, int32_t gap) {
  QX_SetLineGap(env, gap);
}

int32_t get_single_line_text_extent(textenv *env, const char *text, int32_t length,
                                    eui_size *size) {
  if (env == nullptr || text == nullptr || length <= 0 || size == nullptr) return 1;
  Ucs2Text units(text, length);
  if (!units.ok()) return 1;
  eui_size pixels;
  if (!QX_GetSinglelineTextExtent(env, units.units(), units.count(), &pixels)) return 1;
  const int32_t scale = get_display_x_scale();
  size->width = to_points(pixels.width, scale);
  size->height = to_points(pixels.height, scale);
  return 0;
}

int32_t get_multi_line_text_extent(textenv *env, const char *text, int32_t length, eui_size *size) {
  if (env == nullptr || text == nullptr || length <= 0 || size == nullptr) return 1;
  Ucs2Text units(text, length);
  if (!units.ok()) return 1;
  const int32_t scale = get_display_x_scale();
  // size is both input and output: the wrap width must be read before the results overwrite it,
  // and a caller measuring again must set it afresh.
  int32_t wrap = size->width * scale;
  if (wrap <= 0) wrap = kDefaultWrapPixels;
  eui_size pixels;
  if (!QX_GetMultilineTextExtent(env, units.units(), units.count(), wrap, &pixels)) return 1;
  size->width = to_points(pixels.width, scale);
  size->height = to_points(pixels.height, scale);
  return 0;
}

int32_t get_single_line_text_extent_ex(textenv *env, const char *text, int32_t length,
                                       eui_size *limits, const char **rest, eui_size *size,
                                       int32_t *newline_length) {
  // Cleared before the checks, so a caller looping on *rest stops after a failure instead of
  // following an old pointer.
  if (newline_length != nullptr) *newline_length = 0;
  if (rest != nullptr) *rest = nullptr;
  if (env == nullptr || text == nullptr || length <= 0 || limits == nullptr || rest == nullptr ||
      size == nullptr) {
    return 1;
  }
  Ucs2Text units(text, length);
  if (!units.ok()) return 1;
  const int32_t scale = get_display_x_scale();
  eui_size limit_pixels = {limits->width * scale, limits->height * scale};
  const int32_t wrap = limit_pixels.width > 0 ? limit_pixels.width : kDefaultWrapPoints * scale;
  int32_t first_line = 0;
  eui_size pixels;
  if (!QX_GetSinglelineTextExtentEx(env, units.units(), units.count(), wrap, &limit_pixels,
                                    &first_line, &pixels)) {
    return 1;
  }
  limits->width = to_points(limit_pixels.width, scale);
  limits->height = to_points(limit_pixels.height, scale);
  size->width = to_points(pixels.width, scale);
  size->height = to_points(pixels.height, scale);

  int32_t newline = 0;
  const char *next = nullptr;
  int32_t result = 1;
  int32_t offset = 0;
  // first_line counts units, while text is indexed in bytes. At 0 no line was cut, and offset
  // stays at the start, where a leading line break is still looked for.
  if (first_line > 0) {
    offset = text_utf8_bytes_of(text, length, first_line);
    result = 0;
  }
  if (offset < length) {
    if (text[offset] == '\n') {
      newline = 1;
    } else if (text[offset] == '\r' && offset + 1 < length && text[offset + 1] == '\n') {
      newline = 2;
    }
    // For "ab\ncd" with first_line 2, offset is 2, newline is 1 and next points at 'c'. When the
    // break ends the text, next points just past it, and a further call with length 0 gives a null
    // rest. With neither a cut nor a break, next stays null.
    if (first_line > 0 || newline > 0) next = text + offset + newline;
  }
  *rest = next;
  if (newline_length != nullptr) *newline_length = newline;
  return result;
}

int32_t draw_text_single_line(bitmap *b, textenv *env, const char *text, int32_t length,
                              const rect *r) {
  if (b == nullptr || env == nullptr || text == nullptr || length <= 0 || r == nullptr) return 1;
  Ucs2Text units(text, length);
  if (!units.ok()) return 1;
  // The flags come from the environment, so the ellipsis bit that create_textenv added applies
  // here.
  QX_DrawSinglelineText(env, b, units.units(), units.count(), r, QX_GetTextAlignment(env),
                        QX_DefaultGraphicHint());
  return 0;
}

int32_t draw_text_multi_line(bitmap *b, textenv *env, const char *text, int32_t length,
                             const rect *r) {
  if (b == nullptr || env == nullptr || text == nullptr || length <= 0 || r == nullptr) return 1;
  Ucs2Text units(text, length);
  if (!units.ok()) return 1;
  QX_DrawMultilineText(env, b, units.units(), units.count(), r, QX_GetTextAlignment(env),
                       QX_DefaultGraphicHint());
  return 0;
}
