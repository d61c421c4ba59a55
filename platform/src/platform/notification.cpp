/*
 * Keeps observers in a list and calls those whose name and object match a posted notification. Ids
 * come from a rising counter, so post can look each one up again between calls. The queue only
 * hands the run loop a later call of post, so observers are matched at delivery.
 */
#include "platform/notification.h"

#include <algorithm>

namespace platform {

NotificationCenter &NotificationCenter::default_center() {
  static NotificationCenter center;
  return center;
}

ObserverId NotificationCenter::add_observer(const std::string &name, void *object,
                                            Observer observer) {
  ObserverId id = next_id_++;
  observers_.push_back(Entry{id, name, object, std::make_shared<Observer>(std::move(observer))});
  return id;
}

void NotificationCenter::remove_observer(ObserverId id) {
  observers_.erase(std::remove_if(observers_.begin(), observers_.end(),
                                  [id](const Entry &e) { return e.id == id; }),
                   observers_.end());
}

void NotificationCenter::post(const Notification &notification) {
  // Ids are collected first because observers may change the list; one added during delivery is
  // not called for this notification.
  std::vector<ObserverId> targets;
  for (const Entry &e : observers_) {
    if (e.name == notification.name && (e.object == nullptr || e.object == notification.object))
      targets.push_back(e.id);
  }
  for (ObserverId id : targets) {
    auto it = std::find_if(observers_.begin(), observers_.end(),
                           [id](const Entry &e) { return e.id == id; });
    if (it == observers_.end()) continue;
    // This copy keeps the function alive if the observer removes itself while running.
    std::shared_ptr<Observer> observer = it->observer;
    (*observer)(notification);
  }
}

void NotificationQueue::enqueue(const Notification &notification, PostingStyle style) {
  NotificationCenter *center = &center_;
  loop_.post(style, [center, notification] { center->post(notification); });
}

}  // namespace platform
