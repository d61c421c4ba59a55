// The player tests' way of showing the screen's bars, shared by the player screen and local
// window tests.
#pragma once

#include "player.h"
#include "player_internal.h"
#include "timer/eui_timer.h"

namespace playertest {

// Shows the bars as a tap on the film does, with 5 s before they hide: once the first load is
// over, that tap also takes the place of the first load's own 4 s hide, which would otherwise
// hide the bars under a tap that follows.
inline void show_bars(player_screen *s) {
  if (s->first_load_count == 0 && !s->user_handled && s->background != nullptr) {
    remove_timer(&s->background->base, PLAYER_TIMER_FIRST_HIDE);
    s->user_handled = 1;
  }
  player_set_control_visible(s, 1);
  player_background_update_timer(s);
}

}  // namespace playertest
