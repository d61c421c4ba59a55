// The search page's layout table: rectangles {left, top, right, bottom} in points, filled once
// at start-up with the other screens' tables. Entry 0 is the window on the 1024x768 screen;
// entries 1 and 11 stay zero. The suggestion list under the box is laid out from the player
// screen's table instead.
#pragma once
#include <cstdint>

#include "eui/eui_rect.h"

#define PAGE_SEARCH_TABLE_SIZE 16

#define PAGE_SEARCH_WINDOW 0
#define PAGE_SEARCH_TYPE_BAR 2
#define PAGE_SEARCH_BOX_BG 3
#define PAGE_SEARCH_EDIT 4
#define PAGE_SEARCH_CLEAR_BTN 5
#define PAGE_SEARCH_SEARCH_BTN 6
#define PAGE_SEARCH_HOT_LOGO 7
#define PAGE_SEARCH_HOT_AREA 8
#define PAGE_SEARCH_ROW_TITLE 9  // also the hot-word row height
#define PAGE_SEARCH_RETURN_BTN 10
#define PAGE_SEARCH_TOP_SEPARATOR 12
#define PAGE_SEARCH_TOP_LINE 13
#define PAGE_SEARCH_TITLE 14
#define PAGE_SEARCH_SUBTITLE 15

extern rect page_search_table[PAGE_SEARCH_TABLE_SIZE];

int32_t page_search_init_table(void);
