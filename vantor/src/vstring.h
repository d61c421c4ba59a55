// The counted string every catalogue text is kept in, the allocation seam of the catalogue
// records, and the percent-encoder the search pages use for keywords.
//
// A vstring is valid in two shapes only: empty (data null, len 0) or filled (data set, len 1 to
// VSTRING_MAX_LEN, data followed by a NUL). The accessors read any other shape as absent.
// Texts come from the process-wide pool (qv_malloc), each in its own block, except borrowed ones:
// the catalogue parser stores a list entry and its texts in one block, and the entry's strings
// borrow their texts from it. A borrowed text is freed with that block, so clearing or replacing
// the string only forgets it. Not thread-safe: one thread per string.
#pragma once
#include <cstddef>
#include <cstdint>

#define VSTRING_MAX_LEN 8192

struct vstring {
  char *data;
  uint32_t len;
  uint32_t borrowed;  // 1: data lies in a block that the string does not own
};

// Makes the string empty without freeing anything (for fresh memory).
int32_t vstring_construct(vstring *str);
// Frees a filled string, then stores a copy of `length` bytes of text. A null text, a length of
// 0 or above VSTRING_MAX_LEN leave it empty and answer 0; a failed allocation leaves it empty and
// answers the allocation error. The copy stops at a NUL inside the text.
int32_t vstring_construct_from_cstr(vstring *str, const char *text, uint32_t length);
// -1 when the string is invalid or (text, length) is not a valid pair (a null text needs length
// 0, a text needs 1 to VSTRING_MAX_LEN); the string is then left as it was. Otherwise frees the
// old text and stores the copy (a null text gives an empty string).
int32_t vstring_copy_from_cstr(vstring *str, const char *text, uint32_t length);
// -1 when either string is invalid, else vstring_copy_from_cstr with the source's text.
int32_t vstring_copy(vstring *dst, const vstring *src);
const char *vstring_cstr(const vstring *str);
uint32_t vstring_len(const vstring *str);
// 1 when invalid or empty, else 0.
int32_t vstring_is_null(const vstring *str);
int32_t vstring_clear(vstring *str);
int32_t vstring_destruct(vstring *str);

// Percent-encodes the NUL-terminated text into buffer (size bytes). -1 when a pointer is null or
// the text is longer than size, and the buffer is untouched. Otherwise the buffer is cleared and
// filled; control bytes, space, '"', '#', '%', '&', '+', '<', '=', '>', '?', '[', '\\', ']', '^',
// '`', '{', '|', '}', '~', 0x7F and every byte from 0x80 become '%' and two upper-case hex
// digits. Stops before a character whose form no longer fits with the closing NUL. Answers the
// number of characters written escaped.
int32_t ui_url_object_encode(const char *text, char *buffer, int32_t size);

// Every block of the catalogue records and their texts comes from here: qv_malloc, with a test
// seam that makes the n-th allocation from now fail.
int32_t catalogue_alloc(size_t size, void **mem);
void catalogue_free(void *mem);
// Test seam: the allocation after `count` more successful ones fails with 1025 (once); -1 turns
// the injection off.
void catalogue_alloc_fail_after(int32_t count);
