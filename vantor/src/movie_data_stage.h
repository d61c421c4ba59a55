// The list entries a catalogue document is reading. A flat entry (one that holds no list) is
// filled in a place of the stage, and its texts are collected in one buffer that is reused from
// entry to entry; when the entry closes, the entry and its texts become one block
// (movie_data_entry_create_with_texts), so that a film costs one allocation where each of its
// texts cost one. UI thread; one stage per parse.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "movie_data.h"

#define ENTRY_STAGE_SLOTS 3
// Room of a place: the largest flat entry fits.
#define ENTRY_STAGE_PLACE 512
// Places where a string of a place can lie (strings lie 8 bytes apart): one bit of a mask each.
#define ENTRY_STAGE_FIELDS (ENTRY_STAGE_PLACE / 8)

struct EntryStage {
  alignas(16) unsigned char place[ENTRY_STAGE_SLOTS][ENTRY_STAGE_PLACE];
  int32_t kind[ENTRY_STAGE_SLOTS];  // 0: the slot has no entry in a place
  // Per slot, the strings of its place that have a text: bit i for the string at offset 8 * i,
  // its text text_len bytes at text_at in the buffer. The place's strings themselves stay empty
  // until the entry closes.
  uint64_t text_mask[ENTRY_STAGE_SLOTS];
  uint32_t text_at[ENTRY_STAGE_SLOTS][ENTRY_STAGE_FIELDS];
  uint32_t text_len[ENTRY_STAGE_SLOTS][ENTRY_STAGE_FIELDS];
  char *buffer;
  uint32_t buffer_len;
  uint32_t buffer_capacity;
  // Per slot: the bytes its texts take with their terminators (what its block needs).
  uint32_t slot_bytes[ENTRY_STAGE_SLOTS];
};

// An empty stage (also what entry_stage_free leaves).
void entry_stage_init(EntryStage *stage);
// Frees the buffer and forgets every open entry.
void entry_stage_free(EntryStage *stage);

// A zeroed entry of the kind in the slot's place, when the kind is flat; null otherwise (the
// caller then makes the entry with movie_data_entry_create). REQUIRES: the slot is free.
void *entry_stage_open(EntryStage *stage, int32_t slot, int32_t kind);
// The slot whose place holds the string, or -1.
int32_t entry_stage_slot_of(const EntryStage *stage, const vstring *field);
// Sets the string of the entry in the slot's place to `length` bytes of text, as
// vstring_construct_from_cstr would (a length of 0 or above VSTRING_MAX_LEN empties it). The
// stored length, or -1 when memory is short (the field is then left as it was).
int32_t entry_stage_set_text_slow(EntryStage *stage, int32_t slot, vstring *field, const char *text,
                                  size_t length);
// Copies n bytes: up to 32 in line by words that may overlap, as nearly every catalogue text is
// that short and a library call costs more than the copy.
inline void entry_stage_copy(char *to, const char *from, size_t n) {
  auto copy8 = [](char *t, const char *f) {
    uint64_t w;
    std::memcpy(&w, f, sizeof(w));
    std::memcpy(t, &w, sizeof(w));
  };
  if (n >= 8 && n <= 32) {
    if (n > 16) {
      copy8(to, from);
      copy8(to + 8, from + 8);
      copy8(to + n - 16, from + n - 16);
    } else {
      copy8(to, from);
    }
    copy8(to + n - 8, from + n - 8);
  } else if (n >= 4 && n < 8) {
    uint32_t a, b;
    std::memcpy(&a, from, sizeof(a));
    std::memcpy(&b, from + n - 4, sizeof(b));
    std::memcpy(to, &a, sizeof(a));
    std::memcpy(to + n - 4, &b, sizeof(b));
  } else {
    std::memcpy(to, from, n);
  }
}
// The same; a field's first text that fits the buffer is appended here, as nearly every text is,
// and the rest goes out of line.
inline int32_t entry_stage_set_text(EntryStage *stage, int32_t slot, vstring *field,
                                    const char *text, size_t length) {
  const auto offset =
      static_cast<uint32_t>(reinterpret_cast<unsigned char *>(field) - stage->place[slot]);
  const uint64_t bit = uint64_t{1} << (offset / 8);
  const size_t end = static_cast<size_t>(stage->buffer_len) + length;
  if ((stage->text_mask[slot] & bit) != 0 || length == 0 || length > VSTRING_MAX_LEN ||
      end >= stage->buffer_capacity)
    return entry_stage_set_text_slow(stage, slot, field, text, length);
  // Each text is kept with its terminator, so that the texts of an entry that has the buffer
  // to itself are copied into its block at once.
  char *at = stage->buffer + stage->buffer_len;
  entry_stage_copy(at, text, length);
  at[length] = '\0';
  stage->text_mask[slot] |= bit;
  stage->text_at[slot][offset / 8] = stage->buffer_len;
  stage->text_len[slot][offset / 8] = static_cast<uint32_t>(length);
  stage->buffer_len = static_cast<uint32_t>(end + 1);
  stage->slot_bytes[slot] += static_cast<uint32_t>(length + 1);
  return static_cast<int32_t>(length);
}
// The fast path of entry_stage_set_text alone, for the string at offset 8 * field of the slot's
// place: true when the text was stored; false, with nothing changed, when entry_stage_set_text
// must store it (the field has a text, the length is 0 or too long, or the buffer is full). The
// text is copied last, so that a caller that ends with it makes no call of its own.
inline bool entry_stage_add_text(EntryStage *stage, int32_t slot, uint32_t field, const char *text,
                                 size_t length) {
  const uint64_t bit = uint64_t{1} << field;
  const size_t end = static_cast<size_t>(stage->buffer_len) + length;
  if ((stage->text_mask[slot] & bit) != 0 || length == 0 || length > VSTRING_MAX_LEN ||
      end >= stage->buffer_capacity)
    return false;
  char *at = stage->buffer + stage->buffer_len;
  stage->text_mask[slot] |= bit;
  stage->text_at[slot][field] = stage->buffer_len;
  stage->text_len[slot][field] = static_cast<uint32_t>(length);
  stage->buffer_len = static_cast<uint32_t>(end + 1);
  stage->slot_bytes[slot] += static_cast<uint32_t>(length + 1);
  at[length] = '\0';
  entry_stage_copy(at, text, length);
  return true;
}
// The slot's entry made one block with its texts (freed with movie_data_entry_destroy), or null
// when memory is short; the slot is free afterwards either way.
void *entry_stage_close(EntryStage *stage, int32_t slot);
// Forgets the slot's entry and its texts.
void entry_stage_drop(EntryStage *stage, int32_t slot);
