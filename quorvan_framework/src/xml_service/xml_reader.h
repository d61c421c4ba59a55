// The XML reader's machinery: expat's handlers for one document, over a handler set (a sink) that
// is given at compile time, so that a caller's handlers run inline in expat's instead of one
// indirect call further down. The callback reader of xml_service.h is this machinery with a sink
// that calls the caller's function pointers; a caller that reads many small elements per document
// (the catalogue) reads with a sink of its own and gets the same callbacks, in the same order,
// with the same texts.
//
// A sink has these members; each is called as xml_service.h describes the callback of its name:
//   bool start(void *parent_node, uintptr_t parent_context, int32_t depth, const char *name,
//              const char **attributes, void **node, uintptr_t *context);
//       the element's start (attributes is expat's array of name and value pointers); false when
//       the sink has no start handler, so that the element keeps no node and context;
//   void attributes(void *node, uintptr_t context, int32_t depth, const char **attributes);
//       right after a start that answered true, once its node and context are kept;
//   bool has_value() const;  whether texts are wanted at all (they are trimmed only then);
//   void value(void *node, uintptr_t context, int32_t depth, const char *text, int32_t length);
//       the element's text, trimmed and joined, length bytes; NUL-terminated unless the sink
//       declares kTakesLentText;
//   static constexpr bool kTakesLentText;  true when value takes a text without its terminator:
//       a text that arrived in one piece needing no trimming is then handed over where it lies
//       in expat's buffer instead of being copied first;
//   void end(void *node, uintptr_t context, int32_t depth, const char *name);
// A sink that keeps its own record of the open elements (the catalogue, which needs one word per
// element) declares instead
//   static constexpr bool kKeepsOwnFrames = true;
// and has, in place of the members above but kTakesLentText:
//   void start(int32_t depth, const char *name, const char **attributes);
//   void end(int32_t depth, const char *text, int32_t length);
//       the element's end with its text, as value would have had it (null and 0 when it had
//       none): the reader then keeps no frames and makes one call at each end.
// Every callback runs nested in the read call on the calling thread.
#pragma once
#include <expat.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "xml_service/xml_service.h"

namespace xml_reader {

#define XML_READER_INLINE_TEXT 256

// An element's text is collected after its start or in a CDATA section; text after a child's end
// is not the element's own.
#define XML_READER_TEXT_AFTER_END 1
#define XML_READER_TEXT_AFTER_START 2
#define XML_READER_TEXT_IN_CDATA 3

// One open element: the node and context its start answered.
struct open_element {
  void *node;
  uintptr_t context;
};

// What a read keeps besides its sink: the element's text and the stack of open elements.
struct state {
  int32_t depth;
  char inline_text[XML_READER_INLINE_TEXT];
  char *heap_text;
  int32_t text_length;
  int32_t heap_capacity;
  int32_t text_state;
  int32_t cdata;
  int32_t join;
  // The open elements, innermost last; kept between reads so that a read allocates nothing
  // per element.
  open_element *frames;
  int32_t frame_count;
  int32_t frame_capacity;
  // Set when a piece of text could not be stored; the parse is stopped and the read fails.
  int32_t out_of_memory;
  XML_Parser parser;
  // The element's text when it is lent: text_length bytes where expat delivered them, without a
  // terminator (null: the text, if any, is in the buffer). Only for a sink that takes lent texts,
  // and only while the piece that holds them is being parsed.
  const char *lent_text;
  // The bytes of expat's buffer for the piece being parsed, found at its first lent text (both
  // null until then; equal when expat tells none). Only texts lying there are lent: expat also
  // hands over bytes of its own making (an entity's character, a line end, text converted from
  // another encoding) that do not outlive the handler.
  const char *input_begin;
  const char *input_end;
};

// An empty state (zeroed, depth -1); free_state releases what a read left.
void init_state(state *s);
void free_state(state *s);

// Out of line, as they seldom run: growing the text buffer to `needed` bytes and the frame
// stack by doubling (false when no room could be made), and stopping the parse for lack of
// memory.
bool reserve_text(state *s, int64_t needed);
bool grow_frames(state *s);
void fail_out_of_memory(state *s);
// Copies a lent text into the buffer, so that it can be added to or outlive its piece; false
// when no room could be made.
bool keep_lent_text(state *s);
// Finds the bytes of expat's buffer for the piece being parsed (input_begin and input_end).
void find_input(state *s);

// Whether length bytes at text lie in expat's buffer for the piece being parsed.
inline bool in_input(state *s, const char *text, int32_t length) {
  if (s->input_begin == nullptr) find_input(s);
  const auto at = reinterpret_cast<uintptr_t>(text);
  return at >= reinterpret_cast<uintptr_t>(s->input_begin) &&
         at + static_cast<uintptr_t>(length) <= reinterpret_cast<uintptr_t>(s->input_end);
}

inline bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

inline char *text_buffer(state *s) {
  return s->heap_text != nullptr ? s->heap_text : s->inline_text;
}

// Appends an optional joining space and the bytes; false when no room could be made.
inline bool append_text(state *s, bool space, const char *text, int32_t length) {
  int64_t needed = static_cast<int64_t>(s->text_length) + (space ? 1 : 0) + length + 1;
  const int32_t room = s->heap_text != nullptr ? s->heap_capacity : XML_READER_INLINE_TEXT;
  if (needed > room && !reserve_text(s, needed)) return false;
  char *buffer = text_buffer(s);
  if (space) buffer[s->text_length++] = ' ';
  std::memcpy(buffer + s->text_length, text, static_cast<size_t>(length));
  s->text_length += length;
  buffer[s->text_length] = '\0';
  return true;
}

// Pushes an open element; false when no room could be made.
inline bool push_frame(state *s, void *node, uintptr_t context) {
  if (s->frame_count == s->frame_capacity && !grow_frames(s)) return false;
  s->frames[s->frame_count++] = open_element{node, context};
  return true;
}

// What a read hands expat as its user data: the state and the sink.
template <class Sink>
struct reader {
  state s;
  Sink sink;
};

// Whether the sink keeps its own frames (kKeepsOwnFrames above); false when it does not say.
template <class Sink, class = void>
struct keeps_own_frames : std::false_type {};
template <class Sink>
struct keeps_own_frames<Sink, std::void_t<decltype(Sink::kKeepsOwnFrames)>>
    : std::bool_constant<Sink::kKeepsOwnFrames> {};

template <class Sink>
void XMLCALL on_start(void *data, const XML_Char *name, const XML_Char **attributes) {
  auto *r = static_cast<reader<Sink> *>(data);
  state *s = &r->s;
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
  if (r->sink.start(parent_node, parent_context, s->depth, name, attributes, &node, &context)) {
    if (!push_frame(s, node, context)) {
      fail_out_of_memory(s);
      return;
    }
    r->sink.attributes(node, context, s->depth, attributes);
  }
  // An element's own text restarts here; the CDATA and join flags carry on into the child.
  s->text_length = 0;
  s->lent_text = nullptr;
  s->text_state = XML_READER_TEXT_AFTER_START;
}

template <class Sink>
void XMLCALL on_end(void *data, const XML_Char *name) {
  auto *r = static_cast<reader<Sink> *>(data);
  state *s = &r->s;
  if (s->out_of_memory) return;
  void *node = nullptr;
  uintptr_t context_word = 0;
  if (s->frame_count > 0) {
    --s->frame_count;
    node = s->frames[s->frame_count].node;
    context_word = s->frames[s->frame_count].context;
  }
  if (s->lent_text != nullptr && r->sink.has_value()) {
    // Lent only when it had nothing to trim.
    r->sink.value(node, context_word, s->depth, s->lent_text, s->text_length);
  } else if (s->text_length > 0 && r->sink.has_value()) {
    char *text = text_buffer(s);
    if (!s->cdata) {
      while (s->text_length > 0 && is_space(text[s->text_length - 1])) --s->text_length;
      text[s->text_length] = '\0';
    }
    if (s->text_length > 0) r->sink.value(node, context_word, s->depth, text, s->text_length);
  }
  s->text_length = 0;
  s->lent_text = nullptr;
  r->sink.end(node, context_word, s->depth, name);
  --s->depth;
  s->text_state = XML_READER_TEXT_AFTER_END;
  s->cdata = 0;
  s->join = 0;
}

// The same for a sink that keeps its own frames: the start, and the end with the element's text.
template <class Sink>
void XMLCALL on_start_own_frames(void *data, const XML_Char *name, const XML_Char **attributes) {
  auto *r = static_cast<reader<Sink> *>(data);
  state *s = &r->s;
  if (s->out_of_memory) return;
  ++s->depth;
  r->sink.start(s->depth, name, attributes);
  s->text_length = 0;
  s->lent_text = nullptr;
  s->text_state = XML_READER_TEXT_AFTER_START;
}

template <class Sink>
void XMLCALL on_end_own_frames(void *data, const XML_Char *) {
  auto *r = static_cast<reader<Sink> *>(data);
  state *s = &r->s;
  if (s->out_of_memory) return;
  // The text as value would have it, handed with the end in one call.
  const char *text = s->lent_text;
  int32_t length = s->text_length;
  if (text == nullptr && length > 0) {
    char *buffer = text_buffer(s);
    if (!s->cdata) {
      while (length > 0 && is_space(buffer[length - 1])) --length;
      buffer[length] = '\0';
    }
    if (length > 0) text = buffer;
  }
  if (text == nullptr) length = 0;
  const int32_t depth = s->depth;
  s->text_length = 0;
  s->lent_text = nullptr;
  --s->depth;
  s->text_state = XML_READER_TEXT_AFTER_END;
  s->cdata = 0;
  s->join = 0;
  r->sink.end(depth, text, length);
}

// The rest of on_text: every piece but an element's first one with nothing to trim, which a
// sink that takes lent texts takes where it lies. Out of line, so that on_text's common path
// keeps no registers of its own to save.
void collect_text(state *s, const XML_Char *text, int length);
// Lends an element's text in one piece with nothing to trim when it lies in expat's buffer for
// the piece being parsed, else collects it; finds that buffer first. Out of line, as it runs at
// a piece's first text only.
void lend_text(state *s, const XML_Char *text, int length);

// The text of the open element, collected for its end: trimmed, its pieces joined by one space
// where white space separated them; a CDATA section's text stands as it is.
template <class Sink>
void XMLCALL on_text(void *data, const XML_Char *text, int length) {
  state *s = &static_cast<reader<Sink> *>(data)->s;
  if (length <= 0 || s->out_of_memory) return;
  if (s->text_state == XML_READER_TEXT_AFTER_END) return;  // text after a child element
  if constexpr (Sink::kTakesLentText) {
    // An element's text in one piece with nothing to trim, as most are: lent where expat
    // delivered it. The piece's bytes are found at the first text (lend_text).
    if (s->text_length == 0 && s->text_state == XML_READER_TEXT_AFTER_START && !s->cdata &&
        !is_space(text[0]) && !is_space(text[length - 1])) {
      if (s->input_begin == nullptr) {
        lend_text(s, text, length);
        return;
      }
      if (in_input(s, text, length)) {
        s->lent_text = text;
        s->text_length = length;
        return;
      }
    }
  }
  collect_text(s, text, length);
}

void XMLCALL on_cdata_start(void *data);
void XMLCALL on_cdata_end(void *data);

// Makes the parser with the sink's handlers and resets the per-read state; false when no parser
// can be made. The state is the first member of every reader, so the CDATA handlers, which do
// not depend on the sink, take the reader as a state.
template <class Sink>
bool begin_read(reader<Sink> *r) {
  static_assert(offsetof(reader<Sink>, s) == 0, "the CDATA handlers read the state first");
  state *s = &r->s;
  s->parser = XML_ParserCreate(nullptr);
  if (s->parser == nullptr) return false;
  XML_SetUserData(s->parser, r);
  if constexpr (keeps_own_frames<Sink>::value)
    XML_SetElementHandler(s->parser, on_start_own_frames<Sink>, on_end_own_frames<Sink>);
  else
    XML_SetElementHandler(s->parser, on_start<Sink>, on_end<Sink>);
  XML_SetCharacterDataHandler(s->parser, on_text<Sink>);
  XML_SetCdataSectionHandler(s->parser, on_cdata_start, on_cdata_end);
  s->depth = -1;
  s->frame_count = 0;
  s->text_length = 0;
  s->text_state = 0;
  s->cdata = 0;
  s->join = 0;
  s->out_of_memory = 0;
  s->lent_text = nullptr;
  s->input_begin = nullptr;
  s->input_end = nullptr;
  return true;
}

// Frees the parser; the read's result, XML_SERVICE_ERR_NO_MEMORY when text could not be stored.
int32_t end_read(state *s, int32_t result);
// Parses one piece; XML_SERVICE_OK or the error that ended the read.
int32_t parse_piece(state *s, const char *data, int32_t length, bool final);
// Opens the file for reading; false when it cannot be opened.
bool open_file(const char *path, int32_t *fd);
void close_file(int32_t fd);
// Reads the open file in pieces through the parser begin_read made (see read_xml_file), closes
// it and ends the read; the result.
int32_t read_open_file(state *s, int32_t fd);

// Reads the file (see read_xml_file) through the sink's handlers.
template <class Sink>
int32_t read_file(reader<Sink> *r, const char *path) {
  int32_t fd = -1;
  if (path == nullptr || !open_file(path, &fd)) return XML_SERVICE_ERR_OPEN;
  if (!begin_read(r)) {
    close_file(fd);
    return XML_SERVICE_ERR_NO_PARSER;
  }
  return read_open_file(&r->s, fd);
}

// Parses length bytes of buffer as one final piece (see read_xml_buffer).
template <class Sink>
int32_t read_buffer(reader<Sink> *r, const char *buffer, int32_t length) {
  if (!begin_read(r)) return XML_SERVICE_ERR_NO_PARSER;
  if (buffer == nullptr || length < 0) length = 0;
  return end_read(&r->s, parse_piece(&r->s, buffer != nullptr ? buffer : "", length, true));
}

}  // namespace xml_reader
