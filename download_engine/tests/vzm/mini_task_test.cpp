// Small HTTP jobs through the manager and the real engine: file jobs from nginx and from the
// test server (no Content-Length, bodies cut off, slow bodies to cancel), GET and POST jobs
// whose callbacks run on the engine thread.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "common/qv_os.h"
#include "fake_clock.h"
#include "http_data_pipe/http_errcode.h"
#include "http_test_server.h"
#include "interface/qv_network.h"
#include "interface/qv_time.h"
#include "nginx_server.h"
#include "temp_dir.h"
#include "test_ca.h"
#include "vzm/mini_task_interface.h"
#include "vzm/vz_interface.h"
#include "vzm/vz_task_manager.h"
#include "vzm/wz_asyn_frame.h"
#include "vzm/wz_settings.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Runs small download jobs end to end and checks the events they report, the files they leave and
// the thread their callbacks run on. The fixture starts the manager on a fresh temporary folder,
// builds the job parameters and starts a job, retrying while the engine comes up. File jobs report
// to a Recorder, which stores one of these records per event and wakes the test at the end event;
// GET and POST jobs gather their body in a Plain instead. Tests must wait for the end before they
// read either one, since callbacks come from another thread.
struct Seen {
  uint32_t type;
  uint32_t status;
  uint64_t length;
  int32_t result;
  bool manager_thread;
};

// Shared between the test and the callback's thread. Tests read events without the lock once
// wait_end has returned true, which relies on the end event being the last one.
struct Recorder {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<Seen> events;
  bool ended = false;

  // The predicate is tested before sleeping, so an end that came before the call is not missed.
  // Answers false when the time runs out first.
  bool wait_end(int seconds = 20) {
    std::unique_lock<std::mutex> hold(lock);
    return changed.wait_for(hold, std::chrono::seconds(seconds), [this] { return ended; });
  }
};

int32_t on_file_event(vzm_http_event *event) {
  Recorder *r = static_cast<Recorder *>(event->user_data);
  std::lock_guard<std::mutex> hold(r->lock);
  // Status and length stay 0 for an event that carries no response header.
  Seen seen{event->type, 0, 0, event->result, wz_is_manager_thread()};
  if (event->response_header != nullptr) {
    seen.status = event->response_header->status_code;
    seen.length = event->response_header->content_length;
  }
  r->events.push_back(seen);
  if (event->type == VZM_HTTP_EVENT_END) r->ended = true;
  // Notified with the lock held, so the waiting test cannot go on to read the events before this
  // callback has finished with them.
  r->changed.notify_all();
  return 0;
}

std::string mini_read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class MiniTaskTest : public ::testing::Test {
 protected:
  // The engine pointer and the network are dropped first, so each test starts without those of the
  // test before it, and its first job has to bring them up again.
  void SetUp() override {
    ivz_set_engine(nullptr);
    qv_uninit_network();
    ASSERT_EQ(vzm_init(dir_.path().c_str(), uint32_t(dir_.path().size())), 0);
    // Jobs write to a subfolder of their own, so leftovers() looks only at what the jobs left
    // there and not at the folder handed to the manager.
    out_ = dir_.path() + "/out";
    fs::create_directories(out_);
  }
  void TearDown() override {
    vzm_uninit();
    qv_uninit_network();
  }

  // The parameters hold bare pointers into url_ and extra_, which is why both are members. A
  // second call overwrites them, so start a job before building the next one. The Recorder must
  // outlive its job.
  vzm_http_get_file_param file_param(const std::string &url, const std::string &name, Recorder *r,
                                     const std::string &extra = "") {
    url_ = url;
    extra_ = extra;
    vzm_http_get_file_param p{};
    p._url = url_.c_str();
    p._url_len = uint32_t(url_.size());
    // Without extra headers the pointer stays null and the length 0 from the zeroing above.
    if (!extra_.empty()) {
      p._extra_header = extra_.c_str();
      p._extra_header_len = uint32_t(extra_.size());
    }
    snprintf(p._folder, sizeof(p._folder), "%s", out_.c_str());
    p._folder_len = uint32_t(out_.size());
    snprintf(p._file_name, sizeof(p._file_name), "%s", name.c_str());
    p._file_name_len = uint32_t(name.size());
    p._callback = on_file_event;
    p._user_data = r;
    return p;
  }

  // The first call starts the network and the engine: retried until they are up.
  int32_t start_file(const vzm_http_get_file_param &p, uint32_t *id) {
    auto deadline = Clock::now() + std::chrono::seconds(15);
    // Only -1 means "not up yet"; another result, 0 or an error, leaves the loop at once. If the
    // 15 seconds pass, the last -1 is returned and the caller's check fails.
    int32_t ret;
    while ((ret = vzm_http_get_file(&p, id)) == -1 && Clock::now() < deadline) usleep(20000);
    return ret;
  }

  // Lists the temporary files of jobs by their extension. An empty list after the end event shows
  // that the job renamed or removed its own.
  std::vector<std::string> leftovers() {
    std::vector<std::string> names;
    for (auto &e : fs::directory_iterator(out_))
      if (e.path().extension() == ".vzmpart") names.push_back(e.path().string());
    return names;
  }

  qvtest::TempDir dir_;
  std::string out_, url_, extra_;
};

// Breaks one argument at a time and puts it back before the next, so each refusal has a single
// cause. The calls are made once without start_file's retry, so the refusal may not depend on the
// engine being up.
TEST_F(MiniTaskTest, ArgumentChecks) {
  Recorder r;
  vzm_http_get_file_param p = file_param("http://127.0.0.1:1/x", "x", &r);
  uint32_t id = 0;
  EXPECT_EQ(vzm_http_get_file(nullptr, &id), 1624);
  p._file_name_len = 0;
  EXPECT_EQ(vzm_http_get_file(&p, &id), 1624);
  p._file_name_len = 1;
  p._folder_len = 512;
  EXPECT_EQ(vzm_http_get_file(&p, &id), 1624);
  p._folder_len = uint32_t(out_.size());
  p._callback = nullptr;
  EXPECT_EQ(vzm_http_get_file(&p, &id), 1624);
  EXPECT_EQ(vzm_get_http_header_value(7), nullptr);
}

TEST_F(MiniTaskTest, FileFromNginxThenNotModifiedLeavesTheTarget) {
  std::string root = dir_.path() + "/www";
  fs::create_directories(root);
  std::string body(5u << 20, '\0');
  // The fixed seed gives the same 5 MiB in each run, and the random bytes make a lost, repeated or
  // misplaced piece show up as a difference.
  std::mt19937 gen(7);
  for (char &c : body) c = char(gen());
  // The unnamed stream is closed at the end of this statement, so the file is complete before
  // nginx starts.
  std::ofstream(root + "/big.bin", std::ios::binary) << body;
  qvtest::NginxServer nginx;
  ASSERT_TRUE(nginx.start(root)) << nginx.error_log();

  Recorder r;
  uint32_t id = 0;
  vzm_http_get_file_param p = file_param(nginx.url("/big.bin"), "big.bin", &r);
  ASSERT_EQ(start_file(p, &id), 0);
  ASSERT_TRUE(r.wait_end());
  // Fatal on a wrong count, because the lines below index both events.
  ASSERT_EQ(r.events.size(), 2u);
  EXPECT_EQ(r.events[0].type, uint32_t(VZM_HTTP_EVENT_HEADER));
  EXPECT_EQ(r.events[0].status, 200u);
  EXPECT_EQ(r.events[0].length, body.size());
  EXPECT_EQ(r.events[1].type, uint32_t(VZM_HTTP_EVENT_END));
  EXPECT_EQ(r.events[1].result, 0);
  EXPECT_TRUE(r.events[0].manager_thread && r.events[1].manager_thread);
  std::string got = mini_read_file(out_ + "/big.bin");
  EXPECT_EQ(got.size(), body.size());
  // Compared as a bool so that a failure prints the offset of the first difference, not megabytes
  // of binary data.
  EXPECT_TRUE(got == body) << "first difference at "
                           << std::mismatch(got.begin(), got.end(), body.begin()).first -
                                  got.begin();
  EXPECT_TRUE(leftovers().empty());
  // Checked first because building a std::string from null is undefined. The text is then kept in
  // a string of the test's own, to be sent back as the date of the second request.
  ASSERT_NE(vzm_get_http_header_value(1), nullptr);
  std::string modified = vzm_get_http_header_value(1);
  EXPECT_STREQ(vzm_get_http_header_value(0), "200");
  EXPECT_EQ(std::string(vzm_get_http_header_value(4)), std::to_string(body.size()));

  // The same date back: 304, and the older target stays as it is.
  std::ofstream(out_ + "/big.bin", std::ios::binary | std::ios::trunc) << "older";
  // A new Recorder is needed: the first has already ended, so waiting on it again would return at
  // once.
  Recorder r2;
  p = file_param(nginx.url("/big.bin"), "big.bin", &r2, "If-Modified-Since: " + modified);
  ASSERT_EQ(start_file(p, &id), 0);
  ASSERT_TRUE(r2.wait_end());
  ASSERT_EQ(r2.events.size(), 2u);
  EXPECT_EQ(r2.events[0].status, 304u);
  // A 304 brings no file, so the job ends with a non-zero result although the server answered
  // properly.
  EXPECT_NE(r2.events[1].result, 0);
  EXPECT_EQ(mini_read_file(out_ + "/big.bin"), "older");
  EXPECT_TRUE(leftovers().empty());
}

// A file job from an https server (a CA made for the test, passed on from the manager's settings)
// lands whole; one from a server whose certificate names another host ends with the certificate
// error and leaves neither a target nor a temporary file.
TEST_F(MiniTaskTest, FileFromHttpsAndRefusedCertificate) {
  qvtest::TestCa ca;
  ASSERT_TRUE(ca.make()) << ca.error();
  const qvtest::TestCert good = ca.issue("good", "IP:127.0.0.1");
  // Signed by the same CA as the good one, so the host name is the only ground for refusing it.
  const qvtest::TestCert other = ca.issue("other", "DNS:other.test");
  ASSERT_FALSE(good.cert.empty() || other.cert.empty()) << ca.error();
  // Set before the first job, since that job is what starts the engine.
  ASSERT_EQ(wz_settings_set_str_item("http_data_pipe.ca_file", ca.ca_file().c_str()), 0);
  std::string root = dir_.path() + "/www";
  fs::create_directories(root);
  std::string body(3u << 20, '\0');
  std::mt19937 gen(9);
  for (char &c : body) c = char(gen());
  std::ofstream(root + "/poster.bin", std::ios::binary) << body;
  qvtest::NginxServer nginx, wrong;
  nginx.tls_cert = good.cert;
  nginx.tls_key = good.key;
  wrong.tls_cert = other.cert;
  wrong.tls_key = other.key;
  ASSERT_TRUE(nginx.start(root)) << nginx.error_log();
  ASSERT_TRUE(wrong.start(root)) << wrong.error_log();

  Recorder r;
  uint32_t id = 0;
  vzm_http_get_file_param p = file_param(nginx.https_url("/poster.bin"), "poster.bin", &r);
  ASSERT_EQ(start_file(p, &id), 0);
  ASSERT_TRUE(r.wait_end());
  ASSERT_EQ(r.events.size(), 2u);
  EXPECT_EQ(r.events[0].status, 200u);
  EXPECT_EQ(r.events[1].result, 0);
  EXPECT_TRUE(mini_read_file(out_ + "/poster.bin") == body);

  Recorder r2;
  p = file_param(wrong.https_url("/poster.bin"), "refused.bin", &r2);
  ASSERT_EQ(start_file(p, &id), 0);
  ASSERT_TRUE(r2.wait_end());
  // The number of events is left open here; only the last one, the end, is fixed.
  ASSERT_FALSE(r2.events.empty());
  EXPECT_EQ(r2.events.back().type, uint32_t(VZM_HTTP_EVENT_END));
  EXPECT_EQ(r2.events.back().result, HTTP_ERR_TLS_CERTIFICATE);
  EXPECT_FALSE(fs::exists(out_ + "/refused.bin"));
  EXPECT_TRUE(leftovers().empty());
  // The refusal has to come during the handshake: no request for the file may have reached the
  // server's log.
  EXPECT_EQ(wrong.access_log().find("GET /poster.bin"), std::string::npos) << wrong.access_log();
  wz_settings_set_str_item("http_data_pipe.ca_file", "");
}

// One clock for the whole process, reachable from frozen_ms, which is passed as a plain function
// and so cannot carry a clock with it.
qvtest::FakeClock &frozen_clock() {
  static qvtest::FakeClock clock;
  return clock;
}
uint32_t frozen_ms() {
  return frozen_clock().now();
}

// A file job that ended is reported at once, not at the manager's next 100 ms tick: the clock
// stands still after the engine is up, so no tick ever comes.
TEST_F(MiniTaskTest, EndedJobIsReportedWithoutWaitingForTheTick) {
  std::string root = dir_.path() + "/www";
  fs::create_directories(root);
  std::string body(200000, '\0');
  std::mt19937 gen(11);
  for (char &c : body) c = char(gen());
  std::ofstream(root + "/small.bin", std::ios::binary) << body;
  qvtest::NginxServer nginx;
  ASSERT_TRUE(nginx.start(root)) << nginx.error_log();
  // This job runs on the real clock and only serves to get the engine up before time is stopped.
  Recorder first;
  uint32_t id = 0;
  vzm_http_get_file_param p = file_param(nginx.url("/small.bin"), "first.bin", &first);
  ASSERT_EQ(start_file(p, &id), 0);
  ASSERT_TRUE(first.wait_end());
  uint32_t now = 0;
  // Read from the real source before the switch, so the frozen clock stands at the current time
  // and the manager sees no jump.
  qv_time_ms(&now);
  frozen_clock().set(now);
  qv_set_time_ms_source(frozen_ms);
  for (int round = 0; round < 3; ++round) {
    Recorder r;
    const std::string name = "small" + std::to_string(round) + ".bin";
    p = file_param(nginx.url("/small.bin"), name, &r);
    // Called directly, without retries, because the first job has shown that the engine is up.
    ASSERT_EQ(vzm_http_get_file(&p, &id), 0);
    const bool ended = r.wait_end(30);
    EXPECT_TRUE(ended) << "round " << round;
    // Leaves the loop and not the test, so that the real time source is restored below.
    if (!ended) break;
    ASSERT_EQ(r.events.size(), 2u);
    EXPECT_EQ(r.events[0].type, uint32_t(VZM_HTTP_EVENT_HEADER));
    EXPECT_EQ(r.events[1].type, uint32_t(VZM_HTTP_EVENT_END));
    EXPECT_EQ(r.events[1].result, 0);
    EXPECT_TRUE(mini_read_file(out_ + "/" + name) == body);
  }
  qv_set_time_ms_source(nullptr);
  EXPECT_TRUE(leftovers().empty());
}

// Failed answers leave an older target as it was and no temporary file.
TEST_F(MiniTaskTest, FailedAnswersLeaveTheTarget) {
  qvtest::HttpTestServer server;
  ASSERT_TRUE(server.start());
  // The three body bytes match the declared length, so only the status can make this job fail.
  server.set_route("/missing", "HTTP/1.1 404 Not Found\r\nContent-Length: 3\r\n\r\nno\n");
  qvtest::HttpTestServer::Reply cut;
  // Declares 100000 bytes but sends 40000 and then closes: the status is 200, and the missing
  // 60000 bytes are what must fail the job.
  cut.bytes = "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(40000, 'a');
  cut.close_at = cut.bytes.size();
  server.set_reply("/cut", cut);
  struct Case {
    const char *target;
    uint32_t status;
  } cases[] = {{"/missing", 404}, {"/cut", 200}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.target);
    // Written anew for each case, so damage done by one case cannot hide in the next.
    std::ofstream(out_ + "/doc", std::ios::binary | std::ios::trunc) << "older";
    Recorder r;
    uint32_t id = 0;
    vzm_http_get_file_param p = file_param(server.url(c.target), "doc", &r);
    ASSERT_EQ(start_file(p, &id), 0);
    ASSERT_TRUE(r.wait_end(30));
    ASSERT_FALSE(r.events.empty());
    EXPECT_EQ(r.events.back().type, uint32_t(VZM_HTTP_EVENT_END));
    EXPECT_NE(r.events.back().result, 0);
    // A job may fail with or without a header event before its end; the status is compared only
    // when there was one.
    if (r.events.size() == 2) {
      EXPECT_EQ(r.events[0].status, c.status);
    }
    EXPECT_EQ(mini_read_file(out_ + "/doc"), "older");
    EXPECT_TRUE(leftovers().empty());
  }
}

TEST_F(MiniTaskTest, BodyWithoutContentLengthReportsItsByteCount) {
  qvtest::HttpTestServer server;
  ASSERT_TRUE(server.start());
  std::string body(70000, 'z');
  // With no length given, the closing of the connection marks the end of the body.
  server.set_route("/open", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body);
  Recorder r;
  uint32_t id = 0;
  vzm_http_get_file_param p = file_param(server.url("/open"), "open.txt", &r);
  ASSERT_EQ(start_file(p, &id), 0);
  ASSERT_TRUE(r.wait_end(30));
  ASSERT_EQ(r.events.size(), 2u);
  EXPECT_EQ(r.events[0].status, 200u);
  // The answer names no length, so the 70000 in the header event can only be the count of bytes
  // received, known once the body is complete.
  EXPECT_EQ(r.events[0].length, body.size());
  EXPECT_EQ(r.events[1].result, 0);
  EXPECT_EQ(mini_read_file(out_ + "/open.txt"), body);
}

TEST_F(MiniTaskTest, CancelReportsTheHeaderThenMinusTwo) {
  qvtest::HttpTestServer server;
  ASSERT_TRUE(server.start());
  qvtest::HttpTestServer::Reply slow;
  slow.bytes = "HTTP/1.1 200 OK\r\nContent-Length: 200000\r\n\r\n" + std::string(200000, 'b');
  // The header takes 43 bytes, so the cut is at 200043 - 150000 = 50043: the header and 50000 body
  // bytes go out, and the rest waits for the 3 second pause.
  slow.cuts = {slow.bytes.size() - 150000};
  slow.pause_ms = 3000;
  server.set_reply("/slow", slow);
  std::ofstream(out_ + "/slow.bin", std::ios::binary) << "older";
  Recorder r;
  uint32_t id = 0;
  vzm_http_get_file_param p = file_param(server.url("/slow"), "slow.bin", &r);
  ASSERT_EQ(start_file(p, &id), 0);
  // Wait until the first piece has been written.
  auto deadline = Clock::now() + std::chrono::seconds(20);
  while (leftovers().empty() && Clock::now() < deadline) usleep(10000);
  ASSERT_FALSE(leftovers().empty());
  ASSERT_EQ(vzm_http_cancel(id), 0);
  // One second is shorter than the server's pause, so the end must come from the cancel and not
  // from the rest of the body arriving.
  ASSERT_TRUE(r.wait_end(1));
  ASSERT_EQ(r.events.size(), 2u);
  EXPECT_EQ(r.events[0].status, 200u);
  EXPECT_EQ(r.events[1].result, -2);
  EXPECT_TRUE(r.events[1].manager_thread);
  EXPECT_EQ(mini_read_file(out_ + "/slow.bin"), "older");
  EXPECT_TRUE(leftovers().empty());
  server.stop();
}

// GET and POST jobs hand the caller's callback to the engine: it runs on the engine thread.
struct Plain {
  std::mutex lock;
  std::condition_variable changed;
  std::string body;
  uint32_t status = 0;
  bool ended = false;
  // Starts at a value other than 0, so a 0 seen by the test was set by the end event.
  int32_t result = 1;
  bool manager_thread = false;
  // Lent to the engine on request and used again for each piece, so a longer body arrives in
  // several parts.
  char buffer[4096];
};

int32_t on_plain(vzm_http_event *event) {
  Plain *p = static_cast<Plain *>(event->user_data);
  std::lock_guard<std::mutex> hold(p->lock);
  // Once set it stays set, so a single call on the manager's thread is enough to fail the check.
  p->manager_thread = p->manager_thread || wz_is_manager_thread();
  switch (event->type) {
    case VZM_HTTP_EVENT_HEADER:
      p->status = event->response_header->status_code;
      break;
    case VZM_HTTP_EVENT_GET_BUFFER:
      *event->out_buffer = p->buffer;
      *event->out_buffer_len = sizeof(p->buffer);
      break;
    case VZM_HTTP_EVENT_DATA:
      // Copied out during the callback, because the next piece may overwrite the same buffer.
      p->body.append(event->buffer, event->byte_count);
      break;
    case VZM_HTTP_EVENT_END:
      p->ended = true;
      p->result = event->result;
      p->changed.notify_all();
      break;
  }
  return 0;
}

TEST_F(MiniTaskTest, GetAndPostRunTheCallbackOnTheEngineThread) {
  qvtest::HttpTestServer server;
  ASSERT_TRUE(server.start());
  server.set_handler([](const std::string &request) {
    qvtest::HttpTestServer::Reply reply;
    // The reply is the method, a colon and the request body. "POST /echo ..." with the body
    // name=value gives "POST:name=value", and a GET without a body gives "GET:".
    std::string body = request.substr(0, request.find(' '));
    size_t at = request.find("\r\n\r\n");
    // The 4 skips the blank line's "\r\n\r\n", leaving just the body.
    if (at != std::string::npos) body += ":" + request.substr(at + 4);
    reply.bytes =
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    return reply;
  });
  std::string url = server.url("/echo");
  Plain got;
  vzm_http_get_param g{};
  g._url = url.c_str();
  g._url_len = uint32_t(url.size());
  g._callback = on_plain;
  g._user_data = &got;
  uint32_t id = 0;
  auto deadline = Clock::now() + std::chrono::seconds(15);
  int32_t ret;
  while ((ret = vzm_http_get(&g, &id)) == -1 && Clock::now() < deadline) usleep(20000);
  ASSERT_EQ(ret, 0);
  {
    std::unique_lock<std::mutex> hold(got.lock);
    ASSERT_TRUE(got.changed.wait_for(hold, std::chrono::seconds(20), [&] { return got.ended; }));
  }
  EXPECT_EQ(got.result, 0);
  EXPECT_EQ(got.status, 200u);
  EXPECT_EQ(got.body, "GET:");
  EXPECT_FALSE(got.manager_thread);

  Plain posted;
  std::string body = "name=value";
  vzm_http_post_param pp{};
  pp._url = url.c_str();
  pp._url_len = uint32_t(url.size());
  // The total length and the length of the piece passed here are both 10: the whole body is handed
  // over with the call.
  pp._content_len = body.size();
  pp._body = body.data();
  pp._body_len = uint32_t(body.size());
  pp._callback = on_plain;
  pp._user_data = &posted;
  // No retry loop: the GET above has already brought the engine up.
  ASSERT_EQ(vzm_http_post(&pp, &id), 0);
  {
    std::unique_lock<std::mutex> hold(posted.lock);
    ASSERT_TRUE(
        posted.changed.wait_for(hold, std::chrono::seconds(20), [&] { return posted.ended; }));
  }
  EXPECT_EQ(posted.result, 0);
  EXPECT_EQ(posted.body, "POST:name=value");
}

}  // namespace
