// Advertisement reports and records. Every display and click of an ad is reported by a body-less
// POST, to the service's ad server (the report address the catalogue documents give, then "&c=1"
// for a click or "&c=0" for a display, the played length for a video ad, and the common query
// suffix) or to the advertiser's tracking address. An own report that is not delivered (job
// result 0 with a 200 answer) waits with its full URL in the queue "ads/report_ads_list.dat" of
// the temporary folder and is resent unchanged by ad_report_all_records; a failed tracker report
// is dropped. The records of downloaded ads ("ads/ad_list.dat") let the client delete an ad's
// download task and files when the service declares the ad invalid.
//
// Threads: UI thread; the report's job ends on the engine thread, which only fills the request
// and posts event 1880.
#pragma once
#include <cstdint>

#define AD_EVENT_REPORTED 1880
#define AD_REPORT_ENTRY_SIZE 228
#define AD_REPORT_URL_SIZE 208
#define AD_RECORD_SIZE 20
#define AD_SUFFIX_SIZE 256
#define AD_REPORT_QUEUE_FILE "report_ads_list.dat"
#define AD_RECORD_FILE "ad_list.dat"
#define AD_FOLDER "ads/"

struct ad_report_entry {
  int32_t ad_id;                 // 0 for the loading-screen ad
  int32_t kind;                  // 1 loading screen, 2 and 4 home-page lists, 3 video ad
  int32_t report_mode;           // 0 click ("&c=1"), else display ("&c=0")
  int32_t tracker;               // 1: report to the ad's tracking address
  int32_t play_len;              // kind 3
  char url[AD_REPORT_URL_SIZE];  // literal URL of a queued report, else ""
  int32_t user_data;             // in memory only
};

struct ad_record {
  int32_t ad_id;
  int32_t flags;  // bit 0 and 1: a download task holds the ad's video / cached files
  int32_t task_id;
  int32_t extra[2];
};

struct ad_report_result {
  int32_t status;  // 0 delivered
  int32_t user_data;
  const ad_report_entry *entry;
};
typedef void (*ad_report_callback)(const ad_report_result *result);

int32_t ad_create(void);
// Builds the query suffix and the answer widget, and lends the catalogue service the record
// calls. -1 without a service or a peer id.
int32_t ad_init(void);
int32_t ad_uninit(void);
int32_t ad_destroy(void);

// The report's URL: 0 and the URL ("" when it came out empty), -1 when none can be built.
int32_t ad_report_url(const ad_report_entry *entry, char *out, int32_t size);
// 0 sent (or nothing to send), 1624 for a null entry, -1 without a service or URL, else the
// manager's error. Without a callback, an own report that fails is queued.
int32_t ad_report_record(const ad_report_entry *entry, ad_report_callback callback);
int32_t ad_add_report_record(const ad_report_entry *entry);
int32_t ad_get_report_records(ad_report_entry *out, int32_t capacity, int32_t *count);
int32_t ad_delete_report_record(int32_t ad_id);
int32_t ad_report_all_records(void);

int32_t ad_add_record(const ad_record *record);
int32_t ad_get_records(ad_record *out, int32_t capacity, int32_t *count);
int32_t ad_get_record(int32_t ad_id, ad_record *out);
int32_t ad_delete_record(int32_t ad_id);
// Destroys the ad's download task with its files (flag bits 0 or 1), deletes its record and the
// folder "ads/<id>/" of the temporary folder. 0 also without a record.
int32_t ad_delete_cache(int32_t ad_id);

// A listener told of every report's end after its callback ran or it was queued (UI thread;
// null for none).
void ad_set_report_listener(void (*listener)(const ad_report_entry *entry, int32_t status));

// The 228 bytes of an entry and back.
void ad_report_entry_encode(const ad_report_entry *e, char out[AD_REPORT_ENTRY_SIZE]);
void ad_report_entry_decode(const char in[AD_REPORT_ENTRY_SIZE], ad_report_entry *e);
