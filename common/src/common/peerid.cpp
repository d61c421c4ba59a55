// This peer's id: the first usable MAC address as 12 upper-case hex digits, then "003V".
#include <cstring>
#include <mutex>

#include "common/net_interfaces.h"

namespace {

const char kPlaceholder[] = "XXXXXXXXXXXX003V";

std::mutex g_peerid_lock;
char g_my_peerid[QV_PEERID_LEN + 1] = "XXXXXXXXXXXX003V";
bool g_is_peerid_valid = false;

// Picks hardware-like addresses: the interface must have a MAC and be usable, and a MAC starting
// with three zero bytes or equal to the listed address is turned away.
bool is_usable_mac(const QV_NET_INTERFACE &itf) {
  static const uint8_t kVmwareHost[6] = {0x00, 0x50, 0x56, 0xC0, 0x00, 0x01};
  if (!itf._has_mac || !qv_is_usable_interface(itf)) return false;
  if (strncmp(itf._name, "en1", 3) == 0) return false;
  if (itf._mac[0] == 0 && itf._mac[1] == 0 && itf._mac[2] == 0) return false;
  return memcmp(itf._mac, kVmwareHost, 6) != 0;
}

}  // namespace

// On entry length is the room in mac and must be at least 6; on success it becomes 6. A failure
// leaves both outputs untouched.
int32_t get_physical_address(char *mac, int32_t *length) {
  if (mac == nullptr || length == nullptr || *length < 6) return QV_ERR_INVALID_ARGUMENT;
  QV_NET_INTERFACE list[QV_MAX_INTERFACES];
  int32_t count = 0;
  if (qv_list_interfaces(list, QV_MAX_INTERFACES, &count) != QV_SUCCESS) return QV_ERR_NO_MAC;
  for (int32_t i = 0; i < count; ++i) {
    if (is_usable_mac(list[i])) {
      memcpy(mac, list[i]._mac, 6);
      *length = 6;
      return QV_SUCCESS;
    }
  }
  return QV_ERR_NO_MAC;
}

void qv_forget_peerid(void) {
  std::lock_guard<std::mutex> guard(g_peerid_lock);
  memcpy(g_my_peerid, kPlaceholder, sizeof(kPlaceholder));
  g_is_peerid_valid = false;
}

// The lock is held through the interface scan, so nothing called from here may take it again. The
// id is built once and then served from g_my_peerid until qv_forget_peerid.
int32_t get_peerid(char *out, int32_t length) {
  if (out == nullptr || length <= 0) return QV_ERR_INVALID_ARGUMENT;
  std::lock_guard<std::mutex> guard(g_peerid_lock);
  int32_t result = QV_SUCCESS;
  if (!g_is_peerid_valid) {
    char mac[6];
    int32_t mac_length = sizeof(mac);
    if (get_physical_address(mac, &mac_length) == QV_SUCCESS) {
      static const char kHex[] = "0123456789ABCDEF";
      for (int32_t i = 0; i < 6; ++i) {
        uint8_t b = static_cast<uint8_t>(mac[i]);
        // Each byte gives two digits, high half first: 0xA5 becomes A then 5.
        g_my_peerid[2 * i] = kHex[b >> 4];
        g_my_peerid[2 * i + 1] = kHex[b & 0x0F];
      }
      // Five bytes, because the terminator goes along to index 16.
      memcpy(g_my_peerid + 12, "003V", 5);
      g_is_peerid_valid = true;
    } else {
      // The valid flag stays false, so the next call scans again; the placeholder is still copied
      // out along with the error.
      memcpy(g_my_peerid, kPlaceholder, sizeof(kPlaceholder));
      result = QV_ERR_NO_PEERID;
    }
  }
  // The caller gets the terminator only when length covers the whole array.
  size_t n = static_cast<size_t>(length) < sizeof(g_my_peerid) ? length : sizeof(g_my_peerid);
  memcpy(out, g_my_peerid, n);
  return result;
}
