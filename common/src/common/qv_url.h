// URL objects: the parsed form of every resource address the download engine connects to, the
// percent-decoders and the encoder, the path-encoding detection and the step-by-step conversion
// between encodings that the HTTP and FTP pipes try after a 404, file names derived from URLs,
// the product's streaming and LAN URL forms, URL fingerprints and the private-address checks.
//
// Everything runs on the caller's thread without allocation or state; working buffers are
// 1024 bytes on the stack. Functions return 0 for success and -1 for failure unless said
// otherwise. A URL or path holding CR, LF or (after decoding) NUL is refused: its parts end up
// in request lines and commands.
#pragma once
#include "common/qv_define.h"

#define QV_URL_TYPE_HTTP 0
#define QV_URL_TYPE_FTP 1
#define QV_URL_TYPE_HTTPS 3
#define QV_URL_TYPE_UNKNOWN 10
#define QV_URL_TYPE_COUNT 11

#define QV_URL_MAX_LEN 1024        // URLs are 9 to 1023 bytes
#define QV_URL_MAX_PART 1015       // directory part and file name
#define QV_URL_MAX_SUFFIX 16       // suffix with its dot, terminated
#define QV_URL_FILE_NAME_SIZE 504  // file names derived from URLs, terminated

// Encode modes of a path part (url_get_encode_mode): raw / percent-encoded, by code page.
#define QV_URL_ENCODE_PLAIN 0
#define QV_URL_ENCODE_PLAIN_ESCAPED 1
#define QV_URL_ENCODE_GBK 2
#define QV_URL_ENCODE_GBK_ESCAPED 3
#define QV_URL_ENCODE_BIG5 4
#define QV_URL_ENCODE_BIG5_ESCAPED 5
#define QV_URL_ENCODE_UTF8 6
#define QV_URL_ENCODE_UTF8_ESCAPED 7

// Conversion steps (url_convert_format): each names one variant of a path.
#define QV_URL_STEP_NONE 0         // nothing tried yet
#define QV_URL_STEP_DECODED 1      // percent-decoded
#define QV_URL_STEP_ENCODED 2      // percent-encoded
#define QV_URL_STEP_GBK_TO_UTF8 3  // decoded, GBK converted to UTF-8, encoded
#define QV_URL_STEP_GBK_TO_UTF8_RAW 4
#define QV_URL_STEP_UTF8_TO_GBK 5  // decoded, UTF-8 converted to GBK, encoded
#define QV_URL_STEP_UTF8_TO_GBK_RAW 6
#define QV_URL_STEP_BIG5_TO_UTF8 7  // decoded, Big5 converted to UTF-8, encoded
#define QV_URL_STEP_BIG5_TO_UTF8_RAW 8
#define QV_URL_STEP_END 9  // no further variant

// A parsed URL. The caller owns it (usually on its stack or inside a resource). dir and
// file_name point into path: copy the record with qv_url_object_copy, never with a plain copy.
struct URL_OBJECT {
  uint32_t type;      // QV_URL_TYPE_HTTP, _FTP or _HTTPS
  char user[64];      // percent-decoded
  char password[64];  // percent-decoded
  char host[128];     // host name or dotted address, 3 to 127 bytes, containing a dot
  uint32_t port;      // 80, 443 or 21 when the URL gives none (or 0)
  char path[1024];    // from the first '/' after the host, query included; "/" when none
  char *dir;          // directory part, leading '/' to the last '/' before the file name
  char *file_name;    // file name, or null when the URL names no file
  uint32_t dir_len;
  uint32_t file_name_len;
  char suffix[QV_URL_MAX_SUFFIX];  // with its dot; ".html" when the URL names no file
  uint32_t dir_encode_mode;
  uint32_t file_name_encode_mode;
  uint32_t convert_step;        // the conversion step that worked; written by the HTTP pipe
  uint32_t convert_step_saved;  // a copy kept by the HTTP pipe
  uint32_t has_query;           // 1 when a '?' follows a '/'
  uint32_t is_binary;           // 1 when the path names a file with a known download suffix
};

// Scheme prefixes by type ("UNKNOWN" for 10) and their default ports.
extern const char *const g_url_type[QV_URL_TYPE_COUNT];
extern const uint32_t g_url_default_port[QV_URL_TYPE_COUNT];
// The known download suffixes, in the order they are tried.
#define QV_URL_POSTFIX_COUNT 41
extern const char *const postfixs[QV_URL_POSTFIX_COUNT];

// ---- Parsing and building --------------------------------------------------------------------

// Parses url (length 9 to 1023 bytes; bytes before the scheme are skipped) into object, which is
// zero-filled first. Accepts only "http://", "ftp://" and "https://" (case-sensitive) and hosts
// with a dot ("localhost" is refused; use 127.0.0.1).
int32_t qv_url_to_object(const char *url, int32_t length, URL_OBJECT *object);
// Replaces the path of a parsed object (a relative redirect), length 1 to 1023; recomputes the
// directory, file name, their lengths and encode modes, suffix, has_query and is_binary.
int32_t qv_url_object_set_path(URL_OBJECT *object, const char *path, int32_t length);
// Copies src into dest and points dest's dir and file_name into dest's own path.
int32_t qv_url_object_copy(URL_OBJECT *dest, const URL_OBJECT *src);
// Rebuilds the NUL-terminated url without user and password, its path percent-decoded
// (url_object_decode), into dest (size at least 1024). -1 when it does not parse or decoding
// fails; 0 when the result equals url; else the number of escapes decoded, at least 1.
int32_t url_object_to_noauth_decode_string(const char *url, char *dest, int32_t size);
// Type by the scheme found in the first 9 bytes; QV_URL_TYPE_UNKNOWN for length 8 or less.
int32_t qv_get_url_type(const char *text, int32_t length);
// The start of the scheme prefix within the first length bytes (at most 1023): the earliest
// "http://", "ftp://" or "https://" that starts more than 9 bytes before the end; null if none.
const char *qv_find_url_head(const char *text, int32_t length);
// 0 when host has a '.' that is not its first byte and is followed by a byte; else -1.
int32_t qv_url_check_host(const char *host);
// 1 when the NUL-terminated url parses and names a user, else 0.
int32_t qv_is_url_has_user_name(const char *url);

// ---- Escaping --------------------------------------------------------------------------------

// 1 for a byte that a URL carries only as an escape (control bytes, space, " # % < > [ \ ] ^ `
// { | } ~ and 0x7F), else 0 (bytes 0x80 and above included).
int32_t url_object_need_escape(uint8_t byte);
// Percent-encodes text into dest (size at least the text's length; zero-filled first): a '%'
// before two hex digits stays, any other '%' and every byte that needs escaping or is 0x80 and
// above becomes '%' and two upper-case hex digits. Returns the escapes made, or -1 when an
// argument is bad or the result does not fit with its terminator (dest then holds the
// terminated part that fit).
int32_t url_object_encode(const char *text, char *dest, int32_t size);
// Decodes each '%' and two hex digits of text into dest (zero-filled first), except escapes of
// $ & + , / : ; = ? @, which stay as written. Returns the escapes decoded; -1 for a bad argument,
// a text longer than size, or a result that does not fit with its terminator (dest then holds
// the terminated part that fit).
int32_t url_object_decode(const char *text, char *dest, int32_t size);
// Decodes every escape. -1 for a bad argument or when the result does not fit with its
// terminator (dest is then zero-filled).
int32_t url_object_decode_ex(const char *text, char *dest, int32_t size);
// Encode mode (QV_URL_ENCODE_*) of length bytes of text.
int32_t url_get_encode_mode(const char *text, int32_t length);
// Writes into dest (zero-filled, size bytes) the next variant of the path after *step (start
// with 0) and sets *step to the step produced; -1 with *step 9 when none is left.
int32_t url_convert_format(const char *text, int32_t length, char *dest, int32_t size,
                           int32_t *step);
// Writes the variant of exactly step (1 to 8); -1 for another step or a failed conversion.
int32_t url_convert_format_to_step(const char *text, int32_t length, char *dest, int32_t size,
                                   int32_t step);

// ---- File names ------------------------------------------------------------------------------

// The file name a URL names, decoded and made valid (never empty, "." or ".."), into name
// (QV_URL_FILE_NAME_SIZE bytes); the host and ".html" when the URL names no file. -1 for a bad
// argument, a length of 0, over 1024 or above the text's length, or a URL that does not parse.
int32_t qv_get_file_name_from_url(const char *url, int32_t length, char *name);
// Percent-decodes name (QV_URL_FILE_NAME_SIZE bytes) in place, keeps what follows the last '/',
// cuts it at ';' and appends suffix (or null) unless the name already ends in it. 1 when
// decoded; 0 for an empty name or a failed decoding (name unchanged).
int32_t qv_decode_file_name(char *name, const char *suffix);
// Replaces in place every byte that no file name may hold by '_' (in name and in suffix),
// appends a suffix of 2 or more bytes unless the name ends in it, and turns an empty, "." or
// ".." name into "UNKNOWN_FILE_NAME". name is QV_URL_FILE_NAME_SIZE bytes. Returns 0.
int32_t qv_get_valid_name(char *name, char *suffix);
// Lower-cases text in place; 1 when it contains a known download suffix (copied into suffix,
// QV_URL_MAX_SUFFIX bytes, when not null), else 0.
int32_t qv_is_binary_file(char *text, char *suffix);
// Fills the object's suffix and is_binary from its path and file name.
int32_t qv_get_file_suffix(URL_OBJECT *object);

// ---- Product URL forms -----------------------------------------------------------------------

// The streaming URL "http://" host "/" segment "/" content id "/" GCID "/" hex size "/" ... "/"
// name: the two 20-byte ids, the size added into *size (set it to 0 first) and the name
// (QV_URL_FILE_NAME_SIZE bytes, made valid). length is not used. Returns 0, the non-zero result
// of qv_string_to_cid, or -1.
int32_t qv_parse_lumbra_vod_url(const char *url, int32_t length, uint8_t *cid, uint8_t *gcid,
                                uint64_t *size, char *name);
// The LAN form whose last segment is 40 hex digits, '_', the decimal size, '.', an extension
// other than ".png". Returns 0 or -1.
int32_t qv_get_cid_filesize_from_lan_url(const char *url, uint8_t *cid, uint64_t *size);

// ---- Fingerprints ----------------------------------------------------------------------------

// ELF hash of the bytes taken as signed chars, bit 31 cleared. -1 for a null text or length 0.
int32_t qv_get_url_hash_value(const char *text, int32_t length, uint32_t *hash);
// Sum of the first length bytes taken as signed chars. -1 for a null text, length 0 or a length
// above the text's length.
int32_t qv_get_url_sum(const char *text, int32_t length, int32_t *sum);
// Lower-cases the ASCII letters of text in place.
int32_t qv_string_to_low_case(char *text);

// ---- Networks --------------------------------------------------------------------------------

// 1 when the dotted address lies in 10/8, 172.16/12 or 192.168/16; 0 otherwise or when it does
// not parse.
int32_t qv_check_if_in_nat_host(const char *dotted);
// The same for the host of a NUL-terminated URL; 0 when it does not parse or the host is a name.
int32_t qv_check_if_in_nat_url(const char *url);
// 1 when the first length bytes of response are a mobile operator gateway's prompt page (a
// "HTTP/1.1 200 " answer whose Content-Type holds "vnd.wap."), else 0.
int32_t is_cmwap_prompt_page(const char *response, int32_t length);
