#include "platform/reachability.h"

#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/notification.h"

namespace platform {

const char kReachabilityChangedNotification[] = "kNetworkReachabilityChangedNotification";

namespace {

// Watches the kernel's link and address changes and asks every started monitor to look again.
class NetlinkWatcher {
 public:
  ~NetlinkWatcher() { stop(); }
  bool start();
  void stop();

 private:
  void loop();
  int nl_fd_ = -1;
  int stop_fd_ = -1;
  std::thread thread_;
};

std::mutex g_lock;
// Monitors whose notifier runs, with their loops and a start number that tells a monitor from a
// later one at the same address.
struct Started {
  RunLoop *loop;
  uint64_t serial;
};
std::map<Reachability *, Started> g_started;
uint64_t g_serial = 0;
std::function<NetworkStatus(Reachability::Kind)> g_source;
std::unique_ptr<NetlinkWatcher> g_watcher;

// The call checks the registry again on the loop's thread: a monitor may have stopped since, and
// monitors are destroyed on their loop's thread, so one found there stays alive during the call.
void schedule_reports(bool any_kind, Reachability::Kind kind, bool always) {
  std::lock_guard<std::mutex> guard(g_lock);
  for (auto &[monitor, started] : g_started) {
    if (!any_kind && monitor->kind() != kind) continue;
    Reachability *target = monitor;
    uint64_t serial = started.serial;
    started.loop->perform([target, serial, always] {
      {
        std::lock_guard<std::mutex> check(g_lock);
        auto it = g_started.find(target);
        if (it == g_started.end() || it->second.serial != serial) return;
      }
      target->report(always);
    });
  }
}

bool NetlinkWatcher::start() {
  nl_fd_ = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (nl_fd_ < 0) return false;
  struct sockaddr_nl addr = {};
  addr.nl_family = AF_NETLINK;
  addr.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR;
  stop_fd_ = eventfd(0, EFD_CLOEXEC);
  if (bind(nl_fd_, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)) != 0 || stop_fd_ < 0) {
    stop();
    return false;
  }
  thread_ = std::thread([this] { loop(); });
  return true;
}

void NetlinkWatcher::stop() {
  if (thread_.joinable()) {
    uint64_t one = 1;
    ssize_t n = write(stop_fd_, &one, sizeof(one));
    (void)n;
    thread_.join();
  }
  if (nl_fd_ >= 0) close(nl_fd_);
  if (stop_fd_ >= 0) close(stop_fd_);
  nl_fd_ = stop_fd_ = -1;
}

void NetlinkWatcher::loop() {
  char buffer[8192];
  for (;;) {
    struct pollfd fds[2] = {{nl_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents != 0) return;
    if (fds[0].revents & (POLLERR | POLLNVAL)) return;
    // Drain everything pending; one look per burst of messages is enough.
    while (recv(nl_fd_, buffer, sizeof(buffer), MSG_DONTWAIT) > 0) {
    }
    schedule_reports(true, Reachability::Kind::kInternet, false);
  }
}

}  // namespace

NetworkStatus interface_network_status() {
  struct ifaddrs *list = nullptr;
  if (getifaddrs(&list) != 0) return NetworkStatus::kNotReachable;
  NetworkStatus status = NetworkStatus::kNotReachable;
  for (struct ifaddrs *ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
    if (ifa->ifa_addr == nullptr || ifa->ifa_addr->sa_family != AF_INET) continue;
    unsigned flags = ifa->ifa_flags;
    if ((flags & IFF_LOOPBACK) != 0 || (flags & IFF_UP) == 0 || (flags & IFF_RUNNING) == 0)
      continue;
    status = NetworkStatus::kWifi;
    break;
  }
  freeifaddrs(list);
  return status;
}

Reachability::Reachability(RunLoop &loop, Kind kind) : loop_(loop), kind_(kind) {}

Reachability::~Reachability() {
  stop_notifier();
}

bool Reachability::start_notifier() {
  if (started_) return true;
  last_reported_ = current_status();
  std::lock_guard<std::mutex> guard(g_lock);
  g_started[this] = Started{&loop_, ++g_serial};
  started_ = true;
  if (!g_watcher) {
    auto watcher = std::make_unique<NetlinkWatcher>();
    // Without netlink the status is still read on demand; only change reports are missing.
    if (watcher->start()) g_watcher = std::move(watcher);
  }
  return true;
}

void Reachability::stop_notifier() {
  if (!started_) return;
  started_ = false;
  std::unique_ptr<NetlinkWatcher> idle;
  {
    std::lock_guard<std::mutex> guard(g_lock);
    g_started.erase(this);
    if (g_started.empty()) idle = std::move(g_watcher);
  }
  // Joined outside the lock: the watcher takes it to schedule reports.
  idle.reset();
}

NetworkStatus Reachability::current_status() const {
  std::function<NetworkStatus(Kind)> source;
  {
    std::lock_guard<std::mutex> guard(g_lock);
    source = g_source;
  }
  return source ? source(kind_) : interface_network_status();
}

void Reachability::report(bool always) {
  NetworkStatus status = current_status();
  if (!always && status == last_reported_) return;
  last_reported_ = status;
  NotificationCenter::default_center().post(Notification{kReachabilityChangedNotification, this});
}

void reachability_set_status_source(std::function<NetworkStatus(Reachability::Kind)> source) {
  std::lock_guard<std::mutex> guard(g_lock);
  g_source = std::move(source);
}

void reachability_report_change(Reachability::Kind kind) {
  schedule_reports(false, kind, true);
}

}  // namespace platform
