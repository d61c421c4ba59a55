// The application delegate.
#include "iLumbraHDAppDelegate.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "app.h"
#include "interface/qv_device.h"
#include "msg_wnd.h"
#include "player.h"
#include "push_register.h"
#include "shell/app_module_scheduler.h"
#include "shell/system_call.h"
#include "shell/system_event.h"
#include "vzm/vz_interface.h"
#include "vzm/vz_task_manager.h"
#include "window/window.h"

// Carries the client's one app object from creation to destruction and passes platform news on as
// system events. Start-up goes through preparationInit and then initApplication; unInitApplication
// ends both, so g_p_app is usable only in between. The event hooks look up the system event object
// afresh through hub() and skip the event when there is none. The push hooks call
// push_register_prepare first and then decide whether the server must be told. background_flag and
// will_foreground_ carry the pause and foreground state from one call to the next.
app *g_p_app = nullptr;
// Despite its name this is 1 while the application is active: resuming sets 1 and pausing sets 0.
int32_t background_flag = 1;

namespace {

// The application state the message hook goes by: the platform's on systems whose major
// version is above 4, else 0 (active).
int32_t application_state(void) {
  const char *version = get_cur_version();
  // atoi stops at the first dot: "4.3" gives 4 and takes the fixed answer, "5.1" gives 5 and asks
  // the platform.
  if (version == nullptr || atoi(version) <= 4) return 0;
  return system_call_get_application_state();
}

// Null unless the lookup reports success, so callers test the result before sending an event.
system_event *hub(void) {
  system_event *h = nullptr;
  return app_module_get_system_event(&h) == 0 ? h : nullptr;
}

int32_t current_module(void) {
  app_module_scheduler *s = nullptr;
  int32_t current = 0;
  if (app_module_get_module_scheduler(&s) == 0)
    app_module_scheduler_get_current_module(s, &current);
  return current;
}

// Callers pass act 0 when the device's registration is new or its data has changed, and 1 after a
// badge was cleared or a notification arrived.
void post_registration(int32_t act) {
  push_register_info info;
  push_register_fill_info(&info, act);
  push_register_post_data_to_server(&info);
}

}  // namespace

int32_t iLumbraHDAppDelegate::preparationInit() {
  int32_t ret = app_create(&g_p_app);
  // A failed creation ends here, so app_pre_init never sees an app that was not made.
  if (ret != 0) return ret;
  ret = app_pre_init(g_p_app, this);
  return ret;
}

int32_t iLumbraHDAppDelegate::initApplication() {
  // Remote notifications: badge, sound and alert. The answer comes later through one of the
  // registration hooks: the token when a push service is configured, else the failure hook.
  if (platform::Application *app = application()) app->register_for_remote_notifications(7);
  return app_init(g_p_app);
}

int32_t iLumbraHDAppDelegate::unInitApplication() {
  push_register_release();
  app_common_destory_g_wnd();
  app_common_destory_network_problem_wnd();
  int32_t ret = app_uninit(g_p_app);
  // On failure the app is not destroyed and g_p_app keeps its value, although the push data and
  // both windows have already been released.
  if (ret != 0) return ret;
  app_destroy(g_p_app);
  g_p_app = nullptr;
  return 0;
}

int32_t iLumbraHDAppDelegate::foregroundApplication() {
  // Only a mark: resumeApplication sends the event, after the unlock event.
  will_foreground_ = 1;
  return 0;
}

int32_t iLumbraHDAppDelegate::resumeApplication() {
  background_flag = 1;
  if (system_event *h = hub()) {
    system_event_new_arrival_unlock_screen(h);
    // A resume after a mere pause has no mark and sends only the unlock event. The mark is cleared
    // together with the sending, so it outlasts a resume that finds no hub.
    if (will_foreground_) {
      system_event_new_arrival_foreground(h);
      will_foreground_ = 0;
    }
  }
  system_call_refresh_setting();
  system_call_refresh_setting_auto_search_subtitle();
  push_register_prepare(false);
  if (system_get_is_push_notification_register() && push_get_badge() > 0) {
    push_set_badge(0);
    post_registration(1);
  }
  return 0;
}

int32_t iLumbraHDAppDelegate::pausedApplication() {
  background_flag = 0;
  if (system_event *h = hub()) system_event_new_arrival_lock_screen(h);
  return 0;
}

int32_t iLumbraHDAppDelegate::backgroundApplication() {
  if (system_event *h = hub()) system_event_new_arrival_background(h);
  // Drops a mark that no resume has used, so that it cannot count for a later one.
  will_foreground_ = 0;
  return 0;
}

int32_t iLumbraHDAppDelegate::exitApplication() {
  if (system_event *h = hub()) system_event_new_arrival_home_button(h);
  return 0;
}

int32_t iLumbraHDAppDelegate::volumeHasChanged(float volume) {
  system_event *h = hub();
  // Negative values and NaN fail this test and are dropped; 0 passes.
  if (h != nullptr && volume >= 0) {
    int32_t bits = 0;
    static_assert(sizeof bits == sizeof volume, "the volume travels as its bits");
    // The event carries an integer, and a plain conversion would cut 0.5 to 0. Copied as bits it
    // travels as 0x3F000000, and the receiver has to turn it back the same way.
    memcpy(&bits, &volume, sizeof bits);
    system_event_new_arrival_volume(h, bits);
  }
  return 0;
}

void iLumbraHDAppDelegate::notifyNetworkStatusOrTypeHasBeenChanged(int32_t current,
                                                                   int32_t previous) {
  system_event *h = hub();
  if (h == nullptr) return;
  vzm_set_net_type(current == 1 ? 0x80000 : current == 2 ? 0x40000 : 0);
  // The event takes the previous state first, the reverse of this method's parameters.
  system_event_new_arrival_network(h, previous, current);
}

void iLumbraHDAppDelegate::notifyHdmiPortHasBeenChanged(int32_t connected) {
  if (system_event *h = hub()) system_event_new_arrival_hdmi(h, connected);
}

void iLumbraHDAppDelegate::openUrl(const char *path, const char *filename) {
  app_module_scheduler *s = nullptr;
  if (path == nullptr || app_module_get_module_scheduler(&s) != 0 || s == nullptr) return;
  int32_t current = APP_MODULE_NONE;
  app_module_scheduler_get_current_module(s, &current);
  // A film that plays is not interrupted by another application's file.
  if (current == APP_MODULE_PLAYER) return;
  destroy_all_modal_windows();
  // Only these three modules are closed before the switch; with another one current, the player is
  // opened without a close.
  if (current == APP_MODULE_LOCAL || current == APP_MODULE_VIDEO_LIB || current == APP_MODULE_CLOUD)
    app_module_scheduler_close(s, current, 0, 1);
  // The player copies the texts when it takes the request; closing it returns to browsing.
  player_param request{};
  request.type = 3;
  request.file.path = path;
  request.file.name = filename != nullptr ? filename : "";
  app_module_scheduler_switch(s, APP_MODULE_PLAYER, current, nullptr, &request, 0, APP_MODULE_NONE);
}

void iLumbraHDAppDelegate::regesterPushNotificationSuccess(const char *token_text) {
  push_register_prepare(true);
  std::string token = push_token_from_text(token_text);
  set_device_token_from_setting(token.c_str());
  if (!system_get_is_push_notification_register()) {
    post_registration(0);
    return;
  }
  char os[PUSH_FIELD_SIZE] = "";
  qv_get_os(os, sizeof os);
  // Both texts come through one buffer of the settings calls: each is copied at once.
  const char *text = get_ios_version_from_setting();
  std::string stored_os = text != nullptr ? text : "";
  text = get_app_version_from_setting();
  std::string stored_version = text != nullptr ? text : "";
  // An empty stored text means nothing to compare with and does not count as a change. If both
  // texts differ, one post still covers them.
  if ((!stored_os.empty() && stored_os != os) ||
      (!stored_version.empty() && stored_version != APP_CLIENT_VERSION))
    post_registration(0);
  if (push_get_badge() > 0) {
    push_set_badge(0);
    post_registration(1);
  }
}

void iLumbraHDAppDelegate::regesterPushNotificationFailed(int32_t) {}

void iLumbraHDAppDelegate::didReceiveRemoteNotification(const char *payload) {
  if (current_module() == APP_MODULE_PLAYER) return;
  std::string message = push_message_from_payload(payload);
  push_register_prepare(false);
  if (!system_get_is_push_notification_register()) return;
  // A badge above 0 is cleared and suppresses the alert: with badge 3 no window appears. With
  // badge 0 the alert needs an active application and a non-empty message. Whichever branch runs,
  // the server is told afterwards.
  int32_t badge = push_get_badge();
  if (badge == 0 && background_flag == 0) {
    push_set_badge(0);
  } else if (badge > 0) {
    push_set_badge(0);
  } else if (application_state() == 0 && !message.empty()) {
    const char *captions[] = {PUSH_ALERT_BUTTON};
    app_common_show_msg_wnd(PUSH_ALERT_TITLE, message.c_str(), 1, nullptr, captions, nullptr);
  }
  post_registration(1);
}
