// The main layout table: rectangles {left, top, right, bottom} in points read by the catalogue
// pages and the dialogs. Rows are filled by app_main_init_table; rows no screen of this client
// uses yet stay zero.
#pragma once
#include <cstdint>

#include "eui/eui_rect.h"

#define APP_MAIN_TABLE_SIZE 384

// The dialogs' rows.
#define APP_MAIN_MSG_WND 32
#define APP_MAIN_MSG_ONE_BTN 33
#define APP_MAIN_MSG_TWO_BTN_FIRST 34
#define APP_MAIN_MSG_TWO_BTN_SECOND 35
#define APP_MAIN_MSG_THREE_BTN_FIRST 36
#define APP_MAIN_MSG_TITLE 39
#define APP_MAIN_MSG_TEXT 40

// The main window's rows (app_main_wnd).
#define APP_MAIN_WND 0
#define APP_MAIN_NOTICE_BUBBLE 1
#define APP_MAIN_HEADER 2
#define APP_MAIN_GO_TOP 3
#define APP_MAIN_HEADER_CUTLINE 5
#define APP_MAIN_SEARCH_BTN 8
#define APP_MAIN_HISTORY_BTN 9
#define APP_MAIN_OFFLINE_MARK 10
#define APP_MAIN_HISTORY_WND 11
#define APP_MAIN_HISTORY_NO_RECORD 12
#define APP_MAIN_HISTORY_TITLE 13
#define APP_MAIN_HISTORY_CLEAR 15
#define APP_MAIN_HISTORY_CLEAR_ICON 16
#define APP_MAIN_HISTORY_CLEAR_TEXT 17
#define APP_MAIN_HISTORY_LIST 18
#define APP_MAIN_HISTORY_ROW 19
#define APP_MAIN_HISTORY_ROW_TITLE 20
#define APP_MAIN_HISTORY_ROW_TIME 21
#define APP_MAIN_HISTORY_ROW_PLAY 22
#define APP_MAIN_HISTORY_ROW_CUTLINE 23
#define APP_MAIN_HISTORY_MARKS 24
#define APP_MAIN_HISTORY_MARKS_TEXT 25
#define APP_MAIN_HISTORY_CLEAR_OK 26
#define APP_MAIN_HISTORY_CLEAR_CANCEL 27
#define APP_MAIN_HISTORY_CACHE 28
#define APP_MAIN_HISTORY_CACHE_TEXT 29
#define APP_MAIN_HISTORY_PAIR_LEFT 30
#define APP_MAIN_HISTORY_PAIR_RIGHT 31
#define APP_MAIN_PAGE_AREA 42
#define APP_MAIN_LOADING 43
#define APP_MAIN_BOTTOM 44
#define APP_MAIN_BOTTOM_CUTLINE 45
#define APP_MAIN_VIDEO_LIB_BTN 46
#define APP_MAIN_LOCAL_BTN 47
#define APP_MAIN_CLOUD_BTN 48
#define APP_MAIN_COUNT_BADGE 51
#define APP_MAIN_FIRST_CHANNEL 52
#define APP_MAIN_INFO_BTN 54
#define APP_MAIN_MORE_WND 55
#define APP_MAIN_MORE_CONTAINER 56
#define APP_MAIN_MORE_ENTRY 57
// The detail page's self-closing notice: its window (screen points) and its button.
#define APP_MAIN_TIMED_MSG_WND 265
#define APP_MAIN_TIMED_MSG_BUTTON 266

// The information window: panel (screen points), tab buttons, separators and pages relative to
// the panel; the form's rows relative to the form page.
#define APP_MAIN_RIGHTS_PANEL 335
#define APP_MAIN_RIGHTS_TAB_FIRST 336
#define APP_MAIN_RIGHTS_SPLIT_FIRST 341
#define APP_MAIN_RIGHTS_PAGE 345
#define APP_MAIN_RIGHTS_CHECK_FIRST 351
#define APP_MAIN_RIGHTS_TYPE_LABEL 355
#define APP_MAIN_RIGHTS_LABEL_FIRST 356
#define APP_MAIN_RIGHTS_MESSAGE 359
#define APP_MAIN_RIGHTS_QQ 360
#define APP_MAIN_RIGHTS_MAIL 361
#define APP_MAIN_RIGHTS_SUBMIT 362
#define APP_MAIN_RIGHTS_CLOSE 363

extern rect app_main_table[APP_MAIN_TABLE_SIZE];

int32_t app_main_init_table(void);
// The table's first element; callers index it by rectangle number.
rect *app_main_get_table(void);
// The rows of the information window and the self-closing notice (app_main_init_table runs it).
void app_main_init_table_info_rows(void);
