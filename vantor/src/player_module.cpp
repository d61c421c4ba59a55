// The player module: its layout table, the screen's record, entering and leaving the screen, and
// its registration as module 3.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app.h"
#include "app_setting.h"
#include "cloud_play.h"
#include "common/qv_define.h"
#include "interface/linux/resource_path.h"
#include "local_library.h"
#include "msg_wnd.h"
#include "player.h"
#include "player_internal.h"
#include "resourcemanager/resource_manager.h"
#include "shell/app_module_scheduler.h"
#include "shell/history.h"
#include "shell/system_call.h"
#include "shell/system_event.h"
#include "vmr_player.h"
#include "vzm/vz_interface/vz_task_calls.h"
#include "vzm/vz_interface/vz_task_data_calls.h"
#include "vzm/vz_task_manager.h"
#include "window/window.h"

// Takes the player screen from a request to a running film and back. The scheduler calls the
// operations in kOps, which cast the instance and forward to player_create, player_init,
// player_activate and their counterparts. player_activate copies the request and, at once or after
// the 3G notice, runs step_2, which resets the record and builds the windows; step_3 then starts
// the source that fits the request's type and registers the system callbacks. player_inactivate
// takes this down again and must run before player_destroy, which frees the record but closes no
// window. The rectangles in player_table are shared by the whole module and are zero until
// player_init_table has run.
rect player_table[PLAYER_TABLE_SIZE];

namespace {

// Kept per process, not per screen: a second play over 3G starts without the notice until
// player_reset_run_state clears the flag.
bool g_3g_notice_shown = false;
// While this is null the system is asked for the network status.
int32_t (*g_network_status)(void) = nullptr;

// The request copied with the texts it points to, handed from step to step.
struct activate_record {
  // Borrowed, not owned: the screen must outlive the record, which can wait for as long as the 3G
  // box is open.
  player_screen *screen;
  player_param request;
  // Because request points into these strings, assigning one activate_record to another would
  // leave the copy's pointers aimed at the source's texts. The record is therefore built on the
  // heap and passed by pointer.
  std::string text1, text2;  // the copies behind the request's pointers
};

// Makes a heap record whose texts no longer depend on the caller, so the play can start after
// player_activate has returned. A null text becomes "", which spares the later steps a null check.
// The caller must delete the result or hand it to on_3g_box, which does.
activate_record *copy_record(player_screen *screen, const player_param &in) {
  activate_record *r = new activate_record;
  r->screen = screen;
  r->request = in;
  switch (in.type) {
    case 2:
      r->text1 = in.local.title != nullptr ? in.local.title : "";
      r->request.local.title = r->text1.c_str();
      break;
    case 3:
      r->text1 = in.file.path != nullptr ? in.file.path : "";
      r->text2 = in.file.name != nullptr ? in.file.name : "";
      r->request.file.path = r->text1.c_str();
      r->request.file.name = r->text2.c_str();
      break;
    case 4:
      r->text1 = in.vlib.name != nullptr ? in.vlib.name : "";
      r->request.vlib.name = r->text1.c_str();
      break;
    // The other types get only the plain member copy, so any pointer inside them must stay valid
    // until step_3 has used it.
    default:
      break;
  }
  return r;
}

// Tells which types count as network plays for the 3G notice. Type 7 counts even if a finished
// copy is on the device, because that is looked up only later, in step_3.
bool streams(int32_t type) {
  return type == 1 || type == 5 || type == 7 || type == 8 || type == 9 || type == 10;
}

// Reads the XML only while the "bg" picture is not found, so the calls from player_activate and
// step_2 parse it once between them. The file name is appended without a separator, so the folder
// has to end in one.
void load_resources(void) {
  const char *folder = get_resource_path();
  if (folder == nullptr) return;
  char path[1024];
  snprintf(path, sizeof path, "%s%s", folder, "player_wnd_res.xml");
  if (get_resource2("player_wnd", "bg") == nullptr) load_resource_from_xmlfile(path);
}

// Sends resume_position as it stands, so each branch of step_3 has to settle that field before
// calling this.
int32_t report_start(player_screen *s) {
  return player_report_server_type_1(s, 3, s->type, 0, 0, 0, s->resume_position, 0);
}

// Builds the full path of a task's file and puts the lookup result in ret, which must not be null.
// One trailing separator is dropped before "/" is added: folder "/a/b/" with file "c.mp4" gives
// "/a/b/c.mp4", as does "/a/b".
std::string task_file(uint32_t task_id, int32_t *ret) {
  vzm_task_info info{};
  *ret = vzm_get_task_info(task_id, &info);
  if (*ret != 0) return "";
  std::string folder = info._folder;
  if (!folder.empty() && (folder.back() == '\\' || folder.back() == '/')) folder.pop_back();
  return folder + "/" + info._file_name;
}

// The path of the finished download-manager copy of a PC's file, found by the file's content id;
// "" when there is none, it has not finished, or its file is gone.
std::string lan_local_copy(const char *cid) {
  if (cid == nullptr || cid[0] == '\0') return "";
  vzm_task_eigenvalue key{};
  key._type = 6;
  key._cid = cid;
  uint32_t id = 0;
  // An id of 0 counts as no task even when the lookup itself reports success.
  if (vzm_get_task_id_by_eigenvalue(&key, &id) != 0 || id == 0) return "";
  vzm_task_info info{};
  // Only state 3 counts as finished; in any other state the file may be incomplete, and the film
  // streams from the PC instead.
  if (vzm_get_task_info(id, &info) != 0 || info._state != 3) return "";
  int32_t ret = 0;
  std::string path = task_file(id, &ret);
  struct stat st{};
  // The task's entry can outlive its file, so the disk is asked as well. A directory of the same
  // name is refused too.
  if (ret != 0 || stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return "";
  return path;
}

// Tells the local library, when it exists, that a film plays (1) or stopped (0): its recount
// waits meanwhile.
void tell_local_library(int32_t playing) {
  if (local_handle *h = local_get_existing_handle()) local_play_state_change(h, playing);
}

// Starts the source for the request's type, then hooks the screen up to system events. It returns
// -1 when a window or a task's data is not to be had, but 0 also when the play could not start and
// the screen has been told to leave, so 0 does not mean that a film is running.
int32_t step_3(activate_record *r) {
  player_screen *s = r->screen;
  const player_param &p = r->request;
  int32_t ret = 0;
  // Type 7 is missing here on purpose of order: whether it needs the buffer bar is known only once
  // its local copy has been looked for. Types 2, 3, 4 and 11 get no bar.
  if (p.type == 1 || p.type == 5 || p.type == 8 || p.type == 9 || p.type == 10) {
    if (player_buffer_bar_create(s) != 0) return -1;
    player_buffer_bar_set_visible(s, 1);
  }
  if (player_notice_wnd_create(s) != 0) return -1;
  player_set_control_visible(s, 1);
  switch (p.type) {
    case 1:
      // The episode detail's answer chooses the level and starts the first load.
      if (player_vod_start(s, p.vod) != 0) {
        // Returning here skips the callback registration below, which is meant for a play that
        // goes on.
        player_call_to_leave_unstart(s, 0);
        return 0;
      }
      break;
    case 2:
      player_headbar_set_save_btn_enable(s->headbar, 0);
      // step_2 has set level 2 for every type; the file types 2, 3, 4 and 11 replace it with 0.
      s->current_level = 0;
      ret = player_local_start(s, p.local);
      break;
    case 3:
      player_headbar_set_save_btn_enable(s->headbar, 0);
      s->current_level = 0;
      // The position has to be looked up before the film is set and the start is reported, as the
      // report sends it. step_2 has put 0 there beforehand.
      player_get_wifi_info_from_history(p.file.path, &s->resume_position);
      ret = player_switch_wnd_setting_for_wifi(s, p.file.path, p.file.name);
      report_start(s);
      break;
    case 4: {
      player_headbar_set_save_btn_enable(s->headbar, 0);
      s->current_level = 0;
      s->vlib_task_id = p.vlib.task_id;
      // The request carries only a task id, so the path that serves both as film source and as
      // history key is rebuilt from the task's folder and file name.
      std::string path = task_file(uint32_t(p.vlib.task_id), &ret);
      if (ret != 0) return -1;
      player_get_wifi_info_from_history(path.c_str(), &s->resume_position);
      ret = player_switch_wnd_setting_for_wifi(s, path.c_str(), p.vlib.name);
      report_start(s);
      break;
    }
    case 5:
      player_headbar_set_save_btn_enable(s->headbar, 0);
      s->current_level = 2;
      s->resume_position = 0;
      ret = player_switch_wnd_setting_for_wifi(s, p.clip.url, p.clip.title);
      player_controlbar_playbtn_enable(s, 0);
      break;
    case 7: {
      // A LAN file: its URL streams through the download manager.
      memcpy(s->lan_cid, p.lan.cid, PLAYER_CID_SIZE);
      // The id is copied as a fixed number of bytes without relying on a terminator, so lan_cid
      // needs PLAYER_CID_SIZE + 1 bytes.
      s->lan_cid[PLAYER_CID_SIZE] = '\0';
      // The request's array may be filled to its last byte with no terminator. strnlen sets the
      // precision, which keeps snprintf from reading past the array; the name below is handled the
      // same way.
      snprintf(s->lan_url, sizeof s->lan_url, "%.*s", int(strnlen(p.lan.url, sizeof p.lan.url)),
               p.lan.url);
      snprintf(s->lan_name, sizeof s->lan_name, "%.*s", int(strnlen(p.lan.name, sizeof p.lan.name)),
               p.lan.name);
      s->lan_size = p.lan.size;
      // A finished download of the same file plays from the device, without the PC.
      const std::string copy = lan_local_copy(s->lan_cid);
      snprintf(s->lan_local_path, sizeof s->lan_local_path, "%s", copy.c_str());
      // An empty path means no usable copy, and this flag then sends the play to the PC's URL.
      s->lan_local = copy.empty() ? 0 : 1;
      // Only a play from the PC has to wait for data, so the bar that step_3 held back above is
      // made here.
      if (!s->lan_local) {
        if (player_buffer_bar_create(s) != 0) return -1;
        player_buffer_bar_set_visible(s, 1);
      }
      s->resume_position = 0;
      std::string name(p.lan.name, strnlen(p.lan.name, sizeof p.lan.name));
      std::string url(p.lan.url, strnlen(p.lan.url, sizeof p.lan.url));
      ret = player_switch_wnd_setting_for_wifi(s, s->lan_local ? s->lan_local_path : url.c_str(),
                                               name.c_str());
      report_start(s);
      break;
    }
    case 8: {
      player_headbar_set_save_btn_enable(s->headbar, 0);
      snprintf(s->extra, sizeof s->extra, "%.*s", int(sizeof p.cloud.extra) - 1, p.cloud.extra);
      cloud_report_type_play(p.cloud.report, uint32_t(p.type));
      // The flags of an earlier play are cleared first. Level 1 has no address in a cloud request,
      // so its flag stays 0.
      s->has_level[1] = s->has_level[2] = s->has_level[3] = 0;
      // Level 3 needs both an address and a machine level above 2, so a slower device is never
      // offered it here.
      if (p.cloud.url3[0] != '\0' && s->machine_level > 2) {
        snprintf(s->url_level3, sizeof s->url_level3, "%.1023s", p.cloud.url3);
        s->has_level[3] = 1;
      }
      if (p.cloud.url2[0] != '\0') {
        snprintf(s->url_level2, sizeof s->url_level2, "%.1023s", p.cloud.url2);
        s->has_level[2] = 1;
      }
      // Prefers level 3 when it was accepted. With both addresses given and machine level 2,
      // has_level[3] stays 0, current_level becomes 2 and url_level2 is played; with machine level
      // 3 the same request plays url_level3.
      s->current_level = s->has_level[3] ? 3 : 2;
      s->resume_position = 0;
      ret = player_switch_wnd_setting_for_wifi(s, s->has_level[3] ? s->url_level3 : s->url_level2,
                                               p.cloud.title);
      report_start(s);
      break;
    }
    case 9: {
      player_headbar_set_save_btn_enable(s->headbar, 0);
      s->current_level = 2;
      s->resume_position = 0;
      // Starts out empty so that a settings call that succeeds without writing a text is caught by
      // the test below as well.
      char url[PLAYER_TEXT_SIZE] = "";
      if (vzm_settings_get_str_item(PLAYER_DEMO_URL_KEY, url) != 0 || url[0] == '\0') {
        player_call_to_leave_unstart(s, 0);
        return 0;
      }
      ret = player_switch_wnd_setting_for_wifi(s, url, PLAYER_DEMO_TITLE);
      report_start(s);
      break;
    }
    case 10:
      s->current_level = 2;
      snprintf(s->extra, sizeof s->extra, "%.1023s", p.web.extra);
      snprintf(s->title, sizeof s->title, "%.1023s", p.web.title);
      web_download_report_type_play(p.web.cid);
      s->resume_position = 0;
      ret = player_switch_wnd_setting_for_wifi(s, p.web.url, p.web.title);
      report_start(s);
      break;
    case 11: {
      player_headbar_set_save_btn_enable(s->headbar, 0);
      s->current_level = 0;
      const char *url = vzm_get_task_url(uint32_t(p.saved.task_id));
      if (url == nullptr) return -1;
      // Copied so that the calls below no longer depend on the pointer the task manager returned.
      // For this type the task's URL, not a file path, is the history key.
      std::string copy = url;
      player_get_wifi_info_from_history(copy.c_str(), &s->resume_position);
      ret = player_switch_wnd_setting_for_wifi(s, copy.c_str(), p.saved.name);
      report_start(s);
      break;
    }
    default:
      player_call_to_leave_unstart(s, 0);
      return 0;
  }
  // Reached with a nonzero result when the source could not be set. Leaving here keeps the system
  // callbacks from being registered for a play that never started.
  if (ret != 0) {
    player_call_to_leave_unstart(s, 0);
    return 0;
  }
  system_event *hub = nullptr;
  // The flag keeps the callbacks from being registered twice for one screen; player_inactivate
  // clears it after removing them.
  if (app_module_get_system_event(&hub) == 0 && !s->hub_registered) {
    system_event_register_network(hub, player_callback_network_handler, 0);
    system_event_register_volume(hub, player_callback_volume_handler, 0);
    // Exactly one of the two sets is registered, so leaving the app reaches
    // player_callback_home_btn_press by a single route.
    if (player_os_major() > 3) {
      system_event_register_background(hub, player_callback_home_btn_press, 0);
      system_event_register_foreground(hub, player_callback_home_btn_press_recover, 0);
    } else {
      system_event_register_home_button(hub, player_callback_home_btn_press, 0);
    }
    system_event_register_lock_screen(hub, player_callback_lock_screen, 0);
    system_event_register_unlock_screen(hub, player_callback_unlock_screen, 0);
    s->hub_registered = 1;
  }
  system_call_disable_lock_screen(1);
  // Turns the system's 0 to 100 scale into a fraction: 45 becomes 0.45. The divisor has to stay
  // 100.0, as dividing an integer 45 by 100 would give 0.
  player_volume_set_by_system(s, system_call_get_current_volume() / 100.0);
  system_call_set_notify_transport_mode(1);
  return 0;
}

// Resets the fields of the previous play, builds the windows and passes a fresh copy of the
// request to step_3. The reset is needed because one record serves every play of the module. The
// first window that fails ends the step with -1, and the windows already made are not undone here.
int32_t step_2(activate_record *r) {
  player_screen *s = r->screen;
  const player_param &p = r->request;
  load_resources();
  s->ad_state = 0;
  s->first_load = 1;
  s->current_level = 2;
  s->type = p.type;
  s->url[0] = s->title[0] = '\0';
  s->lock_state = s->background_state = s->state_3g = s->pause_3g = 0;
  s->locked = s->pending_seek = s->pending_seek_position = s->opened = 0;
  s->resume_position = s->trailertime = s->skip_opening = s->film_ended = 0;
  s->clip_task_id = 0;
  s->notice_bits = 0;
  s->has_seeked = 0;
  s->last_buffering_ms = 0;
  s->dialog_open = s->dialog_state = 0;
  s->ad_film_playing = s->ad_length = s->ad_id = 0;
  s->ad_task_id = 0;
  s->feature_url[0] = '\0';
  s->prebuffer_count = 0;
  s->preload_task_id = 0;
  s->movie_id = s->episode = s->part_index = s->part_count = 0;
  s->first_episode = s->last_episode = 0;
  s->high_level_notice = s->save_allowed = s->definition_change = s->download_finished = 0;
  s->share_flag = s->from_history = 0;
  s->poster[0] = s->intro[0] = '\0';
  s->local_task_id = 0;
  s->local_previous = s->local_next = -1;
  s->lan_local = 0;
  s->lan_local_path[0] = '\0';
  // An earlier play may have left its request here. Setting the pointer to null afterwards keeps
  // player_destroy from freeing the same block again.
  free(s->saved_request);
  s->saved_request = nullptr;
  if (player_background_create(s) != 0 || player_first_buffering_create(s) != 0) return -1;
  if (player_controlbar_create(s) == nullptr) return -1;
  // These four types play from a file or a saved task and get the other form of head bar; step_3
  // also turns off their save button.
  const bool file_form = p.type == 2 || p.type == 3 || p.type == 4 || p.type == 11;
  s->headbar = file_form ? player_headbar_create_38(s) : player_headbar_create(s);
  if (s->headbar == nullptr) return -1;
  // The HDMI callback is registered here rather than with the others in step_3, so it is in place
  // even when step_3 leaves early. The hub_registered flag does not cover it.
  system_event *hub = nullptr;
  if (app_module_get_system_event(&hub) == 0)
    system_event_register_hdmi(hub, player_callback_hdmi, 0);
  if (player_switch_wnd_create(s) != 0) return -1;
  if (player_volume_wnd_create(s) == nullptr) return -1;
  player_controlbar_set_enable(s, 0);
  activate_record *next = copy_record(s, p);
  int32_t ret = step_3(next);
  // The copied texts end here, so whatever step_3 passes them to has to copy what it wants to
  // keep.
  delete next;
  return ret;
}

// Takes over the record that player_activate handed to the box, runs the delayed start and frees
// it. The first argument can be ignored because the box has a single button.
int32_t on_3g_box(int32_t, void *user) {
  activate_record *r = static_cast<activate_record *>(user);
  step_2(r);
  delete r;
  return 0;
}

int32_t network_status(void) {
  return g_network_status != nullptr ? g_network_status()
                                     : system_call_get_current_network_status();
}

}  // namespace

// Rows are found by position, so the zero rows are needed as fillers: removing one would shift
// every later row onto the wrong index. Each row gives left, top, right, bottom; row 41, for
// instance, runs from 0 to 1024 across and from 631 to 768 down, which makes the control bar 137
// high.
int32_t player_init_table(void) {
  static const rect kRows[PLAYER_TABLE_SIZE] = {
      {870, 628, 943, 748},                                          // 0 long subtitle list
      {870, 621, 943, 741},                                          // 1 short subtitle list
      {872, 65, 940, 110},                                           // 2 subtitle button
      {879, 13, 940, 58},                                            // 3 share button
      {0, 0, 0, 0},          {0, 0, 0, 0},         {0, 0, 200, 40},  // 6 ad countdown text
      {262, 44, 762, 384},                                           // 7 suggestion list window
      {0, 0, 500, 34},                                               // 8 suggestion row
      {10, 0, 490, 34},                                              // 9 suggestion row text
      {0, 0, 74, 41},                                                // 10 time window size
      {0, 591, 74, 632},                                             // 11 time window
      {0, 4, 74, 30},                                                // 12 time window text
      {0, 577, 129, 638},                                            // 13 jump window
      {0, 0, 0, 0},          {0, 0, 0, 0},         {0, 0, 0, 0},
      {0, 0, 0, 0},          {312, 234, 712, 534},  // 18 end page
      {40, 220, 200, 270},                          // 19 end page return button
      {200, 220, 360, 270},                         // 20 end page grade button
      {0, 0, 0, 0},          {0, 0, 0, 0},         {0, 0, 0, 0},
      {0, 0, 0, 0},          {0, 0, 0, 0},         {0, 0, 1024, 52},  // 26 head bar window
      {0, 0, 70, 52},                                                 // 27 return button
      {0, 0, 70, 52},                                                 // 28 return picture
      {924, 7, 1024, 47},                                             // 29 save button
      {949, 4, 1010, 50},                                             // 30 local button
      {0, 0, 100, 40},                                                // 31 save picture
      {16, 0, 66, 40},                                                // 32 save percent
      {0, 0, 100, 40},                              // 33 save picture (downloading)
      {0, 0, 0, 0},          {212, 10, 812, 45},    // 35 title area
      {954, 240, 1024, 554},                        // 36 volume popup
      {0, 10, 70, 30},                              // 37 volume text
      {0, 70, 70, 240},                             // 38 volume slider widget
      {31, 10, 31, 160},                            // 39 volume track
      {0, 270, 70, 314},                            // 40 volume level button
      {0, 631, 1024, 768},                          // 41 control bar window
      {894, 35, 1001, 51},                          // 42 time text
      {26, 35, 126, 51},                            // 43 download speed
      {482, 55, 541, 121},                          // 44 play/pause button
      {0, 0, 59, 66},                               // 45 play/pause picture
      {5, 6, 1019, 52},                             // 46 progress widget
      {19, 9, 995, 18},                             // 47 progress track
      {26, 60, 87, 106},                            // 48 external-display button
      {950, 65, 1011, 111},                         // 49 size button
      {884, 65, 945, 111},                          // 50 definition button
      {0, 30, 70, 70},                              // 51 volume plus
      {0, 240, 70, 270},                            // 52 volume minus
      {0, 0, 0, 0},          {0, 0, 1024, 768},     // 54 play window
      {0, 0, 0, 0},          {312, 334, 712, 434},  // 56 buffer bar picture
      {312, 334, 712, 434},                         // 57 buffer bar window
      {0, 60, 400, 90},                             // 58 buffer percent
      {0, 20, 400, 50},                             // 59 definition change text
      {0, 40, 400, 60},                             // 60 first-load percent
      {0, 0, 400, 100},                             // 61 first-load animation
      {20, 300, 80, 468},                           // 62 previous button
      {944, 300, 1004, 468},                        // 63 next button
      {884, 60, 1004, 100},                         // 64 notice window
      {0, 0, 0, 0},          {0, 0, 0, 0},         {0, 0, 0, 0},
      {0, 0, 0, 0},          {30, 80, 0, 0},  // 69 video logo position
  };
  // Overwrites the whole table, so the single rows set below must come after it.
  memcpy(player_table, kRows, sizeof player_table);
  // The catalogue films' overlays.
  player_table[5] = rect{427, 80, 597, 110};    // ad countdown
  // Replaces the 200 by 40 row from the list, so that the text fills the countdown window exactly:
  // 597 - 427 = 170 wide and 110 - 80 = 30 high.
  player_table[6] = rect{0, 0, 170, 30};        // ad countdown text
  player_table[14] = rect{724, 594, 1003, 634};  // high- and low-definition notices
  // Measured from the control bar's corner, not the screen's: with the bar's top at 631, a top of
  // 63 lies at 694 on the screen.
  player_table[15] = rect{403, 63, 442, 112};   // previous button (on the control bar)
  player_table[16] = rect{582, 63, 621, 112};   // next button
  player_table[22] = rect{884, 616, 945, 736};  // level popup
  player_table[65] = rect{818, 65, 879, 111};   // volume button (opens the volume popup)
  // The buttons are as wide as the popup, 945 - 884 = 61. Their tops are 40 apart and each is 46
  // high, so neighbours overlap by 6.
  player_table[23] = rect{0, 0, 61, 46};        // level buttons 1 to 3
  player_table[24] = rect{0, 40, 61, 86};
  player_table[25] = rect{0, 80, 61, 126};
  return 0;
}

const rect *player_get_table(void) {
  return player_table;
}

// The zeroed memory is relied on: a null background means not shown, hub_registered 0 means no
// callbacks, and a null saved_request can be freed without harm. When memory runs out, the
// caller's pointer is null.
int32_t player_create(player_screen **out) {
  if (out == nullptr) return QV_ERR_INVALID_ARGUMENT;
  *out = static_cast<player_screen *>(calloc(1, sizeof(player_screen)));
  return *out != nullptr ? 0 : QV_ERR_OUT_OF_MEMORY;
}

// Takes back the logo callback that player_init installed, before the record goes. A null screen
// is accepted, but a shown one has to pass through player_uninit or player_inactivate first.
int32_t player_destroy(player_screen *screen) {
  vmr_set_video_logo_func(nullptr);
  if (screen != nullptr) {
    free(screen->saved_request);
    player_release_movie_info(screen);
  }
  free(screen);
  return 0;
}

// A non-null background serves as the sign that the screen is shown, since it is the first window
// step_2 makes.
int32_t player_uninit(player_screen *screen) {
  // A client that ends while the screen is shown: its windows and records go with it.
  if (screen != nullptr && screen->background != nullptr) player_inactivate(screen);
  return 0;
}

// Fails before any hook is installed if the event hub or the machine's display level is not
// available. The hub pointer is only checked, not kept; the later steps fetch it again.
int32_t player_init(player_screen *screen) {
  if (screen == nullptr) return -1;
  system_event *hub = nullptr;
  int32_t ret = app_module_get_system_event(&hub);
  if (ret != 0) return ret;
  if (player_machine_display_level_init(screen) != 0) return -1;
  g_player_enable_two_finger_event = system_call_refresh_setting();
  g_player_enable_subtile_event = system_call_refresh_setting_auto_search_subtitle();
  player_vod_install_hooks();
  vmr_set_video_logo_func(player_playwnd_set_video_logo);
  return 0;
}

// Returns -1 only for a null argument. The result of step_2 is not passed on, and when the 3G box
// is shown the call returns before any window exists.
int32_t player_activate(player_screen *screen, const player_param *request) {
  if (screen == nullptr || request == nullptr) return -1;
  load_resources();
  // Type 7 streams through the download manager, so a download limit would slow down the film
  // itself. The other types apply the user's limit while they play.
  if (request->type != 7) {
    AppSetting *setting = nullptr;
    app_module_get_setting(&setting);
    if (setting != nullptr) vzm_set_download_limit_speed(get_download_limit_speed(setting));
  }
  activate_record *r = copy_record(screen, *request);
  system_call_reset_background(0);
  // A type that does not stream passes by without using up the notice: a type 3 play over 3G
  // leaves the flag unset, and a type 9 play after it still brings up the box.
  if (network_status() == 2 && !g_3g_notice_shown &&
      (streams(request->type) || request->type == 1)) {
    // Set before the box is attempted, so a box that fails to open is not tried again at the next
    // play.
    g_3g_notice_shown = true;
    static const char *const kOk[] = {"确定"};
    // On 0 the box's callback owns the record, which must not be used or deleted here any more. On
    // failure the play simply goes on below without the notice.
    if (app_common_show_msg_wnd("提示", PLAYER_3G_NOTICE, 1, on_3g_box, kOk, r) == 0) {
      // The library has to be told here, because on_3g_box does not do it when it starts the film
      // later.
      tell_local_library(1);
      return 0;
    }
  }
  step_2(r);
  delete r;
  tell_local_library(1);
  return 0;
}

// Leaves the screen in a fixed order: background work stops, history data is collected, the
// windows go, the history is written and the callbacks are removed. The return value is only that
// of the hub lookup; the steps after it run whatever it says.
int32_t player_inactivate(player_screen *screen) {
  if (screen == nullptr) return -1;
  player_preload_stop(screen);
  player_33_report_ad(screen);
  if (screen->ad_state == 1) player_stop_zhengpian_vod_when_ad(screen);
  player_ads_time_wnd_destroy(screen);
  // Cleared before the first window is destroyed, so that code looking up the current screen does
  // not find one that is half taken down.
  player_set_current(nullptr);
  // Undoes the limit set by player_activate; the type test must match the one there.
  if (screen->type != 7) vzm_set_download_limit_speed(-1);
  tell_local_library(0);
  system_call_set_notify_transport_mode(0);
  system_call_reset_background(1);
  player_history_records records;
  const bool have = player_get_movie_info(screen, &records) == 0;
  player_playwnd_close(screen);
  player_endpage_wnd_destroy(screen);
  player_time_wnd_destroy(screen);
  player_modal_wnd_destroy(screen);
  player_switch_wnd_destroy(screen);
  player_volume_wnd_destroy(screen);
  player_headbar_destroy(screen);
  player_controlbar_destroy(screen);
  player_buffer_bar_destroy(screen);
  player_notice_wnd_destroy(screen);
  player_first_buffering_destroy(screen);
  player_background_destroy(screen);
  // Comes after the windows that draw with these pictures. With the group gone, load_resources
  // reads the XML again at the next entry.
  resourcemanager_release_group("player_wnd");
  // Nothing is written when the user leaves with ad_state at anything but 0, or when no record
  // could be collected.
  if (screen->ad_state == 0 && have) player_set_movie_info_to_history_3_8(screen, &records);
  if (screen->ad_state == 1) player_stop_zhengpian_vod_when_ad(screen);
  player_release_movie_info(screen);
  system_event *hub = nullptr;
  int32_t ret = app_module_get_system_event(&hub);
  if (ret == 0) {
    system_event_unregister_network(hub, player_callback_network_handler);
    system_event_unregister_volume(hub, player_callback_volume_handler);
    // Both the background pair and the home button are removed without asking for the system
    // version again, although step_3 registered only one of the two sets.
    system_event_unregister_background(hub, player_callback_home_btn_press);
    system_event_unregister_foreground(hub, player_callback_home_btn_press_recover);
    system_event_unregister_home_button(hub, player_callback_home_btn_press);
    system_event_unregister_lock_screen(hub, player_callback_lock_screen);
    system_event_unregister_unlock_screen(hub, player_callback_unlock_screen);
    system_event_unregister_hdmi(hub, player_callback_hdmi);
  }
  // Cleared even when the hub was not found, so the next play registers its callbacks again.
  screen->hub_registered = 0;
  system_call_disable_lock_screen(0);
  system_call_show_title_bar(1);
  // Only the clip task this play created goes; a task the user had already is left alone.
  if (screen->type == 5 && screen->clip_task_id != 0) vzm_destroy_task(screen->clip_task_id, 1);
  // Forgetting the id keeps a second leave of the same screen from destroying the task again.
  screen->clip_task_id = 0;
  return ret;
}

// Replaces the source of the network status for the whole module; passing null goes back to asking
// the system.
void player_set_network_status(int32_t (*status)(void)) {
  g_network_status = status;
}

int32_t player_network_status(void) {
  return network_status();
}

// Puts the process-wide flags back to their starting state, so the next streaming play over 3G
// shows its notice again.
void player_reset_run_state(void) {
  g_3g_notice_shown = false;
  player_vod_reset_run_state();
}

// ---- Module -----------------------------------------------------------------------------------

namespace {
// Writes the instance even on failure, where player_create has left it null.
int32_t op_create(void **instance) {
  player_screen *s = nullptr;
  int32_t ret = player_create(&s);
  *instance = s;
  return ret;
}
int32_t op_init(void *instance) {
  return player_init(static_cast<player_screen *>(instance));
}
int32_t op_uninit(void *instance) {
  return player_uninit(static_cast<player_screen *>(instance));
}
int32_t op_destroy(void *instance) {
  return player_destroy(static_cast<player_screen *>(instance));
}
// The cast is not checked: whoever activates module 3 must pass a player_param, or null, which
// player_activate refuses with -1.
int32_t op_activate(void *instance, void *parameter) {
  return player_activate(static_cast<player_screen *>(instance),
                         static_cast<const player_param *>(parameter));
}
int32_t op_inactivate(void *instance, void *) {
  return player_inactivate(static_cast<player_screen *>(instance));
}
// The entries are matched by position to the fields of APP_MODULE_OPS, so their order must follow
// that type. The null entries are operations the player does not provide.
const APP_MODULE_OPS kOps = {op_create,     op_init, op_uninit, op_destroy, op_activate,
                             op_inactivate, nullptr, nullptr,   nullptr,    nullptr};
}  // namespace

void player_register(void) {
  // A stand-in registered before the start (as tests do) stays.
  if (app_module_scheduler_get_module_ops(APP_MODULE_PLAYER) != nullptr) return;
  // Passes the table's address, which stays valid because kOps lives as long as the program.
  app_module_scheduler_register_module(APP_MODULE_PLAYER, &kOps);
}
