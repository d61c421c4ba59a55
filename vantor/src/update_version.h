// The version check: each activation of the main window evaluates the answer that an earlier
// run downloaded ("version_control.xml" in the temporary folder) and, when the service asks this
// version to upgrade, shows a full-screen prompt once per run; then it downloads a fresh answer
// from the service server ("server.service", "ipad_version?") for the next time. The download
// lands in "version_control.xml.tmp" and replaces the answer only after a 200, so a failed one
// leaves the previous answer in place.
//
// Prompt kinds: 1 and 2 may be declined ("使用旧版" closes the prompt), 3 may not (only the
// upgrade button, which opens the latest URL through the platform's URL call and leaves the
// prompt up).
//
// Threads: UI thread; the download's end runs on the manager thread and only renames its file.
#pragma once
#include <cstdint>

#include "widget/widget.h"
#include "window/window.h"

#define UPDATE_WINDOW_ID 849000
#define UPDATE_BUTTON_ID 70014
#define UPDATE_ANSWER_FILE "version_control.xml"
#define UPDATE_UPGRADE_CAPTION "去iTunes升级"
#define UPDATE_DECLINE_CAPTION "使用旧版"
// The setting naming the address the upgrade button opens (the answer's latest URL when empty).
#define UPDATE_URL_SETTING "update.url"
// Where the answer's message is drawn (window points).
#define UPDATE_MESSAGE_LEFT 0
#define UPDATE_MESSAGE_TOP 325
#define UPDATE_MESSAGE_RIGHT 1024
#define UPDATE_MESSAGE_BOTTOM 370

struct VersionRecord {
  window *owner;  // always none
  char *latest_version;
  char *this_version;
  int32_t value;  // the prompt kind
  char *data;
  char *latest_url;
  char *message;
  char *introduction;
  char *description;
  bool complete;  // the "version_control" element ended
};

// 1 for a null window; otherwise the download call's result (0 when handed over; 1 when the
// service server is unset).
int32_t update_version_infomation(window *main_window);
// Shows the prompt for kinds 1 to 3 unless one was shown in this run; 0.
int32_t update_pop_window(const VersionRecord *record);

// Parses an answer into a zeroed record (the fuzz target's entry); the XML reader's result.
int32_t update_version_parse_buffer(const char *data, int32_t length, VersionRecord *record);
int32_t update_version_parse_file(const char *path, VersionRecord *record);
void update_version_record_clean(VersionRecord *record);

// A listener told on the manager thread when a download ended and its file was placed (tests;
// null for none). Set it while no download runs.
void update_version_set_download_listener(void (*listener)(int32_t result, uint32_t http_status));

// The prompt while it is up (null otherwise), and a fresh run's state (tests).
window *update_prompt_window(void);
void update_version_new_run(void);
