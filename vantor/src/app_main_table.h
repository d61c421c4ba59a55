// The main layout table: rectangles {left, top, right, bottom} in points read by the catalogue
// pages and the dialogs. Rows are filled by app_main_init_table; rows no screen of this client
// uses yet stay zero.
#pragma once
#include <cstdint>

#include "eui/eui_rect.h"

#define APP_MAIN_TABLE_SIZE 256

// The dialogs' rows.
#define APP_MAIN_MSG_WND 32
#define APP_MAIN_MSG_ONE_BTN 33
#define APP_MAIN_MSG_TWO_BTN_FIRST 34
#define APP_MAIN_MSG_TWO_BTN_SECOND 35
#define APP_MAIN_MSG_THREE_BTN_FIRST 36
#define APP_MAIN_MSG_TITLE 39
#define APP_MAIN_MSG_TEXT 40

extern rect app_main_table[APP_MAIN_TABLE_SIZE];

int32_t app_main_init_table(void);
