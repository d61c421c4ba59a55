// The settings document and the host table: parsing, the refresh rule and the answers.
#include "app_setting.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "common/qv_define.h"
#include "event/event.h"
#include "event/event_dispatcher.h"
#include "event/event_process.h"
#include "interface/linux/resource_path.h"
#include "interface/qv_file.h"
#include "last_modify.h"
#include "movie_data_internal.h"
#include "service_jobs.h"
#include "vzm/vz_task_manager.h"
#include "widget/widget.h"
#include "xml_service/xml_service.h"

// Keeps the settings record and the host table in step with the copies their servers offer. An
// update call builds a FetchRequest, which travels through fetch_done on the manager thread to an
// event on a hidden widget; the handler there parses the ".tmp" download, renames it over the
// stored file and tells the listener. Both documents run through the same gathering XML path and
// differ only in their element handler. app_setting_create has to run before the record can be
// filled by app_setting_init, and an answer can be posted only once make_answer_widget has
// succeeded.
AppSetting *gp_app_setting = nullptr;

namespace {

// Download speed starts at -1, no limit; app_setting_init sets the same values again.
AppSettingProcessValues g_values{-1, 0, 0, 0};
std::string g_home;  // seam
void (*g_listener)(int32_t, int32_t) = nullptr;
widget *g_answer_widget = nullptr;
// Kept beside the pointer because the pointer alone cannot show whether the widget still exists;
// test this id before using g_answer_widget.
uint32_t g_answer_widget_id = 0;

// Statuses of a fetch.
#define FETCH_OK 0
#define FETCH_UNCHANGED 1
#define FETCH_ENGINE_9244 2
// A 200 answer whose ".tmp" file is not there when the handler looks for it.
#define FETCH_NO_FILE 3
#define FETCH_PARSE_FAILED 4
#define FETCH_FAILED 6
#define FETCH_HTTP_OTHER 999

// The folder set by the seam wins over the program's own. The result ends with '/' so that callers
// can append a file name directly, or is empty when neither source gives a folder; callers test
// for that, since a bare file name would resolve against the working directory.
std::string home_folder(void) {
  std::string home = g_home;
  if (home.empty()) {
    const char *h = get_home_path();
    if (h != nullptr) home = h;
  }
  if (!home.empty() && home.back() != '/') home += '/';
  return home;
}

// Fields not named here become 0 and the URLs empty through the memset, so it has to come first.
void set_defaults(AppSetting *s) {
  memset(s, 0, sizeof *s);
  s->show_screen_time = 1;
  s->default_volume = 100;
  s->loading_min_timeout = 2;
  s->loading_max_timeout = 5;
  s->loading_gif_visible = 1;
  s->loading_gif_left = 293;
  s->loading_gif_top = 629;
  s->update_poster_time_span = 86400;
  s->play_video_ads_span = 1;
}

// A URL of 1 to 1,022 bytes replaces the field whole; another length leaves it.
void set_url(char *field, const char *value) {
  size_t n = strlen(value);
  if (n == 0 || n > APP_SETTING_URL_SIZE - 2) return;
  // Clearing the whole field supplies the terminator that memcpy does not copy and removes the
  // tail of a longer old URL.
  memset(field, 0, APP_SETTING_URL_SIZE);
  memcpy(field, value, n);
}

// Reads leading decimal digits only: "12abc" gives 12 and "abc" gives 0, so unreadable text sets a
// field to 0 and does not keep its default.
int32_t number(const char *value) {
  return int32_t(strtol(value, nullptr, 10));
}

// Where one parse writes. Both targets belong to the caller, who decides whether the result is
// adopted.
struct ConfigParse {
  AppSetting *s;
  AppSettingProcessValues *values;
};

// Handles one element at a time. "loading_gif" is read by attribute name; every other known
// element takes the value of its first attribute, whatever that attribute is called. Unknown
// elements are passed over.
int32_t config_element(void *user, void *, uintptr_t, int32_t, const char *name,
                       const char **attributes, int32_t count, void **, uintptr_t *) {
  ConfigParse *p = static_cast<ConfigParse *>(user);
  AppSetting *s = p->s;
  if (strcmp(name, "loading_gif") == 0) {
    for (int32_t i = 0; i < count; ++i) {
      // Names and values alternate in one flat array: pair 1 sits at indexes 2 and 3.
      const char *key = attributes[2 * i], *value = attributes[2 * i + 1];
      if (strcmp(key, "visible") == 0)
        s->loading_gif_visible = number(value);
      else if (strcmp(key, "url") == 0)
        set_url(s->loading_gif_url, value);
      else if (strcmp(key, "left") == 0)
        s->loading_gif_left = number(value);
      else if (strcmp(key, "top") == 0)
        s->loading_gif_top = number(value);
    }
    return 0;
  }
  // Without an attribute the array is empty, and reading attributes[1] would run past it.
  if (count < 1) return 0;
  const char *value = attributes[1];
  // Built anew on each call because the pointers lead into this parse's own record and values.
  struct Field {
    const char *name;
    int32_t *field;
  } fields[] = {
      {"enable_p2p_level", &s->enable_p2p_level},
      {"enable_disk_flag", &s->enable_disk_flag},
      {"high_quality_flag", &s->high_quality_flag},
      {"jump_movie_head_breakpoint", &s->jump_movie_head_breakpoint},
      {"show_screen_time", &s->show_screen_time},
      {"default_volume", &s->default_volume},
      {"loading_min_timeout", &s->loading_min_timeout},
      {"loading_max_timeout", &s->loading_max_timeout},
      {"update_poster_time_span", &s->update_poster_time_span},
      {"download_enable_cdn", &p->values->enable_cdn},
      {"download_enable_cdn_threshold", &p->values->enable_cdn_threshold},
      {"download_disable_cdn_threshold", &p->values->disable_cdn_threshold},
  };
  for (const Field &f : fields) {
    if (strcmp(name, f.name) == 0) {
      *f.field = number(value);
      return 0;
    }
  }
  // Both elements write the same field, so the later one in the document with a URL of accepted
  // length wins.
  if (strcmp(name, "loading_bg") == 0 || strcmp(name, "loading_bg_retina") == 0) {
    set_url(s->loading_bg, value);
  } else if (strcmp(name, "play_video_ads_span") == 0) {
    int32_t span = number(value);
    // 999 is kept, while 1000 and above turn into 0.
    s->play_video_ads_span = span >= 1000 ? 0 : span;
  } else if (strcmp(name, "download_speed") == 0) {
    int32_t speed = number(value);
    // A speed of 0 is stored as -1, so a value that number() cannot read also means no limit.
    p->values->download_speed = speed == 0 ? -1 : speed;
  }
  return 0;
}

// State carried between elements: a "domain" stays current until the next one, so a domain
// followed by two "ip" elements yields two pairs with the same name. The callback and its user
// pointer have no defaults and must be set before parsing.
struct HostParse {
  HostTablePair current{};
  void (*pair)(void *, const HostTablePair *);
  void *user;
};

// Cuts a text longer than 1,023 bytes, where set_url would refuse it; the last byte stays zero as
// terminator.
void copy_bounded(char *field, const char *value) {
  memset(field, 0, APP_SETTING_URL_SIZE);
  strncpy(field, value, APP_SETTING_URL_SIZE - 1);
}

int32_t host_element(void *user, void *, uintptr_t, int32_t, const char *name,
                     const char **attributes, int32_t count, void **, uintptr_t *) {
  HostParse *p = static_cast<HostParse *>(user);
  const char *value = nullptr;
  for (int32_t i = 0; i < count; ++i)
    if (strcmp(attributes[2 * i], "value") == 0) value = attributes[2 * i + 1];
  // Elements without a "value" attribute change nothing, so the current domain stays in force.
  if (value == nullptr) return 0;
  if (strcmp(name, "domain") == 0) {
    copy_bounded(p->current.name, value);
  } else if (strcmp(name, "ip") == 0) {
    copy_bounded(p->current.address, value);
    // The callback gets a pointer to the pair that later elements overwrite; it must copy what it
    // wants to keep.
    p->pair(p->user, &p->current);
  }
  return 0;
}

// The buffer form of the XML reader calls back per attribute: the attributes of an element are
// gathered and handed over whole when its first child, its end or the next element comes.
struct Gather {
  void *user;
  xml_start_attr_callback start;
  // Name and attributes are copied because they are handed over only after the reader's callbacks
  // have returned.
  std::string name;
  std::vector<std::string> attrs;
  bool pending;
};

void flush(Gather *g) {
  if (!g->pending) return;
  // Cleared before the hand-over so that each element is delivered once: for an element without
  // children its end delivers it, and the next start then finds nothing pending.
  g->pending = false;
  std::vector<const char *> a;
  // These pointers borrow from g->attrs and are good only during the call below.
  for (auto &t : g->attrs) a.push_back(t.c_str());
  void *node = nullptr;
  uintptr_t ctx = 0;
  // Four gathered strings make a count of 2. The handler's result is dropped, so a handler cannot
  // stop the parse.
  g->start(g->user, nullptr, 0, 0, g->name.c_str(), a.data(), int32_t(a.size() / 2), &node, &ctx);
}

int32_t gather_start(void *u, void *, uintptr_t, int32_t, const char *name, void **, uintptr_t *) {
  Gather *g = static_cast<Gather *>(u);
  // The previous element must go out before its name and attributes are overwritten; this also
  // delivers a parent ahead of its children.
  flush(g);
  g->name = name;
  g->attrs.clear();
  g->pending = true;
  return 0;
}

int32_t gather_attribute(void *u, void *, uintptr_t, int32_t, const char *name, const char *value) {
  Gather *g = static_cast<Gather *>(u);
  // Name and value are always added together, which keeps the list even for the halving in flush.
  g->attrs.push_back(name);
  g->attrs.push_back(value);
  return 0;
}

int32_t gather_end(void *u, void *, uintptr_t, int32_t, const char *) {
  // For an element that had children this does nothing, as the first child's start already
  // delivered it.
  flush(static_cast<Gather *>(u));
  return 0;
}

// The documents are small: one larger than this is refused unread.
#define DOCUMENT_MAX (1u << 20)

// Runs the reader over a buffer with Gather between it and the element handler. Elements are
// handled as they are read, so the handler may have seen part of a document that ends in an error;
// callers judge by the result.
int32_t parse(const char *data, int32_t length, void *user, xml_start_attr_callback start) {
  xml_service *x = create_xml_service();
  if (x == nullptr) return XML_SERVICE_ERR_NO_PARSER;
  Gather g{user, start, "", {}, false};
  int32_t ret =
      read_xml_buffer(x, data, length, &g, gather_start, gather_end, gather_attribute, nullptr);
  // Delivers an element still pending when the reader stopped, for instance in a document that
  // breaks off inside it.
  flush(&g);
  destroy_xml_service(x);
  return ret;
}

// Reads the file into memory and gives it to parse. Reading stops as soon as the text passes the
// limit, so at most one 8,192-byte block too much is held.
int32_t parse_file(const char *path, void *user, xml_start_attr_callback start) {
  FILE *f = fopen(path, "rb");
  if (f == nullptr) return XML_SERVICE_ERR_OPEN;
  std::string text;
  char buf[8192];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0 && text.size() <= DOCUMENT_MAX) text.append(buf, n);
  fclose(f);
  // Exactly 1,048,576 bytes still pass. The limit also keeps the length within int32_t for the
  // cast below.
  if (text.size() > DOCUMENT_MAX) return XML_SERVICE_ERR_READ;
  return parse(text.data(), int32_t(text.size()), user, start);
}

// ---- Fetches --------------------------------------------------------------------------------

struct FetchRequest {
  // Selects both the status mapping in fetch_done and the handler that receives the answer.
  int32_t event_id = 0;
  int32_t status = 0;  // job
  std::string folder;  // the home folder
  std::string name;    // the file's name in it
  LastModifyRecord record{};
};

// Only the settings fetch uses this mapping: 304 gives FETCH_UNCHANGED, while 500 gives
// FETCH_HTTP_OTHER.
int32_t map_config_status(uint32_t code) {
  switch (code) {
    case 200:
      return FETCH_OK;
    case 304:
      return FETCH_UNCHANGED;
    case 9244:
      return FETCH_ENGINE_9244;
    default:
      // 403 and 404 answer an error page: never taken for the document.
      return FETCH_HTTP_OTHER;
  }
}

void fetch_free(void *param) {
  delete static_cast<FetchRequest *>(param);
}

// Hands the request over together with its release function; the caller must not touch it
// afterwards.
void post_answer(FetchRequest *req) {
  service_post_event(g_answer_widget, req->event_id, req, fetch_free);
}

// Job end (manager thread): only the request record is touched, then it crosses to the UI.
void fetch_done(void *user, int32_t result, uint32_t http_status, const char *lm) {
  FetchRequest *req = static_cast<FetchRequest *>(user);
  if (req->event_id == APP_SETTING_EVENT_CONFIG) {
    req->status = http_status == SERVICE_NO_STATUS ? FETCH_FAILED : map_config_status(http_status);
    if (req->status == FETCH_OK) {
      // Kept only for a 200, since the record is written only once the new document has been
      // adopted.
      snprintf(req->record.last_modified, sizeof req->record.last_modified, "%s", lm);
    }
  } else {
    // The host table has no unchanged state: every code but 200, a 304 included, gives
    // FETCH_HTTP_OTHER.
    req->status = http_status == 200 ? FETCH_OK : FETCH_HTTP_OTHER;
  }
  // A 200 whose transfer still ended in an error must not pass as a document; the other statuses
  // stand as they are.
  if (result != 0 && req->status == FETCH_OK) req->status = FETCH_FAILED;
  post_answer(req);
}

void tell(int32_t event_id, int32_t status) {
  if (g_listener != nullptr) g_listener(event_id, status);
}

int32_t on_config_answer(widget *, int32_t, void *param, int32_t *) {
  FetchRequest *req = static_cast<FetchRequest *>(param);
  std::string file = req->folder + req->name;
  std::string got = file + ".tmp";
  if (req->status == FETCH_OK) {
    if (!movie_data_file_exists(got)) {
      req->status = FETCH_NO_FILE;
    } else if (gp_app_setting != nullptr) {
      // Only a document that parses replaces the stored one and the values in force.
      AppSetting parsed = *gp_app_setting;
      // The parse starts from copies of the values in force, so an element missing from the new
      // document keeps its present value and does not fall back to the default.
      AppSettingProcessValues values = g_values;
      // The rename runs only after a successful parse, and the copies are adopted only after both,
      // so the stored file and the values in memory change together.
      if (read_app_config_from_xml(got.c_str(), &parsed, &values) != 0 ||
          rename(got.c_str(), file.c_str()) != 0) {
        req->status = FETCH_PARSE_FAILED;
      } else {
        *gp_app_setting = parsed;
        g_values = values;
        vzm_set_cdn_mode(values.enable_cdn, values.enable_cdn_threshold,
                         values.disable_cdn_threshold);
        snprintf(req->record.name, sizeof req->record.name, "%s", APP_SETTING_FILE);
        req->record.time = 0;
        last_modify_set_modify_time(&req->record);
      }
    }
  }
  // Clears away a refused or left-over download; after a successful rename nothing is left under
  // this name.
  unlink(got.c_str());
  tell(APP_SETTING_EVENT_CONFIG, req->status);
  return 0;
}

struct PairList {
  std::vector<HostTablePair> pairs;
};

void keep_pair(void *user, const HostTablePair *p) {
  // Unusable pairs are dropped one by one without failing the document. The rest are copied, as
  // the parser reuses its pair.
  if (host_table_pair_is_usable(p)) static_cast<PairList *>(user)->pairs.push_back(*p);
}

int32_t on_host_answer(widget *, int32_t, void *param, int32_t *) {
  FetchRequest *req = static_cast<FetchRequest *>(param);
  std::string file = req->folder + req->name;
  std::string got = file + ".tmp";
  if (req->status == FETCH_OK) {
    if (!movie_data_file_exists(got)) {
      // read_domain_config_from_xml both checks the document and passes its pairs on, so no
      // separate step to adopt them follows.
      req->status = FETCH_NO_FILE;
    } else if (read_domain_config_from_xml(got.c_str()) != 0 ||
               rename(got.c_str(), file.c_str()) != 0) {
      req->status = FETCH_PARSE_FAILED;
    }
  }
  unlink(got.c_str());
  tell(APP_SETTING_EVENT_HOST, req->status);
  return 0;
}

// A request for a file of the home folder whose answer comes as event_id; null when memory is
// short.
FetchRequest *new_fetch(int32_t event_id, const std::string &home, const char *name) {
  FetchRequest *req = new (std::nothrow) FetchRequest;
  if (req == nullptr) return nullptr;
  req->event_id = event_id;
  req->folder = home;
  req->name = name;
  return req;
}

// Downloads a file of the home folder from a server's base address.
int32_t fetch_file(int32_t event_id, const std::string &base, const std::string &home,
                   const char *name) {
  FetchRequest *req = new_fetch(event_id, home, name);
  if (req == nullptr) return QV_ERR_OUT_OF_MEMORY;
  int32_t ret = service_get_file(base + name, home, name, MOVIE_DATA_FRAME_MAX, fetch_done, req);
  // A fetch that did not start leaves the request here to be freed; a started one owns it until
  // fetch_done.
  if (ret != 0) delete req;
  return ret;
}

// Can be called repeatedly: it returns at once while the widget lives and builds a new one
// otherwise.
bool make_answer_widget(void) {
  // A framework that was taken down took the widget with it.
  if (g_answer_widget != nullptr && is_widget_internal_id_valid(g_answer_widget_id)) return true;
  g_answer_widget = nullptr;
  rect r{0, 0, 0, 0};
  g_answer_widget = create_widget(0, nullptr, &r, 0, WIDGET_ATTR_NO_VIEW, WIDGET_TYPE_PLAIN);
  if (g_answer_widget == nullptr) return false;
  g_answer_widget_id = g_answer_widget->internal_id;
  if (connect_event(g_answer_widget, APP_SETTING_EVENT_CONFIG, nullptr, on_config_answer, 1) != 0 ||
      connect_event(g_answer_widget, APP_SETTING_EVENT_HOST, nullptr, on_host_answer, 1) != 0) {
    // A widget with only one of its handlers connected would lose answers, so it is given up and
    // the next call tries again.
    destroy_widget(g_answer_widget);
    g_answer_widget = nullptr;
    return false;
  }
  return true;
}

// The catalogue pictures' refresh span comes from the settings in force.
int64_t poster_span(void) {
  // Looks at the record on each call, so a span from a newly adopted document counts without
  // registering again.
  return get_update_poster_time_span(gp_app_setting);
}

// Subtracts the smaller from the larger because unsigned subtraction would wrap: 100 and 3800 give
// 3700 in either order, so a record dated ahead of the clock also ages out.
int64_t distance(uint64_t a, uint64_t b) {
  return a > b ? int64_t(a - b) : int64_t(b - a);
}

}  // namespace

int32_t app_setting_create(void) {
  // A second call keeps the existing record and its contents.
  if (gp_app_setting != nullptr) return 0;
  gp_app_setting = static_cast<AppSetting *>(calloc(1, sizeof(AppSetting)));
  return gp_app_setting == nullptr ? QV_ERR_OUT_OF_MEMORY : 0;
}

// Puts the defaults in place first, so that the stored document only has to name what differs from
// them.
int32_t app_setting_init(AppSetting *setting) {
  if (setting == nullptr) return -1;
  set_defaults(setting);
  g_values = AppSettingProcessValues{-1, 0, 0, 0};
  // A failure here is not fatal, as both update calls try again before they fetch.
  make_answer_widget();
  // Only the process-wide record may drive the poster span, since poster_span reads that one.
  if (setting == gp_app_setting) movie_data_set_poster_span(poster_span);
  std::string file = home_folder() + APP_SETTING_FILE;
  if (!home_folder().empty() && movie_data_file_exists(file)) {
    // Read into a copy, so that a document that does not parse leaves the process values at the
    // defaults set above.
    AppSettingProcessValues values = g_values;
    if (read_app_config_from_xml(file.c_str(), setting, &values) == 0) {
      g_values = values;
      vzm_set_cdn_mode(values.enable_cdn, values.enable_cdn_threshold,
                       values.disable_cdn_threshold);
    }
  }
  return 0;
}

// Takes a record allocated with calloc, as app_setting_create does, because it is released with
// free.
int32_t app_setting_destroy(AppSetting *setting) {
  // The framework may have taken the widget down already; the id check avoids destroying it twice.
  if (g_answer_widget != nullptr && is_widget_internal_id_valid(g_answer_widget_id))
    destroy_widget(g_answer_widget);
  g_answer_widget = nullptr;
  free(setting);
  if (setting == gp_app_setting) {
    gp_app_setting = nullptr;
    movie_data_set_poster_span(nullptr);
  }
  return 0;
}

int32_t app_setting_update(void) {
  std::string home = home_folder();
  if (home.empty()) return -1;
  if (!make_answer_widget()) return QV_ERR_OUT_OF_MEMORY;
  LastModifyRecord record{};
  // A time of 0 counts as never fetched.
  bool recorded = last_modify_read_record(APP_SETTING_FILE, &record) == 0 && record.time != 0;
  // The server is spared only if the file exists, its fetch is recorded and the record is younger
  // than the span: 3,599 seconds answers as unchanged, 3,600 asks again.
  if (movie_data_file_exists(home + APP_SETTING_FILE) && recorded &&
      distance(record.time, movie_data_now()) < APP_SETTING_REFRESH_SPAN_S) {
    FetchRequest *req = new_fetch(APP_SETTING_EVENT_CONFIG, home, APP_SETTING_FILE);
    if (req == nullptr) return QV_ERR_OUT_OF_MEMORY;
    req->status = FETCH_UNCHANGED;
    // The answer still comes through the event, so the listener hears of it the same way as after
    // a download.
    post_answer(req);
    return 0;
  }
  std::string base;
  if (service_server("server.catalogue", &base) != 0) return 1;
  return fetch_file(APP_SETTING_EVENT_CONFIG, base, home, APP_SETTING_FILE);
}

// Has no refresh rule: each call that finds a server starts a download.
int32_t domain_ip_config_update(void) {
  std::string home = home_folder();
  if (home.empty()) return -1;
  if (!make_answer_widget()) return QV_ERR_OUT_OF_MEMORY;
  std::string base;
  if (service_server("server.host_table", &base) != 0) return 1;
  return fetch_file(APP_SETTING_EVENT_HOST, base, home, APP_SETTING_HOST_FILE);
}

int32_t get_conf_high_quality_flag(const AppSetting *s) {
  return s != nullptr ? s->high_quality_flag : 0;
}
int32_t get_load_min_timeout(const AppSetting *s) {
  return s != nullptr ? s->loading_min_timeout : 2;
}
int32_t get_load_max_timeout(const AppSetting *s) {
  return s != nullptr ? s->loading_max_timeout : 5;
}
int32_t get_update_poster_time_span(const AppSetting *s) {
  return s != nullptr ? s->update_poster_time_span : 86400;
}
int32_t get_play_video_ads_span(const AppSetting *s) {
  return s != nullptr ? s->play_video_ads_span : 0;
}
const char *get_loading_bg_url(const AppSetting *s) {
  return s != nullptr ? s->loading_bg : "";
}
const char *get_loading_gif_url(const AppSetting *s) {
  return s != nullptr ? s->loading_gif_url : "";
}
int32_t get_loading_gif_visible(const AppSetting *s) {
  return s != nullptr ? s->loading_gif_visible : 1;
}
int32_t get_loading_gif_left(const AppSetting *s) {
  return s != nullptr ? s->loading_gif_left : 0;
}
int32_t get_loading_gif_top(const AppSetting *s) {
  return s != nullptr ? s->loading_gif_top : 0;
}
int32_t get_download_limit_speed(const AppSetting *s) {
  // The limit lives in g_values; the record only decides whether there are settings at all.
  return s != nullptr ? g_values.download_speed : -1;
}
AppSettingProcessValues app_setting_process_values(void) {
  return g_values;
}

// Fills the caller's record and values in place, even when it returns an error. Pass copies if the
// old contents must survive; g_values is not touched.
int32_t app_setting_parse_buffer(const char *data, int32_t length, AppSetting *s,
                                 AppSettingProcessValues *values) {
  if (data == nullptr || s == nullptr || values == nullptr) return QV_ERR_INVALID_ARGUMENT;
  ConfigParse p{s, values};
  return parse(data, length, &p, config_element);
}

int32_t read_app_config_from_xml(const char *path, AppSetting *s, AppSettingProcessValues *values) {
  if (path == nullptr || s == nullptr || values == nullptr) return QV_ERR_INVALID_ARGUMENT;
  ConfigParse p{s, values};
  return parse_file(path, &p, config_element);
}

// Passes on every pair it finds, usable or not; filtering with host_table_pair_is_usable is up to
// the callback.
int32_t host_table_parse_buffer(const char *data, int32_t length,
                                void (*pair)(void *, const HostTablePair *), void *user) {
  if (data == nullptr || pair == nullptr) return QV_ERR_INVALID_ARGUMENT;
  HostParse p;
  p.pair = pair;
  p.user = user;
  return parse(data, length, &p, host_element);
}

bool host_table_pair_is_usable(const HostTablePair *p) {
  if (p == nullptr || !service_text_is_clean(p->name)) return false;
  in_addr a{};
  return inet_pton(AF_INET, p->address, &a) == 1;
}

int32_t read_domain_config_from_xml(const char *path) {
  if (path == nullptr || !movie_data_file_exists(path)) return -1;
  PairList list;
  HostParse p;
  p.pair = keep_pair;
  p.user = &list;
  int32_t ret = parse_file(path, &p, host_element);
  // The pairs were only collected so far, so a broken document leaves the download manager's table
  // as it was.
  if (ret != 0) return ret;
  // Clearing first drops hosts that the document no longer lists; a valid document without usable
  // pairs empties the table.
  vzm_clean_host();
  for (const HostTablePair &pair : list.pairs) vzm_set_host_ip(pair.name, pair.address);
  return 0;
}

void app_setting_set_home_folder(const char *folder) {
  // An empty string makes home_folder fall back to the program's folder.
  g_home = folder != nullptr ? folder : "";
}

void app_setting_set_answer_listener(void (*listener)(int32_t, int32_t)) {
  g_listener = listener;
}
