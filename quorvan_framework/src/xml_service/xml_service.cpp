#include "xml_service/xml_service.h"

#include <expat.h>

#include <cstring>

#include "common/mempool_old.h"
#include "interface/qv_file.h"

namespace {

#define XML_INLINE_TEXT 256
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

#define TEXT_AFTER_END 1
#define TEXT_AFTER_START 2
#define TEXT_IN_CDATA 3

// Open elements the stack holds before it first grows; catalogue documents nest a few deep.
#define XML_FIRST_FRAMES 32

// One open element: the node and context its start callback answered.
struct open_element {
  void *node;
  uintptr_t context;
};

}  // namespace

struct xml_service {
  int32_t depth;
  char inline_text[XML_INLINE_TEXT];
  char *heap_text;
  int32_t text_length;
  int32_t heap_capacity;
  // The length of the text the value callback is handed, while it runs.
  int32_t value_length;
  int32_t text_state;
  int32_t cdata;
  int32_t join;
  // The open elements, innermost last; kept between reads so that a read allocates nothing
  // per element.
  open_element *frames;
  int32_t frame_count;
  int32_t frame_capacity;
  void *user_data;
  xml_start_callback start;
  xml_end_callback end;
  xml_start_attr_callback start_attr;
  xml_attribute_callback attribute;
  xml_value_callback value;
  // Set when a piece of text could not be stored; the parse is stopped and the read fails.
  int32_t out_of_memory;
  XML_Parser parser;
};

namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

char *text_buffer(xml_service *s) {
  return s->heap_text != nullptr ? s->heap_text : s->inline_text;
}

// Room for `needed` bytes (terminator included) of text, keeping what was collected.
bool reserve_text(xml_service *s, int64_t needed) {
  if (needed > XML_MAX_TEXT) return false;
  if (s->heap_text == nullptr && needed <= XML_INLINE_TEXT) return true;
  if (s->heap_text != nullptr && needed <= s->heap_capacity) return true;
  int64_t capacity = s->heap_capacity > 0 ? s->heap_capacity : XML_INLINE_TEXT;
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

void fail_out_of_memory(xml_service *s) {
  s->out_of_memory = 1;
  XML_StopParser(s->parser, XML_FALSE);
}

// Appends an optional joining space and the bytes; false when no room could be made. The buffer
// grows out of line, as it seldom has to.
inline bool append_text(xml_service *s, bool space, const char *text, int32_t length) {
  int64_t needed = static_cast<int64_t>(s->text_length) + (space ? 1 : 0) + length + 1;
  const int32_t room = s->heap_text != nullptr ? s->heap_capacity : XML_INLINE_TEXT;
  if (needed > room && !reserve_text(s, needed)) return false;
  char *buffer = text_buffer(s);
  if (space) buffer[s->text_length++] = ' ';
  std::memcpy(buffer + s->text_length, text, static_cast<size_t>(length));
  s->text_length += length;
  buffer[s->text_length] = '\0';
  return true;
}

// Grows the stack of open elements by doubling; false when no room could be made.
bool grow_frames(xml_service *s) {
  {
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
  }
  return true;
}

// Pushes an open element; false when no room could be made.
inline bool push_frame(xml_service *s, void *node, uintptr_t context) {
  if (s->frame_count == s->frame_capacity && !grow_frames(s)) return false;
  s->frames[s->frame_count++] = open_element{node, context};
  return true;
}

void XMLCALL on_start(void *data, const XML_Char *name, const XML_Char **attributes) {
  auto *s = static_cast<xml_service *>(data);
  if (s->out_of_memory) return;
  ++s->depth;
  void *parent_node = nullptr;
  uintptr_t parent_context = 0;
  if (s->frame_count > 0) {
    parent_node = s->frames[s->frame_count - 1].node;
    parent_context = s->frames[s->frame_count - 1].context;
  }
  void *node = nullptr;
  uintptr_t context = 0;
  if (s->start != nullptr) {
    s->start(s->user_data, parent_node, parent_context, s->depth, name, &node, &context);
    if (!push_frame(s, node, context)) {
      fail_out_of_memory(s);
      return;
    }
    if (s->attribute != nullptr) {
      for (int32_t i = 0; attributes[i] != nullptr; i += 2)
        s->attribute(s->user_data, node, context, s->depth, attributes[i], attributes[i + 1]);
    }
  } else if (s->start_attr != nullptr) {
    int32_t count = 0;
    while (attributes[2 * count] != nullptr) ++count;
    s->start_attr(s->user_data, parent_node, parent_context, s->depth, name, attributes, count,
                  &node, &context);
    if (!push_frame(s, node, context)) {
      fail_out_of_memory(s);
      return;
    }
  }
  // An element's own text restarts here; the CDATA and join flags carry on into the child.
  s->text_length = 0;
  s->text_state = TEXT_AFTER_START;
}

void XMLCALL on_end(void *data, const XML_Char *name) {
  auto *s = static_cast<xml_service *>(data);
  if (s->out_of_memory) return;
  void *node = nullptr;
  uintptr_t context_word = 0;
  if (s->frame_count > 0) {
    --s->frame_count;
    node = s->frames[s->frame_count].node;
    context_word = s->frames[s->frame_count].context;
  }
  if (s->text_length > 0 && s->value != nullptr) {
    char *text = text_buffer(s);
    if (!s->cdata) {
      while (s->text_length > 0 && is_space(text[s->text_length - 1])) --s->text_length;
      text[s->text_length] = '\0';
    }
    if (s->text_length > 0) {
      s->value_length = s->text_length;
      s->value(s->user_data, node, context_word, s->depth, text);
      s->value_length = 0;
    }
  }
  s->text_length = 0;
  if (s->end != nullptr) s->end(s->user_data, node, context_word, s->depth, name);
  --s->depth;
  s->text_state = TEXT_AFTER_END;
  s->cdata = 0;
  s->join = 0;
}

void XMLCALL on_text(void *data, const XML_Char *text, int length) {
  auto *s = static_cast<xml_service *>(data);
  if (length <= 0 || s->out_of_memory) return;
  if (s->text_state == TEXT_AFTER_END) return;  // text after a child element
  if (s->text_length == 0 && s->text_state == TEXT_AFTER_START && !s->cdata && !is_space(text[0]) &&
      !is_space(text[length - 1]) &&
      length < (s->heap_text != nullptr ? s->heap_capacity : XML_INLINE_TEXT)) {
    // An element's text in one piece with nothing to trim, as most are: stored as it stands.
    char *buffer = text_buffer(s);
    std::memcpy(buffer, text, static_cast<size_t>(length));
    buffer[length] = '\0';
    s->text_length = length;
    return;
  }
  if (s->text_state == TEXT_IN_CDATA) {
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
  auto *s = static_cast<xml_service *>(data);
  s->cdata = 1;
  s->text_state = TEXT_IN_CDATA;
  s->text_length = 0;
}

void XMLCALL on_cdata_end(void *data) {
  static_cast<xml_service *>(data)->text_state = TEXT_AFTER_START;
}

void clear_stacks(xml_service *s) {
  s->frame_count = 0;
}

// Makes the parser and resets the per-read state; false when no parser can be made.
bool begin_read(xml_service *s, void *user_data) {
  s->parser = XML_ParserCreate(nullptr);
  if (s->parser == nullptr) return false;
  XML_SetUserData(s->parser, s);
  XML_SetElementHandler(s->parser, on_start, on_end);
  XML_SetCharacterDataHandler(s->parser, on_text);
  XML_SetCdataSectionHandler(s->parser, on_cdata_start, on_cdata_end);
  s->user_data = user_data;
  s->depth = -1;
  clear_stacks(s);
  s->text_length = 0;
  s->text_state = 0;
  s->cdata = 0;
  s->join = 0;
  s->out_of_memory = 0;
  return true;
}

int32_t end_read(xml_service *s, int32_t result) {
  if (result == XML_SERVICE_OK && s->out_of_memory) result = XML_SERVICE_ERR_NO_MEMORY;
  XML_ParserFree(s->parser);
  s->parser = nullptr;
  clear_stacks(s);
  return result;
}

// Parses one piece; XML_SERVICE_OK or the error that ended the read.
int32_t parse_piece(xml_service *s, const char *data, int32_t length, bool final) {
  if (XML_Parse(s->parser, data, length, final ? XML_TRUE : XML_FALSE) != XML_STATUS_OK)
    return s->out_of_memory ? XML_SERVICE_ERR_NO_MEMORY : XML_SERVICE_ERR_PARSE;
  return XML_SERVICE_OK;
}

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

int32_t read_file(xml_service *s, const char *path, void *user_data) {
  if (path == nullptr) return XML_SERVICE_ERR_OPEN;
  int32_t fd = -1;
  if (qv_open_ex(path, QV_OPEN_RDONLY, &fd) != 0) return XML_SERVICE_ERR_OPEN;
  if (!begin_read(s, user_data)) {
    qv_close_ex(fd);
    return XML_SERVICE_ERR_NO_PARSER;
  }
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
    if (XML_ParseBuffer(s->parser, filled, final ? XML_TRUE : XML_FALSE) != XML_STATUS_OK) {
      result = s->out_of_memory ? XML_SERVICE_ERR_NO_MEMORY : XML_SERVICE_ERR_PARSE;
      break;
    }
    if (final) break;
  }
  qv_close_ex(fd);
  return end_read(s, result);
}

}  // namespace

xml_service *create_xml_service(void) {
  void *mem = nullptr;
  if (qv_malloc(sizeof(xml_service), &mem) != 0 || mem == nullptr) return nullptr;
  std::memset(mem, 0, sizeof(xml_service));
  auto *s = static_cast<xml_service *>(mem);
  s->depth = -1;
  return s;
}

int32_t destroy_xml_service(xml_service *service) {
  if (service == nullptr) return 0;
  qv_free(service->frames);
  qv_free(service->heap_text);
  qv_free(service);
  return 0;
}

namespace {

// The callbacks of the next read; a read takes either the plain or the attribute-list start.
void set_callbacks(xml_service *service, xml_start_callback start,
                   xml_start_attr_callback start_attr, xml_end_callback end,
                   xml_attribute_callback attribute, xml_value_callback value) {
  service->start = start;
  service->start_attr = start_attr;
  service->end = end;
  service->attribute = attribute;
  service->value = value;
}

}  // namespace

int32_t xml_service_value_length(const xml_service *service) {
  return service != nullptr ? service->value_length : 0;
}

int32_t read_xml_file(xml_service *service, const char *path, int32_t /*path_length*/,
                      void *user_data, xml_start_callback start, xml_end_callback end,
                      xml_attribute_callback attribute, xml_value_callback value) {
  if (service == nullptr) return XML_SERVICE_ERR_NO_PARSER;
  set_callbacks(service, start, nullptr, end, attribute, value);
  return read_file(service, path, user_data);
}

int32_t read_xml_file_ex(xml_service *service, const char *path, int32_t /*path_length*/,
                         void *user_data, xml_start_attr_callback start, xml_end_callback end,
                         xml_value_callback value) {
  if (service == nullptr) return XML_SERVICE_ERR_NO_PARSER;
  set_callbacks(service, nullptr, start, end, nullptr, value);
  return read_file(service, path, user_data);
}

int32_t read_xml_buffer(xml_service *service, const char *buffer, int32_t length, void *user_data,
                        xml_start_callback start, xml_end_callback end,
                        xml_attribute_callback attribute, xml_value_callback value) {
  if (service == nullptr) return XML_SERVICE_ERR_NO_PARSER;
  set_callbacks(service, start, nullptr, end, attribute, value);
  if (!begin_read(service, user_data)) return XML_SERVICE_ERR_NO_PARSER;
  if (buffer == nullptr || length < 0) length = 0;
  return end_read(service, parse_piece(service, buffer != nullptr ? buffer : "", length, true));
}
