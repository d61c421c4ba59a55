// Percent-encoding and decoding of URL parts, the encode mode of a path part, and the variants
// of a path (decoded, encoded, converted between GBK, Big5 and UTF-8) that the pipes try in turn.
#include "common/qv_charset.h"
#include "common/qv_string.h"
#include "common/qv_url.h"
#include "common/qv_url_internal.h"

namespace qv_url_detail {

namespace {

// These characters separate the parts of a URL, so decoding one could change how the text is
// split. '%' is not among them: "%25" is decoded even when reserved escapes are kept.
bool is_reserved(uint8_t byte) {
  switch (byte) {
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '?':
    case '@':
      return true;
    default:
      return false;
  }
}

}  // namespace

// Decodes in a single pass and does not look again at its own output, so "%2541" gives "%41" and
// not "A". size must be at least 1 for the terminator, and out_len is set on success alone.
int32_t percent_decode(const char *text, char *dest, int32_t size, bool keep_reserved,
                       int32_t *out_len) {
  int32_t written = 0;
  int32_t decoded = 0;
  const char *p = text;
  while (*p != 0) {
    int32_t take = 1;  // source bytes consumed, copied as they are unless decoded
    // The tests run from left to right, so a '%' at the end of the text stops at the terminator
    // and nothing behind it is read.
    if (p[0] == '%' && is_hex_digit(p[1]) && is_hex_digit(p[2])) {
      const uint8_t byte = static_cast<uint8_t>((qv_hex_2_int(p[1]) << 4) | qv_hex_2_int(p[2]));
      if (!(keep_reserved && is_reserved(byte))) {
        // One byte stays reserved for the terminator. Leaving the loop here keeps *p non-zero,
        // which is how the failure is recognised below.
        if (written + 1 > size - 1) break;
        dest[written++] = static_cast<char>(byte);
        decoded++;
        // A decoded "%00" is stored like other bytes, so the caller needs out_len to see the text
        // behind it.
        p += 3;
        continue;
      }
      take = 3;  // an escape that stays as written is copied whole or not at all
    }
    if (written + take > size - 1) break;
    for (int32_t k = 0; k < take; k++) dest[written++] = p[k];
    p += take;
  }
  // The part that fit is terminated on failure too.
  dest[written] = 0;
  if (*p != 0) return -1;
  *out_len = written;
  return decoded;
}

// Goes by length and not by the terminator, so it also finds a NUL that decoding produced.
bool has_line_break_or_nul(const char *text, int32_t length) {
  for (int32_t i = 0; i < length; i++) {
    if (text[i] == '\r' || text[i] == '\n' || text[i] == 0) return true;
  }
  return false;
}

// The range is half open: the byte at end is not read, and an empty range gives null.
const char *find_in(const char *begin, const char *end, char c) {
  for (const char *p = begin; p < end; p++) {
    if (*p == c) return p;
  }
  return nullptr;
}

const char *find_last_in(const char *begin, const char *end, char c) {
  // p stays one behind the byte being tested, so the loop never forms a pointer before begin.
  for (const char *p = end; p > begin; p--) {
    if (p[-1] == c) return p - 1;
  }
  return nullptr;
}

const char *find_text_in(const char *begin, const char *end, const char *pattern) {
  const int32_t n = static_cast<int32_t>(qv_strlen(pattern));
  // The comparison needs n bytes before end, so a pattern longer than what remains cannot match or
  // read past the range.
  for (const char *p = begin; end - p >= n; p++) {
    if (qv_memcmp(p, pattern, static_cast<size_t>(n)) == 0) return p;
  }
  return nullptr;
}

int32_t copy_bounded(char *dest, int32_t size, const char *text, int32_t length) {
  int32_t n = 0;
  // Stops at the length, the buffer or a NUL. The count returned tells the caller whether all of
  // it was copied, which is how qv_url_to_object notices a NUL inside a URL.
  while (n < length && n < size - 1 && text[n] != 0) {
    dest[n] = text[n];
    n++;
  }
  dest[n] = 0;
  return n;
}

}  // namespace qv_url_detail

using qv_url_detail::kWorkSize;

int32_t url_object_need_escape(uint8_t byte) {
  // Bytes of 0x80 and above are reported as needing no escape, so url_object_encode has to test
  // for them itself.
  if (byte >= 0x80) return 0;
  if (byte == '!' || byte == '$' || byte == '=' || byte == '_') return 0;
  // The range from '&' to ';' covers the digits and / : + , - . among others; the one from '?' to
  // 'Z' adds '@' and the capitals. '%' lies outside both.
  if (byte >= '&' && byte <= ';') return 0;
  if (byte >= '?' && byte <= 'Z') return 0;
  if (byte >= 'a' && byte <= 'z') return 0;
  return 1;
}

int32_t url_object_encode(const char *text, char *dest, int32_t size) {
  if (text == nullptr || dest == nullptr || size <= 0) return -1;
  // Encoding never shortens a text, so this refuses early what cannot fit. The exact test with the
  // terminator is made at each write below.
  if (static_cast<uint32_t>(size) < qv_strlen(text)) return -1;
  qv_memset(dest, 0, static_cast<size_t>(size));
  int32_t written = 0;
  int32_t escapes = 0;
  for (const char *p = text; *p != 0; p++) {
    const uint8_t byte = static_cast<uint8_t>(*p);
    // Existing escapes are kept so that they are not encoded twice: "a%20b" stays as it is, while
    // "100%" becomes "100%25".
    const bool escape_kept =
        byte == '%' && qv_url_detail::is_hex_digit(p[1]) && qv_url_detail::is_hex_digit(p[2]);
    if (!escape_kept && (url_object_need_escape(byte) || byte >= 0x80)) {
      // An escape is written whole or not at all, and the zero fill above keeps dest terminated
      // when this returns.
      if (written + 3 > size - 1) return -1;
      dest[written] = '%';
      char2hex(byte, dest + written + 1, 3);
      written += 3;
      escapes++;
    } else {
      if (written + 1 > size - 1) return -1;
      dest[written++] = static_cast<char>(byte);
    }
  }
  return escapes;
}

int32_t url_object_decode(const char *text, char *dest, int32_t size) {
  if (text == nullptr || dest == nullptr || size <= 0) return -1;
  if (qv_strlen(text) > static_cast<uint32_t>(size)) return -1;
  qv_memset(dest, 0, static_cast<size_t>(size));
  int32_t length = 0;
  return qv_url_detail::percent_decode(text, dest, size, true, &length);
}

int32_t url_object_decode_ex(const char *text, char *dest, int32_t size) {
  if (text == nullptr || dest == nullptr || size <= 0) return -1;
  qv_memset(dest, 0, static_cast<size_t>(size));
  int32_t length = 0;
  int32_t decoded = qv_url_detail::percent_decode(text, dest, size, false, &length);
  if (decoded < 0) qv_memset(dest, 0, static_cast<size_t>(size));
  return decoded;
}

int32_t url_get_encode_mode(const char *text, int32_t length) {
  if (text == nullptr || length <= 0) return QV_URL_ENCODE_PLAIN;
  char raw[kWorkSize];
  char decoded[kWorkSize];
  // A directory or file name inside a path is not terminated at its own end, so it is copied out
  // first.
  qv_url_detail::copy_bounded(raw, kWorkSize, text, length);
  const int32_t escapes = url_object_decode(raw, decoded, kWorkSize);
  const bool escaped = escapes > 0;
  // Escapes are plain ASCII and would hide the code page, so the guess is made on the decoded
  // bytes when there were escapes.
  switch (qv_conjecture_code_page(escaped ? decoded : raw)) {
    case QV_CODE_PAGE_GBK:
      return escaped ? QV_URL_ENCODE_GBK_ESCAPED : QV_URL_ENCODE_GBK;
    case QV_CODE_PAGE_BIG5:
      return escaped ? QV_URL_ENCODE_BIG5_ESCAPED : QV_URL_ENCODE_BIG5;
    case QV_CODE_PAGE_UTF8:
      return escaped ? QV_URL_ENCODE_UTF8_ESCAPED : QV_URL_ENCODE_UTF8;
    default:
      return escaped ? QV_URL_ENCODE_PLAIN_ESCAPED : QV_URL_ENCODE_PLAIN;
  }
}

namespace {

// One path, decoded once, from which the variants are made.
struct PathVariants {
  // The path as the caller gave it; the encoded variant (step 2) is made from this and the others
  // from decoded.
  char raw[kWorkSize];
  char decoded[kWorkSize];
  int32_t decoded_escapes;
  // A decoded text with CR, LF or NUL never leaves here, raw or converted.
  bool decoded_usable;
};

void prepare(PathVariants *v, const char *text, int32_t length) {
  qv_url_detail::copy_bounded(v->raw, kWorkSize, text, length);
  qv_memset(v->decoded, 0, sizeof v->decoded);
  // percent_decode is called directly because it reports the decoded length, which the check for a
  // NUL needs.
  int32_t decoded_len = 0;
  v->decoded_escapes =
      qv_url_detail::percent_decode(v->raw, v->decoded, kWorkSize, true, &decoded_len);
  v->decoded_usable =
      v->decoded_escapes >= 0 && !qv_url_detail::has_line_break_or_nul(v->decoded, decoded_len);
}

using Conversion = int32_t (*)(const char *, int32_t, char *, int32_t *);

// The encoded step and the raw step of a pair share one conversion; make_variant decides whether
// the result is encoded afterwards. Null marks a step without a conversion.
Conversion conversion_of_step(int32_t step) {
  switch (step) {
    case QV_URL_STEP_GBK_TO_UTF8:
    case QV_URL_STEP_GBK_TO_UTF8_RAW:
      return qv_gbk_2_utf8;
    case QV_URL_STEP_UTF8_TO_GBK:
    case QV_URL_STEP_UTF8_TO_GBK_RAW:
      return qv_utf8_2_gbk;
    case QV_URL_STEP_BIG5_TO_UTF8:
    case QV_URL_STEP_BIG5_TO_UTF8_RAW:
      return qv_big5_2_utf8;
    default:
      return nullptr;
  }
}

// Copies a terminated text into dest (zero-filled); false when it does not fit whole.
bool put_variant(const char *text, char *dest, int32_t size) {
  qv_memset(dest, 0, static_cast<size_t>(size));
  const uint32_t length = qv_strlen(text);
  // An equal length is refused as well, since the terminator would have no room.
  if (length >= static_cast<uint32_t>(size)) return false;
  qv_memcpy(dest, text, length);
  return true;
}

// Writes the variant of one step into dest; -1 when it cannot be made. *escapes receives the
// escapes decoded (step 1) or made (the encoded steps).
int32_t make_variant(const PathVariants &v, int32_t step, char *dest, int32_t size,
                     int32_t *escapes) {
  *escapes = 0;
  // Handled before the test of decoded_usable, because it starts from the raw path: an escaped
  // line break stays "%0D" here and does no harm to a request line.
  if (step == QV_URL_STEP_ENCODED) {
    char encoded[kWorkSize];
    *escapes = url_object_encode(v.raw, encoded, kWorkSize);
    return *escapes >= 0 && put_variant(encoded, dest, size) ? 0 : -1;
  }
  if (!v.decoded_usable) return -1;
  if (step == QV_URL_STEP_DECODED) {
    *escapes = v.decoded_escapes;
    return put_variant(v.decoded, dest, size) ? 0 : -1;
  }
  Conversion convert = conversion_of_step(step);
  if (convert == nullptr) return -1;
  char converted[kWorkSize];
  // Goes in as the capacity of the buffer.
  int32_t converted_size = kWorkSize;
  if (convert(v.decoded, static_cast<int32_t>(qv_strlen(v.decoded)), converted, &converted_size) !=
      0) {
    return -1;
  }
  if (step == QV_URL_STEP_GBK_TO_UTF8_RAW || step == QV_URL_STEP_UTF8_TO_GBK_RAW ||
      step == QV_URL_STEP_BIG5_TO_UTF8_RAW) {
    return put_variant(converted, dest, size) ? 0 : -1;
  }
  // Reserved escapes that decoding left in place, such as "%2F", pass through the encoder
  // unchanged, while the converted bytes of 0x80 and above become escapes.
  char encoded[kWorkSize];
  *escapes = url_object_encode(converted, encoded, kWorkSize);
  return *escapes >= 0 && put_variant(encoded, dest, size) ? 0 : -1;
}

// Tries the steps in order and keeps the first that can be made; 9 when none can.
int32_t first_variant(const PathVariants &v, const int32_t *steps, int32_t count, char *dest,
                      int32_t size) {
  int32_t escapes = 0;
  for (int32_t i = 0; i < count; i++) {
    // dest is refilled by the next attempt, so leftovers of a failed step do not mix with a later
    // one.
    if (make_variant(v, steps[i], dest, size, &escapes) == 0) return steps[i];
  }
  return QV_URL_STEP_END;
}

// The variant that follows step 2: by the code page of the decoded text.
int32_t variant_by_code_page(const PathVariants &v, char *dest, int32_t size) {
  if (!v.decoded_usable) return QV_URL_STEP_END;
  // The order is the order of trying. The lists shrink from GBK to UTF-8, so a path taken for GBK
  // is also tried as Big5 and as UTF-8.
  static const int32_t kFromGbk[] = {QV_URL_STEP_GBK_TO_UTF8, QV_URL_STEP_BIG5_TO_UTF8,
                                     QV_URL_STEP_UTF8_TO_GBK};
  static const int32_t kFromBig5[] = {QV_URL_STEP_BIG5_TO_UTF8, QV_URL_STEP_UTF8_TO_GBK};
  static const int32_t kFromUtf8[] = {QV_URL_STEP_UTF8_TO_GBK};
  switch (qv_conjecture_code_page(v.decoded)) {
    case QV_CODE_PAGE_GBK:
      return first_variant(v, kFromGbk, 3, dest, size);
    case QV_CODE_PAGE_BIG5:
      return first_variant(v, kFromBig5, 2, dest, size);
    case QV_CODE_PAGE_UTF8:
      return first_variant(v, kFromUtf8, 1, dest, size);
    default:
      return QV_URL_STEP_END;
  }
}

}  // namespace

int32_t url_convert_format(const char *text, int32_t length, char *dest, int32_t size,
                           int32_t *step) {
  if (step == nullptr) return -1;
  const int32_t last = *step;
  *step = QV_URL_STEP_END;
  if (text == nullptr || dest == nullptr || size <= 0 || length < 0) return -1;
  PathVariants v;
  // The variants are made anew from text on each call, so the caller must pass the original path
  // again and not the variant it received last.
  prepare(&v, text, length);
  int32_t next = QV_URL_STEP_END;
  int32_t escapes = 0;
  // Each case is the step tried last and picks its successor. If all conversions succeed, a path
  // taken for GBK goes through 3, 4, 7, 8, 5, 6, one taken for Big5 through 7, 8, 5, 6, and one
  // taken for UTF-8 through 5, 6.
  switch (last) {
    case QV_URL_STEP_NONE:
      // Without a decoded escape the variant would equal the original path and repeat the same
      // request, so it is passed over. "/a b" thus goes straight to step 2 and gives "/a%20b".
      if (make_variant(v, QV_URL_STEP_DECODED, dest, size, &escapes) == 0 && escapes > 0) {
        next = QV_URL_STEP_DECODED;
        break;
      }
      [[fallthrough]];
    case QV_URL_STEP_DECODED:
      // Zero escapes again mean an unchanged path: "/a%20b" gives "/a b" in step 1 and then has no
      // step 2.
      if (make_variant(v, QV_URL_STEP_ENCODED, dest, size, &escapes) == 0 && escapes > 0) {
        next = QV_URL_STEP_ENCODED;
        break;
      }
      [[fallthrough]];
    case QV_URL_STEP_ENCODED:
      next = variant_by_code_page(v, dest, size);
      break;
    case QV_URL_STEP_GBK_TO_UTF8: {
      static const int32_t kSteps[] = {QV_URL_STEP_GBK_TO_UTF8_RAW};
      next = first_variant(v, kSteps, 1, dest, size);
      break;
    }
    case QV_URL_STEP_GBK_TO_UTF8_RAW: {
      // The GBK pair is used up, so the text is now read as Big5; UTF-8 follows directly if that
      // conversion fails.
      static const int32_t kSteps[] = {QV_URL_STEP_BIG5_TO_UTF8, QV_URL_STEP_UTF8_TO_GBK};
      next = first_variant(v, kSteps, 2, dest, size);
      break;
    }
    case QV_URL_STEP_UTF8_TO_GBK: {
      static const int32_t kSteps[] = {QV_URL_STEP_UTF8_TO_GBK_RAW};
      next = first_variant(v, kSteps, 1, dest, size);
      break;
    }
    case QV_URL_STEP_BIG5_TO_UTF8: {
      static const int32_t kSteps[] = {QV_URL_STEP_BIG5_TO_UTF8_RAW};
      next = first_variant(v, kSteps, 1, dest, size);
      break;
    }
    case QV_URL_STEP_BIG5_TO_UTF8_RAW: {
      static const int32_t kSteps[] = {QV_URL_STEP_UTF8_TO_GBK};
      next = first_variant(v, kSteps, 1, dest, size);
      break;
    }
    default:  // step 6 (the last variant) or not a step
      break;
  }
  if (next == QV_URL_STEP_END) {
    // A variant that was made but passed over may still be in dest.
    qv_memset(dest, 0, static_cast<size_t>(size));
    return -1;
  }
  *step = next;
  return 0;
}

int32_t url_convert_format_to_step(const char *text, int32_t length, char *dest, int32_t size,
                                   int32_t step) {
  if (text == nullptr || dest == nullptr || size <= 0 || length < 0) return -1;
  if (step < QV_URL_STEP_DECODED || step > QV_URL_STEP_BIG5_TO_UTF8_RAW) return -1;
  PathVariants v;
  prepare(&v, text, length);
  int32_t escapes = 0;
  // Unlike url_convert_format, this does not ask for a changed text: a step that converts or
  // escapes nothing still succeeds.
  if (make_variant(v, step, dest, size, &escapes) != 0) {
    qv_memset(dest, 0, static_cast<size_t>(size));
    return -1;
  }
  return 0;
}
