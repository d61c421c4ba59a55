// The application delegate: the platform's lifecycle calls turned into the client's start-up and
// shut-down, system events, and push registrations.
//
// Threads: UI thread only.
#pragma once
#include <cstdint>

#include "linux_interface/quorvan_delegate.h"

struct app;

#define PUSH_ALERT_TITLE "Lumbra HD"
#define PUSH_ALERT_BUTTON "确定"

class iLumbraHDAppDelegate : public QuorvanDelegate {
 public:
  int32_t preparationInit() override;
  int32_t initApplication() override;
  int32_t unInitApplication() override;
  int32_t foregroundApplication() override;
  int32_t resumeApplication() override;
  int32_t pausedApplication() override;
  int32_t backgroundApplication() override;
  int32_t exitApplication() override;
  int32_t volumeHasChanged(float volume) override;
  void notifyNetworkStatusOrTypeHasBeenChanged(int32_t current, int32_t previous) override;
  void notifyHdmiPortHasBeenChanged(int32_t connected) override;
  void openUrl(const char *path, const char *filename) override;
  void regesterPushNotificationSuccess(const char *token) override;
  void regesterPushNotificationFailed(int32_t code) override;
  void didReceiveRemoteNotification(const char *payload) override;

 private:
  int32_t will_foreground_ = 0;
};

// The class-level state.
extern app *g_p_app;
extern int32_t background_flag;
