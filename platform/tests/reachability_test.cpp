/*
 * Checks that network changes reach the started monitors as notifications delivered on the run
 * loop. The fixture swaps the status source for two fields, so a test changes a field, reports the
 * change and then runs the loop. An observer on the default center records the kind and status of
 * each reporting monitor. The last test restores the machine's own source.
 */
#include "platform/reachability.h"

#include <gtest/gtest.h>

#include "platform/headless_backend.h"
#include "platform/notification.h"

namespace platform {
namespace {

class ReachabilityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The source and the observer both capture this and are registered outside the fixture, so
    // TearDown has to withdraw them before the object goes.
    reachability_set_status_source([this](Reachability::Kind kind) {
      return kind == Reachability::Kind::kLocalWifi ? wifi_ : internet_;
    });
    observer_ = NotificationCenter::default_center().add_observer(
        kReachabilityChangedNotification, nullptr, [this](const Notification &n) {
          // The monitor travels as the notification's object, and its status is read at delivery,
          // not when the change was reported.
          auto *monitor = static_cast<Reachability *>(n.object);
          reports_.push_back({monitor->kind(), monitor->current_status()});
        });
  }
  void TearDown() override {
    NotificationCenter::default_center().remove_observer(observer_);
    reachability_set_status_source(nullptr);
  }

  // Declaration order matters: the backend takes the clock's address and the loop is built from
  // both.
  ManualClock clock_;
  HeadlessBackend backend_{ScreenInfo(), &clock_};
  RunLoop loop_{backend_, clock_};
  NetworkStatus wifi_ = NetworkStatus::kWifi;
  NetworkStatus internet_ = NetworkStatus::kWifi;
  ObserverId observer_ = 0;
  std::vector<std::pair<Reachability::Kind, NetworkStatus>> reports_;
};

TEST_F(ReachabilityTest, InjectedChangesReachOnlyStartedMonitorsOfTheKind) {
  Reachability wifi(loop_, Reachability::Kind::kLocalWifi);
  Reachability internet(loop_, Reachability::Kind::kInternet);
  EXPECT_EQ(wifi.current_status(), NetworkStatus::kWifi);
  wifi.start_notifier();

  // Changing the field tells nobody by itself; only the report call below triggers a notification.
  internet_ = NetworkStatus::kMobile;
  reachability_report_change(Reachability::Kind::kInternet);  // not started: nobody reports
  wifi_ = NetworkStatus::kNotReachable;
  reachability_report_change(Reachability::Kind::kLocalWifi);
  EXPECT_TRUE(reports_.empty());  // delivered on the loop, not at once
  loop_.run_until_idle();
  ASSERT_EQ(reports_.size(), 1u);
  EXPECT_EQ(reports_[0].first, Reachability::Kind::kLocalWifi);
  EXPECT_EQ(reports_[0].second, NetworkStatus::kNotReachable);

  internet.start_notifier();
  reachability_report_change(Reachability::Kind::kInternet);
  reachability_report_change(Reachability::Kind::kInternet);  // a repeat reports again
  loop_.run_until_idle();
  // One report from before plus two for the repeated change; equal reports are not merged.
  ASSERT_EQ(reports_.size(), 3u);
  EXPECT_EQ(reports_[2].second, NetworkStatus::kMobile);
}

TEST_F(ReachabilityTest, ReportPendingForAStoppedMonitorIsDropped) {
  auto monitor = std::make_unique<Reachability>(loop_, Reachability::Kind::kLocalWifi);
  monitor->start_notifier();
  reachability_report_change(Reachability::Kind::kLocalWifi);
  // The monitor is destroyed while its report is still queued on the loop, and that report must
  // not touch it any more.
  monitor.reset();
  loop_.run_until_idle();
  EXPECT_TRUE(reports_.empty());
}

TEST_F(ReachabilityTest, MachineInterfacesGiveAStatusAndTheWatcherStops) {
  // Without this the fixture's fields would still answer in place of the interfaces.
  reachability_set_status_source(nullptr);
  NetworkStatus status = interface_network_status();
  EXPECT_NE(status, NetworkStatus::kMobile);  // never seen on a machine's own interfaces
  Reachability monitor(loop_, Reachability::Kind::kInternet);
  EXPECT_TRUE(monitor.start_notifier());
  EXPECT_EQ(monitor.current_status(), status);
  monitor.stop_notifier();  // joins the netlink thread
  EXPECT_FALSE(monitor.notifier_started());
}

}  // namespace
}  // namespace platform
