// Platform calls: the few things the portable core asks of the system directly (volume, opening
// URLs, user defaults, status bar, idle-timer lock, network status, root view background). The
// delegate base, its root view and its tracked state are reached through the UI framework; when
// there is none the calls do nothing (the network status then reads 0).
//
// Outside URLs are handed to xdg-open as one argument, never through a shell, and only http and
// https addresses are opened.
//
// Threads: UI thread.
#pragma once
#include <atomic>
#include <cstdint>

const char *get_cur_version(void);
// The program's output volume x 100, truncated (0 to 100).
int32_t system_call_get_current_volume(void);
int32_t system_call_change_volume(float volume);
int32_t system_call_init_volume(void);
// -1 for a null text, 1 when the system cannot open it (not http or https, or no xdg-open).
int32_t system_call_open_url_in_browser(const char *url);
// 1 when the web URL is null, else 0.
int32_t system_call_open_url_on_app_store(const char *store_url, const char *web_url);
// 1 when the system would open the URL: exactly the http and https addresses.
int32_t system_call_can_open_url(const char *url);
int32_t system_call_disable_lock_screen(int32_t flag);
int32_t system_call_show_title_bar(int32_t show);
// Ends the client the way a quit does: the loop stops, then the application's end runs (every
// module released, the player's history written). 1 when there is no application.
int32_t system_call_exit_application(void);
int32_t system_call_reset_background(int32_t flag);
int32_t system_call_set_notify_transport_mode(int32_t flag);
int32_t system_call_get_current_network_status(void);
int32_t system_call_refresh_setting(void);
int32_t system_call_refresh_setting_auto_search_subtitle(void);
// Getters answer a pointer to a thread-local copy, or null when unset.
int32_t set_device_token_from_setting(const char *token);
const char *get_device_token_from_setting(void);
int32_t set_app_version_from_setting(const char *text);
const char *get_app_version_from_setting(void);
int32_t set_ios_version_from_setting(const char *text);
const char *get_ios_version_from_setting(void);
int32_t system_set_is_push_notification_register(int32_t flag);
int32_t system_get_is_push_notification_register(void);
// The icon's badge number, which the system keeps across starts (0 for none).
int32_t system_call_get_icon_badge_number(void);
int32_t system_call_set_icon_badge_number(int32_t number);
// The application's state on the platform: 0 active, 1 inactive, 2 in the background; 0 when
// there is no application.
int32_t system_call_get_application_state(void);

// Archive calls, made by the extraction worker (any thread but the UI thread is fine).
// Extracts the archive at path into the existing folder target, replacing files, watching *stop:
// 0 done, -1 stopped (what was written stays), 1 when the archive cannot be opened or any other
// failure. The bytes written never pass approved_total (the size a space check approved).
int32_t os_unzip(const char *path, const char *target, const std::atomic<int32_t> *stop,
                 uint64_t approved_total = UINT64_MAX);
// The archive's declared uncompressed size summed in 64 bits; 0 when it cannot be opened.
uint64_t get_unzip_size(const char *path);
