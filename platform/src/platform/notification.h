// Named notifications on the UI thread. The center delivers a notification at once to every
// observer of its name (and of its object, when the observer gave one), in the order they were
// added. The queue delivers later through the run loop, either when the loop is idle or as soon
// as possible; every enqueued notification is delivered (no coalescing).
//
// Threads: UI thread only (the thread of the run loop).
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/run_loop.h"

namespace platform {

struct Notification {
  std::string name;
  void *object = nullptr;
};

using ObserverId = uint64_t;

class NotificationCenter {
 public:
  using Observer = std::function<void(const Notification &)>;

  // The process-wide center.
  static NotificationCenter &default_center();

  // object null observes the name from any object.
  ObserverId add_observer(const std::string &name, void *object, Observer observer);
  void remove_observer(ObserverId id);
  // An observer removed while a notification is being delivered gets no further calls.
  void post(const Notification &notification);
  size_t observer_count() const { return observers_.size(); }

 private:
  struct Entry {
    ObserverId id;
    std::string name;
    void *object;
    std::shared_ptr<Observer> observer;
  };
  ObserverId next_id_ = 1;
  std::vector<Entry> observers_;
};

class NotificationQueue {
 public:
  NotificationQueue(RunLoop &loop, NotificationCenter &center) : loop_(loop), center_(center) {}
  void enqueue(const Notification &notification, PostingStyle style);

 private:
  RunLoop &loop_;
  NotificationCenter &center_;
};

}  // namespace platform
