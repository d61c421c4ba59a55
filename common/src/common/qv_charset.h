// Conversion of texts between UTF-8, UCS-2 (16-bit units, no surrogates), GBK and Big5 with the
// built-in tables, and a guess of which of GBK, Big5 and UTF-8 a byte string is written in.
//
// Every function is a pure computation on the caller's thread: no state, no lock, no allocation.
// Text conversions are all or nothing: one character without a mapping fails the whole call.
// Texts are byte strings (char); GBK and Big5 codes are 16-bit values, lead byte high.
#pragma once
#include "common/qv_define.h"

// ---- Table positions ----------------------------------------------------------------------

// GBK index of a double-byte code, 0 to 21795, or -1 when the code has none.
int32_t qv_get_gbk_char_index(uint16_t code);
// GBK code of an index, or 0 for an index outside 0-21795.
uint16_t qv_get_gbk_char_value(int32_t index);
// 1 when the code has a GBK index (a cell may still hold no character), else 0.
int32_t is_gbk_char(uint16_t code);
// Big5 index of a code, 0 to 13711, or -1 when the code has none.
int32_t qv_get_big5_char_index(uint16_t code);
// Big5 code of an index, or 0 for an index outside 0-13711.
uint16_t qv_get_big5_char_value(int32_t index);
int32_t is_big5_char(uint16_t code);
// Class of a GBK code by its lead and trail bytes: 0 common hanzi, 1, 2, 3 symbols, 4, or 255.
int32_t qv_get_gbk_type(uint16_t code);

// Searches of u16 tables; each returns the position of key, or -1.
// Plain binary search of a sorted array of count entries.
int32_t qv_binary_search(const uint16_t *array, uint16_t key, int32_t count);
// Binary search of the sorted cells first..last (inclusive) that steps over 0xFFFF cells.
int32_t qv_binary_search_partial(const uint16_t *table, int32_t first, int32_t last, uint16_t key);
// Linear search of the cells first..last (inclusive).
int32_t qv_one_by_one_search(const uint16_t *table, int32_t first, int32_t last, uint16_t key);

// ---- Single characters (-1 when the character cannot be converted) -------------------------

// Writes 1, 2 or 3 UTF-8 bytes and returns their number; a NUL follows a 1- or 2-byte form, so
// dest needs 3 bytes. Code points above 0xFFE5 are refused.
int32_t qv_unicode_to_uft8(uint16_t code, char *dest);
// Code point of the UTF-8 character at utf8, 0xFFFF when the first byte is 0 or 0xF0 and above.
// Reads no byte behind a NUL; continuation bits are not tested.
uint16_t qv_uft8_to_unicode(const char *utf8);
// Two GBK (Big5) bytes to UTF-8 in dest (3 bytes); the number of bytes, or -1 when the code has
// no index or its cell no character.
int32_t qv_gbk_2_utf8_char(const char *gbk, char *dest);
int32_t qv_big5_2_utf8_char(const char *big5, char *dest);
// Two GBK bytes to one unit: -1 when the code has no index, else 0 with the cell's value
// (0xFFFF for a cell without a character).
int32_t qv_gbk_2_unicode_char(const char *gbk, uint16_t *out);
// One UTF-8 character to two GBK (Big5) bytes, high byte first; -1 for an invalid character,
// one below 0x80 or one the table does not hold.
int32_t qv_utf8_2_gbk_char(const char *utf8, char *dest);
int32_t qv_utf8_2_big5_char(const char *utf8, char *dest);

// ---- Texts ---------------------------------------------------------------------------------
// All return 0 or -1; on failure *dest_size is 0 (dest may hold a partial, terminated result).
// The source must be non-null and length must equal its string length. With a null dest the
// call only measures: *dest_size receives the room the result needs, without the terminator.
// With a dest, *dest_size is its room on entry (bytes or units) and the length written on
// return; the result is always terminated, and a result that leaves no room for the
// terminator fails.

int32_t qv_gbk_2_utf8(const char *gbk, int32_t length, char *dest, int32_t *dest_size);
int32_t qv_big5_2_utf8(const char *big5, int32_t length, char *dest, int32_t *dest_size);
int32_t qv_utf8_2_gbk(const char *utf8, int32_t length, char *dest, int32_t *dest_size);
int32_t qv_utf8_2_big5(const char *utf8, int32_t length, char *dest, int32_t *dest_size);
int32_t qv_gbk_2_unicode(const char *gbk, int32_t length, uint16_t *dest, int32_t *dest_size);
// Converts count units. Stops early, successfully, before a unit above 0xFFE5 or when 3 or
// fewer bytes of room are left. -1 only for a null src or dest_size, or no room with a dest.
int32_t qv_unicode_2_utf8(const uint16_t *src, int32_t count, char *dest, int32_t *dest_size);
// Converts exactly length bytes (no terminator needed). Stops, successfully, at a byte of 0xF0
// or above (a 4-byte character) or one unit before the end of dest. -1 for a null src or
// dest_size, no room with a dest, a byte that starts no character or a cut-off character.
int32_t qv_utf8_2_unicode(const char *utf8, int32_t length, uint16_t *dest, int32_t *dest_size);

// The workers behind the public calls: same arguments, no argument checks; they return the
// number of double-byte (multi-byte) characters converted, or -1.
int32_t qv_gbk_2_utf8_str(const char *gbk, int32_t length, char *dest, int32_t *dest_size);
int32_t qv_big5_2_utf8_str(const char *big5, int32_t length, char *dest, int32_t *dest_size);
int32_t qv_utf8_2_gbk_str(const char *utf8, int32_t length, char *dest, int32_t *dest_size);
int32_t qv_utf8_2_big5_str(const char *utf8, int32_t length, char *dest, int32_t *dest_size);
int32_t qv_gbk_2_unicode_str(const char *gbk, int32_t length, uint16_t *dest, int32_t *dest_size);

// ---- Guessing ------------------------------------------------------------------------------

#define QV_CODE_PAGE_NONE 0  // no double-byte text at all
#define QV_CODE_PAGE_GBK 1
#define QV_CODE_PAGE_UTF8 2  // also the answer when nothing better is found
#define QV_CODE_PAGE_BIG5 3

// Guesses the code page of a NUL-terminated text (0 for a null text).
int32_t qv_conjecture_code_page(const char *text);
