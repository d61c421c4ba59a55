// The download manager's URL and file-name utilities: file names derived from URLs (plain,
// ed2k and the product's "quorvan://" links), percent-decoding of names, names made usable as
// one path component, file types by extension, the downloadable-link test and the scan of a
// saved web page for downloadable links.
//
// Pure functions on the caller's thread; the only state is the per-thread name buffer of
// wz_get_file_name_from_url. Every name that leaves here for a path passes
// qv_is_file_name_valid (never empty, ".", ".." or holding a separator or control byte).
#pragma once
#include "common/qv_define.h"

#define WZ_ERR_NAME_INVALID 102444  // no usable file name
#define WZ_ERR_NO_LINK 102439       // no link found / no file name in a URL
#define WZ_ERR_EMPTY_FILE 102441    // empty page / size not found in a URL
#define WZ_ERR_NOT_A_PAGE 102448    // a page that does not begin with "<!DOCTYPE "
#define WZ_ERR_BUFFER_TOO_SMALL 102411

#define WZ_URL_MAX_LEN 1024      // longest URL a name is derived from
#define WZ_NAME_BUFFER_SIZE 512  // name buffers of the decoder and the URL-name derivation
#define WZ_NAME_MAX_LEN 503      // longest derived name

// Link kinds, in scanning order; 5 marks a link to a ".torrent" file in a link record.
#define WZ_LINK_HTTP 0
#define WZ_LINK_FTP 1
#define WZ_LINK_QUORVAN 2
#define WZ_LINK_ED2K 3
#define WZ_LINK_MAGNET 4
#define WZ_LINK_TORRENT 5
#define WZ_LINK_KIND_COUNT 5

// File types by extension.
#define WZ_FILE_TYPE_OTHER 0
#define WZ_FILE_TYPE_VIDEO 1
#define WZ_FILE_TYPE_AUDIO 3
#define WZ_FILE_TYPE_ARCHIVE 4
#define WZ_FILE_TYPE_DOCUMENT 5
#define WZ_FILE_TYPE_PROGRAM 6

// Largest page wz_get_downloadable_url_from_webpage reads (a saved cloud-service page is a few
// hundred KiB); a larger file is refused with WZ_ERR_NOT_A_PAGE rather than read into memory.
#define WZ_WEBPAGE_MAX_SIZE (16u * 1024u * 1024u)

// One downloadable link found in a page (1,560 bytes).
struct WZ_LINK_RECORD {
  uint32_t _kind;        // WZ_LINK_*
  uint32_t _file_type;   // WZ_FILE_TYPE_*
  uint64_t _size;        // 0 unless the link states one
  char _file_name[520];  // terminated, at most 503 characters
  char _url[1024];       // the link text, terminated
};
static_assert(sizeof(WZ_LINK_RECORD) == 1560, "link record is 1,560 bytes");

// The file name a URL names (at most WZ_URL_MAX_LEN bytes), in a per-thread 512-byte buffer
// that the next call on the same thread overwrites; null when the URL is null, empty, too long,
// has no "://", is an ed2k link without "|file|NAME|", is a "quorvan://" link whose payload
// decodes to under five bytes, or yields no valid name.
const char *wz_get_file_name_from_url(const char *url, uint32_t length);

// Percent-decodes text into buffer (size bytes, terminated): "%" and two hex digits become that
// byte, any other "%" stays. -1 when buffer is null or size is not above the text's length;
// else the decoded length.
int32_t wz_decode_ex(const char *text, char *buffer, uint32_t size);

// Decodes the name in place (a WZ_NAME_BUFFER_SIZE buffer): keeps the part after its last "/"
// when that part has at least 2 characters, at most 504 characters, cut at its first ";"; then
// appends extension (or null) when the name has no usable extension or a different one.
// 1 on success; 0 when the name is empty or does not decode (name unchanged).
int32_t wz_decode_file_name(char *name, const char *extension);

// Makes name (a buffer of size bytes) one valid path component: every byte a file name may not
// hold becomes "_" (in the extension too); the cleaned extension is appended when it has at
// least 2 characters and the name has no "." or a different extension. WZ_ERR_NAME_INVALID
// when the result is still not valid (empty, "." or ".."), else 0.
int32_t wz_get_valid_name(char *name, uint32_t size, const char *extension);

// The file type of an extension given with its dot (case-insensitive).
uint32_t wz_get_file_type(const char *extension);

// Standard Base64 (RFC 4648) of length characters into output (capacity bytes); the decoded
// length, or -1 when the text is not Base64 or does not fit.
int32_t wz_base64_decode(const char *text, uint32_t length, uint8_t *output, uint32_t capacity);

// 1 when a link of the given kind is downloadable, else 0: every kind but http is; an http link
// when it holds the file-sending service's host suffix (setting system.file_send_host_suffix,
// empty by default) or its text from the last "." on begins with a downloadable suffix followed
// by "?", "/" or the end.
int32_t wz_is_downloadable_url(const char *url, uint32_t kind);

// Scans the page at path for downloadable links. On success *count records in a block from
// qv_malloc (the caller frees it with qv_free), in the order of the links' hashes, each link
// once. WZ_ERR_EMPTY_FILE for an empty file, WZ_ERR_NOT_A_PAGE for one that does not begin with
// "<!DOCTYPE " (or is larger than WZ_WEBPAGE_MAX_SIZE), WZ_ERR_NO_LINK when no link is found,
// 1624 for bad arguments, or the file layer's code.
int32_t wz_get_downloadable_url_from_webpage(const char *path, uint32_t *count,
                                             WZ_LINK_RECORD **records);

// The real URL carried by a "quorvan://" link of length bytes, into out (capacity bytes,
// terminated): its Base64 payload decoded, two framing characters dropped at each end. The
// URL's length, or -1 when the payload is not Base64 or decodes to under five bytes.
int32_t wz_decode_quorvan_url(const char *link, uint32_t length, char *out, uint32_t capacity);

// The file-sending service's host suffix (setting system.file_send_host_suffix) into out
// (256 bytes); empty when unset.
void wz_get_file_send_host_suffix(char *out);
