#include "xml_service/xml_service.h"

#include <expat.h>

#include <cstring>

#include "common/mempool_old.h"
#include "interface/qv_file.h"
#include "xml_service/xml_reader.h"

namespace {

// A file of up to 32 MiB whose size is known is read whole, as one final piece, as
// read_xml_buffer reads its buffer. Larger files, and files whose size is not known ahead (a
// pipe), are read in pieces that start at 16 MiB (64 KiB when the size is unknown) and then grow
// with what was read so far: each piece seven times as large as everything before it, and the
// last one taking all that is left when that is at most twice the planned piece. expat (before
// 2.6, which defers it itself) scans an unfinished token again from its start whenever a piece
// arrives; with every piece multiplying what was read by eight, a token of any length is scanned
// at most about 8/7 times in all, where fixed small pieces scan it once per piece (a 4 MiB
// attribute read 1 KiB at a time is scanned 4,096 times over). The price is memory: up to the
// whole file, as when the caller reads it into a buffer itself.
#define XML_WHOLE_FILE (16 * 1024 * 1024)
#define XML_FIRST_PIECE (64 * 1024)
#define XML_PIECE_GROWTH 7
#define XML_LARGEST_PIECE (1 << 30)
// Text beyond this is refused rather than overflowing the int32 counts.
#define XML_MAX_TEXT (INT32_MAX / 2)

// Open elements the stack holds before it first grows; catalogue documents nest a few deep.
#define XML_FIRST_FRAMES 32

// The sink of the callback reader: the caller's function pointers, any of them null.
struct callback_sink {
  void *user_data;
  xml_start_callback start_cb;
  xml_end_callback end_cb;
  xml_start_attr_callback start_attr_cb;
  xml_attribute_callback attribute_cb;
  xml_value_callback value_cb;
  // The length of the text the value callback is handed, while it runs.
  int32_t value_length;
  // The callbacks are handed C strings.
  static constexpr bool kTakesLentText = false;

  bool start(void *parent_node, uintptr_t parent_context, int32_t depth, const char *name,
             const char **attributes, void **node, uintptr_t *context) {
    if (start_cb != nullptr) {
      start_cb(user_data, parent_node, parent_context, depth, name, node, context);
      return true;
    }
    if (start_attr_cb != nullptr) {
      int32_t count = 0;
      while (attributes[2 * count] != nullptr) ++count;
      start_attr_cb(user_data, parent_node, parent_context, depth, name, attributes, count, node,
                    context);
      return true;
    }
    return false;
  }
  void attributes(void *node, uintptr_t context, int32_t depth, const char **attributes) {
    if (start_cb == nullptr || attribute_cb == nullptr) return;
    for (int32_t i = 0; attributes[i] != nullptr; i += 2)
      attribute_cb(user_data, node, context, depth, attributes[i], attributes[i + 1]);
  }
  bool has_value() const {
    return value_cb != nullptr;
  }
  void value(void *node, uintptr_t context, int32_t depth, const char *text, int32_t length) {
    value_length = length;
    value_cb(user_data, node, context, depth, text);
    value_length = 0;
  }
  void end(void *node, uintptr_t context, int32_t depth, const char *name) {
    if (end_cb != nullptr) end_cb(user_data, node, context, depth, name);
  }
};

}  // namespace

struct xml_service : xml_reader::reader<callback_sink> {};

namespace xml_reader {

void init_state(state *s) {
  std::memset(s, 0, sizeof(*s));
  s->depth = -1;
}

void free_state(state *s) {
  qv_free(s->frames);
  qv_free(s->heap_text);
  init_state(s);
}

// Room for `needed` bytes (terminator included) of text, keeping what was collected.
bool reserve_text(state *s, int64_t needed) {
  if (needed > XML_MAX_TEXT) return false;
  if (s->heap_text == nullptr && needed <= XML_READER_INLINE_TEXT) return true;
  if (s->heap_text != nullptr && needed <= s->heap_capacity) return true;
  int64_t capacity = s->heap_capacity > 0 ? s->heap_capacity : XML_READER_INLINE_TEXT;
  while (capacity < needed) capacity *= 2;
  if (capacity > XML_MAX_TEXT) capacity = XML_MAX_TEXT;
  void *fresh = nullptr;
  if (qv_malloc(static_cast<size_t>(capacity), &fresh) != 0 || fresh == nullptr) return false;
  std::memcpy(fresh, text_buffer(s), static_cast<size_t>(s->text_length));
  qv_free(s->heap_text);
  s->heap_text = static_cast<char *>(fresh);
  s->heap_capacity = static_cast<int32_t>(capacity);
  return true;
}

void fail_out_of_memory(state *s) {
  s->out_of_memory = 1;
  XML_StopParser(s->parser, XML_FALSE);
}

bool grow_frames(state *s) {
  int64_t capacity =
      s->frame_capacity > 0 ? 2 * static_cast<int64_t>(s->frame_capacity) : XML_FIRST_FRAMES;
  if (capacity > INT32_MAX / static_cast<int64_t>(sizeof(open_element))) return false;
  void *fresh = nullptr;
  if (qv_malloc(static_cast<size_t>(capacity) * sizeof(open_element), &fresh) != 0 ||
      fresh == nullptr)
    return false;
  if (s->frame_count > 0)
    std::memcpy(fresh, s->frames, static_cast<size_t>(s->frame_count) * sizeof(open_element));
  qv_free(s->frames);
  s->frames = static_cast<open_element *>(fresh);
  s->frame_capacity = static_cast<int32_t>(capacity);
  return true;
}

void lend_text(state *s, const XML_Char *text, int length) {
  if (in_input(s, text, length)) {
    s->lent_text = text;
    s->text_length = length;
    return;
  }
  collect_text(s, text, length);
}

void collect_text(state *s, const XML_Char *text, int length) {
  if (s->text_length == 0 && s->text_state == XML_READER_TEXT_AFTER_START && !s->cdata &&
      !is_space(text[0]) && !is_space(text[length - 1])) {
    // An element's text in one piece with nothing to trim, as most are, stored as it stands.
    if (length < (s->heap_text != nullptr ? s->heap_capacity : XML_READER_INLINE_TEXT)) {
      char *buffer = text_buffer(s);
      std::memcpy(buffer, text, static_cast<size_t>(length));
      buffer[length] = '\0';
      s->text_length = length;
      return;
    }
  }
  // A further piece joins the first one in the buffer.
  if (s->lent_text != nullptr && !keep_lent_text(s)) {
    fail_out_of_memory(s);
    return;
  }
  if (s->text_state == XML_READER_TEXT_IN_CDATA) {
    if (!append_text(s, false, text, length)) fail_out_of_memory(s);
    return;
  }
  if (s->cdata) return;  // after a CDATA section only that section counts
  int32_t first = 0;
  int32_t last = length;
  while (first < last && is_space(text[first])) ++first;
  while (last > first && is_space(text[last - 1])) --last;
  if (first == last) {
    // A piece of white space only (expat hands each line end over on its own): it still
    // separates the words around it once text was collected.
    if (s->text_length > 0) s->join = 1;
    return;
  }
  bool space = (first > 0 || s->join) && s->text_length > 0;
  if (!append_text(s, space, text + first, last - first)) {
    fail_out_of_memory(s);
    return;
  }
  if (last < length) s->join = 1;
}

void XMLCALL on_cdata_start(void *data) {
  auto *s = static_cast<state *>(data);
  s->cdata = 1;
  s->text_state = XML_READER_TEXT_IN_CDATA;
  s->text_length = 0;
  s->lent_text = nullptr;
}

bool keep_lent_text(state *s) {
  const char *lent = s->lent_text;
  const int32_t length = s->text_length;
  s->lent_text = nullptr;
  s->text_length = 0;
  if (!reserve_text(s, static_cast<int64_t>(length) + 1)) return false;
  char *buffer = text_buffer(s);
  std::memcpy(buffer, lent, static_cast<size_t>(length));
  buffer[length] = '\0';
  s->text_length = length;
  return true;
}

void find_input(state *s) {
  int offset = 0;
  int size = 0;
  const char *buffer = XML_GetInputContext(s->parser, &offset, &size);
  if (buffer == nullptr || size <= 0) {
    // Nothing is lent: an empty range that is not null.
    s->input_begin = s->input_end = reinterpret_cast<const char *>(s);
    return;
  }
  s->input_begin = buffer;
  s->input_end = buffer + size;
}

void XMLCALL on_cdata_end(void *data) {
  static_cast<state *>(data)->text_state = XML_READER_TEXT_AFTER_START;
}

int32_t end_read(state *s, int32_t result) {
  if (result == XML_SERVICE_OK && s->out_of_memory) result = XML_SERVICE_ERR_NO_MEMORY;
  XML_ParserFree(s->parser);
  s->parser = nullptr;
  s->frame_count = 0;
  return result;
}

// Parses one piece; XML_SERVICE_OK or the error that ended the read.
// Before a piece: expat may have moved its buffer, which is found again at the first lent text.
static void begin_piece(state *s) {
  s->input_begin = nullptr;
  s->input_end = nullptr;
}

// After a piece: a text lent from it whose element is still open is copied before expat reuses
// or frees its buffer. The piece's result, XML_SERVICE_ERR_NO_MEMORY when no room could be made.
static int32_t end_piece(state *s, XML_Status status) {
  if (s->lent_text != nullptr && !keep_lent_text(s)) s->out_of_memory = 1;
  if (status != XML_STATUS_OK || s->out_of_memory)
    return s->out_of_memory ? XML_SERVICE_ERR_NO_MEMORY : XML_SERVICE_ERR_PARSE;
  return XML_SERVICE_OK;
}

int32_t parse_piece(state *s, const char *data, int32_t length, bool final) {
  begin_piece(s);
  return end_piece(s, XML_Parse(s->parser, data, length, final ? XML_TRUE : XML_FALSE));
}

}  // namespace xml_reader

namespace {

// The size of the next piece, after `done` bytes of a file of `size` bytes (0 when unknown).
// When what is left is at most twice the planned piece, the piece takes all of it, so that a
// small remainder never makes expat scan an unfinished token once more; and one byte more than
// what is left, so that the piece that reaches the end is the short, final one and no empty
// read follows.
int32_t next_piece(uint64_t done, uint64_t size) {
  uint64_t piece = XML_PIECE_GROWTH * done;
  uint64_t first = size > 0 ? XML_WHOLE_FILE : XML_FIRST_PIECE;
  if (piece < first) piece = first;
  if (size > done && size - done < 2 * piece) piece = size - done + 1;
  return piece > XML_LARGEST_PIECE ? XML_LARGEST_PIECE : static_cast<int32_t>(piece);
}

// Fills length bytes of buffer, fewer only at the end of the file; false on a read error.
bool read_piece(int32_t fd, char *buffer, int32_t length, int32_t *filled) {
  *filled = 0;
  while (*filled < length) {
    uint32_t count = 0;
    if (qv_read(fd, buffer + *filled, static_cast<uint32_t>(length - *filled), &count) != 0)
      return false;
    if (count == 0) break;
    *filled += static_cast<int32_t>(count);
  }
  return true;
}

}  // namespace

namespace xml_reader {

bool open_file(const char *path, int32_t *fd) {
  return qv_open_ex(path, QV_OPEN_RDONLY, fd) == 0;
}

void close_file(int32_t fd) {
  qv_close_ex(fd);
}

int32_t read_open_file(state *s, int32_t fd) {
  uint64_t size = 0;
  if (qv_filesize(fd, &size) != 0) size = 0;
  uint64_t done = 0;
  int32_t result = XML_SERVICE_OK;
  for (;;) {
    // Each piece is read straight into expat's own buffer, behind what it keeps of an
    // unfinished token.
    int32_t length = next_piece(done, size);
    auto *piece = static_cast<char *>(XML_GetBuffer(s->parser, length));
    if (piece == nullptr) {
      result = XML_SERVICE_ERR_NO_MEMORY;
      break;
    }
    int32_t filled = 0;
    if (!read_piece(fd, piece, length, &filled)) {
      result = XML_SERVICE_ERR_READ;
      break;
    }
    done += static_cast<uint64_t>(filled);
    bool final = filled < length;
    begin_piece(s);
    result = end_piece(s, XML_ParseBuffer(s->parser, filled, final ? XML_TRUE : XML_FALSE));
    if (result != XML_SERVICE_OK) break;
    if (final) break;
  }
  qv_close_ex(fd);
  return end_read(s, result);
}

}  // namespace xml_reader

xml_service *create_xml_service(void) {
  void *mem = nullptr;
  if (qv_malloc(sizeof(xml_service), &mem) != 0 || mem == nullptr) return nullptr;
  std::memset(mem, 0, sizeof(xml_service));
  auto *s = static_cast<xml_service *>(mem);
  xml_reader::init_state(&s->s);
  return s;
}

int32_t destroy_xml_service(xml_service *service) {
  if (service == nullptr) return 0;
  xml_reader::free_state(&service->s);
  qv_free(service);
  return 0;
}

namespace {

// The callbacks of the next read; a read takes either the plain or the attribute-list start.
void set_callbacks(xml_service *service, void *user_data, xml_start_callback start,
                   xml_start_attr_callback start_attr, xml_end_callback end,
                   xml_attribute_callback attribute, xml_value_callback value) {
  callback_sink &sink = service->sink;
  sink.user_data = user_data;
  sink.start_cb = start;
  sink.start_attr_cb = start_attr;
  sink.end_cb = end;
  sink.attribute_cb = attribute;
  sink.value_cb = value;
  sink.value_length = 0;
}

}  // namespace

int32_t xml_service_value_length(const xml_service *service) {
  return service != nullptr ? service->sink.value_length : 0;
}

int32_t read_xml_file(xml_service *service, const char *path, int32_t /*path_length*/,
                      void *user_data, xml_start_callback start, xml_end_callback end,
                      xml_attribute_callback attribute, xml_value_callback value) {
  if (service == nullptr) return XML_SERVICE_ERR_NO_PARSER;
  set_callbacks(service, user_data, start, nullptr, end, attribute, value);
  return xml_reader::read_file(service, path);
}

int32_t read_xml_file_ex(xml_service *service, const char *path, int32_t /*path_length*/,
                         void *user_data, xml_start_attr_callback start, xml_end_callback end,
                         xml_value_callback value) {
  if (service == nullptr) return XML_SERVICE_ERR_NO_PARSER;
  set_callbacks(service, user_data, nullptr, start, end, nullptr, value);
  return xml_reader::read_file(service, path);
}

int32_t read_xml_buffer(xml_service *service, const char *buffer, int32_t length, void *user_data,
                        xml_start_callback start, xml_end_callback end,
                        xml_attribute_callback attribute, xml_value_callback value) {
  if (service == nullptr) return XML_SERVICE_ERR_NO_PARSER;
  set_callbacks(service, user_data, start, nullptr, end, attribute, value);
  return xml_reader::read_buffer(service, buffer, length);
}
