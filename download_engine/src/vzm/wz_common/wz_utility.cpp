// File names from URLs, percent-decoding, valid names, file types, the downloadable-link test
// and the page scan. A URL is outside input: every copy here is bounded by its buffer and every
// name that comes out passes the base library's file-name validator.
#include "vzm/wz_common/wz_utility.h"

#include <map>
#include <string>

#include "common/base64.h"
#include "common/cid.h"
#include "common/mempool_old.h"
#include "common/qv_string.h"
#include "common/qv_url.h"
#include "interface/qv_file.h"

namespace {

constexpr char kQuorvanScheme[] = "quorvan://";
constexpr uint32_t kQuorvanSchemeLen = sizeof kQuorvanScheme - 1;
constexpr char kEd2kScheme[] = "ed2k://";
constexpr char kEd2kFileField[] = "|file|";

const char *const kLinkPrefixes[WZ_LINK_KIND_COUNT] = {"http://", "ftp://", "quorvan://", "ed2k://",
                                                       "magnet:?"};

// Suffixes of files worth downloading from an http link, compared lower-cased.
const char *const kDownloadableSuffixes[] = {
    ".chm", ".doc", ".docx", ".pdf",  ".txt",  ".aac", ".ape", ".amr", ".mp3",     ".ogg", ".wav",
    ".wma", ".avi", ".asf",  ".mpeg", ".mpga", ".mpg", ".mp4", ".m3u", ".mov",     ".wmv", ".rmvb",
    ".rm",  ".3gp", ".dat",  ".flv",  ".mkv",  ".xv",  ".exe", ".msi", ".jar",     ".ipa", ".apk",
    ".rar", ".zip", ".iso",  ".bz2",  ".tar",  ".ra",  ".gz",  ".bin", ".torrent",
};
// Adding or removing a suffix means changing this count as well.
static_assert(sizeof kDownloadableSuffixes / sizeof kDownloadableSuffixes[0] == 42);

// Unused places are null and skipped by the search. The video row fills all 16, so one more video
// extension needs a larger array.
struct FileTypeRow {
  uint32_t type;
  const char *extensions[16];
};
// Extensions stand here without their dot. The downloadable suffixes ".iso", ".bin" and ".torrent"
// have no row and come out as the other type.
const FileTypeRow kFileTypes[] = {
    {WZ_FILE_TYPE_DOCUMENT, {"txt", "pdf", "doc", "chm", "docx"}},
    {WZ_FILE_TYPE_AUDIO, {"mp3", "wav", "wma", "amr", "ogg", "ape", "aac"}},
    {WZ_FILE_TYPE_VIDEO,
     {"avi", "rmvb", "rm", "mpg", "mpeg", "flv", "3gp", "mp4", "mpga", "mkv", "mov", "asf", "m3u",
      "wmv", "dat", "xv"}},
    {WZ_FILE_TYPE_PROGRAM, {"exe", "msi", "jar", "ipa", "apk"}},
    {WZ_FILE_TYPE_ARCHIVE, {"rar", "zip", "bz2", "tar", "ra", "gz"}},
};

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool starts_with(const char *text, uint32_t length, const char *prefix) {
  const uint32_t n = qv_strlen(prefix);
  return length >= n && qv_memcmp(text, prefix, n) == 0;
}

// A byte a file name may hold ('.' is refused only as a whole name).
bool is_name_byte_valid(char byte) {
  if (byte == '.') return true;
  const char one[2] = {byte, 0};
  return qv_is_file_name_valid(one) == 1;
}

// Bytes are replaced one for one, so the length stays the same and no buffer size is needed.
void clean_name_bytes(char *text) {
  for (char *p = text; *p != 0; ++p) {
    if (!is_name_byte_valid(*p)) *p = '_';
  }
}

// Appends suffix to the name in a buffer of size bytes when both fit with the terminator.
void append_bounded(char *name, uint32_t size, const char *suffix) {
  const uint32_t name_len = qv_strlen(name);
  const uint32_t suffix_len = qv_strlen(suffix);
  // The suffix goes in whole or not at all. In a 16-byte buffer, 11 characters and ".mp4" need 11
  // + 4 + 1 = 16 and fit; with 12 characters the name stays as it was.
  if (name_len + suffix_len + 1 > size) return;
  qv_memcpy(name + name_len, suffix, suffix_len + 1);
}

// Copies [begin, end) into dest (size bytes), terminated, cut to fit.
void copy_range(char *dest, uint32_t size, const char *begin, const char *end) {
  uint32_t n = static_cast<uint32_t>(end - begin);
  // size must be at least 1, as one byte is kept for the terminator.
  if (n > size - 1) n = size - 1;
  qv_memcpy(dest, begin, n);
  dest[n] = 0;
}

const char *find_char(const char *begin, const char *end, char c) {
  for (const char *p = begin; p < end; ++p) {
    if (*p == c) return p;
  }
  return nullptr;
}

const char *find_last_char(const char *begin, const char *end, char c) {
  // p stands one past the byte it tests, so the loop never forms a pointer before begin.
  for (const char *p = end; p > begin; --p) {
    if (p[-1] == c) return p - 1;
  }
  return nullptr;
}

// Bounded by end and not by a terminator, so a zero byte inside a page does not stop the search.
const char *find_text(const char *begin, const char *end, const char *pattern) {
  const size_t n = qv_strlen(pattern);
  for (const char *p = begin; p + n <= end; ++p) {
    if (qv_memcmp(p, pattern, n) == 0) return p;
  }
  return nullptr;
}

// The raw name part of a URL (steps 4 and 5 of the derivation) into name; false when none.
bool raw_name_from_url(const char *url, uint32_t length, char *name, uint32_t size) {
  const char *end = url + length;
  const char *scheme_end = find_text(url, end, "://");
  if (scheme_end == nullptr) return false;
  if (starts_with(url, length, kEd2kScheme)) {
    const char *field = find_text(url + sizeof kEd2kScheme - 1, end, kEd2kFileField);
    if (field == nullptr) return false;
    const char *start = field + sizeof kEd2kFileField - 1;
    const char *bar = find_char(start, end, '|');
    if (bar == nullptr) return false;
    copy_range(name, size, start, bar);
    return true;
  }
  const char *rest = scheme_end + 3;
  // The query goes first, so that a slash inside it is not taken for the last one of the path.
  const char *query = find_char(rest, end, '?');
  if (query != nullptr) end = query;
  const char *slash = find_last_char(rest, end, '/');
  // The last part needs at least two characters: "/ab" spans 3 and gives "ab", while "/a" spans 2
  // and falls back to the host name.
  if (slash != nullptr && end - slash > 2) {
    copy_range(name, size, slash + 1, end);
    return true;
  }
  // No usable last part: the host name, without a user part and without the port.
  if (slash != nullptr) end = slash;
  const char *first_slash = find_char(rest, end, '/');
  if (first_slash != nullptr) end = first_slash;
  const char *at = find_char(rest, end, '@');
  if (at != nullptr) rest = at + 1;
  const char *colon = find_last_char(rest, end, ':');
  if (colon != nullptr) end = colon;
  copy_range(name, size, rest, end);
  return true;
}

// Holds the result of wz_get_file_name_from_url, so the returned pointer is good only until the
// next call on the same thread; a caller that needs the name longer copies it.
thread_local char t_url_name[WZ_NAME_BUFFER_SIZE];

}  // namespace

int32_t wz_decode_ex(const char *text, char *buffer, uint32_t size) {
  if (text == nullptr || buffer == nullptr) return -1;
  const uint32_t length = qv_strlen(text);
  // Decoding never lengthens the text, so this one test covers every write below, the terminator
  // included.
  if (size <= length) return -1;
  uint32_t out = 0;
  for (uint32_t i = 0; i < length; ++i) {
    // Both digits must lie inside the text. "%41" becomes 4 * 16 + 1 = 65, the letter A; an
    // incomplete "%4" or a "%zz" is copied as it stands, and so is a plus sign.
    if (text[i] == '%' && i + 2 < length && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
      buffer[out++] = static_cast<char>(qv_hex_2_int(text[i + 1]) * 16 + qv_hex_2_int(text[i + 2]));
      i += 2;
    } else {
      buffer[out++] = text[i];
    }
  }
  buffer[out] = 0;
  return static_cast<int32_t>(out);
}

// Works in place and clears the whole buffer before writing back, so name must have
// WZ_NAME_BUFFER_SIZE bytes. On 0 the name is unchanged.
int32_t wz_decode_file_name(char *name, const char *extension) {
  if (name == nullptr || name[0] == 0) return 0;
  char decoded[WZ_NAME_BUFFER_SIZE];
  if (wz_decode_ex(name, decoded, sizeof decoded) < 0) return 0;
  const char *part = decoded;
  const char *slash = qv_strrchr(decoded, '/');
  // Decoding can bring slashes into the name: "a%2Fbc" becomes "a/bc" and then "bc". With fewer
  // than two characters after the slash the text is kept whole, and the slash is left for the
  // validity check to deal with.
  if (slash != nullptr && qv_strlen(slash) >= 3) part = slash + 1;
  char result[WZ_NAME_BUFFER_SIZE];
  qv_memset(result, 0, sizeof result);
  qv_strncpy(result, part, 504);
  result[504] = 0;
  // Drops path parameters: "a.jsp;id=1" becomes "a.jsp". A name that begins with a semicolon ends
  // up empty, still with result 1.
  char *semicolon = qv_strchr(result, ';', 0);
  if (semicolon != nullptr) *semicolon = 0;
  if (extension != nullptr && extension[0] != 0) {
    const char *dot = qv_strrchr(result, '.');
    const bool usable = dot != nullptr && dot != result && qv_strlen(dot) >= 3;
    // The extension is compared with its dot and without regard to case. For ".mp4", "a.MP4" stays
    // as it is, while "a.php" becomes "a.php.mp4".
    if (!usable || qv_stricmp(dot, extension) != 0) {
      append_bounded(result, sizeof result, extension);
    }
  }
  qv_memset(name, 0, WZ_NAME_BUFFER_SIZE);
  qv_memcpy(name, result, qv_strlen(result));
  return 1;
}

int32_t wz_get_valid_name(char *name, uint32_t size, const char *extension) {
  if (name == nullptr || size == 0) return WZ_ERR_NAME_INVALID;
  clean_name_bytes(name);
  if (extension != nullptr && qv_strlen(extension) >= 2) {
    char clean[WZ_NAME_BUFFER_SIZE];
    qv_memset(clean, 0, sizeof clean);
    // The extension is cleaned before the comparison, so that a name already ending in the cleaned
    // form does not get it twice. When it does not fit into size bytes, the name goes on without
    // it.
    qv_strncpy(clean, extension, sizeof clean - 1);
    clean_name_bytes(clean);
    const char *dot = qv_strrchr(name, '.');
    if (dot == nullptr || qv_stricmp(dot, clean) != 0) append_bounded(name, size, clean);
  }
  // Checked again as a whole, because a name made of acceptable bytes can still be refused.
  return qv_is_file_name_valid(name) == 1 ? 0 : WZ_ERR_NAME_INVALID;
}

// Expects the leading dot: ".MP3" is audio, but "mp3" is the other type. Null is allowed, so
// callers can pass the result of a failed search for a dot.
uint32_t wz_get_file_type(const char *extension) {
  if (extension == nullptr || extension[0] != '.') return WZ_FILE_TYPE_OTHER;
  for (const FileTypeRow &row : kFileTypes) {
    for (const char *candidate : row.extensions) {
      if (candidate != nullptr && qv_stricmp(extension + 1, candidate) == 0) return row.type;
    }
  }
  return WZ_FILE_TYPE_OTHER;
}

int32_t wz_base64_decode(const char *text, uint32_t length, uint8_t *output, uint32_t capacity) {
  // Strictly shorter than the limit, which leaves room in the copy for the terminator that the
  // text itself may lack.
  if (text == nullptr || output == nullptr || length >= QV_BASE64_MAX_TEXT) return -1;
  char copy[QV_BASE64_MAX_TEXT];
  qv_memcpy(copy, text, length);
  copy[length] = 0;
  int32_t out_len = 0;
  if (qv_base64_decode(copy, output, static_cast<int32_t>(capacity), &out_len) != 0) return -1;
  return out_len;
}

int32_t wz_decode_quorvan_url(const char *link, uint32_t length, char *out, uint32_t capacity) {
  if (link == nullptr || out == nullptr || capacity == 0) return -1;
  if (!starts_with(link, length, kQuorvanScheme)) return -1;
  uint8_t decoded[QV_BASE64_MAX_TEXT];
  const int32_t n = wz_base64_decode(link + kQuorvanSchemeLen, length - kQuorvanSchemeLen, decoded,
                                     sizeof decoded);
  // Two framing characters at each end and at least one of the URL between them.
  if (n < 5) return -1;
  const uint32_t url_len = static_cast<uint32_t>(n) - 4;
  if (url_len + 1 > capacity) return -1;
  qv_memcpy(out, decoded + 2, url_len);
  out[url_len] = 0;
  // Counted from the copied string, so a zero byte among the decoded bytes shortens the result and
  // the length still matches the text. This can give 0, which callers treat as a failure.
  return static_cast<int32_t>(qv_strlen(out));
}

const char *wz_get_file_name_from_url(const char *url, uint32_t length) {
  if (url == nullptr || length == 0 || length > WZ_URL_MAX_LEN) return nullptr;
  char work[WZ_URL_MAX_LEN + 1];
  qv_memcpy(work, url, length);
  work[length] = 0;
  // Measured again, since a zero byte within the given length ends the URL early.
  uint32_t work_len = qv_strlen(work);
  if (starts_with(work, work_len, kQuorvanScheme)) {
    char real[WZ_URL_MAX_LEN + 1];
    const int32_t n = wz_decode_quorvan_url(work, work_len, real, sizeof real);
    if (n <= 0) return nullptr;
    // Copies the terminator along with the URL; from here on both kinds of link take the same
    // path.
    qv_memcpy(work, real, static_cast<size_t>(n) + 1);
    work_len = static_cast<uint32_t>(n);
  }
  char *name = t_url_name;
  qv_memset(name, 0, WZ_NAME_BUFFER_SIZE);
  if (!raw_name_from_url(work, work_len, name, WZ_NAME_MAX_LEN + 1)) return nullptr;
  // A name that is valid once decoded is returned unchanged. Otherwise its bad bytes are replaced
  // below, unless nothing is left of it.
  if (wz_decode_file_name(name, nullptr) == 1 && qv_is_file_name_valid(name) == 1) return name;
  if (name[0] == 0) return nullptr;
  return wz_get_valid_name(name, WZ_NAME_BUFFER_SIZE, nullptr) == 0 ? name : nullptr;
}

int32_t wz_is_downloadable_url(const char *url, uint32_t kind) {
  if (url == nullptr) return 0;
  // Only plain http links are judged by host and suffix; the other kinds always pass.
  if (kind != WZ_LINK_HTTP) return 1;
  char host_suffix[256];
  wz_get_file_send_host_suffix(host_suffix);
  // A link that contains this host suffix anywhere passes whatever its ending. An empty suffix
  // turns the test off.
  if (host_suffix[0] != 0 && qv_strstr(url, host_suffix, 0) != nullptr) return 1;
  const char *dot = qv_strrchr(url, '.');
  if (dot == nullptr) return 0;
  char tail[32];
  qv_memset(tail, 0, sizeof tail);
  // The tail is a shortened, lower-cased copy for comparing; the byte after the suffix is read
  // from the link itself. The longest suffix has 8 characters, so 31 are enough.
  qv_strncpy(tail, dot, sizeof tail - 1);
  qv_string_to_low_case(tail);
  for (const char *suffix : kDownloadableSuffixes) {
    const uint32_t n = qv_strlen(suffix);
    if (qv_strncmp(tail, suffix, n) != 0) continue;
    // The suffix must end the link, or stand before a query or a further path.
    const char next = dot[n];
    // A match that fails here does not end the search: for "a.docx", ".doc" matches first but is
    // followed by "x", and the later ".docx" then succeeds.
    if (next == 0 || next == '?' || next == '/') return 1;
  }
  return 0;
}

namespace {

bool is_link_end(char c) {
  return c == '\'' || c == '"' || c == '<' || c == '>' || c == ' ' || c == '\t' || c == '\r' ||
         c == '\n' || c == 0;
}

// Fills a record for one link; false when the link is to be skipped.
bool fill_link_record(uint32_t kind, const char *link, uint32_t length, WZ_LINK_RECORD *record,
                      uint64_t *hash) {
  // The cleared record also supplies the terminators for the bounded copies below. length must not
  // exceed WZ_URL_MAX_LEN, which the page scan checks beforehand.
  qv_memset(record, 0, sizeof *record);
  char url[WZ_URL_MAX_LEN + 1];
  qv_memcpy(url, link, length);
  url[length] = 0;
  if (kind == WZ_LINK_ED2K) return false;  // no ed2k downloads in this engine
  if (kind == WZ_LINK_QUORVAN) {
    // A slash is also a base64 character, so one left at the end of the link would be decoded as
    // part of its text.
    if (length > 0 && url[length - 1] == '/') url[--length] = 0;
    char real[WZ_URL_MAX_LEN + 1];
    const int32_t n = wz_decode_quorvan_url(url, length, real, sizeof real);
    if (n <= 0) return false;
    qv_memcpy(url, real, static_cast<size_t>(n) + 1);
    length = static_cast<uint32_t>(n);
  }
  record->_kind = kind;
  qv_strncpy(record->_url, url, sizeof record->_url - 1);
  if (kind == WZ_LINK_MAGNET) {
    const char *btih = qv_strstr(url, "btih:", 0);
    *hash = 0;
    // The 40 characters after "btih:" serve as both name and key, so magnet links that differ only
    // in their other parameters count as one.
    if (btih != nullptr && qv_strlen(btih + 5) >= 40) {
      qv_memcpy(record->_file_name, btih + 5, 40);
      *hash = qv_generate_hash_from_size_crc_hashvalue(btih + 5, 40);
    }
    return true;
  }
  char name[QV_URL_FILE_NAME_SIZE];
  if (qv_get_file_name_from_url(url, static_cast<int32_t>(length), name) != 0) return false;
  qv_strncpy(record->_file_name, name, WZ_NAME_MAX_LEN);
  const char *dot = qv_strrchr(name, '.');
  record->_file_type = wz_get_file_type(dot);
  // The kind now tells what the link leads to and not how it was written; a decoded quorvan link
  // to a torrent file changes in the same way.
  if (dot != nullptr && qv_stricmp(dot, ".torrent") == 0) record->_kind = WZ_LINK_TORRENT;
  *hash = qv_generate_hash_from_size_crc_hashvalue(url, length);
  return true;
}

}  // namespace

// Reads the page into memory and searches it once for each link prefix. The outputs are cleared
// first, so every later failure leaves a count of 0 and a null pointer; on success the block of
// records passes to the caller.
int32_t wz_get_downloadable_url_from_webpage(const char *path, uint32_t *count,
                                             WZ_LINK_RECORD **records) {
  if (path == nullptr || count == nullptr || records == nullptr) return QV_ERR_INVALID_ARGUMENT;
  *count = 0;
  *records = nullptr;
  int32_t fd = -1;
  int32_t ret = qv_open_ex(path, QV_OPEN_RDONLY, &fd);
  if (ret != 0) return ret;
  uint64_t size = 0;
  ret = qv_filesize(fd, &size);
  if (ret != 0 || size == 0 || size > WZ_WEBPAGE_MAX_SIZE) {
    qv_close_ex(fd);
    if (ret != 0) return ret;
    return size == 0 ? WZ_ERR_EMPTY_FILE : WZ_ERR_NOT_A_PAGE;
  }
  std::string page(size, '\0');
  uint32_t got = 0;
  ret = qv_pread(fd, page.data(), static_cast<uint32_t>(size), 0, &got);
  qv_close_ex(fd);
  if (ret != 0) return ret;
  // The read may return less than the file size; without the cut, the zero bytes filled in
  // beforehand would be scanned too.
  page.resize(got);
  // The match is exact and at the first byte, so a page with a leading blank or a lower-case
  // "<!doctype" is refused.
  if (page.compare(0, 10, "<!DOCTYPE ") != 0) return WZ_ERR_NOT_A_PAGE;

  std::map<uint64_t, WZ_LINK_RECORD> found;
  const char *begin = page.data();
  const char *end = begin + page.size();
  for (uint32_t kind = 0; kind < WZ_LINK_KIND_COUNT; ++kind) {
    const char *prefix = kLinkPrefixes[kind];
    for (const char *p = find_text(begin, end, prefix); p != nullptr;
         p = find_text(p + 1, end, prefix)) {
      const char *q = p;
      bool open_paren = false;
      while (q < end && !is_link_end(*q)) {
        if (*q == '(') open_paren = true;
        if (*q == ')' && !open_paren) break;
        ++q;
      }
      const uint32_t length = static_cast<uint32_t>(q - p);
      if (length <= 8 || length > WZ_URL_MAX_LEN) continue;
      char link[WZ_URL_MAX_LEN + 1];
      copy_range(link, sizeof link, p, q);
      if (wz_is_downloadable_url(link, kind) != 1) continue;
      WZ_LINK_RECORD record;
      uint64_t hash = 0;
      if (!fill_link_record(kind, link, length, &record, &hash)) continue;
      // The first record for a key stays. The key is taken from the decoded URL, so a quorvan link
      // to an address already found as plain http adds nothing. Records come out in the order of
      // their keys, not of the page.
      found.emplace(hash, record);
    }
  }
  if (found.empty()) return WZ_ERR_NO_LINK;
  void *mem = nullptr;
  if (qv_malloc(found.size() * sizeof(WZ_LINK_RECORD), &mem) != 0 || mem == nullptr) {
    return QV_ERR_OUT_OF_MEMORY;
  }
  WZ_LINK_RECORD *out = static_cast<WZ_LINK_RECORD *>(mem);
  uint32_t i = 0;
  for (const auto &entry : found) out[i++] = entry.second;
  *records = out;
  *count = i;
  return 0;
}
