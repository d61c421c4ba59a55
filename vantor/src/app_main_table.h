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
// The rows of the information window and the self-closing notice (app_main_init_table runs it).
void app_main_init_table_info_rows(void);
