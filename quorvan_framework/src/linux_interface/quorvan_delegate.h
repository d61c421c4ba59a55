// QuorvanDelegate: the application-delegate base class. It receives every lifecycle call of the
// platform, builds the window, the root view controller and the root view at launch, owns the two
// event queues and the widget timers, watches network reachability and external screens, and
// forwards everything to the hook methods that the application's delegate overrides.
//
// Launch (did_finish_launching), in order: transport mode 0; preparationInit (non-zero ends the
// launch); the timer queue and both event queues; the window over the main screen; the view
// controller and its root view; the notification queue; the launch event 1281 posted;
// initApplication (non-zero undoes the queues and timers and fails the launch); network statuses
// 0 and the two reachability monitors started and read; the root view put in the window and the
// window shown; the status bar; the idle timer on old systems; external-screen observers.
//
// The framework reaches the delegate only through os_interface.h, with the delegate as the
// module's custom data: pass it to init_eui as a QuorvanDelegate pointer.
//
// Threads: UI thread, except postEventToMainThread (any thread).
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/application.h"
#include "platform/notification.h"
#include "platform/reachability.h"
#include "platform/view.h"

struct event;
struct event_queue;
struct widget;
class QuorvanTimer;
class QuorvanView;
class ViewController;

#define QUORVAN_NOTIFICATION "QuorvanNotification"
#define QUORVAN_CROSS_THREAD_NOTIFICATION "QuorvanCrossThreadNotification"

class QuorvanDelegate : public platform::ApplicationDelegate {
 public:
  QuorvanDelegate();
  ~QuorvanDelegate() override;

  // ---- Hooks for the application's delegate. The base versions do nothing and return 0.
  // First step of the launch; non-zero ends the launch before anything is built.
  virtual int32_t preparationInit();
  // After the root view, queues and launch event exist; non-zero fails the launch.
  virtual int32_t initApplication();
  // When the delegate is released, after timers and queues are cleared.
  virtual int32_t unInitApplication();
  virtual int32_t backgroundApplication();
  virtual int32_t foregroundApplication();
  // The application will resign active (after the audio session was deactivated).
  virtual int32_t pausedApplication();
  // Active again, not at the first activation (after the volume listener was restarted).
  virtual int32_t resumeApplication();
  // The application will terminate (after the audio session was deactivated).
  virtual int32_t exitApplication();
  // The output volume changed or was read (0 to 1).
  virtual int32_t volumeHasChanged(float volume);
  // Kept for the application; nothing asks it. 1.
  virtual int32_t shouldOrientation(int32_t orientation);
  // The network status changed: 0 not reachable, 1 Wi-Fi, 2 mobile network.
  virtual void notifyNetworkStatusOrTypeHasBeenChanged(int32_t current, int32_t previous);
  // An external screen was connected (1) or disconnected (0).
  virtual void notifyHdmiPortHasBeenChanged(int32_t connected);
  // A file was opened: its full path (UTF-8, at most 1,023 bytes) and the name after the last
  // '/'. The application's delegate must implement the four below.
  virtual void openUrl(const char *path, const char *filename) = 0;
  virtual void didReceiveRemoteNotification(const char *payload) = 0;
  virtual void regesterPushNotificationSuccess(const char *token) = 0;
  virtual void regesterPushNotificationFailed(int32_t code) = 0;

  // ---- Properties.
  QuorvanView *context() const { return context_; }
  ViewController *controller() const { return controller_.get(); }
  platform::Window *window() const { return window_.get(); }
  // A window set before the launch is used instead of a new one (and not shown by the launch).
  void setWindow(std::unique_ptr<platform::Window> window) { window_ = std::move(window); }
  platform::NotificationQueue *quorvanQueue() const { return quorvan_queue_.get(); }
  event_queue *eventQueue() const { return event_queue_; }
  event_queue *eventQueueEx() const {
    std::lock_guard<std::recursive_mutex> guard(queue_ex_lock_);
    return event_queue_ex_;
  }
  const std::vector<QuorvanTimer *> &timerQueue() const { return timers_; }
  platform::Application *application() const { return app_; }

  // 0 posts wake-ups when the run loop is idle; any other value as soon as possible (the
  // application sets it while its player screen is shown).
  int32_t getNotifyTransportMode() const { return transport_mode_; }
  void setNotifyTransportMode(int8_t mode) { transport_mode_ = mode; }
  int32_t getCurNetStatus() const { return cur_net_status_; }
  int32_t getPrevNetStatus() const { return prev_net_status_; }
  void setCurNetStatus(int32_t status) { cur_net_status_ = status; }
  void setPrevNetStatus(int32_t status) { prev_net_status_ = status; }

  // The most recently made delegate, or null.
  static QuorvanDelegate *lastInstance();

  // ---- Events.
  // Into the UI-thread or the cross-thread queue; an event that finds no queue is destroyed.
  void pushEvent(event *ev);
  void pushEventEx(event *ev);
  // UI-thread posting: pushEvent and one "QuorvanNotification" on the notification queue.
  void postEvent(event *ev);
  // Cross-thread posting: pushEventEx and one main-thread call of the root view. Any thread.
  void postEventToMainThread(event *ev);
  // Pop one event from the queue and run it (nothing when the queue is empty).
  void processEvent();
  void processCrossThreadEvent();
  // 0, or 1 when a queue cannot be made (both are released then).
  int32_t initEventQueue();
  void unInitEventQueue();

  // ---- Widget timers: one repeating timer per (widget, timer id).
  void initTimerQueue();
  void clearTimerQueue();
  void addTimer(widget *target, int32_t timer_id, uint32_t milliseconds);
  void removeTimer(widget *target, int32_t timer_id);
  void removeWidgetTimer(widget *target);

  // ---- Reachability and screens.
  void quorvanNetworkChanged(const platform::Notification &notification);
  void updateWithQuorvanNetwork(platform::Reachability *monitor);
  void screenDidConnect();
  void screenDidDisconnect();

  // ---- Volume: start the session and the listener, and report the current volume.
  void initSystemVolume();
  void updateCurrentSystemVolume();

  // ---- Platform lifecycle.
  bool did_finish_launching(platform::Application &app) override;
  void will_resign_active(platform::Application &app) override;
  void did_enter_background(platform::Application &app) override;
  void will_enter_foreground(platform::Application &app) override;
  void did_become_active(platform::Application &app) override;
  void will_terminate(platform::Application &app) override;
  bool open_url(platform::Application &app, const std::string &url) override;
  void did_register_for_remote_notifications(platform::Application &app,
                                             const std::string &token) override;
  void did_fail_to_register_for_remote_notifications(platform::Application &app,
                                                     int32_t code) override;
  void did_receive_remote_notification(platform::Application &app,
                                       const std::string &payload) override;
  void release(platform::Application &app) override;

 private:
  void stopObserving();
  void process_popped(event *ev);

  platform::Application *app_ = nullptr;
  std::atomic<platform::RunLoop *> loop_{nullptr};
  std::unique_ptr<platform::Window> window_;
  std::unique_ptr<ViewController> controller_;
  QuorvanView *context_ = nullptr;  // the controller's view
  std::unique_ptr<platform::NotificationQueue> quorvan_queue_;
  event_queue *event_queue_ = nullptr;
  // Other threads push into the cross-thread queue while the UI thread may release it.
  // Recursive: an event the queue releases while the lock is held runs its free call, and that
  // call may post again from the same thread (a window destroyed by a manager-thread job).
  mutable std::recursive_mutex queue_ex_lock_;
  event_queue *event_queue_ex_ = nullptr;
  std::vector<QuorvanTimer *> timers_;
  std::unique_ptr<platform::Reachability> wifi_monitor_;
  std::unique_ptr<platform::Reachability> internet_monitor_;
  int32_t prev_net_status_ = 0;
  int32_t cur_net_status_ = 0;
  int8_t transport_mode_ = 0;
  std::vector<platform::ObserverId> observers_;
  uint64_t volume_listener_ = 0;
};
