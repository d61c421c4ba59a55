// The settings file "vzm.cfg".
#include "vzm/wz_settings.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "interface/qv_file.h"

// Keeps key=value settings in a list in memory, backed by one text file. Initialization reads the
// file into the list; a change that needs saving then rewrites the whole file. A getter whose key
// is missing adds the caller's value as the default and saves it, so a read can write to disk. One
// lock guards the list, the path and both flags; set_text takes it, while lookup, load and save
// expect it held.
#define READ_CHUNK 511
#define LINE_BUFFER 1024
#define WRITE_BUFFER 2048

namespace {

struct Item {
  std::string key;
  std::string value;
};

std::mutex g_lock;
bool g_loaded = false;
std::string g_path;  // system folder + "/vzm.cfg"
std::vector<Item> g_items;
// The file reads back as the items in memory: no save failed since the load or the last good save.
bool g_file_current = true;

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

std::string cut(const char *text, size_t length) {
  return std::string(text, length > WZ_SETTINGS_TEXT_MAX ? WZ_SETTINGS_TEXT_MAX : length);
}

std::string trimmed(std::string text) {
  size_t begin = 0;
  while (begin < text.size() && is_blank(text[begin])) ++begin;
  size_t end = text.size();
  while (end > begin && is_blank(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

// A "=" in a key would move the point where take_line splits the line, and a line break would end
// it early.
bool key_ok(const char *key) {
  return strpbrk(key, "=\r\n") == nullptr;
}

// A "=" is allowed here because only the first one splits a line: "a=b=c" loads as key "a" and
// value "b=c".
bool value_ok(const char *value) {
  return strpbrk(value, "\r\n") == nullptr;
}

// With duplicate keys the first item wins. The pointer goes into the vector, so it is valid only
// until the next push_back or clear.
Item *find(const char *key) {
  std::string wanted = cut(key, strlen(key));
  for (Item &item : g_items) {
    if (item.key == wanted) return &item;
  }
  return nullptr;
}

// One line without its newline.
void take_line(const char *line, size_t length) {
  // A line without "=" is skipped, so it disappears from the file at the next successful save,
  // which writes only the list.
  const char *eq = static_cast<const char *>(memchr(line, '=', length));
  if (eq == nullptr) return;
  size_t key_len = static_cast<size_t>(eq - line);
  Item item;
  item.key = trimmed(cut(line, key_len));
  item.value = trimmed(cut(eq + 1, length - key_len - 1));
  g_items.push_back(std::move(item));
}

// Moves the unfinished last line to the front of the buffer after each read, so a line split
// between two reads is taken whole. Items taken before a failed read stay in the list.
int32_t load() {
  int32_t fd = -1;
  QV_CHECK_VALUE(qv_open_ex(g_path.c_str(), QV_OPEN_RDONLY, &fd));
  char buffer[LINE_BUFFER];
  size_t used = 0;
  bool dropping = false;  // inside a line longer than the buffer: it is dropped whole
  int32_t ret = QV_SUCCESS;
  for (;;) {
    // Not zero here: each pass empties a full buffer or shifts it by at least one byte. A
    // zero-byte read would pass for the end of the file.
    uint32_t room = static_cast<uint32_t>(sizeof buffer - used);
    uint32_t want = room < READ_CHUNK ? room : READ_CHUNK;
    uint32_t count = 0;
    ret = qv_read(fd, buffer + used, want, &count);
    if (ret != QV_SUCCESS || count == 0) break;
    used += count;
    size_t start = 0;
    for (size_t i = 0; i < used; ++i) {
      if (buffer[i] != '\n') continue;
      if (!dropping) take_line(buffer + start, i - start);
      dropping = false;
      start = i + 1;
    }
    // The longest line kept is 1,023 bytes plus its newline. A longer one is discarded piece by
    // piece, and dropping stays set until its newline has been passed.
    if (start == 0 && used == sizeof buffer) {
      dropping = true;
      used = 0;
    } else {
      memmove(buffer, buffer + start, used - start);
      used -= start;
    }
  }
  // A last line without its newline is ignored: it may be the cut end of a write.
  qv_close_ex(fd);
  return ret;
}

// After a successful open, each path ends in one abort or one commit. An empty list is refused
// before the open, so it does not replace the existing file.
int32_t write_items() {
  if (!g_loaded) return QV_SUCCESS;
  if (g_items.empty()) return WZ_SETTINGS_ERR_NOTHING_TO_SAVE;
  QV_ATOMIC_FILE file;
  QV_CHECK_VALUE(qv_atomic_file_open(g_path.c_str(), &file));
  char buffer[WRITE_BUFFER];
  uint32_t used = 0;
  int32_t ret = QV_SUCCESS;
  std::string line;
  for (const Item &item : g_items) {
    line = item.key + "=" + item.value + "\n";
    ret = qv_write_save_to_buffer(file._fd, buffer, sizeof buffer, &used, line.data(),
                                  static_cast<uint32_t>(line.size()));
    if (ret != QV_SUCCESS) break;
  }
  // Writes what is still buffered after the last item. A short write counts as a failure, so that
  // a cut file is not committed.
  if (ret == QV_SUCCESS && used > 0) {
    uint32_t count = 0;
    ret = qv_write(file._fd, buffer, used, &count);
    if (ret == QV_SUCCESS && count != used) ret = -1;
  }
  if (ret != QV_SUCCESS) {
    qv_atomic_file_abort(&file);
    return qv_map_ret(ret);
  }
  return qv_map_ret(qv_atomic_file_commit(&file));
}

// The recorded result makes set_text write again after a failed save, even when the value is
// unchanged.
int32_t save() {
  const int32_t ret = write_items();
  g_file_current = ret == QV_SUCCESS;
  return ret;
}

// Under the lock: the item's value, appending {key, default} when the key is missing.
int32_t lookup(const char *key, const std::string &default_text, std::string *out, bool *found) {
  Item *item = find(key);
  if (item != nullptr) {
    *out = item->value;
    *found = true;
    return QV_SUCCESS;
  }
  *found = false;
  // The default joins the list before the save, so it stays there even if the save fails; the
  // caller then gets the error code and keeps its own value.
  g_items.push_back(
      {trimmed(cut(key, strlen(key))), trimmed(cut(default_text.data(), default_text.size()))});
  return save();
}

int32_t set_text(const char *key, const std::string &value) {
  std::lock_guard<std::mutex> guard(g_lock);
  if (!g_loaded) return WZ_SETTINGS_ERR_NO_FOLDER;
  Item *item = find(key);
  if (item != nullptr) {
    std::string text = cut(value.data(), value.size());
    // The file already holds the value: it is not rewritten (and the device not flushed) for a
    // set that changes nothing, such as a setting the player makes at every film it opens.
    if (text == item->value && g_file_current) return QV_SUCCESS;
    item->value = std::move(text);
  } else {
    g_items.push_back({trimmed(cut(key, strlen(key))), trimmed(cut(value.data(), value.size()))});
  }
  return save();
}

}  // namespace

int32_t wz_settings_initialize(const char *system_path) {
  if (system_path == nullptr || system_path[0] == '\0') return WZ_SETTINGS_ERR_EMPTY_PATH;
  std::lock_guard<std::mutex> guard(g_lock);
  if (g_loaded) return QV_SUCCESS;
  g_items.clear();
  g_path = std::string(system_path) + "/" + WZ_SETTINGS_FILE_NAME;
  g_loaded = true;
  g_file_current = true;
  load();  // a missing or damaged file leaves what was read
  return QV_SUCCESS;
}

// The list and path are cleared even when the final save fails; the caller still gets that save's
// code.
int32_t wz_settings_uninitialize(void) {
  std::lock_guard<std::mutex> guard(g_lock);
  if (!g_loaded) return QV_SUCCESS;
  int32_t ret = g_items.empty() ? QV_SUCCESS : save();
  g_items.clear();
  g_loaded = false;
  g_path.clear();
  return ret;
}

bool wz_settings_is_loaded(void) {
  std::lock_guard<std::mutex> guard(g_lock);
  return g_loaded;
}

int32_t wz_settings_get_str_item(const char *key, char *value) {
  if (key == nullptr) return WZ_SETTINGS_ERR_NO_KEY;
  if (value == nullptr) return WZ_SETTINGS_ERR_NO_VALUE;
  if (!key_ok(key) || !value_ok(value)) return WZ_SETTINGS_ERR_BAD_TEXT;
  std::lock_guard<std::mutex> guard(g_lock);
  if (!g_loaded) return WZ_SETTINGS_ERR_NO_FOLDER;
  std::string stored;
  bool found = false;
  int32_t ret = lookup(key, cut(value, strnlen(value, WZ_SETTINGS_VALUE_SIZE)), &stored, &found);
  if (found) {
    // Copies up to WZ_SETTINGS_TEXT_MAX characters and the terminator, so the caller's buffer
    // needs that room however short its default is.
    memcpy(value, stored.c_str(), stored.size() + 1);
  }
  return ret;
}

int32_t wz_settings_get_int_item(const char *key, int32_t *value) {
  if (key == nullptr) return WZ_SETTINGS_ERR_NO_KEY;
  if (value == nullptr) return WZ_SETTINGS_ERR_NO_VALUE;
  if (!key_ok(key)) return WZ_SETTINGS_ERR_BAD_TEXT;
  std::lock_guard<std::mutex> guard(g_lock);
  if (!g_loaded) return WZ_SETTINGS_ERR_NO_FOLDER;
  std::string stored;
  bool found = false;
  int32_t ret = lookup(key, std::to_string(*value), &stored, &found);
  // Only the leading number counts: "12abc" gives 12, and text without a number gives 0, not the
  // caller's default.
  if (found) *value = static_cast<int32_t>(strtol(stored.c_str(), nullptr, 10));
  return ret;
}

int32_t wz_settings_get_bool_item(const char *key, int32_t *value) {
  if (key == nullptr) return WZ_SETTINGS_ERR_NO_KEY;
  if (value == nullptr) return WZ_SETTINGS_ERR_NO_VALUE;
  if (!key_ok(key)) return WZ_SETTINGS_ERR_BAD_TEXT;
  std::lock_guard<std::mutex> guard(g_lock);
  if (!g_loaded) return WZ_SETTINGS_ERR_NO_FOLDER;
  std::string stored;
  bool found = false;
  int32_t ret = lookup(key, *value != 0 ? "1" : "0", &stored, &found);
  // Any nonzero number reads as 1, so a stored "2" gives 1, while "true" holds no number and gives
  // 0.
  if (found) *value = strtol(stored.c_str(), nullptr, 10) != 0 ? 1 : 0;
  return ret;
}

int32_t wz_settings_set_str_item(const char *key, const char *value) {
  if (key == nullptr) return WZ_SETTINGS_ERR_NO_KEY;
  if (value == nullptr) return WZ_SETTINGS_ERR_NO_VALUE;
  if (!key_ok(key) || !value_ok(value)) return WZ_SETTINGS_ERR_BAD_TEXT;
  return set_text(key, cut(value, strlen(value)));
}

int32_t wz_settings_set_int_item(const char *key, int32_t value) {
  if (key == nullptr) return WZ_SETTINGS_ERR_NO_KEY;
  if (!key_ok(key)) return WZ_SETTINGS_ERR_BAD_TEXT;
  return set_text(key, std::to_string(value));
}

int32_t wz_settings_set_bool_item(const char *key, int32_t value) {
  if (key == nullptr) return WZ_SETTINGS_ERR_NO_KEY;
  if (!key_ok(key)) return WZ_SETTINGS_ERR_BAD_TEXT;
  return set_text(key, value != 0 ? "1" : "0");
}
