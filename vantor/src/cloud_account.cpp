// The offline space's remembered login and space figures.
#include "cloud_account.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "app.h"
#include "common/qv_define.h"
#include "platform/folders.h"
#include "platform/user_defaults.h"
#include "shell/stat_action.h"
#include "vzm/vz_task_manager.h"

namespace {

// Stores the login texts and the space figures behind a small set of calls. The saved state and
// the account pass through read_setting and write_setting into the download manager's settings,
// while the digest goes to a secrets file that is opened and loaded on each call. The space
// figures live only in memory, and a single setter replaces them together with their ready flag.
// The login statistic is independent of all of these.
struct SpaceInfo {
  int32_t ready = 0;
  uint64_t total = 0;
  uint64_t available = 0;
};
SpaceInfo g_space;

// Empty when there is no library folder; the digest calls test for that before opening anything.
std::string secrets_path(void) {
  std::string library = platform::library_folder();
  return library.empty() ? std::string() : library + "/Preferences/secrets.conf";
}

// The buffer must hold CLOUD_TEXT_SIZE bytes.
int32_t read_setting(const char *key, char *out) {
  if (out == nullptr) return QV_ERR_INVALID_ARGUMENT;
  // Emptied first, so a failed lookup still returns 0 with a valid empty text.
  out[0] = '\0';
  char value[CLOUD_TEXT_SIZE] = "";
  if (vzm_settings_get_str_item(key, value) != 0) return 0;
  snprintf(out, CLOUD_TEXT_SIZE, "%s", value);
  return 0;
}

int32_t write_setting(const char *key, const char *text) {
  char value[CLOUD_TEXT_SIZE];
  // Null is stored as an empty text, and a longer one is cut to 255 bytes.
  snprintf(value, sizeof value, "%s", text != nullptr ? text : "");
  return vzm_settings_set_str_item(key, value);
}

}  // namespace

int32_t cloud_get_save_state_from_vzm(char *out) {
  return read_setting(CLOUD_SAVE_KEY, out);
}
int32_t cloud_update_save_state_to_vzm(const char *state) {
  return write_setting(CLOUD_SAVE_KEY, state);
}
int32_t cloud_get_account_from_vzm(char *out) {
  return read_setting(CLOUD_ACCOUNT_KEY, out);
}
int32_t cloud_update_account_to_vzm(const char *account) {
  return write_setting(CLOUD_ACCOUNT_KEY, account);
}

int32_t cloud_get_md5_from_vzm(char *out) {
  if (out == nullptr) return QV_ERR_INVALID_ARGUMENT;
  out[0] = '\0';
  std::string path = secrets_path();
  if (path.empty()) return 0;
  // Read anew each time: the file belongs to the data root of this run.
  platform::UserDefaults secrets(path, 0600);
  secrets.load();
  std::optional<std::string> value = secrets.string_for_key(CLOUD_MD5_KEY);
  if (value) snprintf(out, CLOUD_TEXT_SIZE, "%s", value->c_str());
  return 0;
}

int32_t cloud_update_md5_to_vzm(const char *digest) {
  std::string path = secrets_path();
  if (path.empty()) return 1;
  // The folder may not exist yet on the first write.
  platform::make_folders(platform::library_folder() + "/Preferences");
  platform::UserDefaults secrets(path, 0600);
  secrets.load();
  std::string value(digest != nullptr ? digest : "");
  // 300 bytes become 255, which the reader's buffer can hold with its terminator.
  if (value.size() >= CLOUD_TEXT_SIZE) value.resize(CLOUD_TEXT_SIZE - 1);
  int32_t ret =
      value.empty() ? secrets.remove(CLOUD_MD5_KEY) : secrets.set_string(CLOUD_MD5_KEY, value);
  // The copy on the stack goes with this frame; the text is wiped first.
  std::fill(value.begin(), value.end(), '\0');
  return ret;
}

const char *cloud_secrets_path(void) {
  // The returned pointer stays good until the next call on the same thread.
  static thread_local std::string path;
  path = secrets_path();
  return path.c_str();
}

int32_t cloud_report_type_login(const char *account, uint32_t vip_flag, uint32_t vip_rank) {
  stat_service *stat = nullptr;
  if (app_module_get_stat(&stat) != 0) return -1;
  int32_t id = stat_create_action(stat, 201, 12);
  if (id < 0) return -1;
  const char *text = account != nullptr ? account : "";
  // Each step returns the id for the next one, so it must be carried forward; a negative id ends
  // the report unsent.
  if ((id = stat_set_str(stat, id, text, uint32_t(strlen(text)))) < 0) return -1;
  if ((id = stat_set_u32value(stat, id, vip_flag)) < 0) return -1;
  if ((id = stat_set_u32value(stat, id, vip_rank)) < 0) return -1;
  return stat_send_action(stat, id);
}

int32_t cloud_user_vip_info_ready(void) {
  return g_space.ready;
}
uint64_t cloud_user_get_total_space(void) {
  return g_space.ready ? g_space.total : 0;
}
uint64_t cloud_user_get_available_space(void) {
  return g_space.ready ? g_space.available : 0;
}
void cloud_user_set_space_info(int32_t ready, uint64_t total, uint64_t available) {
  // Without ready the figures are zeroed too, so no old ones stay behind the flag.
  g_space = SpaceInfo{ready, ready ? total : 0, ready ? available : 0};
}
