#include "movie_data_stage.h"

#include <bit>
#include <cstring>

namespace {

static_assert(alignof(vstring) == 8 && ENTRY_STAGE_FIELDS == 64,
              "each string of a place has its bit of a 64-bit mask");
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

// Asks for the cache lines of `bytes` bytes at `at`.
inline void prefetch_lines(const char *at, size_t bytes) {
  for (size_t line = 0; line < bytes; line += 64) __builtin_prefetch(at + line);
}

// Removes the slot's texts; the buffer starts over once no open entry has any.
void forget_texts(EntryStage *stage, int32_t slot) {
  stage->text_mask[slot] = 0;
  stage->slot_bytes[slot] = 0;
  uint64_t any = 0;
  for (int32_t s = 0; s < ENTRY_STAGE_SLOTS; ++s) any |= stage->text_mask[s];
  if (any == 0) stage->buffer_len = 0;
}

// Whether only the slot has texts in the buffer.
bool only_slot_with_texts(const EntryStage *stage, int32_t slot) {
  for (int32_t s = 0; s < ENTRY_STAGE_SLOTS; ++s)
    if (s != slot && stage->text_mask[s] != 0) return false;
  return true;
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
  std::memset(stage->text_mask, 0, sizeof(stage->text_mask));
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
  stage->text_mask[slot] = 0;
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
  const uint32_t i = offset / 8;
  const uint64_t bit = uint64_t{1} << i;
  const bool known = (stage->text_mask[slot] & bit) != 0;
  uint32_t &at = stage->text_at[slot][i];
  uint32_t &old = stage->text_len[slot][i];
  if (len == 0) {
    // An emptied field keeps no bytes; those of a text given before become unused.
    if (known) {
      stage->slot_bytes[slot] -= block_bytes(old);
      stage->text_mask[slot] &= ~bit;
    }
    return 0;
  }
  if (known && len <= old) {
    // A field given again: a text no longer than the one before takes its place.
    std::memcpy(stage->buffer + at, text, len);
    stage->buffer[at + len] = '\0';
    stage->slot_bytes[slot] -= old - len;
    old = len;
    return static_cast<int32_t>(len);
  }
  if (!reserve(stage, len + 1)) return -1;
  stage->slot_bytes[slot] += len + 1 - (known ? block_bytes(old) : 0);
  // Each text is kept with its terminator, so that the texts of an entry that has the buffer
  // to itself are copied into its block at once.
  std::memcpy(stage->buffer + stage->buffer_len, text, len);
  stage->buffer[stage->buffer_len + len] = '\0';
  stage->text_mask[slot] |= bit;
  at = stage->buffer_len;
  old = len;
  stage->buffer_len += len + 1;
  return static_cast<int32_t>(len);
}

void *entry_stage_close(EntryStage *stage, int32_t slot) {
  const int32_t kind = stage->kind[slot];
  stage->kind[slot] = 0;
  const size_t text_bytes = stage->slot_bytes[slot];
  void *entry = nullptr;
  char *texts = nullptr;
  if (movie_data_entry_create_with_texts(kind, nullptr, text_bytes, &entry, &texts) != 0) {
    forget_texts(stage, slot);
    return nullptr;
  }
  // The fresh block has seldom been in the cache since it was last freed: its lines are asked
  // for at once, and come while the strings are set in the place, where they are at hand. The
  // block is then written in two runs, the entry and its texts, front to back. A text holds no
  // NUL of its own: the reader hands each over as a C string.
  const size_t size = movie_data_flat_entry_size(kind);
  prefetch_lines(static_cast<const char *>(entry), size + text_bytes);
  unsigned char *place = stage->place[slot];
  const uint32_t *text_at = stage->text_at[slot];
  const uint32_t *text_len = stage->text_len[slot];
  uint64_t mask = stage->text_mask[slot];
  if (text_bytes == stage->buffer_len && only_slot_with_texts(stage, slot)) {
    // The buffer holds this entry's texts and nothing else (no other entry's, none given up):
    // one copy, and each string keeps its place in it.
    for (; mask != 0; mask &= mask - 1) {
      const int i = std::countr_zero(mask);
      *reinterpret_cast<vstring *>(place + 8 * i) = vstring{texts + text_at[i], text_len[i], 1};
    }
    std::memcpy(entry, place, size);
    if (text_bytes > 0) std::memcpy(texts, stage->buffer, text_bytes);
  } else {
    for (; mask != 0; mask &= mask - 1) {
      const int i = std::countr_zero(mask);
      std::memcpy(texts, stage->buffer + text_at[i], text_len[i] + 1u);
      *reinterpret_cast<vstring *>(place + 8 * i) = vstring{texts, text_len[i], 1};
      texts += text_len[i] + 1u;
    }
    std::memcpy(entry, place, size);
  }
  forget_texts(stage, slot);
  return entry;
}

void entry_stage_drop(EntryStage *stage, int32_t slot) {
  stage->kind[slot] = 0;
  forget_texts(stage, slot);
}
