// The in-app web page's layout table.
#include "page_browser_table.h"

// Holds the page's rectangles in one global array: page_browser_init_table must run before callers
// index it, because until then the zero-initialised array gives empty rectangles, and a second run
// writes the same values.
rect page_browser_table[PAGE_BROWSER_TABLE_SIZE];

int32_t page_browser_init_table(void) {
  page_browser_table[0] = rect{0, 0, 1024, 768};
  page_browser_table[1] = rect{0, 62, 1024, 768};
  page_browser_table[2] = rect{0, 0, 70, 66};
  page_browser_table[3] = rect{0, 0, 1024, 748};
  page_browser_table[4] = rect{66, 5, 68, 56};
  page_browser_table[5] = rect{0, 59, 1024, 60};
  page_browser_table[6] = rect{78, 5, 480, 27};
  page_browser_table[7] = rect{78, 29, 480, 56};
  page_browser_table[8] = rect{0, 0, 1024, 62};
  return 0;
}

rect *page_browser_get_table(void) {
  return page_browser_table;
}
