// The search page's layout table.
#include "page_search_table.h"

// Holds only zeros until page_search_init_table has run, so that call has to come before the
// search page reads a rectangle from it.
rect page_search_table[PAGE_SEARCH_TABLE_SIZE];

int32_t page_search_init_table(void) {
  page_search_table[0] = rect{0, 0, 1024, 768};
  page_search_table[1] = rect{0, 0, 0, 0};
  page_search_table[2] = rect{292, 83, 637, 123};
  page_search_table[3] = rect{287, 123, 637, 171};
  // The edit and the clear button meet at x = 595 and end at the box's right edge, 637; move them
  // together.
  page_search_table[4] = rect{292, 123, 595, 171};
  page_search_table[5] = rect{595, 123, 637, 171};
  page_search_table[6] = rect{651, 123, 738, 171};
  page_search_table[7] = rect{287, 199, 362, 218};
  page_search_table[8] = rect{287, 220, 729, 395};
  page_search_table[9] = rect{0, 0, 70, 30};
  page_search_table[10] = rect{0, 5, 60, 71};
  page_search_table[11] = rect{0, 0, 0, 0};
  page_search_table[12] = rect{66, 5, 68, 61};
  page_search_table[13] = rect{5, 65, 1019, 66};
  page_search_table[14] = rect{78, 10, 480, 32};
  page_search_table[15] = rect{78, 34, 480, 58};
  return 0;
}
