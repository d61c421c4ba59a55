// Character-set conversion between UTF-8, UCS-2, GBK and Big5 over the built-in tables.
#include "common/qv_charset.h"

#include "common/qv_charset_tables.h"
#include "common/qv_string.h"

namespace {

// Marks a table cell that exists but has no character; such a cell still has an index.
constexpr uint16_t kNoChar = 0xFFFF;
// Room of a call that only measures.
constexpr int32_t kMeasureRoom = 0x0FFFFFFF;

inline uint8_t byte_at(const char *text, int32_t i) {
  return static_cast<uint8_t>(text[i]);
}

// The first byte is the high half of the code on any host, so the bytes B0 A1 give 0xB0A1;
// put_code is the inverse.
inline uint16_t code_of(const char *pair) {
  return static_cast<uint16_t>((byte_at(pair, 0) << 8) | byte_at(pair, 1));
}

inline void put_code(uint16_t code, char *dest) {
  dest[0] = static_cast<char>(code >> 8);
  dest[1] = static_cast<char>(code & 0xFF);
}

// Tests the top bit alone, so bytes from 0xC0 up pass as well as 0x80 to 0xBF.
inline bool is_continuation(uint8_t b) {
  return (b & 0x80) != 0;
}

// Position of the trail byte in a GBK row: the trail minus 0x40, less one behind the unused 0x7F.
inline int32_t gbk_trail_offset(uint8_t trail) {
  // Trails 0x40 to 0x7E give 0 to 62 and 0x80 to 0xFE give 63 to 189, which makes 190 cells in a
  // full row; stopping at 0xA0 gives 96.
  return trail - 0x40 - (trail > 0x7F ? 1 : 0);
}
inline uint8_t gbk_trail_of_offset(int32_t offset) {
  return static_cast<uint8_t>(0x40 + offset + (offset >= 0x3F ? 1 : 0));
}

// First index of each GBK block of the index order.
constexpr int32_t kGbkPart2First = 6080;
// Each start is the previous one plus the cells between them: six rows of 96 cells from here lead
// to 7524, and 72 rows of 190 from there lead to 21204. The index and value functions both rely on
// these numbers.
constexpr int32_t kGbkRowsAaFirst = 6948;
constexpr int32_t kGbkRowsB0First = 7524;
constexpr int32_t kGbkRowsF8First = 21204;

// Big5 codes before 0xA440 are indices 0-407; from there on the 63 codes 0xA3C0-0xA3FE, and
// from 0xC940 on also the row 0xC8, are left out of the count.
constexpr int32_t kBig5RowCells = 157;
// 0xA440 is the start of the fourth row, linear position 3 * 157 = 471; without the 63 skipped
// codes that is 408.
constexpr int32_t kBig5FirstAfterA3 = 408;
constexpr int32_t kBig5SkippedA3 = 63;
// Linear position of the row 0xC8, 39 * 157 = 6123, counted with the 63 codes of row 0xA3 still
// in.
constexpr int32_t kBig5RowC8Linear = (0xC8 - 0xA1) * kBig5RowCells;

// Code point of a double-byte code from the direct tables: 0xFFFF for a cell without a
// character, QV_CODE_NO_CELL for a code without a cell (the code has no GBK or Big5 index).
inline uint16_t gbk_code_point(uint16_t code) {
  // Codes below the table's first entry are answered here, because the subtraction would give a
  // negative index.
  return code < QV_GBK_CODE_FIRST ? QV_CODE_NO_CELL
                                  : gbk_code_point_by_code[code - QV_GBK_CODE_FIRST];
}

inline uint16_t big5_code_point(uint16_t code) {
  return code < QV_BIG5_CODE_FIRST ? QV_CODE_NO_CELL
                                   : big5_code_point_by_code[code - QV_BIG5_CODE_FIRST];
}

// The code of a code point, 0 when the code page has none (never below 0x80, nor for 0xFFFF).
inline uint16_t gbk_code_of(uint16_t cp) {
  return gbk_code_by_code_point[cp];
}

inline uint16_t big5_code_of(uint16_t cp) {
  return big5_code_by_code_point[cp];
}

// Writes the 1, 2 or 3 UTF-8 bytes of a code point of at most 0xFFE5; their number.
inline int32_t put_utf8(uint16_t code, char *dest) {
  // Writes no terminator, unlike qv_unicode_to_uft8; the conversion loops rely on the cleared
  // destination instead. U+20AC becomes E2 82 AC.
  if (code < 0x80) {
    dest[0] = static_cast<char>(code);
    return 1;
  }
  if (code < 0x800) {
    dest[0] = static_cast<char>(0xC0 | (code >> 6));
    dest[1] = static_cast<char>(0x80 | (code & 0x3F));
    return 2;
  }
  dest[0] = static_cast<char>(0xE0 | (code >> 12));
  dest[1] = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
  dest[2] = static_cast<char>(0x80 | (code & 0x3F));
  return 3;
}

// The limits must match those in put_utf8, or a measuring call would report a different size from
// the one a writing call uses.
inline int32_t utf8_length_of(uint16_t code) {
  return code < 0x80 ? 1 : code < 0x800 ? 2 : 3;
}

// Room at the start of a conversion: the destination's size, its contents cleared, or
// kMeasureRoom when there is no destination and the call only measures; -1 for no room.
template <typename T>
int32_t start_conversion(T *dest, const int32_t *dest_size) {
  // The incoming size is not read when measuring, so the caller need not set it.
  if (dest == nullptr) return kMeasureRoom;
  int32_t room = *dest_size;
  if (room <= 0) return -1;
  // Clearing the whole destination is what terminates the result later, as the loops add no zero
  // themselves. Sizes count units of T, hence the multiplication.
  qv_memset(dest, 0, static_cast<size_t>(room) * sizeof(T));
  return room;
}

// Ends a conversion loop: a result that filled the whole destination fails and has its last
// unit cut so the destination stays terminated; otherwise the size used and the character count.
template <typename T>
int32_t finish_conversion(T *dest, int32_t *dest_size, int32_t start_room, int32_t room,
                          int32_t converted) {
  // A result must leave at least one unit free: with a size of 4, three bytes succeed and report
  // 3, while four bytes fail and the fourth is overwritten with zero. The reported size leaves the
  // terminator out.
  if (room == 0) {
    if (dest != nullptr) dest[start_room - 1] = 0;
    return -1;
  }
  *dest_size = start_room - room;
  return converted;
}

// Double-byte text to UTF-8; kLeadAbove is 0x80 for GBK and 0xA0 for Big5. kWrite is false
// when the call only measures.
template <uint8_t kLeadAbove, uint16_t (*kCodePoint)(uint16_t), bool kWrite>
int32_t double_byte_to_utf8_loop(const char *src, char *dest, int32_t *dest_size,
                                 int32_t start_room) {
  int32_t room = start_room;
  int32_t written = 0;
  int32_t converted = 0;
  while (room > 0) {
    const uint8_t b0 = byte_at(src, 0);
    if (b0 == 0) break;
    // A lead byte right before the end of the text is not treated as a pair; it is copied through
    // as a single byte. Checking the trail for zero also keeps the step of two from jumping over
    // the terminator.
    if (b0 > kLeadAbove && src[1] != 0) {
      // Room for the longest form is asked for before the character is known, so a two-byte result
      // also needs three bytes left.
      if (room < 3) return -1;
      const uint16_t cp = kCodePoint(code_of(src));
      if (cp > 0xFFE5) return -1;  // no cell, no character, or no UTF-8 form here
      const int32_t n = kWrite ? put_utf8(cp, dest + written) : utf8_length_of(cp);
      written += n;
      room -= n;
      src += 2;
      // Counts converted pairs; bytes copied through do not add to it.
      converted++;
    } else {
      if (kWrite) dest[written] = static_cast<char>(b0);
      written++;
      room--;
      src++;
    }
  }
  return finish_conversion(dest, dest_size, start_room, room, converted);
}

template <uint8_t kLeadAbove, uint16_t (*kCodePoint)(uint16_t)>
int32_t double_byte_to_utf8(const char *src, char *dest, int32_t *dest_size) {
  const int32_t start_room = start_conversion(dest, dest_size);
  if (start_room < 0) return -1;
  // With no destination the loop is built without its writes, so the null pointer is never used
  // for arithmetic or stores.
  if (dest == nullptr) {
    return double_byte_to_utf8_loop<kLeadAbove, kCodePoint, false>(src, dest, dest_size,
                                                                   start_room);
  }
  return double_byte_to_utf8_loop<kLeadAbove, kCodePoint, true>(src, dest, dest_size, start_room);
}

// UTF-8 text to a double-byte code page; kCodeOf gives a code point's code (0: none).
template <uint16_t (*kCodeOf)(uint16_t), bool kWrite>
int32_t utf8_to_double_byte_loop(const char *src, char *dest, int32_t *dest_size,
                                 int32_t start_room) {
  int32_t room = start_room;
  int32_t written = 0;
  int32_t converted = 0;
  while (room > 0) {
    const uint8_t b0 = byte_at(src, 0);
    if (b0 == 0) break;
    const uint8_t b1 = byte_at(src, 1);
    // A lead without a following byte that has its top bit set is copied as it stands, and so is a
    // lone byte from 0x80 to 0xBF.
    if (b0 >= 0xC0 && is_continuation(b1)) {
      // A lead of 0xF0 or above decodes to no character; a 3-byte character needs its third
      // byte.
      if (b0 >= 0xF0 || room < 2) return -1;
      uint16_t cp;
      int32_t step;
      if (b0 <= 0xDF) {
        cp = static_cast<uint16_t>(((b0 & 0x1F) << 6) | (b1 & 0x3F));
        step = 2;
      } else {
        // Reading the third byte stays within the terminated text, because the second was just
        // found to be nonzero.
        const uint8_t b2 = byte_at(src, 2);
        if (!is_continuation(b2)) return -1;
        // The parts carry 4, 6 and 6 bits: E4 BD A0 gives 0x4000 | 0x0F40 | 0x0020 = 0x4F60.
        cp = static_cast<uint16_t>(((b0 & 0x0F) << 12) | ((b1 & 0x3F) << 6) | (b2 & 0x3F));
        step = 3;
      }
      const uint16_t code = kCodeOf(cp);
      // One character the code page does not have fails the whole conversion; nothing is
      // substituted.
      if (code == 0) return -1;
      if (kWrite) put_code(code, dest + written);
      written += 2;
      room -= 2;
      src += step;
      converted++;
    } else {
      if (kWrite) dest[written] = static_cast<char>(b0);
      written++;
      room--;
      src++;
    }
  }
  return finish_conversion(dest, dest_size, start_room, room, converted);
}

template <uint16_t (*kCodeOf)(uint16_t)>
int32_t utf8_to_double_byte(const char *src, char *dest, int32_t *dest_size) {
  const int32_t start_room = start_conversion(dest, dest_size);
  if (start_room < 0) return -1;
  if (dest == nullptr) {
    return utf8_to_double_byte_loop<kCodeOf, false>(src, dest, dest_size, start_room);
  }
  return utf8_to_double_byte_loop<kCodeOf, true>(src, dest, dest_size, start_room);
}

// The public text calls: argument checks around a worker, size 0 on any failure.
using TextWorker = int32_t (*)(const char *, int32_t, char *, int32_t *);

// The workers mostly stop at the first zero byte, so length must equal the text's real length and
// text with a zero inside it is refused. A worker's character count is turned into plain 0. After
// a failure the destination may hold part of the result.
int32_t run_text_worker(TextWorker worker, const char *src, int32_t length, char *dest,
                        int32_t *dest_size) {
  if (dest_size == nullptr) return -1;
  if (src == nullptr || length < 0 || qv_strlen(src) != static_cast<uint32_t>(length) ||
      worker(src, length, dest, dest_size) < 0) {
    *dest_size = 0;
    return -1;
  }
  return 0;
}

}  // namespace

// ---- Table positions ----------------------------------------------------------------------

int32_t qv_get_gbk_char_index(uint16_t code) {
  const uint8_t lead = static_cast<uint8_t>(code >> 8);
  const uint8_t trail = static_cast<uint8_t>(code & 0xFF);
  // These trails have no cell in any block, and refusing them here lets the block formulas assume
  // a valid trail.
  if (trail < 0x40 || trail == 0x7F || trail == 0xFF) return -1;
  if (code >= 0x8140 && code <= 0xA0FE) {
    // A full row has 190 cells, so 0x8140 is index 0, 0x8180 is 63 and 0x8240 is 190.
    return (lead - 0x81) * 190 + gbk_trail_offset(trail);
  }
  if (code >= 0xA1A1 && code <= 0xA9EF) {
    // This block has gaps, so no formula fits; the index is the code's place in the list, which
    // must be in ascending order for the search.
    int32_t k = qv_binary_search(gbk_charset_part2, code, QV_GBK_PART2_CELLS);
    return k < 0 ? -1 : kGbkPart2First + k;
  }
  if (code >= 0xAA40 && code <= 0xAFA0) {
    // These rows end at trail 0xA0, their 96th cell; a higher trail would run into the indices of
    // the next row.
    if (trail > 0xA0) return -1;
    return kGbkRowsAaFirst + (lead - 0xAA) * 96 + gbk_trail_offset(trail);
  }
  if (code >= 0xB040 && code <= 0xF7FE) {
    // 0xB0A1 has trail offset 96, so its index is 7524 + 96 = 7620.
    return kGbkRowsB0First + (lead - 0xB0) * 190 + gbk_trail_offset(trail);
  }
  if (code >= 0xF840 && code <= 0xFE4F) {
    if (trail > 0xA0) return -1;
    return kGbkRowsF8First + (lead - 0xF8) * 96 + gbk_trail_offset(trail);
  }
  return -1;
}

// The inverse of qv_get_gbk_char_index: it finds the block by its first index, then splits the
// rest into row and cell. Index 7620 leaves 96, which is row 0xB0 and trail 0xA1. An index out of
// range gives 0.
uint16_t qv_get_gbk_char_value(int32_t index) {
  int32_t lead;
  int32_t offset;
  if (index < 0 || index >= QV_GBK_CELLS) return 0;
  if (index < kGbkPart2First) {
    lead = 0x81 + index / 190;
    offset = index % 190;
  } else if (index < kGbkRowsAaFirst) {
    return gbk_charset_part2[index - kGbkPart2First];
  } else if (index < kGbkRowsB0First) {
    lead = 0xAA + (index - kGbkRowsAaFirst) / 96;
    offset = (index - kGbkRowsAaFirst) % 96;
  } else if (index < kGbkRowsF8First) {
    lead = 0xB0 + (index - kGbkRowsB0First) / 190;
    offset = (index - kGbkRowsB0First) % 190;
  } else {
    lead = 0xF8 + (index - kGbkRowsF8First) / 96;
    offset = (index - kGbkRowsF8First) % 96;
  }
  return static_cast<uint16_t>((lead << 8) | gbk_trail_of_offset(offset));
}

// Every code with an index maps back to itself, so the direct table answers.
int32_t is_gbk_char(uint16_t code) {
  // A cell whose code point is 0xFFFF counts as a GBK character here, although it cannot be
  // converted to UTF-8.
  return gbk_code_point(code) != QV_CODE_NO_CELL ? 1 : 0;
}

// Computes a position as if every row were complete, then takes off the codes that are left out.
// The result is -1 for those codes and for trails outside the two valid ranges.
int32_t qv_get_big5_char_index(uint16_t code) {
  const uint8_t lead = static_cast<uint8_t>(code >> 8);
  const uint8_t trail = static_cast<uint8_t>(code & 0xFF);
  if (code < 0xA140 || code > 0xF9D5 || lead == 0xC8) return -1;
  if (code >= 0xA3C0 && code <= 0xA3FE) return -1;
  int32_t column;
  if (trail >= 0x40 && trail <= 0x7E) {
    column = trail - 0x40;
  } else if (trail >= 0xA1 && trail <= 0xFE) {
    // Trail 0xA1 follows 0x7E directly: 0x7E is column 62 and 0xA1 is column 63.
    column = trail - 0x62;
  } else {
    return -1;
  }
  int32_t index = (lead - 0xA1) * kBig5RowCells + column;
  if (code > 0xA43F) index -= kBig5SkippedA3;
  // Both corrections apply from here on: 0xC940 is 40 * 157 = 6280, less 63 and 157, which gives
  // 6060.
  if (code > 0xC93F) index -= kBig5RowCells;
  return index;
}

uint16_t qv_get_big5_char_value(int32_t index) {
  if (index < 0 || index >= QV_BIG5_CELLS) return 0;
  int32_t linear = index;
  // The 63 codes must be put back before the next test, because that limit is a linear position
  // that includes them. Index 6060 becomes 6123, then 6280, which is row 0xC9, column 0, the code
  // 0xC940.
  if (linear >= kBig5FirstAfterA3) linear += kBig5SkippedA3;
  if (linear >= kBig5RowC8Linear) linear += kBig5RowCells;
  const int32_t lead = 0xA1 + linear / kBig5RowCells;
  const int32_t column = linear % kBig5RowCells;
  const int32_t trail = column < 0x3F ? column + 0x40 : column + 0x62;
  return static_cast<uint16_t>((lead << 8) | trail);
}

int32_t is_big5_char(uint16_t code) {
  return big5_code_point(code) != QV_CODE_NO_CELL ? 1 : 0;
}

// The tests run in order and the first match wins: 0xB0A0 fits both the first and the third range
// and is class 0. Classes 0 to 3 feed the code page guess; 4 and 255 count in no group there.
int32_t qv_get_gbk_type(uint16_t code) {
  const uint8_t lead = static_cast<uint8_t>(code >> 8);
  const uint8_t trail = static_cast<uint8_t>(code & 0xFF);
  if (lead >= 0xB0 && lead <= 0xF7 && trail >= 0xA0 && trail <= 0xFE) return 0;
  if (lead >= 0x81 && lead <= 0xA0 && trail >= 0x40 && trail <= 0xFE) return 1;
  if (lead >= 0xAA && lead <= 0xFE && trail >= 0x40 && trail <= 0xA0) return 2;
  if (lead >= 0xA1 && lead <= 0xA9 && trail >= 0xA0 && trail <= 0xEF) return 3;
  if (lead >= 0xA8 && lead <= 0xA9 && trail >= 0x40 && trail <= 0x95) return 4;
  return 255;
}

// The array must be in ascending order. A count of 0 makes high -1, so the loop is skipped and the
// answer is -1.
int32_t qv_binary_search(const uint16_t *array, uint16_t key, int32_t count) {
  if (array == nullptr) return -1;
  int32_t low = 0;
  int32_t high = count - 1;
  while (low <= high) {
    int32_t mid = low + (high - low) / 2;
    if (array[mid] == key) return mid;
    if (array[mid] < key) {
      low = mid + 1;
    } else {
      high = mid - 1;
    }
  }
  return -1;
}

// Binary search over first to last, both included, in a table whose real entries ascend but may
// have 0xFFFF cells between them. In {5, 0xFFFF, 0xFFFF, 9} a search for 5 starts at cell 1,
// probes on to 9, and then continues left of cell 1.
int32_t qv_binary_search_partial(const uint16_t *table, int32_t first, int32_t last, uint16_t key) {
  if (table == nullptr || key == kNoChar) return -1;
  int32_t low = first;
  int32_t high = last;
  while (low <= high) {
    const int32_t mid = low + (high - low) / 2;
    // A cell without a character has no place in the order: compare with the next real one.
    int32_t probe = mid;
    while (probe <= high && table[probe] == kNoChar) probe++;
    if (probe > high) {
      // Everything from mid to high is empty, so just the left part can still hold the key.
      high = mid - 1;
      continue;
    }
    if (table[probe] == key) return probe;
    if (table[probe] < key) {
      low = probe + 1;
    } else {
      // Goes below mid rather than below probe, since the cells between the two are empty.
      high = mid - 1;
    }
  }
  return -1;
}

// Needs no order and returns the lowest matching index. Here 0xFFFF is an ordinary key and finds
// the first empty cell, whereas qv_binary_search_partial refuses it.
int32_t qv_one_by_one_search(const uint16_t *table, int32_t first, int32_t last, uint16_t key) {
  if (table == nullptr) return -1;
  for (int32_t i = first; i <= last; i++) {
    if (table[i] == key) return i;
  }
  return -1;
}

// ---- Single characters --------------------------------------------------------------------

int32_t qv_unicode_to_uft8(uint16_t code, char *dest) {
  // The limit also keeps out 0xFFFF, the mark for no character.
  if (dest == nullptr || code > 0xFFE5) return -1;
  if (code < 0x80) {
    dest[0] = static_cast<char>(code);
    dest[1] = 0;
    return 1;
  }
  if (code < 0x800) {
    dest[0] = static_cast<char>(0xC0 | (code >> 6));
    dest[1] = static_cast<char>(0x80 | (code & 0x3F));
    dest[2] = 0;
    return 2;
  }
  dest[0] = static_cast<char>(0xE0 | (code >> 12));
  dest[1] = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
  dest[2] = static_cast<char>(0x80 | (code & 0x3F));
  // The three-byte form gets no terminator, so three bytes of room are enough for every code
  // point; callers must use the returned length.
  return 3;
}

uint16_t qv_uft8_to_unicode(const char *utf8) {
  if (utf8 == nullptr) return kNoChar;
  const uint8_t b0 = byte_at(utf8, 0);
  // An empty text gives 0xFFFF, which has no code in either code page, so the callers that look it
  // up fail as they should for no character.
  if (b0 == 0 || b0 >= 0xF0) return kNoChar;
  // A single byte stands for itself, including 0x80 to 0xBF, which begin no UTF-8 character.
  if (b0 < 0xC0) return b0;
  const uint8_t b1 = byte_at(utf8, 1);
  if (b1 == 0) return b0;
  if (b0 >= 0xE0) {
    const uint8_t b2 = byte_at(utf8, 2);
    if (b2 != 0) {
      return static_cast<uint16_t>(((b0 & 0x0F) << 12) | ((b1 & 0x3F) << 6) | (b2 & 0x3F));
    }
  }
  return static_cast<uint16_t>(((b0 & 0x1F) << 6) | (b1 & 0x3F));
}

int32_t qv_gbk_2_utf8_char(const char *gbk, char *dest) {
  if (gbk == nullptr || dest == nullptr) return -1;
  const uint16_t cp = gbk_code_point(code_of(gbk));
  // Here a cell without a character is a failure, while qv_gbk_2_unicode_char hands its 0xFFFF to
  // the caller.
  if (cp == QV_CODE_NO_CELL || cp == kNoChar) return -1;
  return qv_unicode_to_uft8(cp, dest);
}

int32_t qv_big5_2_utf8_char(const char *big5, char *dest) {
  if (big5 == nullptr || dest == nullptr) return -1;
  const uint16_t cp = big5_code_point(code_of(big5));
  if (cp == QV_CODE_NO_CELL || cp == kNoChar) return -1;
  return qv_unicode_to_uft8(cp, dest);
}

int32_t qv_gbk_2_unicode_char(const char *gbk, uint16_t *out) {
  if (gbk == nullptr || out == nullptr) return -1;
  const uint16_t cp = gbk_code_point(code_of(gbk));
  if (cp == QV_CODE_NO_CELL) return -1;
  *out = cp;  // 0xFFFF for a cell without a character
  return 0;
}

int32_t qv_utf8_2_gbk_char(const char *utf8, char *dest) {
  if (utf8 == nullptr || dest == nullptr) return -1;
  // ASCII fails in this function, because the table has no double-byte code below 0x80; the text
  // functions copy such bytes themselves.
  const uint16_t code = gbk_code_of(qv_uft8_to_unicode(utf8));
  if (code == 0) return -1;
  // Exactly two bytes are written and no terminator.
  put_code(code, dest);
  return 0;
}

int32_t qv_utf8_2_big5_char(const char *utf8, char *dest) {
  if (utf8 == nullptr || dest == nullptr) return -1;
  const uint16_t code = big5_code_of(qv_uft8_to_unicode(utf8));
  if (code == 0) return -1;
  put_code(code, dest);
  return 0;
}

// ---- Texts ---------------------------------------------------------------------------------

int32_t qv_gbk_2_utf8_str(const char *gbk, int32_t, char *dest, int32_t *dest_size) {
  // The length is unused; the loop ends at the zero byte.
  return double_byte_to_utf8<0x80, gbk_code_point>(gbk, dest, dest_size);
}

int32_t qv_big5_2_utf8_str(const char *big5, int32_t, char *dest, int32_t *dest_size) {
  // Bytes 0x81 to 0xA0 are no Big5 leads and are copied through one at a time.
  return double_byte_to_utf8<0xA0, big5_code_point>(big5, dest, dest_size);
}

int32_t qv_utf8_2_gbk_str(const char *utf8, int32_t, char *dest, int32_t *dest_size) {
  return utf8_to_double_byte<gbk_code_of>(utf8, dest, dest_size);
}

int32_t qv_utf8_2_big5_str(const char *utf8, int32_t, char *dest, int32_t *dest_size) {
  return utf8_to_double_byte<big5_code_of>(utf8, dest, dest_size);
}

int32_t qv_gbk_2_unicode_str(const char *gbk, int32_t length, uint16_t *dest, int32_t *dest_size) {
  const int32_t start_room = start_conversion(dest, dest_size);
  if (start_room < 0) return -1;
  int32_t room = start_room;
  int32_t written = 0;
  int32_t converted = 0;
  int32_t i = 0;
  while (room > 0 && i < length && gbk[i] != 0) {
    uint16_t unit;
    // When the lead is the last byte within length, this reads gbk[length], so the text must have
    // its terminator there; qv_gbk_2_unicode makes sure of that.
    if (byte_at(gbk, i) > 0x80 && gbk[i + 1] != 0) {
      if (qv_gbk_2_unicode_char(gbk + i, &unit) != 0) return -1;
      i += 2;
      converted++;
    } else {
      unit = byte_at(gbk, i);
      i++;
    }
    if (dest != nullptr) dest[written] = unit;
    written++;
    room--;
  }
  // The size handed back counts 16-bit units, not bytes.
  return finish_conversion(dest, dest_size, start_room, room, converted);
}

int32_t qv_gbk_2_utf8(const char *gbk, int32_t length, char *dest, int32_t *dest_size) {
  return run_text_worker(qv_gbk_2_utf8_str, gbk, length, dest, dest_size);
}

int32_t qv_big5_2_utf8(const char *big5, int32_t length, char *dest, int32_t *dest_size) {
  return run_text_worker(qv_big5_2_utf8_str, big5, length, dest, dest_size);
}

int32_t qv_utf8_2_gbk(const char *utf8, int32_t length, char *dest, int32_t *dest_size) {
  return run_text_worker(qv_utf8_2_gbk_str, utf8, length, dest, dest_size);
}

int32_t qv_utf8_2_big5(const char *utf8, int32_t length, char *dest, int32_t *dest_size) {
  return run_text_worker(qv_utf8_2_big5_str, utf8, length, dest, dest_size);
}

// Repeats the checks of run_text_worker, which cannot be used because its workers write char.
int32_t qv_gbk_2_unicode(const char *gbk, int32_t length, uint16_t *dest, int32_t *dest_size) {
  if (dest_size == nullptr) return -1;
  if (gbk == nullptr || length < 0 || qv_strlen(gbk) != static_cast<uint32_t>(length) ||
      qv_gbk_2_unicode_str(gbk, length, dest, dest_size) < 0) {
    *dest_size = 0;
    return -1;
  }
  return 0;
}

int32_t qv_unicode_2_utf8(const uint16_t *src, int32_t count, char *dest, int32_t *dest_size) {
  if (src == nullptr || dest_size == nullptr) return -1;
  if (dest == nullptr) {
    int32_t needed = 0;
    for (int32_t i = 0; i < count; i++) needed += utf8_length_of(src[i]);
    *dest_size = needed;
    return 0;
  }
  const int32_t size = *dest_size;
  if (size <= 0) {
    *dest_size = 0;
    return -1;
  }
  qv_memset(dest, 0, static_cast<size_t>(size));
  int32_t written = 0;
  // A character is started just when four bytes are left, enough for three and a zero. The buffer
  // may therefore need up to three bytes more than the measured size. Text that does not fit is
  // cut off and the call still succeeds, with the bytes written in dest_size.
  for (int32_t i = 0; i < count && size - written > 3 && src[i] <= 0xFFE5; i++) {
    written += qv_unicode_to_uft8(src[i], dest + written);
  }
  *dest_size = written;
  return 0;
}

namespace {

// Length of the UTF-8 character at text[i] within length bytes: 1, 2 or 3, 0 for a byte of 0xF0
// or above (where conversion ends), -1 for a byte that starts no character or a character cut
// off by the end of the text.
int32_t utf8_char_length(const char *text, int32_t i, int32_t length) {
  const uint8_t b0 = byte_at(text, i);
  if (b0 < 0x80) return 1;
  if (b0 >= 0xF0) return 0;
  if (b0 < 0xC0) return -1;
  const int32_t needed = b0 >= 0xE0 ? 3 : 2;
  // Tested before the following bytes are read, since the text is bounded by length and need not
  // be terminated.
  if (i + needed > length) return -1;
  for (int32_t k = 1; k < needed; k++) {
    if (!is_continuation(byte_at(text, i + k))) return -1;
  }
  return needed;
}

}  // namespace

int32_t qv_utf8_2_unicode(const char *utf8, int32_t length, uint16_t *dest, int32_t *dest_size) {
  if (utf8 == nullptr || dest_size == nullptr || length < 0) return -1;
  if (dest == nullptr) {
    int32_t chars = 0;
    for (int32_t i = 0; i < length;) {
      int32_t n = utf8_char_length(utf8, i, length);
      if (n < 0) {
        *dest_size = 0;
        return -1;
      }
      if (n == 0) break;
      // Counts units without a terminator; a buffer for the writing call needs one more.
      chars++;
      i += n;
    }
    *dest_size = chars;
    return 0;
  }
  const int32_t size = *dest_size;
  if (size <= 0) {
    *dest_size = 0;
    return -1;
  }
  qv_memset(dest, 0, static_cast<size_t>(size) * sizeof(uint16_t));
  int32_t chars = 0;
  // The last unit is kept as the terminator: a size of 10 takes at most 9 characters. Longer text
  // is cut off with success, and what lies behind the cut is not checked.
  for (int32_t i = 0; i < length && chars <= size - 2;) {
    const int32_t n = utf8_char_length(utf8, i, length);
    if (n < 0) {
      *dest_size = 0;
      return -1;
    }
    if (n == 0) break;
    const uint8_t b0 = byte_at(utf8, i);
    if (n == 1) {
      dest[chars] = b0;
    } else if (n == 2) {
      dest[chars] = static_cast<uint16_t>(((b0 & 0x1F) << 6) | (byte_at(utf8, i + 1) & 0x3F));
    } else {
      dest[chars] =
          static_cast<uint16_t>(((b0 & 0x0F) << 12) | ((byte_at(utf8, i + 1) & 0x3F) << 6) |
                                (byte_at(utf8, i + 2) & 0x3F));
    }
    chars++;
    i += n;
  }
  *dest_size = chars;
  return 0;
}

// ---- Guessing ------------------------------------------------------------------------------

namespace {

// Counts the characters of one reading of the text by class. total can exceed a + b + c, because
// class 4, class 255 and characters without a GBK code enter no group. A total of 0 marks a
// reading that failed or found nothing.
struct ClassCounts {
  uint32_t total = 0;
  uint32_t a = 0;  // GBK classes 0 and 3
  uint32_t b = 0;  // class 1
  uint32_t c = 0;  // class 2
  void add_class(int32_t type) {
    if (type == 0 || type == 3) {
      a++;
    } else if (type == 1) {
      b++;
    } else if (type == 2) {
      c++;
    }
  }
};

// Class of a Big5 character by its GBK code, or -1 when it has none.
int32_t big5_pair_gbk_type(const char *pair) {
  char utf8[4];
  char gbk[2];
  if (qv_big5_2_utf8_char(pair, utf8) < 0 || qv_utf8_2_gbk_char(utf8, gbk) != 0) return -1;
  return qv_get_gbk_type(code_of(gbk));
}

// First scan: the text read as GBK and as Big5 pairs.
void scan_double_byte(const char *text, ClassCounts *gbk, ClassCounts *big5) {
  bool gbk_possible = true;
  bool big5_possible = true;
  const char *p = text;
  while (*p != 0) {
    const uint8_t lead = byte_at(p, 0);
    // Such bytes are no evidence for either reading and are skipped singly.
    if (lead < 0x81 || lead > 0xFE) {
      p++;
      continue;
    }
    // A lead with nothing after it breaks the pairing of the whole text, so both readings are
    // dropped.
    if (p[1] == 0) {
      gbk->total = 0;
      big5->total = 0;
      return;
    }
    const uint16_t code = code_of(p);
    if (gbk_possible) {
      if (is_gbk_char(code)) {
        gbk->total++;
        gbk->add_class(qv_get_gbk_type(code));
      } else {
        // Clearing the total is what rejects the reading; the group counts keep their old values,
        // so the total must be looked at first.
        gbk->total = 0;
        gbk_possible = false;
      }
    }
    if (big5_possible) {
      if (is_big5_char(code)) {
        big5->total++;
        big5->add_class(big5_pair_gbk_type(p));
      } else {
        big5->total = 0;
        big5_possible = false;
      }
    }
    if (!gbk_possible && !big5_possible) return;
    // Both readings step by pairs, so they judge the same two bytes each time.
    p += 2;
  }
}

// Second scan: the text read as UTF-8; characters without a GBK code counted apart.
void scan_utf8(const char *text, ClassCounts *utf8, uint32_t *no_gbk) {
  const char *p = text;
  while (*p != 0) {
    const uint8_t b0 = byte_at(p, 0);
    if (b0 < 0x81 || b0 > 0xFE) {
      p++;
      continue;
    }
    const uint8_t b1 = byte_at(p, 1);
    // One sequence that cannot be UTF-8 rejects the reading, in the same way, by setting its total
    // to 0.
    if (b0 < 0xC0 || b0 > 0xEF || b1 < 0x80 || b1 > 0xBF) {
      utf8->total = 0;
      return;
    }
    char gbk[2];
    if (qv_utf8_2_gbk_char(p, gbk) == 0) {
      utf8->add_class(qv_get_gbk_type(code_of(gbk)));
    } else {
      (*no_gbk)++;
    }
    utf8->total++;
    const uint8_t b2 = byte_at(p, 2);
    p += (b0 > 0xDF && b2 >= 0x80 && b2 <= 0xBF) ? 3 : 2;
  }
}

}  // namespace

// Weighs the better double-byte reading against the UTF-8 reading, from clear cases to finer ones.
// The bytes E4 BD A0 leave A0 without a trail, so both double-byte totals are 0 and the answer is
// UTF-8. The bytes C4 E3 are a GBK pair but no UTF-8, so the answer is GBK.
int32_t qv_conjecture_code_page(const char *text) {
  if (text == nullptr) return QV_CODE_PAGE_NONE;
  ClassCounts gbk;
  ClassCounts big5;
  ClassCounts utf8;
  uint32_t no_gbk = 0;
  scan_double_byte(text, &gbk, &big5);
  scan_utf8(text, &utf8, &no_gbk);

  if (gbk.total == 0 && big5.total == 0 && utf8.total == 0) return QV_CODE_PAGE_NONE;
  // A tie goes to GBK.
  const bool gbk_side = gbk.total >= big5.total;
  const ClassCounts &x = gbk_side ? gbk : big5;
  const int32_t answer = gbk_side ? QV_CODE_PAGE_GBK : QV_CODE_PAGE_BIG5;
  const ClassCounts &u = utf8;

  // x is the larger of the two totals, so 0 means both double-byte readings failed; UTF-8 must
  // then have characters, as all three being 0 was handled above.
  if (x.total == 0) return QV_CODE_PAGE_UTF8;
  if (u.total == 0) return answer;
  // UTF-8 wins if none of its characters falls in a group, some lack a GBK code, and the
  // double-byte reading has nothing in group a either.
  if (u.a == 0 && u.b == 0 && u.c == 0 && x.a == 0 && no_gbk > 0) return QV_CODE_PAGE_UTF8;
  // From here on both readings are possible. A double-byte reading entirely in group a wins before
  // UTF-8 gets the same test.
  if (x.total == x.a) return answer;
  if (u.a + no_gbk == u.total) return QV_CODE_PAGE_UTF8;
  if (x.a > u.a) return answer;
  if (x.a < u.a) return QV_CODE_PAGE_UTF8;
  // The group a counts are equal by now, so the reading that is fully explained by groups a and b
  // is preferred when the other is not; characters without a GBK code are not held against UTF-8.
  if (x.a + x.b == x.total && u.a + no_gbk + u.b != u.total) return answer;
  if (x.a + x.b != x.total && u.a + no_gbk + u.b == u.total) return QV_CODE_PAGE_UTF8;
  if (x.b > u.b) return answer;
  if (x.b < u.b) return QV_CODE_PAGE_UTF8;
  if (x.c > u.b) return answer;
  return x.c >= u.c ? answer : QV_CODE_PAGE_UTF8;
}
