// Platform calls on the Linux platform layer and the framework's delegate base.
#include "shell/system_call.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cstring>
#include <string>

#include "interface/linux/resource_path.h"
#include "linux_interface/quorvan_delegate.h"
#include "linux_interface/quorvan_view.h"
#include "platform/application.h"
#include "platform/audio_session.h"
#include "platform/push_service.h"
#include "platform/user_defaults.h"

// Answers the portable core's platform calls by forwarding them to the delegate, the application
// object, the audio session, the push service or the user defaults. The calls that need the
// delegate or the application look it up afresh and return a fixed value when there is none.
// Opening a URL takes a longer path: both open calls go through open_url, which applies the scheme
// and control-byte check before an xdg-open child is started and waited for. The text settings
// share two helpers and one thread-local string.
extern char **environ;

namespace {

// Callers test just this one pointer: a non-null application also proves that a delegate exists.
platform::Application *application() {
  QuorvanDelegate *delegate = QuorvanDelegate::lastInstance();
  return delegate != nullptr ? delegate->application() : nullptr;
}

// Starts xdg-open with the URL as its one argument and waits for it; 0 when it ran and
// succeeded.
int32_t run_xdg_open(const char *url) {
  // posix_spawnp takes an array of non-const char pointers, so the program name and the URL are
  // copied into writable locals that outlive the call.
  char program[] = "xdg-open";
  std::string argument(url);
  char *argv[] = {program, argument.data(), nullptr};
  pid_t pid = 0;
  // The child gets its arguments directly, so a character such as & or ; in the URL has no special
  // meaning. A failure comes back as the return value, not through errno.
  if (posix_spawnp(&pid, program, nullptr, nullptr, argv, environ) != 0) return 1;
  int status = 0;
  // A signal can interrupt the wait. Retrying on EINTR makes sure that the child is reaped and
  // that status is filled in before it is read below.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return 1;
  }
  // A child killed by a signal counts as a failure, like any non-zero exit code: exit code 3 also
  // gives 1.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}

int32_t open_url(const char *url) {
  // The check sits here so that an address reaching xdg-open has passed it, whichever public call
  // it came from.
  if (system_call_can_open_url(url) == 0) return 1;
  return run_xdg_open(url);
}

bool starts_with_nocase(const char *text, const char *prefix) {
  return strncasecmp(text, prefix, strlen(prefix)) == 0;
}

// The text getters share this one string on each thread. A later getter that finds a value
// overwrites it, so a caller copies the first text before asking for a second. A missing key gives
// null and leaves the string untouched.
const char *text_default(const char *key) {
  thread_local std::string value;
  auto stored = platform::UserDefaults::standard().string_for_key(key);
  if (!stored) return nullptr;
  value = *stored;
  return value.c_str();
}

int32_t set_text_default(const char *key, const char *text) {
  // Null removes the key, so the matching getter answers null again; an empty text is not null and
  // is passed on to be stored.
  if (text == nullptr) return platform::UserDefaults::standard().remove(key);
  return platform::UserDefaults::standard().set_string(key, text);
}

// A boolean default whose registered default is YES.
int32_t bool_default_yes(const char *key) {
  auto &defaults = platform::UserDefaults::standard();
  // Presence is tested first, so a key that was never stored gives 1 instead of whatever
  // bool_for_key would answer for it.
  if (!defaults.string_for_key(key)) return 1;
  return defaults.bool_for_key(key) ? 1 : 0;
}

}  // namespace

const char *get_cur_version(void) {
  return get_os_version();
}

int32_t system_call_get_current_volume(void) {
  // The cast drops the fraction: an output volume of 0.755 gives 75, not 76.
  return int32_t(platform::audio_session::output_volume() * 100.0f);
}

int32_t system_call_change_volume(float volume) {
  platform::audio_session::set_output_volume(volume);
  return 0;
}

int32_t system_call_init_volume(void) {
  QuorvanDelegate *delegate = QuorvanDelegate::lastInstance();
  if (delegate != nullptr) delegate->initSystemVolume();
  return 0;
}

int32_t system_call_can_open_url(const char *url) {
  if (url == nullptr) return 0;
  if (!starts_with_nocase(url, "http://") && !starts_with_nocase(url, "https://")) return 0;
  // Control bytes never reach another program.
  for (const char *p = url; *p != '\0'; ++p) {
    // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would otherwise be
    // negative, compare below 0x20 and be refused.
    if (uint8_t(*p) < 0x20 || *p == 0x7F) return 0;
  }
  return 1;
}

int32_t system_call_open_url_in_browser(const char *url) {
  // Null is caught here to give -1; open_url would answer 1 for it, the same as for an address
  // that cannot be opened.
  if (url == nullptr) return -1;
  return open_url(url);
}

int32_t system_call_open_url_on_app_store(const char *store_url, const char *web_url) {
  if (web_url == nullptr) return 1;
  // A store address with a scheme other than http or https fails this check, and the web address
  // is opened instead. The result of opening is not passed on, so 0 means only that an address was
  // chosen.
  if (store_url != nullptr && system_call_can_open_url(store_url) != 0) {
    open_url(store_url);
  } else {
    open_url(web_url);
  }
  return 0;
}

int32_t system_call_disable_lock_screen(int32_t flag) {
  platform::Application *app = application();
  if (app == nullptr) return 0;
  // Systems before version 4 keep the lock disabled.
  const char *version = get_os_version();
  // The second character must be a dot or the end, so "3.1" and "3" match while "10.2" does not,
  // although it starts with 1. version[1] is read only after version[0] proved to be a digit,
  // which keeps an empty text within bounds.
  bool old_system = version != nullptr && version[0] >= '0' && version[0] <= '3' &&
                    (version[1] == '.' || version[1] == '\0');
  app->set_idle_timer_disabled(flag != 0 || old_system);
  return 0;
}

int32_t system_call_exit_application(void) {
  platform::Application *app = application();
  if (app == nullptr) return 1;
  app->terminate();
  return 0;
}

int32_t system_call_show_title_bar(int32_t show) {
  QuorvanDelegate *delegate = QuorvanDelegate::lastInstance();
  platform::Application *app = application();
  // Also covers the delegate, which is used further down without a check of its own.
  if (app == nullptr) return 0;
  if (show != 0) {
    // A bar that is already visible is left alone, so repeated show calls do not restyle it.
    if (app->status_bar_hidden()) {
      app->set_status_bar_style(1, false);
      app->set_status_bar_hidden(false, true);
      app->set_status_bar_style(1, false);
    }
  } else {
    app->set_status_bar_hidden(true, false);
  }
  QuorvanView *root = delegate->context();
  if (root != nullptr) {
    const platform::ScreenInfo &screen = app->screen();
    platform::Rect bounds{0, 0, float(screen.width_points), float(screen.height_points)};
    // The root view gets the full screen size whether the bar is shown or hidden, and set_frame is
    // called only when the frame really differs.
    if (!(root->frame() == bounds)) root->set_frame(bounds);
  }
  return 0;
}

int32_t system_call_reset_background(int32_t flag) {
  QuorvanDelegate *delegate = QuorvanDelegate::lastInstance();
  if (delegate == nullptr || delegate->context() == nullptr) return 0;
  // The root view's picture ("bg.png", "bg@2x.png" at scale 2) behind the pages; black behind
  // the player's video.
  if (flag != 0)
    delegate->context()->set_background_image("bg.png");
  else
    delegate->context()->set_background_color(0xFF000000u);
  return 0;
}

int32_t system_call_set_notify_transport_mode(int32_t flag) {
  QuorvanDelegate *delegate = QuorvanDelegate::lastInstance();
  // The narrowing keeps only values from -128 to 127 unchanged; 256 would arrive as 0.
  if (delegate != nullptr) delegate->setNotifyTransportMode(int8_t(flag));
  return 0;
}

int32_t system_call_get_current_network_status(void) {
  QuorvanDelegate *delegate = QuorvanDelegate::lastInstance();
  return delegate != nullptr ? delegate->getCurNetStatus() : 0;
}

int32_t system_call_refresh_setting(void) {
  return bool_default_yes("enable_finger");
}

int32_t system_call_refresh_setting_auto_search_subtitle(void) {
  return bool_default_yes("enable_search_subtitle");
}

int32_t set_device_token_from_setting(const char *token) {
  return set_text_default("device_token_id", token);
}
const char *get_device_token_from_setting(void) {
  return text_default("device_token_id");
}
int32_t set_app_version_from_setting(const char *text) {
  return set_text_default("app_version_key", text);
}
const char *get_app_version_from_setting(void) {
  return text_default("app_version_key");
}
int32_t set_ios_version_from_setting(const char *text) {
  return set_text_default("ios_version_key", text);
}
const char *get_ios_version_from_setting(void) {
  return text_default("ios_version_key");
}
int32_t system_set_is_push_notification_register(int32_t flag) {
  // Any non-zero flag is stored as 1, and the getter below reads the same key back as a boolean.
  platform::UserDefaults::standard().set_integer("is_push_notification_register_key",
                                                 flag != 0 ? 1 : 0);
  return 0;
}
int32_t system_get_is_push_notification_register(void) {
  return platform::UserDefaults::standard().bool_for_key("is_push_notification_register_key") ? 1
                                                                                              : 0;
}

int32_t system_call_get_icon_badge_number(void) {
  return platform::icon_badge_number();
}

int32_t system_call_set_icon_badge_number(int32_t number) {
  platform::set_icon_badge_number(number);
  return 0;
}

int32_t system_call_get_application_state(void) {
  platform::Application *app = application();
  if (app == nullptr) return 0;
  switch (app->state()) {
    case platform::Application::State::kInactive:
      return 1;
    case platform::Application::State::kBackground:
      return 2;
    // Active and any other state share 0 with the case of no application, so 0 alone does not
    // prove that one exists.
    default:
      return 0;
  }
}
