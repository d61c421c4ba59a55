/*
 * Builds HTTP/1.1 request text and turns raw response bytes into an HTTP_RESPN_HEADER record.
 * Received bytes can first pass through the discard step, which moves "HTTP/" to the front and
 * takes out Set-Cookie lines, and then through the parser, which finds the end of the header,
 * reads the status and hands each line to parse_line. Values such as the location or file name are
 * pointers into the header buffer, so they hold only while its contents stay in place; the cookie
 * text is its own allocation. Resetting a record gives up both and sets the defaults that parsing
 * starts from.
 */
#include "http_data_pipe/http_protocol.h"

#include <cstring>
#include <string>

#include "common/base64.h"
#include "common/mempool_old.h"
#include "common/qv_string.h"
#include "common/settings.h"
#include "interface/qv_device.h"
#include "interface/qv_network.h"

namespace {

// Null while the pool is down. Init and uninit both test it, so repeating either one returns 0 and
// leaves the slab alone.
SLAB *g_buffer_slab = nullptr;

// A longer status line is cut to this length before the code is looked for, so normally only the
// end of the reason text is lost.
constexpr uint32_t kMaxStatusLine = 31;
// Nine digits reach at most 999,999,999, which still fits the int32_t the code is converted to.
constexpr uint32_t kMaxStatusCode = 9;
// Longer header lines are cut to this length, not refused.
constexpr uint32_t kMaxHeaderLine = 1023;
constexpr uint32_t kMaxHeaderName = 31;

bool is_lws(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Guards text that has to stay on one request line, since a break inside it would start another
// header line. NUL counts as well, because it would end the text early for code that reads C
// strings.
bool holds_line_break(const char *text, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    if (text[i] == '\r' || text[i] == '\n' || text[i] == '\0') return true;
  }
  return false;
}

// Null counts as having no break, so an optional field such as the referrer can be passed without
// a test of its own.
bool holds_line_break(const char *text) {
  return text != nullptr && holds_line_break(text, qv_strlen(text));
}

bool starts_with(const char *text, size_t length, const char *prefix) {
  size_t n = qv_strlen(prefix);
  return length >= n && qv_memcmp(text, prefix, n) == 0;
}

// Folds only A to Z, by hand, so the result does not depend on the locale.
bool istarts_with(const char *text, size_t length, const char *prefix) {
  size_t n = qv_strlen(prefix);
  if (length < n) return false;
  for (size_t i = 0; i < n; ++i) {
    char a = text[i], b = prefix[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

// Searches by length, so the text needs no terminator. An empty pattern finds nothing.
const char *find(const char *text, size_t length, const char *pattern) {
  size_t n = qv_strlen(pattern);
  if (n == 0 || length < n) return nullptr;
  for (size_t i = 0; i + n <= length; ++i) {
    if (qv_memcmp(text + i, pattern, n) == 0) return text + i;
  }
  return nullptr;
}

// A whole decimal number of 1 to 20 digits that fits in 64 bits.
bool parse_u64(const char *text, size_t length, uint64_t *out) {
  // UINT64_MAX has 20 digits, so anything longer is refused, even if it is padded with zeros.
  if (length == 0 || length > 20) return false;
  uint64_t value = 0;
  for (size_t i = 0; i < length; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    uint64_t digit = static_cast<uint64_t>(text[i] - '0');
    // Tests before multiplying, so the sum cannot wrap. With value 1844674407370955161, digit 5
    // passes and gives UINT64_MAX, while digit 6 lowers the limit to 1844674407370955160 and is
    // refused.
    if (value > (UINT64_MAX - digit) / 10) return false;
    value = value * 10 + digit;
  }
  *out = value;
  return true;
}

// Appends "; value" (or "Cookie: value" for the first) to the record's cookie text.
int32_t add_cookie_value(HTTP_RESPN_HEADER *header, const char *value, uint32_t length) {
  if (length == 0) return 0;
  // Adding "a=1" and then "b=2" gives "Cookie: a=1; b=2", a line http_create_request can take as
  // its cookie argument.
  const char *lead = header->_cookie == nullptr ? "Cookie: " : "; ";
  uint32_t lead_len = qv_strlen(lead);
  uint32_t total = header->_cookie_len + lead_len + length;
  if (total > HTTP_MAX_COOKIE_TEXT) return HTTP_ERR_HEADER_TOO_LONG;
  void *mem = nullptr;
  // The new text is completed in its own block before the old one is freed, so a failed allocation
  // or an overlong total leaves the record's cookie as it was.
  int32_t ret = qv_malloc(total + 1, &mem);
  if (ret != 0) return ret;
  char *text = static_cast<char *>(mem);
  if (header->_cookie != nullptr) qv_memcpy(text, header->_cookie, header->_cookie_len);
  qv_memcpy(text + header->_cookie_len, lead, lead_len);
  qv_memcpy(text + header->_cookie_len + lead_len, value, length);
  text[total] = '\0';
  qv_free(header->_cookie);
  header->_cookie = text;
  header->_cookie_len = total;
  return 0;
}

// Narrows the pointer and length without changing the text. The length is tested before each read,
// so a value of nothing but blanks ends with length 0.
void trim(const char **value, uint32_t *length, bool leading, bool trailing) {
  while (leading && *length > 0 && is_lws(**value)) {
    ++*value;
    --*length;
  }
  while (trailing && *length > 0 && is_lws((*value)[*length - 1])) --*length;
}

// Known header names, in the order they are looked up.
enum HeaderName {
  kContentType,
  kTransferEncoding,
  kLocation,
  kLocationLower,
  kContentRange,
  kContentLength,
  kAcceptRanges,
  kContentDisposition,
  kConnection,
  kLastModified,
  kSetCookie,
  kContentEncoding,
  kNameCount
};

const char *const kNames[kNameCount] = {"Content-Type",  "Transfer-Encoding",   "Location",
                                        "location",      "Content-Range",       "Content-Length",
                                        "Accept-Ranges", "Content-Disposition", "Connection",
                                        "Last-Modified", "Set-Cookie",          "Content-Encoding"};

int32_t lookup_name(const char *name, uint32_t length) {
  if (length > kMaxHeaderName) return -1;
  for (int32_t i = 0; i < kNameCount; ++i) {
    // Equal lengths turn the prefix test into a whole-name match that ignores case. Unknown names
    // give -1, which parse_line ignores.
    if (qv_strlen(kNames[i]) == length && istarts_with(name, length, kNames[i])) return i;
  }
  return -1;
}

// Stores a pointer into the value, not a copy. The record is left untouched when there is no
// "filename=", the name is unquoted and empty, or an opening quote is never closed.
void parse_content_disposition(HTTP_RESPN_HEADER *header, const char *value, uint32_t length) {
  const char *at = find(value, length, "filename=");
  if (at == nullptr) return;
  const char *p = at + 9;
  const char *end = value + length;
  while (p < end && is_lws(*p)) ++p;
  if (p < end && *p == '"') {
    ++p;
    const char *close = p;
    while (close < end && *close != '"') ++close;
    if (close >= end) return;
    uint32_t n = static_cast<uint32_t>(close - p);
    header->_file_name = const_cast<char *>(p);
    header->_file_name_len = n > HTTP_MAX_FILE_NAME_LEN ? HTTP_MAX_FILE_NAME_LEN : n;
    return;
  }
  const char *stop = p;
  while (stop < end && *stop != ';') ++stop;
  uint32_t n = static_cast<uint32_t>(stop - p);
  const char *name = p;
  // An unquoted name runs to the semicolon, less trailing blanks: "filename=a.bin ; x=1" gives
  // "a.bin" with length 5.
  trim(&name, &n, false, true);
  if (n == 0) return;
  header->_file_name = const_cast<char *>(name);
  header->_file_name_len = n;
}

void parse_content_range(HTTP_RESPN_HEADER *header, const char *value, uint32_t length) {
  trim(&value, &length, true, true);
  // "bytes first-last/total": the first byte is kept for the pipe's check that the answer
  // starts where it was asked to.
  const char *p = value;
  const char *end = value + length;
  if (istarts_with(p, length, "bytes")) p += 5;
  while (p < end && (*p == ' ' || *p == '=')) ++p;
  const char *dash = p;
  while (dash < end && *dash >= '0' && *dash <= '9') ++dash;
  uint64_t first = 0;
  if (dash < end && *dash == '-' && parse_u64(p, static_cast<size_t>(dash - p), &first)) {
    header->_content_range_start = first;
    header->_has_content_range_start = 1;
  }
  const char *slash = nullptr;
  for (const char *q = value; q < end; ++q) {
    if (*q == '/') slash = q;
  }
  if (slash == nullptr) return;
  uint64_t total = 0;
  if (parse_u64(slash + 1, static_cast<size_t>(end - slash - 1), &total)) {
    header->_total_size = total;
    header->_has_total_size = 1;
  }
}

// A line with no colon, no name or nothing after the colon gives HTTP_ERR_BAD_HEADER_LINE, which
// http_parse_header skips over. Other errors end the parse.
int32_t parse_line(HTTP_RESPN_HEADER *header, const char *line, uint32_t length) {
  if (length > kMaxHeaderLine) length = kMaxHeaderLine;
  if (length > 0 && line[length - 1] == '\r') --length;
  const char *colon = static_cast<const char *>(memchr(line, ':', length));
  if (colon == nullptr || colon == line) return HTTP_ERR_BAD_HEADER_LINE;
  uint32_t name_len = static_cast<uint32_t>(colon - line);
  const char *value = colon + 1;
  uint32_t value_len = length - name_len - 1;
  if (value_len == 0) return HTTP_ERR_BAD_HEADER_LINE;
  int32_t name = lookup_name(line, name_len);
  switch (name) {
    case kContentType:
      trim(&value, &value_len, true, false);
      // Anything but "text/html" counts as binary. This compare is case-sensitive, and a suffix
      // such as "; charset=utf-8" does not affect it.
      header->_is_binary = starts_with(value, value_len, "text/html") ? 0 : 1;
      if (find(value, value_len, "vnd.wap.") != nullptr) header->_is_gateway_page = 1;
      break;
    case kTransferEncoding:
      trim(&value, &value_len, true, false);
      header->_is_chunked = istarts_with(value, value_len, "chunked") ? 1 : 0;
      break;
    case kLocation:
    case kLocationLower:
      trim(&value, &value_len, true, true);
      // Points into the header buffer and is not terminated, so it must be read together with its
      // length.
      header->_location = const_cast<char *>(value);
      header->_location_len = value_len;
      break;
    case kContentRange:
      parse_content_range(header, value, value_len);
      break;
    case kContentLength: {
      trim(&value, &value_len, true, true);
      uint64_t n = 0;
      // A value that is not a plain number leaves the flag unset, which keeps "no usable length"
      // apart from a real length of 0.
      if (parse_u64(value, value_len, &n)) {
        header->_content_length = n;
        header->_has_content_length = 1;
      }
      break;
    }
    case kAcceptRanges:
      trim(&value, &value_len, true, false);
      // The flag starts at 1 from the reset and is only ever cleared here, so a response without
      // this header keeps it. _keep_alive works the same way.
      if (!istarts_with(value, value_len, "bytes")) header->_accept_ranges = 0;
      break;
    case kContentDisposition:
      trim(&value, &value_len, true, true);
      parse_content_disposition(header, value, value_len);
      break;
    case kConnection:
      trim(&value, &value_len, true, false);
      if (istarts_with(value, value_len, "close")) header->_keep_alive = 0;
      break;
    case kLastModified:
      trim(&value, &value_len, true, true);
      header->_last_modified = const_cast<char *>(value);
      header->_last_modified_len = value_len;
      break;
    case kSetCookie:
      trim(&value, &value_len, true, true);
      // The one case that can return an error other than a bad line: the cookie text is too long
      // or its allocation fails.
      return add_cookie_value(header, value, value_len);
    case kContentEncoding:
      trim(&value, &value_len, true, true);
      header->_content_encoding = const_cast<char *>(value);
      header->_content_encoding_len = value_len;
      break;
    default:
      break;
  }
  return 0;
}

}  // namespace

int32_t http_buffer_pool_init(void) {
  if (g_buffer_slab != nullptr) return 0;
  int32_t ret = mpool_create_slab(HTTP_HEADER_BUFFER_SIZE, 32, nullptr, &g_buffer_slab);
  // The pool result 0x0FFFFFFF is passed on as -1, here and in http_get_1024_buffer; other codes
  // go through unchanged.
  return ret == 0x0FFFFFFF ? -1 : ret;
}

int32_t http_buffer_pool_uninit(void) {
  if (g_buffer_slab == nullptr) return 0;
  mpool_destory_slab(g_buffer_slab);
  g_buffer_slab = nullptr;
  return 0;
}

int32_t http_get_1024_buffer(char **buffer) {
  void *item = nullptr;
  int32_t ret = g_buffer_slab != nullptr ? mpool_get_slip(g_buffer_slab, &item)
                                         : qv_malloc(HTTP_HEADER_BUFFER_SIZE, &item);
  if (ret != 0) return ret == 0x0FFFFFFF ? -1 : ret;
  *buffer = static_cast<char *>(item);
  return 0;
}

int32_t http_release_1024_buffer(char *buffer) {
  if (buffer == nullptr) return 0;
  return mpool_free_slip(g_buffer_slab, buffer);
}

// Composes the header in a string and copies it, with any body, into *buffer. *buffer must be null
// or a block from qv_malloc, because one that is too small is freed and replaced, and the caller
// owns the result. Errors return before *buffer, *capacity or *total_len is changed.
int32_t http_create_request(char **buffer, uint32_t *capacity, const char *path,
                            const char *referrer, const char *host, uint32_t port, const char *user,
                            const char *password, const char *cookie, uint64_t range_start,
                            uint64_t range_end, uint32_t is_mini_http, uint32_t is_post,
                            const char *body, uint32_t body_len, uint32_t *total_len,
                            uint32_t accept_gzip, uint32_t send_gzip, uint64_t post_content_len) {
  if (buffer == nullptr || capacity == nullptr || path == nullptr || host == nullptr ||
      total_len == nullptr) {
    return HTTP_ERR_BAD_URL;
  }
  if (qv_strlen(path) > HTTP_MAX_PATH_LEN) return HTTP_ERR_PATH_TOO_LONG;
  if (holds_line_break(path) || holds_line_break(referrer) || holds_line_break(host)) {
    return HTTP_ERR_BAD_URL;
  }
  // The cookie text is one header line: a line break may only end it.
  std::string cookie_line;
  if (cookie != nullptr && cookie[0] != '\0') {
    size_t n = qv_strlen(cookie);
    // Takes off one line end, LF before CR, so "Cookie: a=1\r\n" becomes "Cookie: a=1". The line
    // end is added back when the header is written.
    if (n > 0 && cookie[n - 1] == '\n') --n;
    if (n > 0 && cookie[n - 1] == '\r') --n;
    if (holds_line_break(cookie, n)) return HTTP_ERR_BAD_URL;
    cookie_line.assign(cookie, n);
  }
  const bool wap = (qv_get_net_type() & QV_NET_TYPE_WAP_BIT) != 0;
  char number[64];
  std::string host_value = host;
  // Port 80 is the HTTP default and is left out of the host value.
  if (port != 80) {
    qv_snprintf(number, sizeof(number), ":%u", port);
    host_value += number;
  }

  std::string text = is_post ? "POST " : "GET ";
  if (wap) text += "http://" + host_value;
  text += path;
  text += " HTTP/1.1\r\n";
  text += (wap ? "X-Online-Host: " : "Host: ") + host_value + "\r\n";
  if (user != nullptr && password != nullptr && user[0] != '\0' && password[0] != '\0') {
    std::string credentials = std::string(user) + ":" + password;
    std::string encoded(QV_BASE64_ENCODED_SIZE(credentials.size()), '\0');
    qv_base64_encode(credentials.data(), static_cast<int32_t>(credentials.size()), encoded.data());
    text += "Authorization: Basic ";
    // c_str() stops at the first NUL, so filler left in the zero-filled string does not reach the
    // header.
    text += encoded.c_str();
    text += "\r\n";
  }
  if (is_post) {
    // The announced length is post_content_len, separate from body_len, which is the number of
    // bytes copied behind the header here.
    qv_snprintf(number, sizeof(number), "%llu", static_cast<unsigned long long>(post_content_len));
    text += "Content-Length: ";
    text += number;
    text += "\r\nContent-Type: application/octet-stream\r\n";
  } else if (range_start != HTTP_RANGE_NONE) {
    qv_snprintf(number, sizeof(number), "%llu-", static_cast<unsigned long long>(range_start));
    text += "Range: bytes=";
    text += number;
    // range_end is exclusive while the header's last byte is inclusive: 100 and 200 give
    // "bytes=100-199". An end of 0 or HTTP_RANGE_NONE leaves the range open, as "bytes=100-".
    if (range_end != 0 && range_end != HTTP_RANGE_NONE) {
      qv_snprintf(number, sizeof(number), "%llu", static_cast<unsigned long long>(range_end - 1));
      text += number;
    }
    text += "\r\n";
  }
  if (referrer != nullptr && referrer[0] != '\0') {
    text += "Referer: ";
    text += referrer;
    text += "\r\n";
  }
  // A mini HTTP job's cookie line is merged into its TE cookie line.
  const size_t cookie_at = cookie_line.find("Cookie:");
  // Without "Cookie:" in it, the caller's line has nothing to merge and goes out as a line of its
  // own.
  const bool merged = is_mini_http && cookie_at != std::string::npos;
  if (!cookie_line.empty() && !merged) text += cookie_line + "\r\n";
  text += wap ? "Connection: close\r\n"
              : "User-Agent: Mozilla/4.0\r\nConnection: Keep-Alive\r\nAccept: */*\r\n";
  if (is_mini_http) {
    if (accept_gzip) text += "Accept-Encoding: gzip,deflate\r\n";
    // Only the header is added here. The body is copied as given, so it must already be in gzip
    // form.
    if (is_post && send_gzip && !(qv_get_net_type() == 0x10001 && accept_gzip)) {
      text += "Content-Encoding: gzip\r\n";
    }
    char os[QV_DEVICE_TEXT_SIZE] = "", device[QV_DEVICE_TEXT_SIZE] = "";
    char hardware[QV_DEVICE_TEXT_SIZE] = "", peerid[QV_PEERID_LEN + 1] = "";
    char ui_version[SETTINGS_VALUE_SIZE] = "0";
    int32_t width = 0, height = 0;
    qv_get_os(os, sizeof(os));
    qv_get_screen_size(&width, &height);
    settings_get_str_item("system.ui_version", ui_version);
    qv_get_device_name(device, sizeof(device));
    qv_get_hardware_version(hardware, sizeof(hardware));
    get_peerid(peerid, sizeof(peerid));
    const char *machine = get_machine_name();
    // These values share one header line, so a break in any of them would split it and the request
    // is refused.
    if (holds_line_break(os) || holds_line_break(ui_version) || holds_line_break(device) ||
        holds_line_break(hardware) || holds_line_break(machine) || holds_line_break(peerid)) {
      return HTTP_ERR_BAD_URL;
    }
    std::string te(2048, '\0');
    int32_t n = qv_snprintf(te.data(), static_cast<int32_t>(te.size()),
                            "Cookie: TE=%s,%dx%d&%s&%s&%s&machine=%s&peerid=%s", os, width, height,
                            ui_version, device, hardware, machine, peerid);
    te.resize(n > 0 ? static_cast<size_t>(n) : 0);
    text += te;
    if (merged) {
      // Skips the 7 characters of "Cookie:" and one space, so "Cookie: a=1" adds "; a=1" after the
      // peerid.
      std::string rest = cookie_line.substr(cookie_at + 7);
      if (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
      if (!rest.empty()) text += "; " + rest;
    }
    text += "\r\n";
  }
  text += "\r\n";

  const uint32_t header_len = static_cast<uint32_t>(text.size());
  const uint32_t body_bytes = is_post && body != nullptr ? body_len : 0;
  // The extra byte holds a terminating NUL, which *total_len does not count.
  const uint32_t needed = header_len + body_bytes + 1;
  if (*buffer == nullptr || *capacity < needed) {
    // A first allocation gets at least 512 bytes, so a need of 300 gives 512 and 700 gives 700.
    // Replacing an existing buffer takes exactly what is needed.
    uint32_t size = *buffer == nullptr && needed < 512 ? 512 : needed;
    void *mem = nullptr;
    int32_t ret = qv_malloc(size, &mem);
    if (ret != 0) return ret;
    qv_free(*buffer);
    *buffer = static_cast<char *>(mem);
    *capacity = size;
  }
  // Clears the whole capacity, which supplies the NUL and removes what is left of an earlier,
  // longer request.
  qv_memset(*buffer, 0, *capacity);
  qv_memcpy(*buffer, text.data(), header_len);
  if (body_bytes > 0) qv_memcpy(*buffer + header_len, body, body_bytes);
  *total_len = header_len + body_bytes;
  return 0;
}

// Until the blank line has arrived this returns HTTP_ERR_HEADER_INCOMPLETE with the record
// unchanged, so the caller can add bytes and call again. After a full parse the record should be
// reset first, since parsing it again would append its cookies a second time.
int32_t http_parse_header(HTTP_RESPN_HEADER *header) {
  char *buf = header->_header_buffer;
  if (buf == nullptr) return HTTP_ERR_HEADER_INCOMPLETE;
  const uint32_t count = header->_bytes_in_buffer;
  const char *start = find(buf, count, "HTTP/");
  if (start == nullptr) return HTTP_ERR_HEADER_INCOMPLETE;
  const uint32_t from = static_cast<uint32_t>(start - buf);
  // The search starts at "HTTP/", so a blank line in bytes before it is not taken for the end of
  // the header.
  const char *end = find(start, count - from, "\r\n\r\n");
  uint32_t end_len = 4;
  if (end == nullptr) {
    end = find(start, count - from, "\n\n");
    end_len = 2;
  }
  if (end == nullptr) return HTTP_ERR_HEADER_INCOMPLETE;
  header->_body_start = const_cast<char *>(end) + end_len;
  // Counts the body bytes that arrived along with the header: with 300 bytes in the buffer and the
  // body starting at offset 250, it is 50.
  header->_body_len = count - static_cast<uint32_t>(header->_body_start - buf);

  // Status line: "HTTP/x.y code reason".
  const char *line_end = static_cast<const char *>(memchr(start, '\n', end + 1 - start));
  if (line_end == nullptr || line_end > end) line_end = end;
  uint32_t status_len = static_cast<uint32_t>(line_end - start);
  if (status_len > kMaxStatusLine) status_len = kMaxStatusLine;
  const char *space = static_cast<const char *>(memchr(start, ' ', status_len));
  // Needs exactly one space before the code: "HTTP/1.1  200", or a line that ends after the space,
  // has no status code.
  if (space == nullptr || space + 1 >= start + status_len || space[1] == ' ') {
    return HTTP_ERR_NO_STATUS_CODE;
  }
  const char *code = space + 1;
  const char *code_end = code;
  while (code_end < start + status_len && *code_end != ' ' && *code_end != '\r') ++code_end;
  uint32_t code_len = static_cast<uint32_t>(code_end - code);
  if (code_len > kMaxStatusCode) code_len = kMaxStatusCode;
  // One byte longer than the longest code and zero-filled, so the copied digits are terminated for
  // qv_atoi.
  char digits[kMaxStatusCode + 1] = {0};
  qv_memcpy(digits, code, code_len);
  int32_t status = qv_atoi(digits);
  if (status <= 0) return HTTP_ERR_ZERO_STATUS_CODE;
  header->_status_code = static_cast<uint32_t>(status);

  // Header lines; a line break followed by a space or tab folds the next line into this one.
  const char *p = line_end < end ? line_end + 1 : end;
  while (p < end) {
    const char *q = p;
    while (q < end) {
      // "A: 1\n 2\nB: 3" gives the lines "A: 1\n 2" and "B: 3". The fold's break and indent stay
      // inside the value.
      if (*q == '\n' && q + 1 < end && q[1] != ' ' && q[1] != '\t') break;
      ++q;
    }
    int32_t ret = parse_line(header, p, static_cast<uint32_t>(q - p));
    if (ret != 0 && ret != HTTP_ERR_BAD_HEADER_LINE) return ret;
    p = q + 1;
  }
  return 0;
}

// Both pointers are released before the memset wipes them, so a new record must be zeroed before
// its first reset. Locations, names and other values taken from the old buffer are invalid
// afterwards.
int32_t http_reset_respn_header(HTTP_RESPN_HEADER *header) {
  if (header == nullptr) return 0;
  http_release_1024_buffer(header->_header_buffer);
  qv_free(header->_cookie);
  qv_memset(header, 0, sizeof(*header));
  // These three hold when the matching header is absent; parse_line changes them only when it sees
  // that header.
  header->_is_binary = 1;
  header->_accept_ranges = 1;
  header->_keep_alive = 1;
  return 0;
}

// Works in place: *bytes is the fill count going in and coming out, and size is the capacity.
// Since the cookie lines are removed as they are stored in keep, a later http_parse_header does
// not add them again.
int32_t http_header_discard_excrescent(char *buffer, uint32_t size, uint32_t *bytes,
                                       HTTP_RESPN_HEADER *keep) {
  if (buffer == nullptr || bytes == nullptr || size == 0) return 0;
  // Holds one byte back so that the final memset has room for a terminating NUL.
  uint32_t count = *bytes < size ? *bytes : size - 1;
  const char *start = find(buffer, count, "HTTP/");
  if (start == nullptr) {
    // Keep a tail that may be the beginning of "HTTP/".
    uint32_t tail = 0;
    // Tries the longest tail first, up to 4 bytes, one short of the full "HTTP/". A buffer ending
    // in "xxHT" keeps "HT", so a marker split between two reads is still found.
    for (uint32_t n = count < 4 ? count : 4; n > 0; --n) {
      if (starts_with("HTTP/", 5, std::string(buffer + count - n, n).c_str())) {
        tail = n;
        break;
      }
    }
    qv_memmove(buffer, buffer + count - tail, tail);
    qv_memset(buffer + tail, 0, size - tail);
    *bytes = tail;
    return 0;
  }
  uint32_t skip = static_cast<uint32_t>(start - buffer);
  qv_memmove(buffer, buffer + skip, count - skip);
  count -= skip;
  // Complete "Set-Cookie:" lines go; the status line never starts with it.
  uint32_t out = 0;
  uint32_t at = 0;
  int32_t result = 0;
  while (at < count) {
    const char *nl = static_cast<const char *>(memchr(buffer + at, '\n', count - at));
    uint32_t line_len = nl == nullptr ? count - at : static_cast<uint32_t>(nl - buffer - at) + 1;
    // A last line without a line feed may be incomplete and is kept, so it can be judged once the
    // rest has arrived.
    bool drop = nl != nullptr && at > 0 && istarts_with(buffer + at, line_len, "Set-Cookie:");
    // With keep null the cookies are dropped unstored. After a first failure later values are not
    // stored either, but their lines still go and that first error is returned.
    if (drop && keep != nullptr && result == 0) {
      // 11 is the length of "Set-Cookie:"; the trim below then removes the line end that line_len
      // includes.
      const char *value = buffer + at + 11;
      uint32_t value_len = line_len - 11;
      trim(&value, &value_len, true, true);
      result = add_cookie_value(keep, value, value_len);
    }
    if (!drop) {
      // out never runs ahead of at, so a kept line moves only over bytes already dealt with. The
      // two areas can overlap, hence memmove.
      qv_memmove(buffer + out, buffer + at, line_len);
      out += line_len;
    }
    at += line_len;
  }
  qv_memset(buffer + out, 0, size - out);
  *bytes = out;
  return result;
}
