// The in-app web page's layout table: nine rectangles {left, top, right, bottom} in points,
// filled once at start-up with the other screens' tables.
#pragma once
#include <cstdint>

#include "eui/eui_rect.h"

#define PAGE_BROWSER_TABLE_SIZE 9

#define PAGE_BROWSER_SCREEN 0        // the whole screen
#define PAGE_BROWSER_UNDER_HEADER 1  // the browser under the header
#define PAGE_BROWSER_BACK_BTN 2
#define PAGE_BROWSER_FULL 3  // the browser filling the window
#define PAGE_BROWSER_HEADER_DIVIDER 4
#define PAGE_BROWSER_HEADER_LINE 5
#define PAGE_BROWSER_EN_TITLE 6
#define PAGE_BROWSER_CN_TITLE 7
#define PAGE_BROWSER_TOP_BAR 8  // the top bar of opening mode 4

extern rect page_browser_table[PAGE_BROWSER_TABLE_SIZE];

int32_t page_browser_init_table(void);
// The table's first rectangle; callers index it by rectangle number.
rect *page_browser_get_table(void);
