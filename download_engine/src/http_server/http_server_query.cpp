// The LAN search's wire format: the request that identifies this device to a PC, and the
// "Cookie:" line taken from a PC's answer.
#include <cstring>

#include "common/mempool_old.h"
#include "common/qv_string.h"
#include "common/settings.h"
#include "http_server/http_server.h"
#include "interface/qv_device.h"
#include "interface/qv_network.h"

namespace {

const char kCookieKey[] = "Cookie:";
const uint32_t kCookieKeyLength = sizeof(kCookieKey) - 1;

bool holds_line_break(const char *text) {
  return strpbrk(text, "\r\n") != nullptr;
}

}  // namespace

int32_t http_server_build_query_cmd(uint32_t ip, uint32_t port, char **query, uint32_t *length) {
  if (query == nullptr || length == nullptr) return QV_ERR_INVALID_ARGUMENT;
  *query = nullptr;
  *length = 0;
  char os[QV_DEVICE_TEXT_SIZE] = "";
  char device[QV_DEVICE_TEXT_SIZE] = "";
  char hardware[QV_DEVICE_TEXT_SIZE] = "";
  char peerid[QV_PEERID_LEN + 1] = "";
  char ui_version[SETTINGS_VALUE_SIZE] = "0";
  int32_t width = 0;
  int32_t height = 0;
  qv_get_os(os, sizeof(os));
  qv_get_screen_size(&width, &height);
  settings_get_str_item("system.ui_version", ui_version);
  qv_get_device_name(device, sizeof(device));
  qv_get_hardware_version(hardware, sizeof(hardware));
  // Without a usable MAC the peer id is the placeholder, which the PC accepts as well.
  get_peerid(peerid, sizeof(peerid));
  const char *machine = get_machine_name();
  // These texts go into a header line: a line break would let them add lines of their own.
  if (holds_line_break(os) || holds_line_break(ui_version) || holds_line_break(device) ||
      holds_line_break(hardware) || holds_line_break(machine)) {
    return -1;
  }
  char cookie[SEARCH_SERVER_COOKIE_SIZE];
  qv_snprintf(cookie, sizeof(cookie), "TE=%s,%dx%d&%s&%s&%s&machine=%s&peerid=%s", os, width,
              height, ui_version, device, hardware, machine, peerid);
  char dotted[16] = "";
  qv_inet_ntoa(ip, dotted, sizeof(dotted));
  void *mem = nullptr;
  int32_t ret = qv_malloc(SEARCH_SERVER_QUERY_SIZE, &mem);
  if (ret != QV_SUCCESS) return ret;
  auto *text = static_cast<char *>(mem);
  int32_t n = qv_snprintf(text, SEARCH_SERVER_QUERY_SIZE,
                          "GET /qx_server_info HTTP/1.1\r\nHost: %s:%u\r\nUser-Agent: "
                          "Mozilla/4.0\r\nConnection: Keep-Alive\r\nAccept: */*\r\nCookie: "
                          "%s\r\n\r\n\r\n",
                          dotted, port, cookie);
  *query = text;
  *length = n > 0 ? static_cast<uint32_t>(n) : 0;
  return QV_SUCCESS;
}

int32_t http_server_get_cookie_line(const char *answer, uint32_t length,
                                    char out[SEARCH_SERVER_COOKIE_SIZE]) {
  out[0] = '\0';
  if (answer == nullptr) return 0;
  // The answer is text: it ends at its first zero byte, and never past what was received.
  const auto text_length = static_cast<uint32_t>(strnlen(answer, length));
  const void *at = memmem(answer, text_length, kCookieKey, kCookieKeyLength);
  if (at == nullptr) return 0;
  const char *line = static_cast<const char *>(at);
  const auto rest = static_cast<uint32_t>(answer + text_length - line);
  const void *end = memmem(line, rest, "\r\n", 2);
  if (end == nullptr) return 1;
  auto line_length = static_cast<uint32_t>(static_cast<const char *>(end) - line);
  if (line_length > SEARCH_SERVER_COOKIE_SIZE - 1) line_length = SEARCH_SERVER_COOKIE_SIZE - 1;
  memcpy(out, line, line_length);
  out[line_length] = '\0';
  return 1;
}
