// The browse module's saved state, kept by the module scheduler while the browse module is not on
// screen (or is freed) and edited in place by its pages. Fields in their stored order; the page
// blocks after the main-window block come with the browse module and its pages.
#pragma once
#include <cstdint>

struct app_main_home_block {
  uintptr_t _parent;  // the parent widget, written at every change of channel
  int32_t _restored;
  int32_t _restored_second;
  int32_t _carousel_saved;
  int32_t _carousel_x;
  int32_t _carousel_y;
  int32_t _tab_index;
  int32_t _content_x;
  int32_t _content_y;
};

struct app_main_window_block {
  int32_t _restored;
  int32_t _button_index;
  int32_t _tab_index;
  int32_t _page_type;
  app_main_home_block _home;
  // One record per tab of the main frame, allocated by the main window with malloc; the
  // scheduler frees it when it is destroyed.
  void *_channel_states;
};

struct app_main_param_data {
  int32_t _kind;           // 1 main window .. 6 in-app web page
  int32_t _previous_kind;  // 0 when none
  app_main_window_block _main;
};
