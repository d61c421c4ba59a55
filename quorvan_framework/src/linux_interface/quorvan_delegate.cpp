/*
 * Turns the platform's lifecycle calls into ordered set-up, hook calls and teardown, and carries
 * events to the code that runs them. A posted event goes into a queue first and a wake-up follows;
 * later processEvent or processCrossThreadEvent pops one event and hands it to process_popped. The
 * UI queue is used without a lock, while the cross-thread queue is touched under queue_ex_lock_
 * because other threads post into it. Calls deferred to the main thread find the delegate through
 * g_last_instance. The launch must come before posting, since events that find no queue are
 * released.
 */
#include "linux_interface/quorvan_delegate.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "event/event.h"
#include "event/event_process.h"
#include "event/event_queue.h"
#include "interface/linux/resource_path.h"
#include "linux_interface/quorvan_timer.h"
#include "linux_interface/quorvan_view.h"
#include "linux_interface/view_controller.h"
#include "platform/audio_session.h"
#include "platform/folders.h"
#include "platform/screen.h"

namespace {

// Set by the constructor and cleared by the destructor. Deferred calls look the delegate up here
// when they run instead of capturing a pointer that may have died by then.
QuorvanDelegate *g_last_instance = nullptr;
// Not-reachable reports in a row, from either monitor.
int32_t g_not_reachable_reports = 0;
// Set after the first activation, so that it calls no resumeApplication.
bool g_activated_once = false;

// The tablet OS of version 3 and earlier needed the idle timer turned off by hand.
bool old_system() {
  // atoi stops at the first character that is no digit: "6.1.0-18-amd64" gives 6, so the answer is
  // false, while "3.2" gives 3 and true. A null version, as before init_resource_path, counts as
  // not old.
  const char *version = get_os_version();
  return version != nullptr && std::atoi(version) <= 3;
}

// Counted in bytes without the terminating zero: a path of 1,023 bytes is handed on, one of 1,024
// is dropped.
const size_t kMaxOpenPath = 1023;

}  // namespace

QuorvanDelegate::QuorvanDelegate() {
  g_last_instance = this;
}

QuorvanDelegate::~QuorvanDelegate() {
  // Observers go first because their callbacks capture this. After a release most of these steps
  // find nothing left to do. unInitApplication is called by release and not here, since a derived
  // override can no longer be reached from a base class destructor.
  stopObserving();
  clearTimerQueue();
  unInitEventQueue();
  wifi_monitor_.reset();
  internet_monitor_.reset();
  controller_.reset();
  window_.reset();
  // A delegate made after this one has already replaced the pointer and must stay registered.
  if (g_last_instance == this) g_last_instance = nullptr;
}

QuorvanDelegate *QuorvanDelegate::lastInstance() {
  return g_last_instance;
}

int32_t QuorvanDelegate::preparationInit() {
  return 0;
}
int32_t QuorvanDelegate::initApplication() {
  return 0;
}
int32_t QuorvanDelegate::unInitApplication() {
  return 0;
}
int32_t QuorvanDelegate::backgroundApplication() {
  return 0;
}
int32_t QuorvanDelegate::foregroundApplication() {
  return 0;
}
int32_t QuorvanDelegate::pausedApplication() {
  return 0;
}
int32_t QuorvanDelegate::resumeApplication() {
  return 0;
}
int32_t QuorvanDelegate::exitApplication() {
  return 0;
}
int32_t QuorvanDelegate::volumeHasChanged(float volume) {
  (void)volume;
  return 0;
}
int32_t QuorvanDelegate::shouldOrientation(int32_t orientation) {
  (void)orientation;
  return 1;
}
void QuorvanDelegate::notifyNetworkStatusOrTypeHasBeenChanged(int32_t current, int32_t previous) {
  (void)current, (void)previous;
}
void QuorvanDelegate::notifyHdmiPortHasBeenChanged(int32_t connected) {
  (void)connected;
}

// ---- Launch and lifecycle

bool QuorvanDelegate::did_finish_launching(platform::Application &app) {
  app_ = &app;
  // Stored with release order to pair with the acquire load in postEventToMainThread, which may
  // run on another thread.
  loop_.store(&app.run_loop(), std::memory_order_release);
  transport_mode_ = 0;
  // A failed preparation ends the program: on this platform nothing would ever be shown.
  if (preparationInit() != 0) return false;

  initTimerQueue();
  if (initEventQueue() != 0) return false;

  bool made_window = false;
  // A window handed over by setWindow is kept, and made_window stays false so that the end of the
  // launch does not show it.
  if (!window_) {
    window_ = std::make_unique<platform::Window>(platform::main_screen_bounds());
    made_window = true;
  }
  controller_ = std::make_unique<ViewController>();
  // A plain pointer into the controller, which owns the view: it must be set to null whenever the
  // controller goes, as release does.
  context_ = controller_->root_view();
  quorvan_queue_ = std::make_unique<platform::NotificationQueue>(
      app.run_loop(), platform::NotificationCenter::default_center());

  // The launch event has no widget and reaches no handler.
  event *launch = create_event(nullptr, EUI_EVENT_LAUNCH, nullptr, nullptr);
  // A non-zero result means the queue did not take the event, so it still belongs to this function
  // and is freed here.
  if (launch != nullptr && post_event(launch) != 0) destroy_event(launch);

  // No observer or monitor exists yet at this point, so undoing the timers and queues is enough.
  // The window, controller and root view stay until release or the destructor.
  if (initApplication() != 0) {
    clearTimerQueue();
    quorvan_queue_.reset();
    unInitEventQueue();
    return false;
  }

  // Starting from 0 makes the first reachable status count as a change, so
  // updateWithQuorvanNetwork reports it to the application.
  prev_net_status_ = cur_net_status_ = 0;
  auto &center = platform::NotificationCenter::default_center();
  // Registered before either monitor starts, so that a change posted right after start_notifier
  // already finds its observer.
  observers_.push_back(
      center.add_observer(platform::kReachabilityChangedNotification, nullptr,
                          [this](const platform::Notification &n) { quorvanNetworkChanged(n); }));
  wifi_monitor_ = std::make_unique<platform::Reachability>(
      app.run_loop(), platform::Reachability::Kind::kLocalWifi);
  wifi_monitor_->start_notifier();
  // Reads the status at once instead of waiting for a change. With Wi-Fi at 1 the hook gets (1,
  // 0); if the second monitor then reads 2, it gets (2, 1).
  updateWithQuorvanNetwork(wifi_monitor_.get());
  internet_monitor_ = std::make_unique<platform::Reachability>(
      app.run_loop(), platform::Reachability::Kind::kInternet);
  internet_monitor_->start_notifier();
  updateWithQuorvanNetwork(internet_monitor_.get());

  window_->add_subview(context_);
  if (made_window) window_->make_key_and_visible();
  app.set_status_bar_hidden(false, true);
  app.set_status_bar_style(1, true);
  if (old_system()) app.set_idle_timer_disabled(true);

  observers_.push_back(
      center.add_observer(platform::kScreenDidConnectNotification, nullptr,
                          [this](const platform::Notification &) { screenDidConnect(); }));
  observers_.push_back(
      center.add_observer(platform::kScreenDidDisconnectNotification, nullptr,
                          [this](const platform::Notification &) { screenDidDisconnect(); }));
  return true;
}

void QuorvanDelegate::will_resign_active(platform::Application &app) {
  (void)app;
  platform::audio_session::set_active(false);
  pausedApplication();
}

void QuorvanDelegate::did_enter_background(platform::Application &app) {
  (void)app;
  backgroundApplication();
}

void QuorvanDelegate::will_enter_foreground(platform::Application &app) {
  (void)app;
  foregroundApplication();
}

void QuorvanDelegate::did_become_active(platform::Application &app) {
  if (old_system()) app.set_idle_timer_disabled(true);
  // The first activation after a launch just sets the flag. From the second on, the volume is set
  // up and reported before resumeApplication, so that hook can rely on a current level.
  if (g_activated_once) {
    initSystemVolume();
    resumeApplication();
  }
  g_activated_once = true;
  platform::Rect bounds = platform::main_screen_bounds();
  // The screen may have changed size while the application was inactive. The frame is set again
  // only on a difference, and there is no view before the launch or after release.
  if (context_ != nullptr && context_->frame() != bounds) context_->set_frame(bounds);
}

void QuorvanDelegate::will_terminate(platform::Application &app) {
  (void)app;
  // The session may not have been initialized yet, because the first activation does not run
  // initSystemVolume.
  platform::audio_session::initialize();
  platform::audio_session::set_active(false);
  exitApplication();
  prev_net_status_ = cur_net_status_ = 0;
}

bool QuorvanDelegate::open_url(platform::Application &app, const std::string &url) {
  (void)app;
  std::string path;
  // A longer path cut to fit would name another file: such a path is not handed on.
  if (platform::path_from_file_url(url, &path) && path.size() <= kMaxOpenPath) {
    // For "/docs/a.mp4" the last slash is at 5 and the name is "a.mp4"; a path without a slash is
    // its own name, and one ending in a slash has an empty name. Both strings are locals, so
    // openUrl must copy what it wants to keep.
    size_t slash = path.rfind('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    openUrl(path.c_str(), name.c_str());
  }
  // The answer is true even when the URL was no file URL or its path was too long to hand on.
  return true;
}

void QuorvanDelegate::did_register_for_remote_notifications(platform::Application &app,
                                                            const std::string &token) {
  (void)app;
  regesterPushNotificationSuccess(token.c_str());
}

void QuorvanDelegate::did_fail_to_register_for_remote_notifications(platform::Application &app,
                                                                    int32_t code) {
  (void)app;
  regesterPushNotificationFailed(code);
}

void QuorvanDelegate::did_receive_remote_notification(platform::Application &app,
                                                      const std::string &payload) {
  (void)app;
  didReceiveRemoteNotification(payload.c_str());
}

void QuorvanDelegate::stopObserving() {
  auto &center = platform::NotificationCenter::default_center();
  // The callbacks hold this, so they must be gone before the members they use. Clearing the ids,
  // and zeroing the volume listener's, lets release and then the destructor both call this method.
  for (platform::ObserverId id : observers_) center.remove_observer(id);
  observers_.clear();
  if (volume_listener_ != 0) platform::audio_session::remove_volume_listener(volume_listener_);
  volume_listener_ = 0;
}

void QuorvanDelegate::release(platform::Application &app) {
  (void)app;
  stopObserving();
  prev_net_status_ = cur_net_status_ = 0;
  clearTimerQueue();
  unInitEventQueue();
  // The hook runs when timers and queues are already gone but the window, controller and root view
  // still exist. An event it posts finds no queue and is released.
  unInitApplication();
  // The flag outlives the delegate, so it is reset here to let the activation after a new launch
  // count as the first again.
  g_activated_once = false;
  wifi_monitor_.reset();
  internet_monitor_.reset();
  controller_.reset();  // and with it the root view
  context_ = nullptr;
  window_.reset();
  quorvan_queue_.reset();
  // From here postEventToMainThread finds no loop and schedules no call; its event was already
  // released for want of a queue.
  loop_.store(nullptr, std::memory_order_release);
  app_ = nullptr;
}

// ---- Events

int32_t QuorvanDelegate::initEventQueue() {
  // Drops queues from an earlier call, so calling this twice leaks nothing. Until both new queues
  // are ready they stay in locals, and a failure leaves both members null.
  unInitEventQueue();
  event_queue *ui = create_event_queue();
  event_queue *cross = create_event_queue();
  if (ui == nullptr || cross == nullptr || init_event_queue(ui) != 0 ||
      init_event_queue(cross) != 0) {
    uninit_event_queue(ui);
    uninit_event_queue(cross);
    destroy_event_queue(ui);
    destroy_event_queue(cross);
    return 1;
  }
  event_queue_ = ui;
  // The UI queue above needs no lock, but other threads read this pointer in pushEventEx, so it is
  // published under the lock.
  std::lock_guard<std::recursive_mutex> guard(queue_ex_lock_);
  event_queue_ex_ = cross;
  return 0;
}

void QuorvanDelegate::unInitEventQueue() {
  if (event_queue_ != nullptr) {
    uninit_event_queue(event_queue_);
    destroy_event_queue(event_queue_);
    event_queue_ = nullptr;
  }
  // The queue is taken out under the lock and emptied outside it: the events it still holds
  // run their free calls, which may post (and find no queue) from this thread.
  event_queue *cross = nullptr;
  {
    std::lock_guard<std::recursive_mutex> guard(queue_ex_lock_);
    cross = event_queue_ex_;
    event_queue_ex_ = nullptr;
  }
  if (cross != nullptr) {
    uninit_event_queue(cross);
    destroy_event_queue(cross);
  }
}

void QuorvanDelegate::pushEvent(event *ev) {
  if (event_queue_ == nullptr) {
    release_event(ev);
    return;
  }
  push_event(event_queue_, ev);
}

void QuorvanDelegate::pushEventEx(event *ev) {
  {
    // Held across both the check and the push: otherwise unInitEventQueue could destroy the queue
    // between the two.
    std::lock_guard<std::recursive_mutex> guard(queue_ex_lock_);
    if (event_queue_ex_ != nullptr) {
      push_event(event_queue_ex_, ev);
      return;
    }
  }
  // No queue (the client is ending): the event's free call runs outside the lock.
  release_event(ev);
}

void QuorvanDelegate::postEvent(event *ev) {
  // Queued before the notification, so that whoever handles the wake-up finds the event. Without a
  // notification queue the event simply waits there for a later processEvent.
  pushEvent(ev);
  if (!quorvan_queue_) return;
  quorvan_queue_->enqueue(platform::Notification{QUORVAN_NOTIFICATION, context_},
                          transport_mode_ == 0 ? platform::PostingStyle::kWhenIdle
                                               : platform::PostingStyle::kAsSoonAsPossible);
}

void QuorvanDelegate::postEventToMainThread(event *ev) {
  // Pushed before the call is scheduled, because the main thread could otherwise run the call
  // while the queue is still empty.
  pushEventEx(ev);
  platform::RunLoop *loop = loop_.load(std::memory_order_acquire);
  if (loop == nullptr) return;
  // The call finds the delegate and its root view when it runs on the main thread: either may
  // be gone by then.
  loop->perform([] {
    QuorvanDelegate *delegate = QuorvanDelegate::lastInstance();
    if (delegate == nullptr || delegate->context_ == nullptr) return;
    delegate->context_->getCrossThreadCustomEvent(
        platform::Notification{QUORVAN_CROSS_THREAD_NOTIFICATION, delegate->context_});
  });
}

void QuorvanDelegate::process_popped(event *ev) {
  int32_t id = ev->id;
  if (id == EUI_EVENT_QUIT) {
    // The queue's quit is only a marker: a fresh quit event is run, the marker freed.
    process_os_event(ev, EUI_OS_EVENT_RECORD_SIZE, id);
    destroy_event(ev);
  } else if (is_platform_record_id(id)) {
    release_event(ev);  // such ids reach the framework only as platform records
  } else {
    // Unlike the two branches above, this one does not free the event after the call, and ev is
    // not touched here again.
    process_os_event(ev, EUI_OS_EVENT_RECORD_SIZE, id);
  }
}

void QuorvanDelegate::processEvent() {
  event *ev = nullptr;
  if (try_pop_event(event_queue_, &ev) == 1) process_popped(ev);
}

void QuorvanDelegate::processCrossThreadEvent() {
  event *ev = nullptr;
  int32_t got;
  {
    // The lock covers just the pop. The handler runs outside it, so other threads can go on
    // posting during a long handler, and the handler may itself release the queue.
    std::lock_guard<std::recursive_mutex> guard(queue_ex_lock_);
    got = try_pop_event(event_queue_ex_, &ev);
  }
  if (got == 1) process_popped(ev);
}

// ---- Timers

void QuorvanDelegate::initTimerQueue() {
  clearTimerQueue();
}

void QuorvanDelegate::clearTimerQueue() {
  for (QuorvanTimer *timer : timers_) delete timer;  // stops it
  timers_.clear();
}

void QuorvanDelegate::addTimer(widget *target, int32_t timer_id, uint32_t milliseconds) {
  // Adding a pair that already has a timer replaces it, which restarts the count with the new
  // period. If the new timer then fails to start, the pair is left with none.
  removeTimer(target, timer_id);
  auto *timer = new QuorvanTimer();
  // Dividing by 1000.0 keeps fractions of a second: 250 ms becomes 0.25, where whole-number
  // division would give 0.
  if (timer->addTimer(target, timer_id, milliseconds / 1000.0) != 0) {
    delete timer;
    return;
  }
  timers_.push_back(timer);
}

void QuorvanDelegate::removeTimer(widget *target, int32_t timer_id) {
  for (auto it = timers_.begin(); it != timers_.end(); ++it) {
    if ((*it)->mWidget == target && (*it)->mTimerId == timer_id) {
      delete *it;
      timers_.erase(it);
      // addTimer keeps at most one timer per pair, so the first match is the one wanted; erase has
      // also made the iterator unusable.
      return;
    }
  }
}

void QuorvanDelegate::removeWidgetTimer(widget *target) {
  for (auto it = timers_.begin(); it != timers_.end();) {
    if ((*it)->mWidget == target) {
      delete *it;
      // erase returns the element after the removed one, so this branch must not step forward too,
      // or it would skip a timer.
      it = timers_.erase(it);
    } else {
      ++it;
    }
  }
}

// ---- Reachability and screens

void QuorvanDelegate::quorvanNetworkChanged(const platform::Notification &notification) {
  auto *monitor = static_cast<platform::Reachability *>(notification.object);
  // The object is compared by address before it is used, so a notification from a sender other
  // than the two monitors is reported and dropped without being read.
  if (monitor == nullptr ||
      (monitor != wifi_monitor_.get() && monitor != internet_monitor_.get())) {
    std::fprintf(stderr, "Invalid parameter not satisfying: %s\n",
                 "[curReach isKindOfClass: [Reachability class]]");
    return;
  }
  updateWithQuorvanNetwork(monitor);
}

void QuorvanDelegate::updateWithQuorvanNetwork(platform::Reachability *monitor) {
  if (monitor == nullptr) return;
  int32_t status = static_cast<int32_t>(monitor->current_status());
  if (status == 0) {
    // One not-reachable report may be a monitor catching up; two in a row are believed.
    if (++g_not_reachable_reports > 1) {
      prev_net_status_ = cur_net_status_;
      cur_net_status_ = 0;
      notifyNetworkStatusOrTypeHasBeenChanged(cur_net_status_, prev_net_status_);
      g_not_reachable_reports = 0;
    }
    return;
  }
  g_not_reachable_reports = 0;
  // Both monitors feed one status, so when the second reports what the first already did, the
  // application is not told again.
  if (status != cur_net_status_) {
    prev_net_status_ = cur_net_status_;
    cur_net_status_ = status;
    notifyNetworkStatusOrTypeHasBeenChanged(cur_net_status_, prev_net_status_);
  }
}

void QuorvanDelegate::screenDidConnect() {
  notifyHdmiPortHasBeenChanged(1);
}

void QuorvanDelegate::screenDidDisconnect() {
  notifyHdmiPortHasBeenChanged(0);
}

// ---- Volume

void QuorvanDelegate::initSystemVolume() {
  platform::audio_session::initialize();
  platform::audio_session::set_active(true);
  // Each activation after the first comes through here; without the removal listeners would pile
  // up and the hook would run several times for one change.
  if (volume_listener_ != 0) platform::audio_session::remove_volume_listener(volume_listener_);
  platform::RunLoop *loop = loop_.load(std::memory_order_acquire);
  // The volume may change on any thread; the hook runs on the main thread.
  volume_listener_ = platform::audio_session::add_volume_listener([loop](float volume) {
    auto report = [volume] {
      if (QuorvanDelegate *delegate = QuorvanDelegate::lastInstance())
        delegate->volumeHasChanged(volume);
    };
    if (loop != nullptr) {
      loop->perform(report);
    } else {
      report();
    }
  });
  // Reports the present level directly, so the application need not wait for the next change to
  // learn it.
  updateCurrentSystemVolume();
}

void QuorvanDelegate::updateCurrentSystemVolume() {
  // The tablet read the route and speaker properties first; Linux has only the output volume.
  volumeHasChanged(platform::audio_session::output_volume());
}
