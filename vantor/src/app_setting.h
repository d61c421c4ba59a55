// The server settings document "app_config.xml" and the host table "host.cxml", both kept in the
// home folder.
//
// The settings document steers the loading screen, the download speed limit, the download
// manager's CDN mode and a few intervals without a new release; it is read at start-up and
// refreshed in the background from the catalogue server ("server.catalogue"). The host table,
// from the host-table server ("server.host_table"), maps server host names to IPv4 addresses
// that the download manager uses instead of name resolution. A server whose setting is unset is
// never asked: the settings and the host table keep what they have.
//
// A fetch lands in "<name>.tmp" beside its file; only a 200 answer whose document parses
// replaces the file (and, for the settings, the values and the Last-Modified record). Any other
// answer leaves file, values and host table as they were.
//
// Threads: UI thread; the downloads end on the manager thread and come back in events 1680
// (settings) and 1681 (host table).
#pragma once
#include <cstdint>

#define APP_SETTING_EVENT_CONFIG 1680
#define APP_SETTING_EVENT_HOST 1681
#define APP_SETTING_URL_SIZE 1024
#define APP_SETTING_FILE "app_config.xml"
#define APP_SETTING_HOST_FILE "host.cxml"
#define APP_SETTING_REFRESH_SPAN_S 3600

struct AppSetting {
  int32_t enable_p2p_level;
  int32_t enable_disk_flag;
  int32_t high_quality_flag;
  int32_t jump_movie_head_breakpoint;
  int32_t show_screen_time;
  int32_t default_volume;
  int32_t loading_min_timeout;
  int32_t loading_max_timeout;
  char loading_bg[APP_SETTING_URL_SIZE];
  int32_t loading_gif_visible;
  char loading_gif_url[APP_SETTING_URL_SIZE];
  int32_t loading_gif_left;
  int32_t loading_gif_top;
  int32_t update_poster_time_span;
  int32_t play_video_ads_span;
};

// The values the document sets outside the record.
struct AppSettingProcessValues {
  int32_t download_speed;  // -1: no limit
  int32_t enable_cdn;
  int32_t enable_cdn_threshold;
  int32_t disable_cdn_threshold;
};

// The process-wide record (the service registry's settings slot).
extern AppSetting *gp_app_setting;

// Allocates the zeroed record into gp_app_setting; 0, or 1025 when memory is short.
int32_t app_setting_create(void);
// Sets the defaults and reads the stored document when there is one; -1 for a null record.
int32_t app_setting_init(AppSetting *setting);
int32_t app_setting_destroy(AppSetting *setting);
// Refreshes the settings document. 0 when a request was started or none was needed (answer
// posted), 1 when the catalogue server is unset, -1 without a home folder, else the manager's
// error.
int32_t app_setting_update(void);
// Fetches the host table. 0 when started, 1 when the host-table server is unset, -1 without a
// home folder, else the manager's error.
int32_t domain_ip_config_update(void);

// Getters (defaults without a record as listed in each).
int32_t get_conf_high_quality_flag(const AppSetting *s);   // 0
int32_t get_load_min_timeout(const AppSetting *s);         // 2
int32_t get_load_max_timeout(const AppSetting *s);         // 5
int32_t get_update_poster_time_span(const AppSetting *s);  // 86,400
int32_t get_play_video_ads_span(const AppSetting *s);      // 0
const char *get_loading_bg_url(const AppSetting *s);       // ""
const char *get_loading_gif_url(const AppSetting *s);      // ""
int32_t get_loading_gif_visible(const AppSetting *s);      // 1
int32_t get_loading_gif_left(const AppSetting *s);         // 0
int32_t get_loading_gif_top(const AppSetting *s);          // 0
int32_t get_download_limit_speed(const AppSetting *s);     // -1
AppSettingProcessValues app_setting_process_values(void);

// Parsing (also the fuzz target's entry). The settings parser fills the record and values as far
// as the document goes; 0 when the whole document is well-formed, else the XML reader's error.
int32_t app_setting_parse_buffer(const char *data, int32_t length, AppSetting *s,
                                 AppSettingProcessValues *values);
int32_t read_app_config_from_xml(const char *path, AppSetting *s, AppSettingProcessValues *values);
// One pair of the host table; name and address as the document gives them (at most 1,023 bytes).
struct HostTablePair {
  char name[APP_SETTING_URL_SIZE];
  char address[APP_SETTING_URL_SIZE];
};
// Calls pair for every "ip" element with the last "domain" before it (an empty name before any).
int32_t host_table_parse_buffer(const char *data, int32_t length,
                                void (*pair)(void *user, const HostTablePair *p), void *user);
// True when the download manager may be given the pair: a dotted IPv4 address and a non-empty
// name without blanks or control bytes.
bool host_table_pair_is_usable(const HostTablePair *p);
// Reads the host table file and hands its usable pairs to the download manager (after clearing
// its table) when the whole document parses. 0, the XML reader's error, or -1 for no file.
int32_t read_domain_config_from_xml(const char *path);

// Seams (UI thread; null restores the default): the home folder (ends with '/'; default the
// program's) and a listener told of each answer's final status (event 1680 or 1681).
void app_setting_set_home_folder(const char *folder);
void app_setting_set_answer_listener(void (*listener)(int32_t event_id, int32_t status));
