// The engine's settings store: a list of key/value items from a slab, behind one lock.
#include "common/settings.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "common/list.h"
#include "common/mempool_old.h"
#include "common/qv_string.h"

namespace {

// Size of every text field here, terminator included, which leaves 255 characters. Callers'
// buffers must be at least this large, since settings_get_str_item may write this many bytes into
// them.
constexpr size_t kTextSize = 256;

struct SETTINGS_ITEM {
  char _key[kTextSize];
  char _value[kTextSize];
};
static_assert(sizeof(SETTINGS_ITEM) == 512, "settings item is 512 bytes");

// One lock around every access, initialisation included.
std::mutex g_global_settings_lock;
// Doubles as the sign that the store exists: while it is null, the string functions return -1 and
// settings_uninitialize has nothing to do.
SLAB *g_item_slab = nullptr;
LIST g_settings;

// The first 255 characters of text, terminated.
void copy_text(char *dest, const char *text) {
  snprintf(dest, kTextSize, "%s", text);
}

// A linear walk with an exact, case-sensitive comparison, so the cost grows with the number of
// settings. The caller must hold the lock, and keep it for as long as it uses the returned item.
SETTINGS_ITEM *find_item(const char *key) {
  for (LIST_NODE *n = LIST_BEGIN(g_settings); n != LIST_END(g_settings); n = LIST_NEXT(n)) {
    SETTINGS_ITEM *item = static_cast<SETTINGS_ITEM *>(LIST_VALUE(n));
    if (strcmp(item->_key, key) == 0) return item;
  }
  return nullptr;
}

// Appends key and value, each cut to 255 characters and trimmed of blanks.
int32_t append_item(const char *key, const char *value) {
  void *mem = nullptr;
  QV_CHECK_VALUE(mpool_get_slip(g_item_slab, &mem));
  SETTINGS_ITEM *item = static_cast<SETTINGS_ITEM *>(mem);
  copy_text(item->_key, key);
  copy_text(item->_value, value);
  qv_trim_prefix_lws(item->_key);
  qv_trim_postfix_lws(item->_key);
  qv_trim_prefix_lws(item->_value);
  qv_trim_postfix_lws(item->_value);
  int32_t r = list_push(&g_settings, item);
  // An item that did not reach the list could not be found again by settings_uninitialize, so it
  // goes back to the slab here.
  if (r != QV_SUCCESS) mpool_free_slip(g_item_slab, item);
  return r;
}

}  // namespace

int32_t settings_initialize(void) {
  std::lock_guard<std::mutex> guard(g_global_settings_lock);
  if (g_item_slab != nullptr) return QV_SUCCESS;
  QV_CHECK_VALUE(mpool_create_slab(sizeof(SETTINGS_ITEM), 128, nullptr, &g_item_slab));
  list_init(&g_settings);
  return QV_SUCCESS;
}

int32_t settings_uninitialize(void) {
  std::lock_guard<std::mutex> guard(g_global_settings_lock);
  if (g_item_slab == nullptr) return QV_SUCCESS;
  void *item = nullptr;
  // The items live in slab memory, so they are given back before the slab itself is destroyed.
  while (list_size(&g_settings) > 0 && list_pop(&g_settings, &item) == QV_SUCCESS) {
    mpool_free_slip(g_item_slab, item);
  }
  mpool_destory_slab(g_item_slab);
  g_item_slab = nullptr;
  return QV_SUCCESS;
}

int32_t settings_set_str_item(const char *key, const char *value) {
  if (key == nullptr) return SETTINGS_ERR_NULL_KEY;
  if (value == nullptr) return SETTINGS_ERR_NULL_VALUE;
  std::lock_guard<std::mutex> guard(g_global_settings_lock);
  if (g_item_slab == nullptr) return -1;
  if (SETTINGS_ITEM *item = find_item(key)) {
    copy_text(item->_value, value);
    return QV_SUCCESS;
  }
  return append_item(key, value);
}

int32_t settings_get_str_item(const char *key, char *value) {
  if (key == nullptr) return SETTINGS_ERR_NULL_KEY;
  if (value == nullptr) return SETTINGS_ERR_NULL_VALUE;
  std::lock_guard<std::mutex> guard(g_global_settings_lock);
  if (g_item_slab == nullptr) return -1;
  if (SETTINGS_ITEM *item = find_item(key)) {
    copy_text(value, item->_value);
    return QV_SUCCESS;
  }
  // The caller's buffer already holds the default, so recording it is enough; a failure to record
  // becomes the result.
  return append_item(key, value);
}

// The mutex is not recursive, so the integer and boolean forms leave locking to the string
// functions they end in.
int32_t settings_set_int_item(const char *key, int32_t value) {
  char text[kTextSize];
  qv_snprintf(text, sizeof(text), "%d", value);
  return settings_set_str_item(key, text);
}

int32_t settings_set_bool_item(const char *key, int32_t flag) {
  return settings_set_int_item(key, flag != 0 ? 1 : 0);
}

int32_t settings_get_int_item(const char *key, int32_t *value) {
  if (key == nullptr) return SETTINGS_ERR_NULL_KEY;
  if (value == nullptr) return SETTINGS_ERR_NULL_VALUE;
  char text[kTextSize];
  // The default travels as text: with *value 30 and no such key, "30" is recorded, stays in the
  // buffer and is parsed back to 30. On an error *value is left as it was.
  qv_snprintf(text, sizeof(text), "%d", *value);
  QV_CHECK_VALUE(settings_get_str_item(key, text));
  *value = qv_atoi(text);
  return QV_SUCCESS;
}

int32_t settings_get_bool_item(const char *key, int32_t *value) {
  if (key == nullptr) return SETTINGS_ERR_NULL_KEY;
  if (value == nullptr) return SETTINGS_ERR_NULL_VALUE;
  // Reduced before the call so that a default of 5 is recorded as "1".
  int32_t number = *value != 0 ? 1 : 0;
  QV_CHECK_VALUE(settings_get_int_item(key, &number));
  *value = number != 0 ? 1 : 0;
  return QV_SUCCESS;
}
