// The Wi-Fi transfer window: a modal window over the local window that runs the transfer server
// while it is open, shows the three ways to send videos from a PC (the upload page's address,
// the PC client's connection code, the desktop-sync steps) and logs every upload with its sizes,
// progress and time. Finished uploads go to the local library; unfinished ones are kept in the
// tree file "wifi_unfinished_file_info.dat" so that the PC client can continue them; files in
// the upload folder that nobody recorded move to the documents folder.
//
// Threads: UI thread, except wifi_func_callback_4_server (server thread: it only copies the
// event and posts it to the window).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

struct window;
struct widget;
struct http_file_event;

#define WIFI_RES_FILE "wifi_wnd_res.xml"
#define WIFI_UNFINISHED_FILE "wifi_unfinished_file_info.dat"
#define WIFI_UNFINISHED_NODE "wifi_unfinished_task"
#define WIFI_HIDE_CONFIRM_KEY "wifi_hide_confirm_wnd"
// The help host setting: "查看详情" opens its page only when it is set.
#define WIFI_HELP_HOST_KEY "server.help"
#define WIFI_HELP_PAGE "/ipad/help/file_transmission_flash.html"
#define WIFI_EVENT_UPLOAD 1360
#define WIFI_CODE_ALPHABET "23456789ABCDEFGHJKLMNPQRSTUVWXYZ"
#define WIFI_FIRST_PORT 15642
#define WIFI_UNKNOWN_CID "1234567890123456789012345678901234567890"

// Widget ids (children of the window unless noted).
enum {
  WIFI_ID_CLOSE = 6001,
  WIFI_ID_TABPAGE = 6002,
  WIFI_ID_ADDRESS = 6003,  // in the browser tab's body
  WIFI_ID_CODE = 6004,     // in the PC-client tab's body
  WIFI_ID_DETAILS = 6005,  // "查看详情", in the PC-client tab's body
  WIFI_ID_LOG = 6006,      // the transfer log; its list view has WIFI_ID_LIST
  WIFI_ID_LIST = 6007,
  WIFI_ID_ROW = 6010,  // a row of the list; its children:
  WIFI_ID_ROW_NAME = 6011,
  WIFI_ID_ROW_STATE = 6012,
  WIFI_ID_ROW_DELETE = 6013,
  // The confirmation window's children.
  WIFI_ID_CONFIRM_CHECK = 6020,
  WIFI_ID_CONFIRM_STOP = 6021,
  WIFI_ID_CONFIRM_CANCEL = 6022,
};

// One row of the transfer log.
struct wifi_item {
  char name[1024];
  uint32_t start_time;  // when data last started to flow (0 while idle)
  uint32_t end_time;
  uint32_t elapsed;  // seconds over earlier openings and pauses
  uint32_t mode;     // the event's mode; 0 for an item read back from the tree file
  uint32_t error;    // 0, or the failing event's code
  uint32_t refusal;  // the server's refusal code of a row that only reports it, else 0
  uint64_t total;
  uint64_t received;
  widget *row;
  widget *state_text;
  widget *delete_button;
};

// The local library's side, set once at start-up by the library (null calls do nothing; an
// unset existence check counts as "no entry").
struct wifi_library_calls {
  // A finished upload of that name in the upload folder becomes a Wi-Fi entry.
  int32_t (*add_wifi_task)(const char *name, uint64_t size);
  // 1 when the library has a Wi-Fi entry of that name.
  int32_t (*is_wifi_task_exist)(const char *name);
  // Files were moved to the documents folder: the local window refreshes.
  int32_t (*update_for_wifi_finished)(void);
};
void wifi_set_library_calls(const wifi_library_calls *calls);

// Opens the window over the owner (may be null): 0, or -1 when it is open already or cannot be
// made.
int32_t wifi_main_wnd(window *owner);
// Home folder + "QZWifi/". 0, or -1 when it does not fit or there is no home folder.
int32_t wifi_get_upload_path(char *buffer, size_t size);
// The connection code for the address (network order) and port into out (zeroed by the caller,
// at least 32 bytes): 0, or 1 without writing when the port is outside 15642 to 15673.
int32_t IPToString(uint32_t address, int32_t port, char *out);
// The value in that base with the code alphabet, most significant digit first ("2" for 0):
// 1, or 0 for a base outside 1 to 32. Base 1 has no digit but 0: it writes "2" for 0 and
// refuses any other value (0), where counting down would never end. out holds 33 bytes.
int32_t DwordToBaseNStr(char *out, uint32_t value, int32_t base);
int32_t wifi_func_callback_4_server(const http_file_event *event);

// The window (null when closed) and, for tests, its close button press and state.
window *wifi_get_window(void);
window *wifi_get_confirm_window(void);
// The rows' items, newest first (empty when closed).
size_t wifi_item_count(void);
const wifi_item *wifi_get_item(size_t index);

// Pure helpers.
// "1.5MB", "1GB", "1024B".
std::string wifi_size_text(uint64_t value);
// "共用60秒", "共用1分1秒".
std::string wifi_time_text(uint32_t seconds);
// A "wifi_unfinished_task" node's data.
std::string wifi_encode_unfinished(uint64_t total, uint64_t received, uint32_t elapsed,
                                   const char *name);
// false for data that is too short, a name of more than 1,023 bytes or one that the name
// validator refuses.
bool wifi_decode_unfinished(const char *data, size_t length, uint64_t *total, uint64_t *received,
                            uint32_t *elapsed, std::string *name);
