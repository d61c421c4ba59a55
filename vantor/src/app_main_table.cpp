// The main layout table.
#include "app_main_table.h"

#include "page_weibo.h"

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
  // The archive wait window's animation (32 x 32), after the end of its text line.
  app_main_table[41] = rect{222, 52, 254, 84};

  // The main window: the window, its header and bottom bar in screen points; the rest relative
  // to the widget or window it is made in.
  app_main_table[0] = rect{0, 0, 1024, 768};
  app_main_table[1] = rect{783, 644, 897, 692};
  app_main_table[2] = rect{0, 0, 1024, 54};
  app_main_table[3] = rect{216, 0, 790, 54};
  app_main_table[5] = rect{0, 53, 1024, 54};
  app_main_table[8] = rect{790, 11, 889, 43};
  app_main_table[9] = rect{904, 11, 1003, 43};
  app_main_table[10] = rect{186, 15, 210, 39};
  // The play-history popup (a window) and what lies in it.
  app_main_table[11] = rect{783, 42, 1030, 541};
  app_main_table[12] = rect{60, 170, 187, 260};
  app_main_table[13] = rect{14, 12, 140, 40};
  app_main_table[15] = rect{150, 10, 233, 42};
  app_main_table[16] = rect{6, 8, 22, 24};
  app_main_table[17] = rect{27, 0, 83, 32};
  app_main_table[18] = rect{6, 50, 241, 432};
  app_main_table[19] = rect{0, 0, 235, 60};
  app_main_table[20] = rect{12, 8, 190, 30};
  app_main_table[21] = rect{12, 33, 190, 53};
  app_main_table[22] = rect{198, 16, 226, 44};
  app_main_table[23] = rect{0, 58, 235, 60};
  app_main_table[24] = rect{10, 444, 119, 486};
  app_main_table[25] = rect{20, 0, 109, 42};
  app_main_table[26] = rect{90, 10, 146, 42};
  app_main_table[27] = rect{150, 10, 233, 42};
  app_main_table[28] = rect{128, 444, 237, 486};
  app_main_table[29] = rect{20, 0, 109, 42};
  app_main_table[30] = rect{10, 444, 119, 486};
  app_main_table[31] = rect{128, 444, 237, 486};
  app_main_table[42] = rect{0, 54, 1024, 678};
  app_main_table[43] = rect{500, 292, 525, 317};
  app_main_table[44] = rect{0, 678, 1024, 748};
  app_main_table[45] = rect{0, 0, 1024, 1};
  app_main_table[46] = rect{772, 0, 866, 56};
  app_main_table[47] = rect{866, 0, 960, 56};
  app_main_table[48] = rect{678, 0, 772, 56};
  app_main_table[51] = rect{64, 2, 90, 20};
  app_main_table[52] = rect{36, 14, 142, 56};
  app_main_table[54] = rect{978, 18, 1011, 51};
  app_main_table[55] = rect{455, 615, 885, 694};
  app_main_table[56] = rect{16, 14, 414, 46};
  app_main_table[57] = rect{0, 0, 84, 32};
  // Rows of the category page and the detail page that their screens share.
  app_main_table[99] = rect{0, 0, 1024, 95};
  app_main_table[100] = rect{0, 0, 1024, 160};
  app_main_table[143] = rect{50, 100, 1013, 610};
  app_main_table[147] = rect{50, 167, 1013, 610};
  app_main_table[148] = rect{0, 0, 154, 230};
  app_main_table[149] = rect{0, 0, 200, 188};
  app_main_table[182] = rect{0, 0, 1024, 768};
  app_main_init_table_info_rows();
  page_weibo_init_table();
  return 0;
}

rect *app_main_get_table(void) {
  return app_main_table;
}
