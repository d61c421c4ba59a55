// The engine's version text and the product identifiers its protocols send.
#include <atomic>
#include <cstdio>
#include <mutex>

#include "interface/qv_device.h"

namespace {

std::mutex g_version_lock;
// An empty text means that none was set, and get_version then answers QV_BASE_VERSION. Read and
// written only under g_version_lock.
char g_vz_version[QV_DEVICE_TEXT_SIZE] = {};
std::atomic<int32_t> g_partner_id{0};

}  // namespace

int32_t get_version(char *out, int32_t length) {
  if (out == nullptr || length <= 0) return QV_ERR_INVALID_ARGUMENT;
  std::lock_guard<std::mutex> guard(g_version_lock);
  // A short buffer gets a cut but terminated text and still QV_SUCCESS: a length of 4 yields
  // "1.8".
  snprintf(out, static_cast<size_t>(length), "%s",
           g_vz_version[0] != '\0' ? g_vz_version : QV_BASE_VERSION);
  return QV_SUCCESS;
}

int32_t set_vz_version(const char *suffix) {
  if (suffix == nullptr) return QV_ERR_INVALID_ARGUMENT;
  std::lock_guard<std::mutex> guard(g_version_lock);
  // Built from QV_BASE_VERSION each time, so a second suffix replaces the first instead of
  // following it.
  snprintf(g_vz_version, sizeof(g_vz_version), "%s_%s", QV_BASE_VERSION, suffix);
  return QV_SUCCESS;
}

int32_t set_vz_version_text(const char *text) {
  if (text == nullptr) return QV_ERR_INVALID_ARGUMENT;
  std::lock_guard<std::mutex> guard(g_version_lock);
  // An empty text here makes get_version return QV_BASE_VERSION again.
  snprintf(g_vz_version, sizeof(g_vz_version), "%s", text);
  return QV_SUCCESS;
}

int32_t set_partner_id(int32_t id) {
  g_partner_id.store(id, std::memory_order_release);
  return QV_SUCCESS;
}

int32_t get_partner_id(char *out, int32_t size) {
  if (out == nullptr || size <= 0) return QV_ERR_INVALID_ARGUMENT;
  // The id is 0 until set_partner_id is called.
  snprintf(out, static_cast<size_t>(size), "%d", g_partner_id.load(std::memory_order_acquire));
  return QV_SUCCESS;
}

uint32_t get_product_flag(void) {
  return QV_PRODUCT_FLAG;
}

uint32_t get_product_id(void) {
  return QV_PRODUCT_ID;
}
