// Media index parsers: read a film's head (its first data units) and answer the bit rate and the
// byte ranges a player needs before it can play or seek (the header and the index), as units
// added to a range list. Four kinds: RealMedia, Windows Media (ASF), FLV, and anything else.
//
// Threads: any; the parsers keep no state. Every read stays within the head: the head comes from
// a server or a peer and is not trusted.
#pragma once
#include "common/qv_define.h"
#include "common/range.h"

#define IP_KIND_RM 1
#define IP_KIND_ASF 2
#define IP_KIND_FLV 4
#define IP_KIND_UNKNOWN 5

#define IP_ERR_READ (-1)      // the reader's own failure: bytes missing, no data
#define IP_ERR_BAD_HEAD (-1)  // ASF: no Header Object at the start, or a negative position
#define IP_ERR_NO_PROP (-2)   // RealMedia: no PROP chunk, or an unknown chunk id
#define IP_ERR_SHORT (-4)     // a read past the end of the head (or an ASF object under 24 bytes)
#define IP_ERR_HEAD_TOO_SHORT 18547  // FLV: the head does not hold the first tag's payload
#define IP_UNKNOWN_BIT_RATE 2097152u

// Cursor over the head. A read of n bytes succeeds when position + n does not pass the length.
struct BUFFER_READER {
  const uint8_t *_data;
  uint64_t _length;
  uint64_t _position;
  int32_t (*_read)(BUFFER_READER *reader, void *out, int64_t n);
};

void ip_buffer_reader_init(BUFFER_READER *reader, const void *data, uint64_t length);
// Copies n bytes (out may be null to skip) and advances; -1 when they are not there, for a
// missing data pointer or a negative n.
int32_t ip_std_buffer_read(BUFFER_READER *reader, void *out, int64_t n);
// Typed reads; -4 when the bytes are not there (nothing moves).
int32_t buffer_read_uint8(BUFFER_READER *reader, uint8_t *value);
int32_t buffer_read_uint16_be(BUFFER_READER *reader, uint16_t *value);
int32_t buffer_read_uint32_be(BUFFER_READER *reader, uint32_t *value);
int32_t buffer_read_uint16_le(BUFFER_READER *reader, uint16_t *value);
int32_t buffer_read_uint32_le(BUFFER_READER *reader, uint32_t *value);
int32_t buffer_read_uint64_le(BUFFER_READER *reader, uint64_t *value);
int32_t skip_bytes(BUFFER_READER *reader, uint64_t n);

uint16_t rmff_get_uint16_be(const void *bytes);
uint32_t rmff_get_uint32_be(const void *bytes);
uint32_t rmff_get_uint32_le(const void *bytes);
uint64_t rmff_get_uint64_le(const void *bytes);
void rmff_put_uint16_be(void *bytes, uint16_t value);
void rmff_put_uint32_be(void *bytes, uint32_t value);
// 0 for equal bytes, else -1.
int32_t ip_memcmp(const void *a, const void *b, uint32_t n);

// Parses the head of a file of file_size bytes by kind (IP_KIND_*; any other value: the
// fallback), adds the index ranges to index_ranges and sets *bit_rate (bits per second) when the
// parser finds it. *second_word is written 0 by the FLV parser and left alone by the others.
// Returns the parser's code: 0, -1, -2, -4 or 18547 (see the parsers below).
int32_t ip_get_index_range_list_by_file_head(const char *head, uint32_t head_length,
                                             uint64_t file_size, int32_t kind,
                                             RANGE_LIST *index_ranges, uint32_t *bit_rate,
                                             uint32_t *second_word);

// RealMedia: the PROP chunk's average bit rate; its index offset to the end of the file (none
// when the offset is 0, which means the file has no index). 0, -2 or -4.
int32_t ip_get_index_range_list_rmvb_by_file_head(const char *head, uint32_t head_length,
                                                  uint64_t file_size, RANGE_LIST *index_ranges,
                                                  uint32_t *bit_rate);
// ASF: the File Properties Object's maximum bit rate; from the end of the Data Object to the
// file size the File Properties Object states. 0, -1 or -4.
int32_t ip_get_index_range_list_wmv_by_file_head(const char *head, uint32_t head_length,
                                                 uint64_t file_size, RANGE_LIST *index_ranges,
                                                 uint32_t *bit_rate);
// FLV: (audiodatarate + videodatarate) × 1024 of the onMetaData script; the first tag's payload
// as its range. 0 or 18547 (the bit rate is then 0).
int32_t ip_get_index_range_list_flv_by_file_head(const char *head, uint32_t head_length,
                                                 uint64_t file_size, RANGE_LIST *index_ranges,
                                                 uint32_t *bit_rate, uint32_t *second_word);
// Anything else: 2097152 and the first unit.
int32_t ip_get_index_range_list_unknown_by_file_head(uint64_t file_size, RANGE_LIST *index_ranges,
                                                     uint32_t *bit_rate);
