#include "movie_data_stage.h"

#include <cstring>

namespace {

static_assert(alignof(vstring) == 8 && ENTRY_STAGE_TEXTS < 256, "a string's text fits text_of");
static_assert(sizeof(MovieInfo) <= ENTRY_STAGE_PLACE && sizeof(MoviePart) <= ENTRY_STAGE_PLACE &&
                  sizeof(AdInfo) <= ENTRY_STAGE_PLACE && sizeof(HomePageMovie) <= ENTRY_STAGE_PLACE,
              "the largest flat entries fit a place");

// The buffer's first size; it doubles from there and is kept for the rest of the parse.
constexpr uint32_t kFirstBuffer = 4096;

// Grows the buffer to hold `needed` bytes; false when memory is short.
bool grow(EntryStage *stage, size_t needed) {
  if (needed > UINT32_MAX / 2) return false;
  size_t capacity = stage->buffer_capacity > 0 ? stage->buffer_capacity : kFirstBuffer;
  while (capacity < needed) capacity *= 2;
  void *fresh = nullptr;
  if (catalogue_alloc(capacity, &fresh) != 0 || fresh == nullptr) return false;
  if (stage->buffer_len > 0) std::memcpy(fresh, stage->buffer, stage->buffer_len);
  catalogue_free(stage->buffer);
  stage->buffer = static_cast<char *>(fresh);
  stage->buffer_capacity = static_cast<uint32_t>(capacity);
  return true;
}

// Room for `more` bytes after what the buffer holds; false when memory is short. The buffer is
// kept for the whole parse, so it seldom grows.
inline bool reserve(EntryStage *stage, size_t more) {
  const size_t needed = static_cast<size_t>(stage->buffer_len) + more;
  return needed <= stage->buffer_capacity || grow(stage, needed);
}

// Removes the slot's texts; the buffer starts over once no open entry has any.
void forget_texts(EntryStage *stage, int32_t slot) {
  int32_t kept = 0;
  for (int32_t i = 0; i < stage->text_count; ++i) {
    const EntryStageText &t = stage->texts[i];
    if (t.slot == slot) continue;
    stage->text_of[t.slot][t.field / 8] = static_cast<uint8_t>(kept + 1);
    stage->texts[kept++] = t;
  }
  stage->text_count = kept;
  stage->slot_texts[slot] = 0;
  stage->slot_bytes[slot] = 0;
  if (kept == 0) stage->buffer_len = 0;
}

// The bytes a text of len bytes takes in an entry's block.
uint32_t block_bytes(uint32_t len) {
  return len > 0 ? len + 1 : 0;
}

}  // namespace

void entry_stage_init(EntryStage *stage) {
  std::memset(stage->kind, 0, sizeof(stage->kind));
  stage->buffer = nullptr;
  stage->buffer_len = 0;
  stage->buffer_capacity = 0;
  stage->text_count = 0;
  std::memset(stage->slot_texts, 0, sizeof(stage->slot_texts));
  std::memset(stage->slot_bytes, 0, sizeof(stage->slot_bytes));
}

void entry_stage_free(EntryStage *stage) {
  catalogue_free(stage->buffer);
  entry_stage_init(stage);
}

void *entry_stage_open(EntryStage *stage, int32_t slot, int32_t kind) {
  const size_t size = movie_data_flat_entry_size(kind);
  if (size == 0 || size > ENTRY_STAGE_PLACE) return nullptr;
  std::memset(stage->place[slot], 0, size);
  std::memset(stage->text_of[slot], 0, sizeof(stage->text_of[slot]));
  stage->slot_texts[slot] = 0;
  stage->slot_bytes[slot] = 0;
  stage->kind[slot] = kind;
  return stage->place[slot];
}

int32_t entry_stage_slot_of(const EntryStage *stage, const vstring *field) {
  const auto at = reinterpret_cast<uintptr_t>(field);
  for (int32_t slot = 0; slot < ENTRY_STAGE_SLOTS; ++slot) {
    if (stage->kind[slot] == 0) continue;
    const auto begin = reinterpret_cast<uintptr_t>(stage->place[slot]);
    if (at >= begin && at < begin + ENTRY_STAGE_PLACE) return slot;
  }
  return -1;
}

int32_t entry_stage_set_text_slow(EntryStage *stage, int32_t slot, vstring *field, const char *text,
                                  size_t length) {
  const uint32_t offset =
      static_cast<uint32_t>(reinterpret_cast<unsigned char *>(field) - stage->place[slot]);
  const uint32_t len = length > VSTRING_MAX_LEN ? 0 : static_cast<uint32_t>(length);
  uint8_t &known = stage->text_of[slot][offset / 8];
  EntryStageText *entry = known > 0 ? &stage->texts[known - 1] : nullptr;
  if (len == 0) {
    // An emptied field keeps no bytes; those of a text given before become unused.
    if (entry != nullptr) {
      stage->slot_bytes[slot] -= block_bytes(entry->len);
      entry->len = 0;
    }
    return 0;
  }
  if (entry != nullptr && len <= entry->len) {
    // A field given again: a text no longer than the one before takes its place.
    std::memcpy(stage->buffer + entry->at, text, len);
    stage->buffer[entry->at + len] = '\0';
    stage->slot_bytes[slot] -= entry->len - len;
    entry->len = len;
    return static_cast<int32_t>(len);
  }
  if (entry == nullptr) {
    if (stage->text_count == ENTRY_STAGE_TEXTS) return -1;  // more fields than any entry has
    if (!reserve(stage, len + 1)) return -1;
    entry = &stage->texts[stage->text_count++];
    known = static_cast<uint8_t>(stage->text_count);
    entry->slot = slot;
    entry->field = offset;
    entry->len = 0;
    ++stage->slot_texts[slot];
  } else if (!reserve(stage, len + 1)) {
    return -1;
  }
  stage->slot_bytes[slot] += len + 1 - block_bytes(entry->len);
  // Each text is kept with its terminator, so that the texts of an entry that has the buffer
  // to itself are copied into its block at once.
  std::memcpy(stage->buffer + stage->buffer_len, text, len);
  stage->buffer[stage->buffer_len + len] = '\0';
  entry->at = stage->buffer_len;
  entry->len = len;
  stage->buffer_len += len + 1;
  return static_cast<int32_t>(len);
}

void *entry_stage_close(EntryStage *stage, int32_t slot) {
  const int32_t kind = stage->kind[slot];
  stage->kind[slot] = 0;
  const size_t text_bytes = stage->slot_bytes[slot];
  const bool only_slot = stage->slot_texts[slot] == stage->text_count;
  void *entry = nullptr;
  char *texts = nullptr;
  if (movie_data_entry_create_with_texts(kind, stage->place[slot], text_bytes, &entry, &texts) !=
      0) {
    forget_texts(stage, slot);
    return nullptr;
  }
  // A text holds no NUL of its own: the reader hands each over as a C string. The entry's
  // strings are empty, as the place's were, so they are set without a release.
  auto *fields = static_cast<char *>(entry);
  if (only_slot && text_bytes == stage->buffer_len) {
    // The buffer holds this entry's texts and nothing else (no other entry's, none given up):
    // one copy, and each string keeps its place in it.
    if (text_bytes > 0) std::memcpy(texts, stage->buffer, text_bytes);
    for (int32_t i = 0; i < stage->text_count; ++i) {
      const EntryStageText &t = stage->texts[i];
      if (t.len > 0)
        *reinterpret_cast<vstring *>(fields + t.field) = vstring{texts + t.at, t.len, 1};
    }
    stage->text_count = 0;
    stage->slot_texts[slot] = 0;
    stage->slot_bytes[slot] = 0;
    stage->buffer_len = 0;
    return entry;
  }
  for (int32_t i = 0; i < stage->text_count; ++i) {
    const EntryStageText &t = stage->texts[i];
    if (t.slot != slot || t.len == 0) continue;
    std::memcpy(texts, stage->buffer + t.at, t.len + 1u);
    *reinterpret_cast<vstring *>(fields + t.field) = vstring{texts, t.len, 1};
    texts += t.len + 1u;
  }
  forget_texts(stage, slot);
  return entry;
}

void entry_stage_drop(EntryStage *stage, int32_t slot) {
  stage->kind[slot] = 0;
  forget_texts(stage, slot);
}
