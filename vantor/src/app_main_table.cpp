// The main layout table.
#include "app_main_table.h"

rect app_main_table[APP_MAIN_TABLE_SIZE];

int32_t app_main_init_table(void) {
  // The message box and the network-problem dialog: the window in screen points, the rest
  // relative to it. The second and third of three buttons lie 90 points further right each.
  app_main_table[32] = rect{370, 300, 654, 448};
  app_main_table[33] = rect{71, 89, 207, 130};
  app_main_table[34] = rect{13, 89, 137, 131};
  app_main_table[35] = rect{147, 89, 271, 131};
  app_main_table[36] = rect{8, 91, 96, 134};
  app_main_table[37] = rect{98, 91, 186, 134};
  app_main_table[38] = rect{188, 91, 276, 134};
  app_main_table[39] = rect{23, 22, 258, 37};
  app_main_table[40] = rect{23, 51, 258, 85};
  app_main_init_table_info_rows();
  return 0;
}
