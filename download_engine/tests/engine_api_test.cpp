// The engine API's argument checks and answers, task-manager codes through real tasks, wrapped
// links, vz_remove_tmp_file, the critical-error guard and the mini-HTTP pause rule.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <future>

#include "asyn_frame/asyn_frame.h"
#include "common/base64.h"
#include "common/errcode.h"
#include "connect_manager/global_connect_manager.h"
#include "engine_fixture.h"
#include "loopback_udp.h"

namespace enginetest {
namespace {
namespace engine_api_test {

// Drives the engine's vz_ functions from the test's side and compares the numbers they return,
// first on bad arguments alone, then on real tasks fetching from a local nginx, and last on HTTP
// jobs. Data goes from www_ through the server and a task into out_, where the tests look at names
// and bytes. Some calls return before their effect is complete, so those tests poll up to a
// deadline and read the engine's own state through on_engine. The fixture hands over an
// initialised engine. wrap builds the link form that a later test feeds back: two bytes on each
// side of the URL, base64, a scheme and a closing slash.
std::string wrap(const std::string &url) {
  std::string inner = "AA" + url + "ZZ";
  std::string out(QV_BASE64_ENCODED_SIZE(inner.size()), '\0');
  qv_base64_encode(inner.data(), static_cast<int32_t>(inner.size()), out.data());
  out.resize(strlen(out.c_str()));
  return "quorvan://" + out + "/";
}

class EngineApiTest : public EngineTest {};

// No case may leave a task behind: the cases that expect 4113 from vz_start_task and
// vz_get_all_task_id depend on an engine without tasks. A case added here should therefore be one
// the engine refuses, or one that creates nothing.
TEST_F(EngineApiTest, ArgumentChecksAnswerBeforeAnythingIsPosted) {
  std::string url = "http://127.0.0.1/a.bin";
  std::string long_url = "http://127.0.0.1/" + std::string(1024 - 17, 'a');
  ASSERT_EQ(long_url.size(), 1024u);
  std::string path = out_;
  uint32_t id = 0;
  // The URL's length comes from u.size(), not from strlen, so a NUL inside the string is part of
  // what the engine is given. The name's length is a parameter of its own, which lets a case pass
  // one that disagrees with the text: "ab" with 3 is one more than its two letters, though still
  // within the literal and its terminator.
  auto by_url = [&](const std::string &u, const char *name, uint32_t name_len, uint32_t *out) {
    return vz_create_new_task_by_url(u.c_str(), static_cast<uint32_t>(u.size()), nullptr, 0,
                                     nullptr, 0, path.c_str(), static_cast<uint32_t>(path.size()),
                                     name, name_len, out);
  };
  // A non-zero id of the full 20 bytes, used for both ids of the case without a size, so that the
  // size of 0 is the only thing wrong there.
  uint8_t cid[20] = {1};
  engine_task_info info{};
  uint32_t length = 8;
  char buffer[8];
  // Each row keeps its call as a closure, so nothing runs while the table is built. The loop at
  // the end makes the calls in table order, and the captured locals have the values they hold at
  // that moment.
  struct Case {
    const char *what;
    std::function<int32_t()> call;
    int32_t expected;
  } cases[] = {
      {"init twice", [] { return vz_init(nullptr); }, 3672},
      {"max tasks 0", [] { return vz_set_max_tasks(0); }, 4112},
      {"max tasks 17", [] { return vz_set_max_tasks(17); }, 4112},
      {"connections 2001", [] { return vz_set_max_task_connection(2001); }, 4112},
      {"connections 2000", [] { return vz_set_max_task_connection(2000); }, 0},
      {"speed 0", [] { return vz_set_limit_speed(0, -1); }, 4112},
      {"speed unlimited", [] { return vz_set_limit_speed(-1, -1); }, 0},
      {"url of 1024 bytes", [&] { return by_url(long_url, nullptr, 0, &id); }, 4200},
      {"empty url", [&] { return by_url("", nullptr, 0, &id); }, 4200},
      {"name length differs", [&] { return by_url(url, "ab", 3, &id); }, 4202},
      {"name of 504 bytes",
       [&] {
         // The length passed is the true one, 504, so the answer 4202 is about the size of the
         // name and not about a mismatch as in the row above.
         std::string n(504, 'n');
         return by_url(url, n.c_str(), 504, &id);
       },
       4202},
      {"no out id", [&] { return by_url(url, nullptr, 0, nullptr); }, 4112},
      // A NUL inside the given length would cut the URL to another address; a line break in
      // the referrer or cookie line would end the request's header early.
      {"url with a NUL", [&] { return by_url(url + std::string(1, '\0') + "x", nullptr, 0, &id); },
       4200},
      {"url with an escaped NUL", [&] { return by_url(url + "%00.exe", nullptr, 0, &id); }, 4200},
      {"url with an escaped LF", [&] { return by_url(url + "%0aX: y", nullptr, 0, &id); }, 4200},
      {"referrer with a NUL",
       [&] {
         // The NUL is appended as a char because a literal containing it would be cut there when
         // converted to a string. The size is 18 + 1 + 1 = 20 bytes, and all 20 are passed.
         std::string ref = std::string("http://127.0.0.1/r") + '\0' + "x";
         return vz_create_new_task_by_url(url.c_str(), static_cast<uint32_t>(url.size()),
                                          ref.data(), static_cast<uint32_t>(ref.size()), nullptr, 0,
                                          path.c_str(), static_cast<uint32_t>(path.size()), nullptr,
                                          0, &id);
       },
       4112},
      {"referrer with CR LF",
       [&] {
         std::string ref = "http://127.0.0.1/r\r\nX-Evil: 1";
         return vz_create_new_task_by_url(url.c_str(), static_cast<uint32_t>(url.size()),
                                          ref.data(), static_cast<uint32_t>(ref.size()), nullptr, 0,
                                          path.c_str(), static_cast<uint32_t>(path.size()), nullptr,
                                          0, &id);
       },
       4112},
      {"cookie line with CR LF inside",
       [&] {
         std::string cookie = "Cookie: a=b\r\nX-Evil: 1\r\n";
         return vz_create_new_task_by_url(url.c_str(), static_cast<uint32_t>(url.size()), nullptr,
                                          0, cookie.data(), static_cast<uint32_t>(cookie.size()),
                                          path.c_str(), static_cast<uint32_t>(path.size()), nullptr,
                                          0, &id);
       },
       4112},
      {"cookie line with a NUL",
       [&] {
         std::string cookie = std::string("Cookie: a=b") + '\0' + "c";
         return vz_create_new_task_by_url(url.c_str(), static_cast<uint32_t>(url.size()), nullptr,
                                          0, cookie.data(), static_cast<uint32_t>(cookie.size()),
                                          path.c_str(), static_cast<uint32_t>(path.size()), nullptr,
                                          0, &id);
       },
       4112},
      {"empty path",
       [&] {
         return vz_create_new_task_by_url(url.c_str(), static_cast<uint32_t>(url.size()), nullptr,
                                          0, nullptr, 0, "", 0, nullptr, 0, &id);
       },
       4201},
      {"referrer of 1024 bytes",
       [&] {
         // The 1024-byte string gives 4112 as a referrer, while as a URL it gives 4200: the code
         // tells which argument was refused.
         return vz_create_new_task_by_url(url.c_str(), static_cast<uint32_t>(url.size()),
                                          long_url.c_str(), 1024, nullptr, 0, path.c_str(),
                                          static_cast<uint32_t>(path.size()), nullptr, 0, &id);
       },
       4112},
      {"continue without name",
       [&] {
         return vz_create_continue_task_by_url(url.c_str(), static_cast<uint32_t>(url.size()),
                                               nullptr, 0, nullptr, 0, path.c_str(),
                                               static_cast<uint32_t>(path.size()), nullptr, 0, &id);
       },
       4202},
      {"cid missing",
       [&] { return vz_create_new_task_by_qcid(nullptr, 5, "a", 1, path.c_str(), 3, &id); }, 4205},
      {"cid task without size",
       [&] {
         return vz_create_task_by_qcid_file_size_gcid(cid, 0, cid, "a", 1, path.c_str(), 3, &id);
       },
       4112},
      {"bt task", [] { return vz_create_bt_task(); }, 2058},
      {"task id 0", [] { return vz_start_task(0); }, 4107},
      {"board id 0", [&] { return vz_get_task_info(0, &info); }, 4107},
      {"board unknown id", [&] { return vz_get_task_info(77, &info); }, 4107},
      {"no tasks to start", [] { return vz_start_task(5); }, 4113},
      {"file name without length", [&] { return vz_get_task_file_name(1, buffer, nullptr); }, 4112},
      {"file name length 0",
       [&] {
         // Set inside the call because length starts at 8; the row before passes no length at all,
         // this one a length with no room.
         length = 0;
         return vz_get_task_file_name(1, buffer, &length);
       },
       4112},
      {"ids without count", [] { return vz_get_all_task_id(nullptr, nullptr); }, 4112},
      {"no tasks to list",
       [] {
         // There is room for four ids, so 4113 means that there are no tasks and cannot be
         // confused with 4115, the answer for a list that is too short.
         uint32_t n = 4;
         uint32_t ids[4];
         return vz_get_all_task_id(&n, ids);
       },
       4113},
      {"http job without request", [&] { return vz_http_get(nullptr, &id); }, 4112},
      {"vod read without buffer", [] { return vz_vod_read_file(1, 0, 10, nullptr, 10); }, 4112},
      {"vod read without its module", [&] { return vz_vod_read_file(1, 0, 8, buffer, 10); }, 2058},
      {"search stop while idle", [] { return vz_stop_search_server(); }, 0},
      {"logout", [] { return vz_logout(); }, 0},
      {"remove tmp without folder", [] { return vz_remove_tmp_file("/no/such/dir", "a"); }, 4112},
      {"remove tmp with bad name", [&] { return vz_remove_tmp_file(path.c_str(), "a/b"); }, 4112},
  };
  // EXPECT lets the remaining rows run after a mismatch, and the row's label names the one that
  // failed.
  for (const Case &c : cases) EXPECT_EQ(c.call(), c.expected) << c.what;
}

// Walks the guard through its three states: no engine gives -1, a recorded critical error gives
// that error, and a fresh engine gives the ordinary answers again.
TEST_F(EngineApiTest, GuardedCallsAnswerMinusOneBeforeInitAndTheCriticalErrorUntilUninit) {
  ASSERT_EQ(vz_uninit(), 0);
  EXPECT_EQ(vz_start_task(1), -1);
  EXPECT_EQ(vz_check_running(), 0);
  EXPECT_EQ(vz_check_critical_error(), 0);
  ASSERT_EQ(vz_init(nullptr), 0);
  EXPECT_EQ(vz_check_running(), 1);
  set_critical_error(1728);  // as the frame records it when the engine thread ends on an error
  // With no tasks this call would answer 4113, so getting 1728 shows that the guard comes before
  // the function's own checks. The next line shows the same for an argument that would be
  // accepted.
  EXPECT_EQ(vz_start_task(1), 1728);
  EXPECT_EQ(vz_set_max_tasks(10), 1728);
  EXPECT_EQ(vz_check_critical_error(), 1728);
  // vz_uninit has to work while the error is set, since it is what clears it; otherwise the engine
  // could not be initialised again.
  ASSERT_EQ(vz_uninit(), 0);
  EXPECT_EQ(get_critical_error(), 0);
  ASSERT_EQ(vz_init(nullptr), 0);
  // 4113 is the normal answer of an engine without tasks, which proves that the old error no
  // longer stands in the way.
  EXPECT_EQ(vz_start_task(1), 4113);
}

// One long sequence in which each step relies on the state left by the ones before it: the ids,
// the files in out_ and the number of tasks all carry over, so steps cannot be reordered freely.
TEST_F(EngineApiTest, TaskCodesThroughRealTasks) {
  ASSERT_TRUE(start_nginx());
  std::string data = make_data(300000, 3);
  spill(www_ + "/a.bin", data);
  spill(out_ + "done.bin", "finished");
  uint32_t id = 0;
  // 4222: the finished file is there already.
  EXPECT_EQ(create_by_url(nginx_.url("/done.bin"), "done.bin", &id), 4222);
  // 4199: nothing to continue; a lone resume file is deleted on the way.
  spill(out_ + "lone.bin.qz.cfg", "x");
  EXPECT_EQ(create_by_url(nginx_.url("/lone.bin"), "lone.bin", &id, true), 4199);
  EXPECT_FALSE(std::filesystem::exists(out_ + "lone.bin.qz.cfg"));
  // The first task gets id 1; the same URL in other letter case is 4216.
  ASSERT_EQ(create_by_url(nginx_.url("/a.bin"), "", &id), 0);
  // The two refused creations above did not use up an id.
  EXPECT_EQ(id, 1u);
  std::string upper = nginx_.url("/A.BIN");
  uint32_t other = 0;
  EXPECT_EQ(create_by_url(upper, "", &other), 4216);
  // 4117 / 4110 / 4109 by state.
  EXPECT_EQ(vz_stop_task(id), 4110);
  ASSERT_EQ(vz_start_task(id), 0);
  EXPECT_EQ(vz_start_task(id), 4117);
  // A started task cannot be deleted; it has to be stopped first, as is done further down.
  EXPECT_EQ(vz_delete_task(id), 4109);
  engine_task_info info = wait_end(id, 60);
  EXPECT_EQ(info._state, static_cast<uint32_t>(PT_STATE_SUCCESS)) << info._failure_code;
  char name[32];
  // One byte too few: "a.bin" has 5 letters and needs 6 with its terminator. The failing call
  // writes 6 back into length, and the second call succeeds with that value.
  uint32_t length = 5;
  EXPECT_EQ(vz_get_task_file_name(id, name, &length), 4215);
  EXPECT_EQ(length, 6u);  // "a.bin" and its terminator
  EXPECT_EQ(vz_get_task_file_name(id, name, &length), 0);
  EXPECT_STREQ(name, "a.bin");
  uint8_t cid[20];
  EXPECT_EQ(vz_get_task_qcid(id, cid), 0);
  // A task that ended in success still accepts one stop. The second stop gets 4110, the same
  // answer as before the task was started.
  EXPECT_EQ(vz_stop_task(id), 0);
  EXPECT_EQ(vz_stop_task(id), 4110);
  // 4120: deleted; its board record is gone and its URL may be used again, with a new id.
  EXPECT_EQ(vz_delete_task(id), 4120);
  EXPECT_EQ(vz_get_task_info(id, &info), 4107);
  // Without this the finished file would still be there and the new creation would answer 4222, as
  // it did for done.bin.
  std::filesystem::remove(out_ + "a.bin");
  ASSERT_EQ(create_by_url(nginx_.url("/a.bin"), "", &id), 0);
  EXPECT_EQ(id, 2u);
  // 4103 at the limit of 5; vz_set_max_tasks makes it 64 whatever count is given.
  std::vector<uint32_t> ids{id};
  // Task 2 and these four make five. The URLs differ because a repeated one would be refused with
  // 4216, and the files need not exist on the server since these tasks are never started.
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(create_by_url(nginx_.url("/t" + std::to_string(i)), "", &id), 0);
    ids.push_back(id);
  }
  EXPECT_EQ(create_by_url(nginx_.url("/t9"), "", &id), 4103);
  EXPECT_EQ(vz_set_max_tasks(10), 0);
  // Runs from 5 to 63, which is 59 more tasks and 64 in all, far beyond the 10 just asked for. It
  // includes /t9, refused a moment ago, so a creation refused for the limit does not keep its URL
  // taken.
  for (int i = 5; i < 64; ++i) {
    ASSERT_EQ(create_by_url(nginx_.url("/t" + std::to_string(i)), "", &id), 0) << i;
  }
  EXPECT_EQ(create_by_url(nginx_.url("/t99"), "", &id), 4103);
  // The array has room for 64, but count claims only 2. The call answers 4115 and puts the number
  // needed into count.
  uint32_t count = 2;
  uint32_t listed[64];
  EXPECT_EQ(vz_get_all_task_id(&count, listed), 4115);
  EXPECT_EQ(count, 64u);
}

TEST_F(EngineApiTest, WrappedLinksAreUnwrapped) {
  ASSERT_TRUE(start_nginx());
  std::string data = make_data(20000, 11);
  spill(www_ + "/w.bin", data);
  uint32_t id = 0;
  ASSERT_EQ(create_by_url(wrap(nginx_.url("/w.bin")), "w.bin", &id), 0);
  ASSERT_EQ(vz_start_task(id), 0);
  engine_task_info info = wait_end(id, 60);
  EXPECT_EQ(info._state, static_cast<uint32_t>(PT_STATE_SUCCESS)) << info._failure_code;
  // Compared inside EXPECT_TRUE so that a difference does not print 20000 bytes of data.
  EXPECT_TRUE(slurp(out_ + "w.bin") == data);
  uint32_t other = 0;
  // The asterisk is not in the base64 alphabet, so this link fails at decoding. The next one
  // decodes, but its four bytes are no more than the two on each side that wrap adds.
  EXPECT_EQ(create_by_url("quorvan://not*base64", "x.bin", &other), 4200);
  EXPECT_EQ(create_by_url("quorvan://QUJDRA==", "y.bin", &other), 4200);  // "ABCD": no URL inside
}

TEST_F(EngineApiTest, RemoveTmpFileDeletesTheFinishedFileOrTheTwoUnfinishedOnes) {
  spill(out_ + "done.bin", "x");
  spill(out_ + "done.bin.qz.cfg", "x");
  spill(out_ + "part.bin.qz", "x");
  spill(out_ + "part.bin.qz.cfg", "x");
  // An answer of 0 does not mean that the files are gone yet, hence the polling below. After ten
  // seconds the loop gives up and the checks report what is left.
  ASSERT_EQ(vz_remove_tmp_file(out_.c_str(), "done.bin"), 0);
  ASSERT_EQ(vz_remove_tmp_file(out_.c_str(), "part.bin"), 0);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline &&
         (std::filesystem::exists(out_ + "done.bin") ||
          std::filesystem::exists(out_ + "part.bin.qz.cfg"))) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_FALSE(std::filesystem::exists(out_ + "done.bin"));
  EXPECT_TRUE(std::filesystem::exists(out_ + "done.bin.qz.cfg"));  // only the finished file goes
  EXPECT_FALSE(std::filesystem::exists(out_ + "part.bin.qz"));
  EXPECT_FALSE(std::filesystem::exists(out_ + "part.bin.qz.cfg"));
}

// A server that accepts connections and never answers: a job to it runs until it is closed.
struct SilentServer {
  int fd = -1;
  uint16_t port = 0;
  // Nothing ever calls accept: the system completes the handshakes for a listening socket by
  // itself, so a client connects and then waits for an answer. The backlog of 8 leaves room for
  // the three jobs of the test below.
  SilentServer() {
    fd = qvtest::bind_loopback(SOCK_STREAM, &port);
    listen(fd, 8);
  }
  ~SilentServer() { close(fd); }
};

int32_t ignore_event(vzm_http_event *) {
  return 0;
}

// Three jobs are held open on the silent server, one with priority -1 and two with 0. Only those
// with 0 pause the pipes, and the pause has to last until both of them are closed.
TEST_F(EngineApiTest, PriorityJobsPauseThePipesUntilTheLastCloses) {
  SilentServer silent;
  std::string url = "http://127.0.0.1:" + std::to_string(silent.port) + "/slow";
  MINI_HTTP_REQUEST request{};
  request.url = url.c_str();
  request.url_len = static_cast<uint32_t>(url.size());
  request.callback = ignore_event;
  // Reads the flag through on_engine instead of directly from the test's thread. The lambda writes
  // to a local variable, so this relies on on_engine returning only after it has run.
  auto paused = [] {
    int32_t p = -1;
    on_engine([&] { p = is_pause_global_pipes(); });
    return p;
  };
  // Returns a fresh reading after the loop, so a timeout shows up as a wrong value in the caller's
  // check and not as a hang.
  auto wait_paused = [&](int32_t want) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (paused() != want && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return paused();
  };
  request.priority = -1;
  uint32_t low = 0;
  ASSERT_EQ(vz_http_get(&request, &low), 0);
  // The job with priority -1 is open at this point, so a 0 here shows that such a job leaves the
  // pipes running.
  EXPECT_EQ(paused(), 0);
  request.priority = 0;
  uint32_t first = 0;
  uint32_t second = 0;
  ASSERT_EQ(vz_http_get(&request, &first), 0);
  ASSERT_EQ(vz_http_get(&request, &second), 0);
  EXPECT_EQ(paused(), 1);
  EXPECT_EQ(vz_http_close(first), 0);
  EXPECT_EQ(vz_http_close(low), 0);
  // Once both jobs have ended, the pipes stay paused for the second priority job.
  auto jobs = [] {
    uint32_t n = 0;
    on_engine([&] { n = mini_http_job_count(); });
    return n;
  };
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Closing takes effect later, so this waits for the count to fall from 3 to 1. Without the wait,
  // a pause of 1 could merely mean that the first priority job had not ended yet, and would prove
  // nothing about the second.
  while (jobs() > 1 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(jobs(), 1u);
  EXPECT_EQ(paused(), 1);
  EXPECT_EQ(vz_http_close(second), 0);
  EXPECT_EQ(wait_paused(0), 0);
}

}  // namespace engine_api_test
}  // namespace
}  // namespace enginetest
