// Ad reports, their queue and the records of downloaded ads.
#include "ad_report.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <new>
#include <string>
#include <vector>

#include "common/qv_define.h"
#include "event/event.h"
#include "event/event_dispatcher.h"
#include "event/event_process.h"
#include "interface/qv_device.h"
#include "movie_data_service.h"
#include "service_jobs.h"
#include "vzm/vz_interface/vz_task_calls.h"
#include "vzm/vz_task_manager.h"
#include "widget/widget.h"

namespace {

namespace fs = std::filesystem;

// State kept between ad_create and ad_destroy: suffix is the tail put on built report URLs, and
// answer_widget receives the event that a finished report posts. The widget exists only from
// ad_init to ad_uninit, and ad_report_record refuses to send without it.
struct AdService {
  std::string suffix;
  widget *answer_widget = nullptr;
};
AdService *g_ad = nullptr;
void (*g_listener)(const ad_report_entry *, int32_t) = nullptr;

// One report in flight. It owns copies of the entry and the URL, so the caller's entry may go away
// while the job still runs.
struct ReportRequest {
  // Starts as not delivered, so a failure path needs no assignment of its own.
  int32_t status = 1;  // job: 0 once delivered
  ad_report_entry entry{};
  ad_report_callback callback = nullptr;
  std::string url;  // as sent
};

// Stores the value lowest byte first whatever the host's byte order: 258 becomes 02 01 00 00. The
// unsigned cast makes negative values shift as plain bit patterns, so -1 becomes four FF bytes.
void put32(char *p, int32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = char((uint32_t(v) >> (8 * i)) & 0xFF);
}
int32_t get32(const char *p) {
  uint32_t v = 0;
  // Without the uint8_t cast a byte of 0x80 or more could be sign-extended and overwrite the
  // higher bytes.
  for (int i = 0; i < 4; ++i) v |= uint32_t(uint8_t(p[i])) << (8 * i);
  return int32_t(v);
}

// Five 32-bit values in a fixed order. The ad id must stay first, because find_ad compares the
// first four bytes of a node.
void record_encode(const ad_record &r, char out[AD_RECORD_SIZE]) {
  put32(out, r.ad_id);
  put32(out + 4, r.flags);
  put32(out + 8, r.task_id);
  put32(out + 12, r.extra[0]);
  put32(out + 16, r.extra[1]);
}
ad_record record_decode(const char in[AD_RECORD_SIZE]) {
  return ad_record{get32(in), get32(in + 4), get32(in + 8), {get32(in + 12), get32(in + 16)}};
}

std::string ads_folder(void) {
  return service_temporary_folder() + AD_FOLDER;
}
std::string queue_file(void) {
  return ads_folder() + AD_REPORT_QUEUE_FILE;
}
std::string record_file(void) {
  return ads_folder() + AD_RECORD_FILE;
}

// A line break inside the URL could end the request line and begin a header of its own, so
// ad_report_url refuses such a URL.
bool url_is_clean(const std::string &url) {
  for (char c : url)
    if (c == '\r' || c == '\n') return false;
  return true;
}

void request_free(void *param) {
  delete static_cast<ReportRequest *>(param);
}

// Job end (engine thread).
void report_done(void *user, int32_t result, uint32_t http_status, const char *) {
  ReportRequest *req = static_cast<ReportRequest *>(user);
  // Both the transfer and the HTTP answer must succeed; an answer of 204, for example, still
  // counts as not delivered.
  if (result == 0 && http_status == 200) req->status = 0;
  widget *target = g_ad != nullptr ? g_ad->answer_widget : nullptr;
  // The request goes on with the event, together with request_free as the function that deletes
  // it; it must not be touched here afterwards.
  service_post_event(target, AD_EVENT_REPORTED, req, request_free);
}

// Ends a report in one of two ways: a caller with a callback gets the result and decides for
// itself, while a failed report without one may be queued. Trackers and entries that already
// carried a URL are not queued here.
int32_t on_reported(widget *, int32_t, void *param, int32_t *) {
  ReportRequest *req = static_cast<ReportRequest *>(param);
  if (req->callback != nullptr) {
    // The result points into the request, so a callback must copy what it wants to keep.
    ad_report_result r{req->status, req->entry.user_data, &req->entry};
    req->callback(&r);
  } else if (req->status != 0 && req->entry.tracker != 1 && req->entry.url[0] == '\0') {
    // An own report that was not delivered waits in the queue with the URL it was sent with.
    ad_report_entry queued = req->entry;
    // With the URL stored, a later resend takes the ready-made branch of ad_report_url and repeats
    // the same text. A URL too long for the field is left out, and the resend then builds it anew.
    if (req->url.size() < AD_REPORT_URL_SIZE)
      memcpy(queued.url, req->url.c_str(), req->url.size() + 1);
    ad_add_report_record(&queued);
  }
  if (g_listener != nullptr) g_listener(&req->entry, req->status);
  return 0;
}

// Callback for entries sent from the queue: delivery removes the entry, while a failure leaves it
// in the file for the next ad_report_all_records.
void resent(const ad_report_result *r) {
  if (r->status == 0) ad_delete_report_record(r->entry->ad_id);
}

// The catalogue service's view of the records.
int32_t hook_get_records(int32_t *ids, int32_t capacity) {
  // First call counts, second fills. The second call sets count again, so the loop covers just the
  // records really read.
  int32_t count = 0;
  if (ad_get_records(nullptr, 0, &count) != 0 || count == 0) return 0;
  std::vector<ad_record> records(static_cast<size_t>(count));
  ad_get_records(records.data(), count, &count);
  int32_t n = 0;
  for (int32_t i = 0; i < count && n < capacity; ++i) ids[n++] = records[size_t(i)].ad_id;
  return n;
}
void hook_add_record(int32_t ad_id, int32_t kind) {
  // The kind is stored as the flag bits, so kinds 1 and 2 reported for the same ad end up as one
  // record with flags 3.
  ad_record r{ad_id, kind, 0, {0, 0}};
  ad_add_record(&r);
}

// Walks the nodes of a tree file of fixed-size nodes: visit answers true to stop. -1 at a node
// of the wrong size, 1 when the file does not exist.
template <typename Visit>
int32_t walk(ServiceTree &tree, const std::string &path, uint32_t size, Visit visit) {
  // Opened without creating, so merely looking something up leaves no empty file behind.
  if (tree.open(path, false) != QV_SUCCESS) return 1;
  std::vector<uint32_t> ids;
  int32_t ret = tree.children(&ids);
  if (ret != QV_SUCCESS) return ret;
  // One buffer serves all nodes; visit must decode or copy what it needs before it returns.
  std::vector<char> data(size);
  for (uint32_t id : ids) {
    if (tree.read(id, data.data(), size) != QV_SUCCESS) return -1;
    if (visit(id, data.data())) break;
  }
  return 0;
}

// The node whose first four bytes hold ad_id (0: none) in a tree file of fixed-size nodes, with
// walk's answer.
int32_t find_ad(ServiceTree &tree, const std::string &path, uint32_t size, int32_t ad_id,
                uint32_t *node) {
  *node = 0;
  // Stops at the first match and leaves the tree open, so that the caller can remove the node
  // through the same tree once the walk is over.
  return walk(tree, path, size, [&](uint32_t id, const char *data) {
    if (get32(data) != ad_id) return false;
    *node = id;
    return true;
  });
}

// Decodes the nodes of a tree file into out, at most capacity of them; with out null, counts
// them. A missing file holds none.
template <typename Record, typename Decode>
int32_t collect(const std::string &path, uint32_t size, Record *out, int32_t capacity,
                int32_t *count, Decode decode) {
  // Callers use it twice, first with out null to learn the count and then with an array of that
  // size. With capacity 2 and three nodes, the third visit stops the walk and count stays 2.
  if (count == nullptr) return QV_ERR_INVALID_ARGUMENT;
  *count = 0;
  ServiceTree tree;
  int32_t ret = walk(tree, path, size, [&](uint32_t, const char *data) {
    if (out == nullptr) {
      ++*count;
      return false;
    }
    if (*count >= capacity) return true;
    decode(data, &out[(*count)++]);
    return false;
  });
  return ret == 1 ? 0 : ret;
}

}  // namespace

// Writes the 20 bytes of numbers and then the whole URL field, including whatever follows its
// terminator. user_data is not stored, so an entry read back from the queue has it zeroed.
void ad_report_entry_encode(const ad_report_entry *e, char out[AD_REPORT_ENTRY_SIZE]) {
  put32(out, e->ad_id);
  put32(out + 4, e->kind);
  put32(out + 8, e->report_mode);
  put32(out + 12, e->tracker);
  put32(out + 16, e->play_len);
  memcpy(out + 20, e->url, AD_REPORT_URL_SIZE);
  // Forces a terminator: a URL that fills the entire field loses its last byte.
  out[20 + AD_REPORT_URL_SIZE - 1] = '\0';
}

void ad_report_entry_decode(const char in[AD_REPORT_ENTRY_SIZE], ad_report_entry *e) {
  *e = ad_report_entry{};
  e->ad_id = get32(in);
  e->kind = get32(in + 4);
  e->report_mode = get32(in + 8);
  e->tracker = get32(in + 12);
  e->play_len = get32(in + 16);
  memcpy(e->url, in + 20, AD_REPORT_URL_SIZE);
  // The bytes come from a file, so the terminator is set here rather than relied on.
  e->url[AD_REPORT_URL_SIZE - 1] = '\0';
}

int32_t ad_create(void) {
  if (g_ad != nullptr) return -1;
  g_ad = new (std::nothrow) AdService;
  return g_ad == nullptr ? QV_ERR_OUT_OF_MEMORY : 0;
}

// Needs ad_create first and an engine that already has a peer id. The hooks are set last, once the
// widget and its event are in place.
int32_t ad_init(void) {
  if (g_ad == nullptr) return -1;
  const char *peer = vzm_get_peerid();
  if (peer == nullptr) return -1;
  char os[256] = "";
  qv_get_os(os, sizeof os);
  std::string suffix =
      std::string("&ver=") + MOVIE_DATA_CLIENT_VERSION + "&peerid=" + peer + "&ios=" + os;
  if (suffix.size() > AD_SUFFIX_SIZE - 1) suffix.resize(AD_SUFFIX_SIZE - 1);
  g_ad->suffix = suffix;
  rect r{0, 0, 0, 0};
  g_ad->answer_widget = create_widget(0, nullptr, &r, 0, WIDGET_ATTR_NO_VIEW, WIDGET_TYPE_PLAIN);
  if (g_ad->answer_widget == nullptr ||
      connect_event(g_ad->answer_widget, AD_EVENT_REPORTED, nullptr, on_reported, 1) != 0) {
    // Also destroys the widget when only connecting the event failed.
    ad_uninit();
    return -1;
  }
  MovieDataAdHooks hooks{hook_get_records, hook_add_record};
  movie_data_set_ad_hooks(&hooks);
  return 0;
}

// Undoes ad_init but keeps the AdService, so ad_init can be called again; ad_destroy frees the
// object itself and does not destroy the widget, so this must come before it.
int32_t ad_uninit(void) {
  if (g_ad == nullptr) return -1;
  movie_data_set_ad_hooks(nullptr);
  if (g_ad->answer_widget != nullptr) destroy_widget(g_ad->answer_widget);
  g_ad->answer_widget = nullptr;
  return 0;
}

int32_t ad_destroy(void) {
  delete g_ad;
  g_ad = nullptr;
  return 0;
}

// Picks the URL from one of three sources, in this order: the tracker address, the URL stored in
// the entry, or one built from the catalogue's address. Only the built one gets parameters: kind 3
// with report_mode 0 and play_len 15 adds "&c=1&play_len=15" and then the suffix.
int32_t ad_report_url(const ad_report_entry *entry, char *out, int32_t size) {
  if (entry == nullptr || out == nullptr || size <= 0) return QV_ERR_INVALID_ARGUMENT;
  if (g_ad == nullptr) return -1;
  out[0] = '\0';
  std::string url;
  if (entry->tracker == 1) {
    char buffer[1024];
    if (movie_data_get_other_ad_report_url(buffer, sizeof buffer, entry->ad_id, entry->kind,
                                           entry->report_mode == 0 ? 1 : 0) != 0)
      return -1;
    url = buffer;
  } else if (entry->url[0] != '\0') {
    // The length is bounded by the field because a caller's entry may lack a terminator.
    url.assign(entry->url, strnlen(entry->url, AD_REPORT_URL_SIZE));
  } else {
    if (entry->kind != 2 && entry->kind != 3 && entry->kind != 4) return -1;
    char buffer[1024];
    if (movie_data_get_ad_report_url(buffer, sizeof buffer, entry->ad_id, entry->kind) != 0)
      return -1;
    url = buffer;
    url += entry->report_mode == 0 ? "&c=1" : "&c=0";
    if (entry->kind == 3) url += "&play_len=" + std::to_string(entry->play_len);
    url += g_ad->suffix;
  }
  // Room for the terminator is required: with size 10 a URL of 9 characters fits and one of 10 is
  // refused, never cut.
  if (!url_is_clean(url) || int64_t(url.size()) >= size) return -1;
  memcpy(out, url.c_str(), url.size() + 1);
  return 0;
}

int32_t ad_report_record(const ad_report_entry *entry, ad_report_callback callback) {
  if (entry == nullptr) return QV_ERR_INVALID_ARGUMENT;
  if (g_ad == nullptr || g_ad->answer_widget == nullptr) return -1;
  char url[2048];
  if (ad_report_url(entry, url, sizeof url) != 0) return -1;
  // An empty address means there is nothing to report; it counts as success, and neither callback
  // nor listener is called.
  if (url[0] == '\0') return 0;
  ReportRequest *req = new (std::nothrow) ReportRequest;
  if (req == nullptr) return QV_ERR_OUT_OF_MEMORY;
  req->entry = *entry;
  req->callback = callback;
  req->url = url;
  int32_t ret = service_post(req->url, report_done, req);
  // When the job was not accepted, the request still belongs to this function; otherwise
  // report_done takes it over.
  if (ret != 0) delete req;
  return ret;
}

int32_t ad_add_report_record(const ad_report_entry *entry) {
  if (entry == nullptr) return QV_ERR_INVALID_ARGUMENT;
  std::error_code ec;
  // The folder must exist before the tree file can be created in it. An error here is not
  // examined, as the open below then fails.
  fs::create_directories(ads_folder(), ec);
  ServiceTree tree;
  int32_t ret = tree.open(queue_file(), true);
  if (ret != QV_SUCCESS) return ret;
  char data[AD_REPORT_ENTRY_SIZE];
  ad_report_entry_encode(entry, data);
  return tree.append(data, sizeof data);
}

int32_t ad_get_report_records(ad_report_entry *out, int32_t capacity, int32_t *count) {
  return collect(queue_file(), AD_REPORT_ENTRY_SIZE, out, capacity, count,
                 [](const char *data, ad_report_entry *e) { ad_report_entry_decode(data, e); });
}

int32_t ad_delete_report_record(int32_t ad_id) {
  ServiceTree tree;
  uint32_t found = 0;
  int32_t ret = find_ad(tree, queue_file(), AD_REPORT_ENTRY_SIZE, ad_id, &found);
  // No queue file means nothing to delete, which is success.
  if (ret == 1) return 0;
  if (found != 0) tree.remove(found);
  return ret;
}

// Sends from a copy of the queue in memory, so the file is not open while the resent callbacks
// delete from it.
int32_t ad_report_all_records(void) {
  int32_t count = 0;
  int32_t ret = ad_get_report_records(nullptr, 0, &count);
  if (ret != 0 || count == 0) return ret;
  std::vector<ad_report_entry> queued(static_cast<size_t>(count));
  ret = ad_get_report_records(queued.data(), count, &count);
  queued.resize(static_cast<size_t>(count));
  for (const ad_report_entry &e : queued) {
    int32_t sent = ad_report_record(&e, resent);
    // A -1, such as from an entry whose URL cannot be built, skips just that entry; other errors
    // end the run, and the remaining entries stay queued.
    if (sent != 0 && sent != -1) return sent;
  }
  return ret;
}

// Keeps one record per ad by merging flags into an existing one: stored flags 1 plus a new 2 gives
// 3.
int32_t ad_add_record(const ad_record *record) {
  if (record == nullptr) return QV_ERR_INVALID_ARGUMENT;
  std::error_code ec;
  fs::create_directories(ads_folder(), ec);
  ServiceTree tree;
  std::vector<uint32_t> ids;
  int32_t ret = tree.open_list(record_file(), &ids);
  if (ret != QV_SUCCESS) return ret;
  char data[AD_RECORD_SIZE];
  for (uint32_t id : ids) {
    if (tree.read(id, data, sizeof data) != QV_SUCCESS) return -1;
    ad_record stored = record_decode(data);
    if (stored.ad_id != record->ad_id) continue;
    // Any shared flag bit counts as already recorded, and the file is left unwritten.
    if ((stored.flags & record->flags) != 0) return 0;
    // Only the flags change; task_id and extra keep their stored values.
    stored.flags |= record->flags;
    record_encode(stored, data);
    return tree.write(id, data, sizeof data);
  }
  record_encode(*record, data);
  return tree.append(data, sizeof data);
}

int32_t ad_get_records(ad_record *out, int32_t capacity, int32_t *count) {
  return collect(record_file(), AD_RECORD_SIZE, out, capacity, count,
                 [](const char *data, ad_record *r) { *r = record_decode(data); });
}

int32_t ad_get_record(int32_t ad_id, ad_record *out) {
  if (out == nullptr) return QV_ERR_INVALID_ARGUMENT;
  ServiceTree tree;
  bool found = false;
  int32_t ret = walk(tree, record_file(), AD_RECORD_SIZE, [&](uint32_t, const char *data) {
    ad_record r = record_decode(data);
    if (r.ad_id != ad_id) return false;
    *out = r;
    found = true;
    return true;
  });
  // A missing file, an unreadable node and an unknown ad all give -1, with out left untouched.
  return ret == 0 && found ? 0 : -1;
}

int32_t ad_delete_record(int32_t ad_id) {
  ServiceTree tree;
  uint32_t found = 0;
  int32_t ret = find_ad(tree, record_file(), AD_RECORD_SIZE, ad_id, &found);
  if (ret == 1) return 0;
  if (found != 0) return tree.remove(found);
  return ret;
}

int32_t ad_delete_cache(int32_t ad_id) {
  ad_record r{};
  if (ad_get_record(ad_id, &r) == 0) {
    // The task id is known only from the record, so the task is destroyed before the record is
    // deleted. Records with neither of the two lowest flag bits have no task destroyed.
    if ((r.flags & 3) != 0) vzm_destroy_task(uint32_t(r.task_id), 1);
    ad_delete_record(ad_id);
  }
  // The folder is named by a number: it cannot leave the ads folder.
  std::string folder = ads_folder() + std::to_string(ad_id) + "/";
  std::error_code ec;
  // The trailing slash is cut off because a path ending in one would be resolved through a
  // symbolic link. Checked as ".../12", a link is seen as a link and left alone; only a real
  // directory is removed.
  if (fs::is_directory(fs::symlink_status(folder.substr(0, folder.size() - 1), ec)))
    fs::remove_all(folder, ec);
  return 0;
}

// The listener hears of each finished report after its callback or queueing, with status 0 for
// delivered; null turns it off.
void ad_set_report_listener(void (*listener)(const ad_report_entry *, int32_t)) {
  g_listener = listener;
}
