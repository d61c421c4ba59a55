// Network reachability monitors. A monitor answers whether the network is reachable and, once
// its notifier is started, posts kReachabilityChangedNotification (object: the monitor) on its
// run loop's thread through the default notification center whenever the network changes.
//
// On Linux any running non-loopback interface with an IPv4 address counts as Wi-Fi; a mobile
// network never occurs unless a test injects it. Changes are seen through a netlink socket
// (links and IPv4 addresses) watched by one background thread shared by all monitors.
//
// Threads: create, start, stop and destroy a monitor on its loop's thread; current_status may be
// called from any thread. The test seams may be called from any thread.
#pragma once
#include <cstdint>
#include <functional>

#include "platform/run_loop.h"

namespace platform {

enum class NetworkStatus : int32_t { kNotReachable = 0, kWifi = 1, kMobile = 2 };

extern const char kReachabilityChangedNotification[];

class Reachability {
 public:
  enum class Kind { kLocalWifi, kInternet };

  Reachability(RunLoop &loop, Kind kind);
  ~Reachability();
  Reachability(const Reachability &) = delete;
  Reachability &operator=(const Reachability &) = delete;

  Kind kind() const { return kind_; }
  // Starts posting change notifications; true when started (also when it already was).
  bool start_notifier();
  void stop_notifier();
  bool notifier_started() const { return started_; }
  NetworkStatus current_status() const;

  // Called on the loop's thread when the network may have changed: posts a notification when
  // `always` is set or the status differs from the one last posted.
  void report(bool always);

 private:
  RunLoop &loop_;
  Kind kind_;
  bool started_ = false;
  NetworkStatus last_reported_ = NetworkStatus::kNotReachable;
};

// The status of the machine's interfaces, as the monitors read it without a test source.
NetworkStatus interface_network_status();

// Test seam: the monitors read their status from `source` instead of the interfaces; an empty
// function restores the interfaces.
void reachability_set_status_source(std::function<NetworkStatus(Reachability::Kind)> source);
// Test seam: every started monitor of the kind reports once, as after a real change (each posts
// its notification even when its status is unchanged). Delivered on the monitors' loops.
void reachability_report_change(Reachability::Kind kind);

}  // namespace platform
