// CDN manager: the plain GET for a GCID's CDN nodes and the page that answers it, and the
// failure callbacks of every query kind.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "common/mempool_old.h"
#include "common/qv_string.h"
#include "res_query/res_query_internal.h"
#include "res_query/server_message.h"

// A GCID becomes a text GET request that waits in the device's queue. Once the device code holds a
// whole page, rq_handle_cdn_page turns it into one callback per node and a closing one;
// rq_fail_callback serves the commands that got no usable answer. The command keeps its callback
// as an untyped pointer, so both must cast it back to the exact type it was queued with. At most
// one of the two runs for a command, before the device code frees it.
#define CDN_MAX_IP_TEXT 128
#define CDN_MAX_PORT_TEXT 8
#define CDN_REQUEST_SIZE 1024

void rq_handle_cdn_page(RES_QUERY_CMD *cmd, const char *page) {
  auto callback = reinterpret_cast<res_query_cdn_callback>(cmd->_callback);
  const char *script_end = strstr(page, "</script>");
  const char *at = page;
  for (;;) {
    const char *open = strstr(at, "{ip:\"");
    const char *sep = strstr(at, "\",port:");
    const char *close = strchr(at, '}');
    if (open == nullptr || sep == nullptr || close == nullptr) break;
    if (script_end == nullptr || open > script_end || sep > script_end || close > script_end) {
      break;
    }
    const char *ip = open + 5;
    const char *port = sep + 7;
    // The three searches run independently from the same place, so the marks can come in any
    // order. Without this check a negative distance would wrap to a huge size_t.
    if (sep < ip || close < port) break;
    size_t ip_len = static_cast<size_t>(sep - ip);
    size_t port_len = static_cast<size_t>(close - port);
    if (ip_len > CDN_MAX_IP_TEXT || port_len > CDN_MAX_PORT_TEXT) break;
    char ip_text[CDN_MAX_IP_TEXT + 1] = {};
    char port_text[CDN_MAX_PORT_TEXT + 1] = {};
    memcpy(ip_text, ip, ip_len);
    memcpy(port_text, port, port_len);
    uint16_t number = static_cast<uint16_t>(strtoul(port_text, nullptr, 10));
    callback(0, cmd->_user, 0, 0, ip_text, number);
    at = close + 1;
  }
  // Sent even when no node was found: an empty list is a success with an end mark.
  callback(0, cmd->_user, 0, 1, nullptr, 0);
}

void rq_fail_callback(int32_t device_kind, RES_QUERY_CMD *cmd) {
  switch (device_kind) {
    case RES_QUERY_SHUB:
    case RES_QUERY_BT_HUB:
      reinterpret_cast<res_query_shub_callback>(cmd->_callback)(
          cmd->_user, -1, 0, 0, nullptr, nullptr, 0, nullptr, 0, 0, 0, nullptr, 0);
      break;
    case RES_QUERY_PHUB:
    case RES_QUERY_PARTNER_CDN:
      reinterpret_cast<res_query_phub_callback>(cmd->_callback)(cmd->_user, -1, 0, 0);
      break;
    case RES_QUERY_TRACKER:
      reinterpret_cast<res_query_tracker_callback>(cmd->_callback)(cmd->_user, -1, 0, 0, 0);
      break;
    case RES_QUERY_CDN_MANAGER:
      reinterpret_cast<res_query_cdn_callback>(cmd->_callback)(RES_QUERY_ERR_CDN_FAILED, cmd->_user,
                                                               255, 1, nullptr, 0);
      break;
    default:
      break;
  }
}

int32_t res_query_cdn_manager(int32_t unused, const uint8_t *gcid, uint64_t file_size,
                              res_query_cdn_callback callback, void *user) {
  (void)unused;
  (void)file_size;
  if (callback == nullptr || gcid == nullptr) return RES_QUERY_ERR_INVALID_ARGUMENT;
  RES_QUERY_DEVICE *device = rq_device(RES_QUERY_CDN_MANAGER);
  char digits[41] = {};
  // 20 bytes give 40 hex digits; the 41st byte stays zero from the initialiser and ends the text.
  str2hex(reinterpret_cast<const char *>(gcid), 20, digits, 40);
  char *data = nullptr;
  int32_t ret = qv_malloc(CDN_REQUEST_SIZE, reinterpret_cast<void **>(&data));
  if (ret != 0) return ret;
  const char *path = "GET /getCdnresource_common?ver=2000&gcid=";
  int n = rq_is_wap() ? snprintf(data, CDN_REQUEST_SIZE,
                                 "%s%s HTTP/1.1\r\nX-Online-Host: %s:%u\r\nConnection: "
                                 "Close\r\nAccept: */*\r\n\r\n",
                                 path, digits, device->_host, device->_port)
                      : snprintf(data, CDN_REQUEST_SIZE,
                                 "%s%s HTTP/1.1\r\nHost: %s:%u\r\nUser-Agent: "
                                 "Mozilla/4.0\r\nConnection: Keep-Alive\r\nAccept: */*\r\n\r\n",
                                 path, digits, device->_host, device->_port);
  // snprintf returns the length without the terminator, so 1,023 still fits and 1,024 means the
  // text was cut.
  if (n < 0 || n >= CDN_REQUEST_SIZE) {
    qv_free(data);
    return -1;
  }
  auto *cmd = new (std::nothrow) RES_QUERY_CMD{};
  if (cmd == nullptr) {
    qv_free(data);
    return QV_ERR_OUT_OF_MEMORY;
  }
  // The command owns the request text from here on; free_cmd releases both.
  cmd->_data = data;
  cmd->_length = static_cast<uint32_t>(n);
  cmd->_callback = reinterpret_cast<void *>(callback);
  cmd->_user = user;
  cmd->_command = 5001;
  // process_cdn does not compare this number: a page belongs to whichever command is in flight.
  cmd->_seq = server_msg_next_seq(SERVER_MSG_SEQ_CDN_MANAGER);
  return rq_queue_cmd(device, cmd);
}
