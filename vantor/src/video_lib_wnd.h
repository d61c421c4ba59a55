// The LAN video library's screens (module 5): the host window with one cell per PC found, the
// connect (password) and add-by-address windows, the file-list window with its cells, and the
// operation and result windows of a file. The module's logic (video_lib.h) decides; these
// windows show its state and hand the user's taps to it.
//
// video_lib_register makes module 5 known to the scheduler, gives the main window its LAN button
// calls and sets the module's seams to these windows and to the player screen (module 3, a
// type-7 play request). Threads: UI thread only.
#pragma once
#include <cstdint>

struct window;
struct widget;
struct video_lib;
struct video_host_info;

// Widget ids (tests find the widgets by them).
#define VIDEO_LIB_HOST_WND_ID 5100
#define VIDEO_LIB_HOST_RETURN_ID 5101
#define VIDEO_LIB_HOST_LOADING_ID 5103
#define VIDEO_LIB_HOST_STATUS_ID 5104
#define VIDEO_LIB_HOST_REFRESH_ID 5105
#define VIDEO_LIB_HOST_ADD_ID 5106
#define VIDEO_LIB_HOST_LIST_ID 5109
#define VIDEO_LIB_HOST_NOTICE_ID 5134
#define VIDEO_LIB_POSTER_TIMER 2230273  // the file-list window's poster timer
#define VIDEO_LIB_HOST_CELL_ID 5200     // + the cell's index in the host list
#define VIDEO_LIB_PANEL_WND_ID 5300     // connect and add windows
#define VIDEO_LIB_PANEL_EDIT_ID 5301
#define VIDEO_LIB_PANEL_OK_ID 5302
#define VIDEO_LIB_PANEL_CANCEL_ID 5303
#define VIDEO_LIB_PANEL_NOTICE_ID 5304
#define VIDEO_LIB_FILELIST_WND_ID 5400
#define VIDEO_LIB_FILELIST_BACK_ID 5401
#define VIDEO_LIB_FILELIST_REFRESH_ID 5402
#define VIDEO_LIB_FILELIST_HOSTS_ID 5403
#define VIDEO_LIB_FILELIST_LIST_ID 5404
#define VIDEO_LIB_FILE_CELL_ID 5500   // + the file's index in the PC's list
#define VIDEO_LIB_DIALOG_WND_ID 5600  // operation and result windows
#define VIDEO_LIB_DIALOG_PLAY_ID 5601
#define VIDEO_LIB_DIALOG_DOWNLOAD_ID 5602
#define VIDEO_LIB_DIALOG_CLOSE_ID 5603
#define VIDEO_LIB_DIALOG_LOCAL_ID 5604
#define VIDEO_LIB_DIALOG_TEXT_ID 5605
#define VIDEO_LIB_DIALOG_DISK_BAR_ID 5606
#define VIDEO_LIB_HOST_HELP_ID 5107
// The host window's tail buttons: with no PC listed (help topic 0, help topic 4, add, the
// introduction page), with PCs listed (help topic 4, add), on a cellular network (help topic 4).
#define VIDEO_LIB_TAIL_HELP0_ID 5121
#define VIDEO_LIB_TAIL_HELP4_ID 5128
#define VIDEO_LIB_TAIL_ADD_ID 5132
#define VIDEO_LIB_TAIL_INTRO_ID 5125
#define VIDEO_LIB_TAIL_LISTED_HELP4_ID 5130
#define VIDEO_LIB_TAIL_LISTED_ADD_ID 5118
#define VIDEO_LIB_TAIL_CELLULAR_HELP4_ID 5119
#define VIDEO_LIB_HELP_WND_ID 5700
#define VIDEO_LIB_HELP_RETURN_ID 5701
#define VIDEO_LIB_HELP_TOPIC_ID 5710  // + the topic (0 to 4)
#define VIDEO_LIB_HELP_PAGE_ID 5720
#define VIDEO_LIB_TOOLTIP_WND_ID 5800
// The setting that holds the introduction page's server ("http://host[:port]"); unset, the
// introduction button is hidden.
#define VIDEO_LIB_INTRO_SERVER_KEY "video_lib.intro_server"

// Colours the screens paint (tests check regions by them).
#define VIDEO_LIB_HOST_BG 0xFFE3E3E3u
#define VIDEO_LIB_FILELIST_BG 0xFFE7E7E7u
#define VIDEO_LIB_PC_USABLE 0xFF3A8EE6u
#define VIDEO_LIB_PC_LOCKED 0xFF8C8C8Cu
#define VIDEO_LIB_BADGE 0xFFE03C31u
#define VIDEO_LIB_POSTER_NONE 0xFF505A64u
#define VIDEO_LIB_NOTICE_BG 0xFF2B2B2Bu
#define VIDEO_LIB_BAR_USED 0xFF3A7BD5u       // the disk bar: used space
#define VIDEO_LIB_BAR_FILE 0xFF8E44ADu       // the file's size
#define VIDEO_LIB_BAR_FREE 0xFF1E1E1Eu       // the rest of the free space
#define VIDEO_LIB_OFFLINE_MARK 0xFF9A9A9Au   // the offline tag without its picture
#define VIDEO_LIB_TAIL_TIPS 0xFFB9C3CEu      // the tail's picture (no PC / PCs listed)
#define VIDEO_LIB_HELP_TAB_DOWN 0xFF3A8EE6u  // the selected help topic
#define VIDEO_LIB_HELP_PICTURE 0xFFCBD5DFu   // a help page's picture
#define VIDEO_LIB_TOOLTIP_BG 0xFF333333u

// Registers module 5 (a module registered before stays, as tests do), the main window's LAN
// button calls and the module's seams.
void video_lib_register(void);
// At the client's end, after the scheduler (which never frees module 5) is gone and while the
// download manager still runs: closes the module's windows and destroys the module, which stops
// its sweep, cancels its jobs and closes its password tree.
void video_lib_release(void);

// Module 5's calls (the scheduler's).
int32_t video_lib_activity(video_lib *lib, int32_t show, int32_t fresh);
int32_t video_lib_filelist_create_wnd(int32_t unused, video_host_info *host);

// The open windows, null when closed.
window *video_lib_host_window(void);
window *video_lib_panel_window(void);
window *video_lib_filelist_window(void);
window *video_lib_dialog_window(void);
window *video_lib_help_window(void);
window *video_lib_tooltip_window(void);
// The help window's selected topic (-1 when closed) and the tooltip's text ("" when closed).
int32_t video_lib_help_topic(void);
const char *video_lib_tooltip_text(void);
// The text of the open connect or add window's notice line ("" when none).
const char *video_lib_panel_notice(void);
// The text of the open operation or result window.
const char *video_lib_dialog_text(void);
