// The product's streaming and LAN URL forms, URL fingerprints, the private-address checks and
// the test for a mobile operator gateway's prompt page.
#include "common/cid.h"
#include "common/qv_string.h"
#include "common/qv_url.h"
#include "common/qv_url_internal.h"
#include "interface/qv_file.h"
#include "interface/qv_network.h"

using qv_url_detail::find_text_in;

namespace {

// The limits count the bytes before a segment's '/', not the slash itself. kVodIdMax bounds the
// size segment as well as both ids.
constexpr int32_t kVodHostMax = 127;
constexpr int32_t kVodSegmentMax = 255;
constexpr int32_t kVodIdMax = 40;
constexpr int32_t kLanIdLength = 40;

// The next '/'-terminated segment of text at *p, at most max bytes; moves *p behind its '/'.
// Null when there is no '/' or the segment is too long.
const char *next_segment(const char **p, int32_t max, int32_t *length) {
  // On failure *p stays where it was. An empty segment is accepted: for "//" the pointer is
  // non-null and the length is 0, so callers must judge the content themselves.
  const char *slash = qv_strchr(*p, '/', 0);
  if (slash == nullptr || slash - *p > max) return nullptr;
  const char *segment = *p;
  *length = static_cast<int32_t>(slash - segment);
  *p = slash + 1;
  return segment;
}

// Reads a 40-hex-digit id segment; returns qv_string_to_cid's result, or -1.
int32_t read_id_segment(const char **p, uint8_t *id) {
  int32_t length = 0;
  const char *segment = next_segment(p, kVodIdMax, &length);
  if (segment == nullptr) return -1;
  // The segment is not terminated inside the URL, so it is copied out. The extra byte keeps a
  // terminator even behind a full 40-byte segment.
  char text[kVodIdMax + 1] = {};
  qv_memcpy(text, segment, static_cast<size_t>(length));
  return qv_string_to_cid(text, id);
}

// Only a character filter: "1.2" or "..." passes too, and qv_inet_aton has the final say on the
// form.
bool is_dotted_address(const char *text) {
  if (text[0] == 0) return false;
  for (const char *p = text; *p != 0; p++) {
    if ((*p < '0' || *p > '9') && *p != '.') return false;
  }
  return true;
}

}  // namespace

// Walks the URL left to right as prefix, host, one skipped segment, cid, gcid, hexadecimal size,
// then the file name. Each step moves p on, so the order of the reads is the URL's layout. A late
// failure can leave cid and gcid already written.
int32_t qv_parse_lumbra_vod_url(const char *url, int32_t, uint8_t *cid, uint8_t *gcid,
                                uint64_t *size, char *name) {
  if (url == nullptr || cid == nullptr || gcid == nullptr || size == nullptr || name == nullptr) {
    return -1;
  }
  const char *prefix = g_url_type[QV_URL_TYPE_HTTP];
  if (qv_strncmp(url, prefix, qv_strlen(prefix)) != 0) return -1;
  const char *p = url + qv_strlen(prefix);
  int32_t length = 0;
  if (next_segment(&p, kVodHostMax, &length) == nullptr) return -1;
  if (next_segment(&p, kVodSegmentMax, &length) == nullptr) return -1;
  int32_t result = read_id_segment(&p, cid);
  if (result != 0) return result;
  result = read_id_segment(&p, gcid);
  if (result != 0) return result;
  const char *size_text = next_segment(&p, kVodIdMax, &length);
  if (size_text == nullptr) return -1;
  uint64_t value = 0;
  // The size is hexadecimal and ends at the first other character: "1F4" gives 1, 31, 500.
  for (int32_t i = 0; i < length && qv_url_detail::is_hex_digit(size_text[i]); i++) {
    value = value * 16 + static_cast<uint64_t>(qv_hex_2_int(size_text[i]));
  }
  // Segments between the size and the last '/' are skipped; with no further '/', the name starts
  // right at p.
  const char *last_slash = qv_strrchr(p, '/');
  const char *file = last_slash != nullptr ? last_slash + 1 : p;
  if (file[0] == 0) return -1;
  *size += value;
  qv_memset(name, 0, QV_URL_FILE_NAME_SIZE);
  qv_url_detail::copy_bounded(name, QV_URL_FILE_NAME_SIZE, file, QV_URL_FILE_NAME_SIZE - 1);
  if (qv_is_file_name_valid(name) != 1) qv_get_valid_name(name, nullptr);
  return 0;
}

// Reads the last path part as a 40-character id, '_', decimal size and extension. On -1, cid may
// already have been filled.
int32_t qv_get_cid_filesize_from_lan_url(const char *url, uint8_t *cid, uint64_t *size) {
  if (url == nullptr || cid == nullptr || size == nullptr) return -1;
  const char *slash = qv_strrchr(url, '/');
  if (slash == nullptr) return -1;
  const char *underscore = qv_strchr(slash, '_', 0);
  // The distance counts the slash itself, so a 40-character id puts '_' at offset 41.
  if (underscore == nullptr || underscore - slash != kLanIdLength + 1) return -1;
  if (qv_string_to_cid(slash + 1, cid) != 0) return -1;
  const char *dot = qv_strchr(underscore, '.', 0);
  if (dot == nullptr || qv_stricmp(dot, ".png") == 0) return -1;
  // For "_123.mp4" the dot is 4 bytes behind the underscore, which leaves 3 digits.
  const int32_t digits = static_cast<int32_t>(dot - underscore - 1);
  if (qv_str_to_u64(underscore + 1, digits, size) != 0) return -1;
  return 0;
}

int32_t qv_get_url_hash_value(const char *text, int32_t length, uint32_t *hash) {
  if (text == nullptr || length <= 0 || hash == nullptr) return -1;
  uint32_t h = 0;
  for (int32_t i = 0; i < length; i++) {
    // Bytes count as signed on every platform, so 0xFF adds -1. As the first byte it makes h
    // 0xFFFFFFFF, and the fold below turns that into 0x0FFFFF0F.
    h = (h << 4) + static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(text[i])));
    // The top four bits are folded into bits 4 to 7 and cleared, so the next shift loses nothing.
    const uint32_t g = h & 0xF0000000u;
    if (g != 0) {
      h ^= g >> 24;
      h &= ~g;
    }
  }
  *hash = h & 0x7FFFFFFFu;
  return 0;
}

int32_t qv_get_url_sum(const char *text, int32_t length, int32_t *sum) {
  if (text == nullptr || length <= 0 || sum == nullptr) return -1;
  if (static_cast<uint32_t>(length) > qv_strlen(text)) return -1;
  int32_t total = 0;
  for (int32_t i = 0; i < length; i++) total += static_cast<signed char>(text[i]);
  *sum = total;
  return 0;
}

// Changes the caller's buffer in place, and only the letters A to Z; bytes of multi-byte text stay
// as they are.
int32_t qv_string_to_low_case(char *text) {
  if (text == nullptr) return -1;
  for (char *p = text; *p != 0; p++) {
    if (*p >= 'A' && *p <= 'Z') *p = static_cast<char>(*p + ('a' - 'A'));
  }
  return 0;
}

// Text that does not parse as an address gives 0, the same answer as an address outside the
// private ranges.
int32_t qv_check_if_in_nat_host(const char *dotted) {
  if (dotted == nullptr) return 0;
  uint32_t address = 0;
  if (qv_inet_aton(dotted, &address) != 0) return 0;
  return qv_is_in_nat(address);
}

int32_t qv_check_if_in_nat_url(const char *url) {
  if (url == nullptr) return 0;
  URL_OBJECT object;
  if (qv_url_to_object(url, static_cast<int32_t>(qv_strlen(url)), &object) != 0) return 0;
  // A host given by name is answered with 0 here and is never passed on to the address check.
  if (!is_dotted_address(object.host)) return 0;
  return qv_check_if_in_nat_host(object.host);
}

int32_t is_cmwap_prompt_page(const char *response, int32_t length) {
  if (response == nullptr || length <= 0) return 0;
  const char *end = response + length;
  if (find_text_in(response, end, "HTTP/1.1 200 ") == nullptr) return 0;
  static const char kContentType[] = "Content-Type:";
  const char *header = find_text_in(response, end, kContentType);
  if (header == nullptr) return 0;
  // sizeof counts the terminator, so one is taken off to land just behind the colon.
  const char *value = header + sizeof kContentType - 1;
  const char *line_end = find_text_in(value, end, "\r\n");
  if (line_end == nullptr) return 0;
  // Only the first 63 bytes of the value are searched, so the marker must lie wholly within them.
  const char *value_end = line_end - value > 63 ? value + 63 : line_end;
  return find_text_in(value, value_end, "vnd.wap.") != nullptr ? 1 : 0;
}
