// Small HTTP jobs and cloud actions ended while the engine thread is still delivering their
// events: file jobs cancelled while their bodies arrive in pieces, cloud requests cancelled while
// their answers arrive, and the manager stopped with both in flight. Run under ThreadSanitizer by
// `make tsan`; every case also checks what the caller sees (one end per job, no callback after a
// cancel, no file left behind).
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "farlo_server.h"
#include "http_test_server.h"
#include "interface/qv_network.h"
#include "temp_dir.h"
#include "vzm/farlo/farlo_impl.h"
#include "vzm/farlo/farlo_interface.h"
#include "vzm/mini_task_interface.h"
#include "vzm/vz_interface.h"
#include "vzm/vz_task_manager.h"
#include "vzm/wz_asyn_frame.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kJobs = 6;

struct JobEnds {
  std::mutex lock;
  int headers[kJobs] = {};
  int ends[kJobs] = {};
  int32_t results[kJobs] = {};
};

struct JobRef {
  JobEnds *ends;
  int index;
};

int32_t on_job(vzm_http_event *event) {
  JobRef *ref = static_cast<JobRef *>(event->user_data);
  std::lock_guard<std::mutex> hold(ref->ends->lock);
  if (event->type == VZM_HTTP_EVENT_HEADER) ++ref->ends->headers[ref->index];
  if (event->type == VZM_HTTP_EVENT_END) {
    ++ref->ends->ends[ref->index];
    ref->ends->results[ref->index] = event->result;
  }
  return 0;
}

std::atomic<int> g_cloud_calls{0};

void race_on_vod_url(vzm_farlo_vod_url_result *) {
  g_cloud_calls.fetch_add(1);
}

class JobsRaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ivz_set_engine(nullptr);
    qv_uninit_network();
    ASSERT_EQ(vzm_init(dir_.path().c_str(), uint32_t(dir_.path().size())), 0);
    out_ = dir_.path() + "/out";
    fs::create_directories(out_);
    // A body of 1 MiB written in 64 pieces with pauses: events keep coming while jobs end.
    qvtest::HttpTestServer::Reply slow;
    std::string body(1u << 20, 'b');
    slow.bytes = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                 "\r\nConnection: close\r\n\r\n" + body;
    for (size_t cut = 4096; cut < slow.bytes.size(); cut += 16384) slow.cuts.push_back(cut);
    slow.pause_ms = 5;
    server_.set_reply("/slow", slow);
    ASSERT_TRUE(server_.start());
  }
  void TearDown() override {
    vzm_uninit();
    qv_uninit_network();
  }

  int32_t start_job(int i, uint32_t *id) {
    refs_[i] = JobRef{&ends_, i};
    urls_[i] = server_.url("/slow");
    vzm_http_get_file_param p{};
    p._url = urls_[i].c_str();
    p._url_len = uint32_t(urls_[i].size());
    snprintf(p._folder, sizeof(p._folder), "%s", out_.c_str());
    p._folder_len = uint32_t(out_.size());
    std::string name = "doc" + std::to_string(i);
    snprintf(p._file_name, sizeof(p._file_name), "%s", name.c_str());
    p._file_name_len = uint32_t(name.size());
    p._callback = on_job;
    p._user_data = &refs_[i];
    auto deadline = Clock::now() + std::chrono::seconds(20);
    int32_t ret;
    while ((ret = vzm_http_get_file(&p, id)) == -1 && Clock::now() < deadline) usleep(20000);
    return ret;
  }

  // Waits until the job's temporary file holds bytes: its body is arriving.
  bool arriving(int i) {
    std::string part = out_ + "/doc" + std::to_string(i) + ".vzmpart";
    auto deadline = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < deadline) {
      std::error_code ec;
      if (fs::file_size(part, ec) > 0 && !ec) return true;
      {
        std::lock_guard<std::mutex> hold(ends_.lock);
        if (ends_.ends[i] != 0) return true;  // finished before we looked
      }
      usleep(2000);
    }
    return false;
  }

  // Every job has left the list and its end event has reached the test (the event can come just
  // after the job left the list).
  bool all_ended() {
    auto deadline = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < deadline) {
      if (mini_task_count() == 0) {
        std::lock_guard<std::mutex> hold(ends_.lock);
        bool all = true;
        for (int e : ends_.ends) all = all && e > 0;
        if (all) return true;
      }
      usleep(10000);
    }
    return false;
  }

  qvtest::TempDir dir_;
  qvtest::HttpTestServer server_;
  std::string out_;
  JobEnds ends_;
  JobRef refs_[kJobs];
  std::string urls_[kJobs];
};

TEST_F(JobsRaceTest, FileJobsCancelledWhileTheirBodiesArrive) {
  uint32_t ids[kJobs] = {};
  for (int i = 0; i < kJobs; ++i) ASSERT_EQ(start_job(i, &ids[i]), 0);
  // Half are cancelled mid-body, the others run to their end.
  for (int i = 0; i < kJobs; i += 2) {
    ASSERT_TRUE(arriving(i));
    EXPECT_EQ(vzm_http_cancel(ids[i]), 0);
  }
  ASSERT_TRUE(all_ended());
  std::lock_guard<std::mutex> hold(ends_.lock);
  for (int i = 0; i < kJobs; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(ends_.ends[i], 1);
    EXPECT_LE(ends_.headers[i], 1);
    std::string target = out_ + "/doc" + std::to_string(i);
    EXPECT_FALSE(fs::exists(target + ".vzmpart"));
    if (ends_.results[i] == 0)
      EXPECT_EQ(fs::file_size(target), 1u << 20);
    else
      EXPECT_FALSE(fs::exists(target));
  }
  for (int i = 1; i < kJobs; i += 2) EXPECT_EQ(ends_.results[i], 0);
}

TEST_F(JobsRaceTest, ManagerStoppedWithJobsAndActionsInFlight) {
  qvtest::FarloServer cloud;
  ASSERT_TRUE(cloud.start());
  // The cloud's answers stay in flight until well after the manager stops, however long the
  // first job's body takes to arrive on a loaded machine.
  cloud.set_delay_ms(3000);
  ASSERT_EQ(vzm_settings_set_str_item(FARLO_HOST_KEY, "127.0.0.1"), 0);
  ASSERT_EQ(vzm_settings_set_int_item(FARLO_PORT_KEY, cloud.port()), 0);
  ASSERT_EQ(vzm_farlo_set_user_info(1, "n", "m", 0, ""), 0);
  uint32_t ids[kJobs] = {};
  for (int i = 0; i < kJobs; ++i) ASSERT_EQ(start_job(i, &ids[i]), 0);
  g_cloud_calls = 0;
  vzm_farlo_vod_url_param p{};
  p._video_type = 1;
  p._callback = race_on_vod_url;
  uint32_t action = 0;
  for (int i = 0; i < 4; ++i) ASSERT_EQ(vzm_farlo_get_vod_url(&p, &action), 0);
  ASSERT_TRUE(arriving(0));
  EXPECT_EQ(vzm_uninit(), 0);
  EXPECT_EQ(g_cloud_calls.load(), 0);
  std::lock_guard<std::mutex> hold(ends_.lock);
  for (int i = 0; i < kJobs; ++i) {
    EXPECT_LE(ends_.ends[i], 1);
    EXPECT_FALSE(fs::exists(out_ + "/doc" + std::to_string(i) + ".vzmpart"));
  }
}

TEST_F(JobsRaceTest, CloudRequestsCancelledWhileTheirAnswersArrive) {
  qvtest::FarloServer cloud;
  ASSERT_TRUE(cloud.start());
  std::string elements = "<play_url video_time=\"1\" normal_url=\"http://n/" +
                         std::string(900, 'u') + "\"/><fpfilelist list_num=\"0\"/>";
  cloud.set_play_answer(std::string(40, '0'), elements);
  // Answers wait 300 ms, so that a cancel made once the service has a request comes before its
  // answer even on a loaded machine.
  cloud.set_delay_ms(300);
  ASSERT_EQ(vzm_settings_set_str_item(FARLO_HOST_KEY, "127.0.0.1"), 0);
  ASSERT_EQ(vzm_settings_set_int_item(FARLO_PORT_KEY, cloud.port()), 0);
  ASSERT_EQ(vzm_farlo_set_user_info(1, "n", "m", 0, ""), 0);
  g_cloud_calls = 0;
  vzm_farlo_vod_url_param p{};
  p._video_type = 1;
  p._callback = race_on_vod_url;
  constexpr int kRounds = 12;
  int kept = 0;
  for (int i = 0; i < kRounds; ++i) {
    uint32_t id = 0;
    auto deadline = Clock::now() + std::chrono::seconds(20);
    int32_t ret;
    while ((ret = vzm_farlo_get_vod_url(&p, &id)) == -1 && Clock::now() < deadline) usleep(20000);
    ASSERT_EQ(ret, 0);
    if (i % 3 == 2) {
      ++kept;
      continue;
    }
    // Cancelled once the service has the request, while its answer is on its way.
    ASSERT_TRUE(cloud.wait_for_posts(size_t(i + 1)));
    EXPECT_EQ(vzm_farlo_cancel(id), 0);
  }
  auto deadline = Clock::now() + std::chrono::seconds(60);
  while (wz_post_waited([] { return int32_t(fr_pending_actions()); }) != 0 &&
         Clock::now() < deadline)
    usleep(10000);
  EXPECT_EQ(wz_post_waited([] { return int32_t(fr_pending_actions()); }), 0);
  EXPECT_EQ(g_cloud_calls.load(), kept);
  size_t left = 0;
  for (auto &e : fs::directory_iterator(dir_.path() + "/" FARLO_LIST_FOLDER)) (void)e, ++left;
  EXPECT_EQ(left, 0u);
}

}  // namespace
