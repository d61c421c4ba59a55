// Opens a film through the playback engine and exits at its first picture: 0 when a picture was
// drawn, 1 when the film could not be opened or ended without one, 2 on a usage error.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <initializer_list>

#include "ozm_player/ozm_player.h"

namespace {

int32_t on_picture(void *record, void *) {
  if (static_cast<ozm_picture_record *>(record)->buffer != nullptr) _exit(0);
  return 0;
}

int32_t g_handle = 0;

void on_state(int32_t, int32_t state, void *, int32_t) {
  if (state == OZM_STATE_OPENED) ozm_obj_play(g_handle);
  if (state == OZM_STATE_STOPPED) _exit(1);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s film\n", argv[0]);
    return 2;
  }
  if (ozm_obj_init("/tmp") != 0 || ozm_obj_creat(&g_handle) != 0) return 1;
  ozm_obj_set_render_callback_function(g_handle, OZM_RDR_VIDEO_DRAW, on_picture, nullptr);
  for (int32_t s : {OZM_STATE_OPENED, OZM_STATE_STOPPED})
    ozm_obj_set_state_change_callback_function(g_handle, s, on_state, nullptr);
  if (ozm_obj_load(g_handle, argv[1]) != 0) return 1;
  sleep(60);
  return 1;
}
