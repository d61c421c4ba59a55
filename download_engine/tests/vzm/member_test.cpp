// Member login through the real vzm_ calls, the manager's small HTTP jobs and the real engine,
// against the member-service stand-in on 127.0.0.1; and the client's arithmetic (big integers,
// password chain, level tables) against Python.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "interface/qv_network.h"
#include "member_service.h"
#include "temp_dir.h"
#include "vzm/member/big_int.h"
#include "vzm/member/member_impl.h"
#include "vzm/member/member_interface.h"
#include "vzm/member/member_utility.h"
#include "vzm/vz_interface.h"
#include "vzm/vz_task_manager.h"
#include "vzm/wz_asyn_frame.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using qvtest::MemberService;

// The script goes to the shell between single quotes, as does each argument, so neither may hold a
// single quote; the scripts here use double quotes inside. The exit status is not looked at: a
// missing or failing python3 shows as empty or short output, which the caller's comparison then
// meets.
std::string python(const std::string &script, const std::vector<std::string> &args = {}) {
  std::string command = "python3 -c '" + script + "'";
  for (const std::string &a : args) command += " '" + a + "'";
  FILE *pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return {};
  std::string out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  // pclose also waits for the child. The line end that print adds is taken off below, so that the
  // result compares equal to a bare string.
  pclose(pipe);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// The text travels as a command argument and is hashed as UTF-8 bytes. The result is 32 lower-case
// hex digits, the form in which the login call takes a digest.
std::string py_md5(const std::string &text) {
  return python("import hashlib,sys; print(hashlib.md5(sys.argv[1].encode()).hexdigest())", {text});
}

// Expects 32 digest characters and 16 padding characters. Each half of the digest is followed by
// half of the padding, read as one hex number of 24 digits and raised to e modulo n. With
// kPadding, the first block ends in 01234567 and the second in 89ABCDEF. Each result is padded to
// 32 upper-case digits, 64 in all.
std::string py_rsa(const std::string &double_digest, const std::string &padding,
                   const std::string &n = MEMBER_RSA_MODULUS,
                   const std::string &e = MEMBER_RSA_EXPONENT) {
  return python(
      "import sys; d,p,n,e=sys.argv[1:5]; n=int(n,16); e=int(e,16); "
      "print(\"\".join(\"%032X\" % pow(int(b,16),e,n) for b in (d[:16]+p[:8], d[16:]+p[8:])))",
      {double_digest, padding, n, e});
}

const char kPadding[] = "0123456789ABCDEF";
// Copies 16 characters without the terminator, as out has no room for a 17th. Since the padding is
// the same on each call, the encrypted password can be computed in Python and compared exactly.
void fixed_padding(char out[16]) {
  memcpy(out, kPadding, 16);
}

// The member callback has no user data: one recorder for the process.
struct Events {
  // Guards seen and off_thread: events are recorded on the thread that runs the callback while the
  // test thread waits.
  std::mutex lock;
  std::condition_variable changed;
  // Pairs of event and code in the order of arrival. In these tests event 0 ends a login well, 1
  // ends it with an error code, and 2 reports the picture.
  std::vector<std::pair<int32_t, int32_t>> seen;
  // Becomes true when a callback runs on a thread other than the manager's, and stays so until
  // clear().
  bool off_thread = false;

  void clear() {
    std::lock_guard<std::mutex> hold(lock);
    seen.clear();
    off_thread = false;
  }
  // Looks through all events since the last clear(), so one that came before the call is found
  // too, and waiting twice for the same event returns at once the second time. With seconds at 0
  // it just checks what is already recorded.
  bool wait_for(int32_t event, std::pair<int32_t, int32_t> *got = nullptr, int seconds = 60) {
    std::unique_lock<std::mutex> hold(lock);
    bool ok = changed.wait_for(hold, std::chrono::seconds(seconds), [&] {
      for (auto &e : seen)
        if (e.first == event) return true;
      return false;
    });
    // The lock is held again after the wait, so the list cannot change here. The loop runs to the
    // end, so with several matching events the last one is returned.
    if (ok && got != nullptr)
      for (auto &e : seen)
        if (e.first == event) *got = e;
    return ok;
  }
  std::vector<std::pair<int32_t, int32_t>> all() {
    std::lock_guard<std::mutex> hold(lock);
    return seen;
  }
};
Events g_events;

// Registered through vzm_member_set_callback_func. It records the event under the lock and then
// wakes the waiters, which search the list again.
void on_member_event(int32_t event, int32_t code) {
  std::lock_guard<std::mutex> hold(g_events.lock);
  if (!wz_is_manager_thread()) g_events.off_thread = true;
  g_events.seen.emplace_back(event, code);
  g_events.changed.notify_all();
}

std::string member_read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The fixed seed gives the same 40006 bytes on each call: 4 of JPEG start, 40000 random ones and 2
// of JPEG end. The service can therefore be given one copy and the saved file compared with
// another.
std::string picture_bytes() {
  std::mt19937 rng(7);
  std::string s = "\xFF\xD8\xFF\xE0";
  for (int i = 0; i < 40000; ++i) s.push_back(char(rng() & 0xFF));
  return s + "\xFF\xD9";
}

// Each test gets its own folder and member service, but the manager, the network, the padding
// source and g_events belong to the process. SetUp and TearDown therefore reset them around each
// test.
class MemberTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ivz_set_engine(nullptr);
    qv_uninit_network();
    g_events.clear();
    // Must be in place before a login encrypts its password, or the result could not be predicted
    // by py_rsa.
    member_set_padding_source(fixed_padding);
    download_ = dir_.path() + "/download";
    fs::create_directories(download_);
    ASSERT_TRUE(main_.start());
    main_.set_picture(picture_bytes());
    password_ = "s3cret-Pass";
    digest_ = py_md5(password_);
    // Stops here when Python is not available, because python() then returns an empty string.
    ASSERT_EQ(digest_.size(), 32u);
    member_.account = "alice";
    // The second MD5 is taken over the 32 hex characters of the first, not over its 16 raw bytes.
    member_.double_digest = py_md5(digest_);
    member_.user_id = 123456789;
    member_.member_number = 42;
    member_.name_flag = 1;
    member_.session_id = "SESSION-7f3a9c";
    // The explicit length of 9 keeps the zero byte inside the string; without it the text would
    // end after BLOCK. With the 100 letters the block is 109 bytes long, so a copy that stops at a
    // zero byte would be noticed.
    member_.login_block = std::string("BLOCK\0\x01\x02-", 9) + std::string(100, 'k');
    member_.nick_name = "Ally";
    member_.points = 1500;
    member_.level = 4;
    member_.member_figure = 77;
    member_.vip_flag = 1;
    member_.vip_rank = 2;
    member_.expiry_date = "2027-01-31";
    main_.add_member(member_);
  }
  void TearDown() override {
    // The manager stops before the network and the padding source it may still be using. The
    // padding source is a process-wide setting and would otherwise carry over into the next test.
    vzm_uninit();
    qv_uninit_network();
    member_set_padding_source(nullptr);
  }

  // Writes the settings (all four servers on `main_` unless given) and starts the manager.
  void start(bool hosts = true, uint16_t portal_port = 0, uint16_t vip_port = 0,
             bool folder = true) {
    // The file has to be complete before vzm_init, which takes the server addresses from it. A
    // portal_port or vip_port of 0 means the port of main_; portal_port is used for both the login
    // portal and the VIP portal.
    std::ofstream cfg(dir_.file("vzm.cfg"));
    if (folder) cfg << "system.download_path=" << download_ << "\n";
    // Lines a test has put into extra_cfg_ before calling start(), each ending with a newline of
    // its own.
    cfg << extra_cfg_;
    if (hosts) {
      uint16_t p = main_.port();
      cfg << "member.main_server_host=127.0.0.1\nmember.main_server_port=" << p << "\n";
      cfg << "member.portal_server_host=127.0.0.1\nmember.portal_server_port="
          << (portal_port ? portal_port : p) << "\n";
      cfg << "member.vip_main_server_host=127.0.0.1\nmember.vip_main_server_port="
          << (vip_port ? vip_port : p) << "\n";
      cfg << "member.vip_portal_server_host=127.0.0.1\nmember.vip_portal_server_port="
          << (portal_port ? portal_port : p) << "\n";
    }
    // Closing writes out the buffered text; the stream object itself lives until the end of the
    // function, which would be too late for vzm_init.
    cfg.close();
    ASSERT_EQ(vzm_init(dir_.path().c_str(), uint32_t(dir_.path().size())), 0);
  }

  // The first job brings the network up: a login refused with -105 for that is tried again.
  int32_t login(const std::string &account, const std::string &digest) {
    // Returns 0 once a login has been accepted; how it ended comes later as event 0 or 1. Any
    // answer but MEMBER_ERR_CANNOT_SEND is passed on at once, and that one is passed on when 30
    // seconds of retries have not helped.
    auto deadline = Clock::now() + std::chrono::seconds(30);
    int32_t ret;
    while ((ret = vzm_member_encode_login(account.c_str(), digest.c_str())) ==
               MEMBER_ERR_CANNOT_SEND &&
           Clock::now() < deadline)
      usleep(20000);
    return ret;
  }

  // The login exchange's state, read on the manager thread.
  member_server_table login_table() {
    // The posted function writes into t by reference, so it has to be finished before this method
    // returns; hence the waited form of the post.
    member_server_table t{};
    wz_post_waited([&t] {
      t = member_protocal_state()->login;
      return 0;
    });
    return t;
  }

  // Reduces the recorded requests to their command numbers, so that a test can compare the whole
  // conversation with one server in order. Picture downloads are counted apart, by
  // picture_requests().
  std::vector<uint16_t> commands(const MemberService &s) {
    std::vector<uint16_t> out;
    for (auto &r : s.requests()) out.push_back(r.command);
    return out;
  }

  // Every file under the data root, and the text the test captured, is free of the secrets.
  void expect_no_secret(const std::string &captured, const std::vector<std::string> &secrets) {
    // The download folder lies under the same root, so the saved picture is searched along with
    // the settings and whatever else the manager wrote.
    for (auto &entry : fs::recursive_directory_iterator(dir_.path())) {
      if (!entry.is_regular_file()) continue;
      std::string content = member_read_file(entry.path().string());
      for (const std::string &s : secrets)
        EXPECT_EQ(content.find(s), std::string::npos) << entry.path() << " holds a secret";
    }
    for (const std::string &s : secrets)
      EXPECT_EQ(captured.find(s), std::string::npos) << "a log line holds a secret";
  }

  qvtest::TempDir dir_;
  std::string download_, password_, digest_, extra_cfg_;
  MemberService main_;
  MemberService::Member member_;
};

TEST_F(MemberTest, LoginFillsTheRecordAndSavesThePictureThenLogout) {
  // Everything written to stderr from the start to the stop is searched for secrets.
  bool capture = getenv("MEMBER_TEST_NO_CAPTURE") == nullptr;
  // Capturing starts before the manager does, so its first log lines are included.
  // GetCapturedStderr ends it after the manager has stopped.
  if (capture) testing::internal::CaptureStderr();
  start();
  ASSERT_EQ(vzm_member_set_callback_func(on_member_event), 0);
  EXPECT_EQ(vzm_member_logout(), MEMBER_ERR_WRONG_STATE);
  ASSERT_EQ(login(member_.account, digest_), 0);
  // The first login is either still running or already complete; a second one is refused in both
  // states.
  EXPECT_EQ(login(member_.account, digest_), MEMBER_ERR_WRONG_STATE);  // one login at a time
  std::pair<int32_t, int32_t> ended{}, picture{};
  ASSERT_TRUE(g_events.wait_for(0, &ended)) << "no login event";
  EXPECT_EQ(ended.second, 0);
  ASSERT_TRUE(g_events.wait_for(2, &picture)) << "no picture event";
  EXPECT_EQ(picture.second, 0);
  EXPECT_FALSE(g_events.off_thread);

  vzm_member_info info{};
  ASSERT_EQ(vzm_member_get_info(&info), 0);
  EXPECT_EQ(info._vip_flag, 1u);
  EXPECT_EQ(uint64_t{info._user_id}, member_.user_id);
  EXPECT_EQ(info._name_kind, 0u);
  EXPECT_STREQ(info._name, "alice");
  EXPECT_STREQ(info._nick_name, "Ally");
  EXPECT_EQ(info._level, 4);
  EXPECT_STREQ(info._level_title, "上尉");
  EXPECT_EQ(info._vip_rank, 2);
  EXPECT_STREQ(info._vip_expiry_date, "2027-01-31");
  EXPECT_EQ(info._points, 1500u);
  // The level's upper bound is given as a total, not as the points still missing: a member with
  // 1500 points is on level 4, and level 5 begins at 2000.
  EXPECT_EQ(info._next_level_points, 2000u);
  EXPECT_EQ(info._member_figure, 77u);
  EXPECT_EQ(info._days_to_next_level, 6u);  // 500 points at 90 a day
  // Session id and login block are compared by their stored lengths, since the block holds a zero
  // byte at which a plain string comparison would stop.
  EXPECT_EQ(std::string(info._session_id, info._session_id_len), member_.session_id);
  EXPECT_EQ(std::string(info._login_block, info._login_block_len), member_.login_block);
  std::string picture_path = download_ + "/123456789.jpg";
  const char *path = vzm_member_get_picture();
  ASSERT_NE(path, nullptr);
  EXPECT_EQ(std::string(path), picture_path);
  EXPECT_EQ(member_read_file(picture_path), picture_bytes());
  EXPECT_FALSE(fs::exists(picture_path + ".tmp"));

  // The requests, byte by byte.
  std::vector<qvtest::MemberRequest> sent = main_.requests();
  // One request per step: login (1), user information (3) and VIP information (19). Indexing below
  // relies on this size, so it is an ASSERT.
  ASSERT_EQ(sent.size(), 3u);
  char version[64] = "";
  ivz_get_version(version, sizeof version);
  // The requests carry at most the first 15 characters of the version text.
  std::string version_text = std::string(version).substr(0, 15);
  std::string double_digest = py_md5(digest_);
  for (size_t i = 0; i < sent.size(); ++i) {
    EXPECT_TRUE(sent[i].framing_ok) << i;
    EXPECT_TRUE(sent[i].fields_ok) << i;
    // The first sequence number may be anything; the later ones must follow it without a gap.
    EXPECT_EQ(sent[i].sequence, sent[0].sequence + i);
    EXPECT_EQ(sent[i].version_text, version_text);
  }
  EXPECT_EQ(sent[0].command, 1);
  EXPECT_EQ(sent[0].account, "alice");
  EXPECT_EQ(sent[0].login_kind, 0);
  EXPECT_EQ(sent[0].zero_word, 0);
  EXPECT_EQ(sent[0].client_kind, 9);
  EXPECT_EQ(sent[0].peer_id, std::string(vzm_get_peerid()));
  EXPECT_EQ(sent[0].double_digest, double_digest);
  EXPECT_EQ(sent[0].encrypted_password, py_rsa(double_digest, kPadding));
  EXPECT_EQ(sent[1].command, 3);
  EXPECT_EQ(sent[1].user_id, member_.user_id);
  EXPECT_EQ(sent[1].session_id, member_.session_id);
  EXPECT_EQ(sent[1].flag, 4);
  EXPECT_EQ(sent[2].command, 19);
  EXPECT_EQ(sent[2].user_id, member_.user_id);
  EXPECT_EQ(sent[2].flag, 4);

  // The public key is a setting with the built-in value.
  std::string cfg = member_read_file(dir_.file("vzm.cfg"));
  // The settings written by start() had no key lines, so these come from the manager. The closing
  // newline makes the match cover the whole value and not just its beginning.
  EXPECT_NE(cfg.find("member.rsa_modulus=" MEMBER_RSA_MODULUS "\n"), std::string::npos);
  EXPECT_NE(cfg.find("member.rsa_exponent=" MEMBER_RSA_EXPONENT "\n"), std::string::npos);

  // The member's data is gone as soon as this returns, although the logout request may reach the
  // server later. That is why the fourth request is waited for below.
  ASSERT_EQ(vzm_member_logout(), 0);
  EXPECT_EQ(vzm_member_get_info(&info), MEMBER_ERR_WRONG_STATE);
  EXPECT_EQ(vzm_member_get_picture(), nullptr);
  EXPECT_EQ(vzm_member_logout(), MEMBER_ERR_WRONG_STATE);
  auto deadline = Clock::now() + std::chrono::seconds(30);
  while (main_.requests().size() < 4 && Clock::now() < deadline) usleep(20000);
  sent = main_.requests();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[3].command, 9);
  EXPECT_TRUE(sent[3].fields_ok);
  EXPECT_EQ(sent[3].user_id, member_.user_id);
  EXPECT_EQ(sent[3].session_id, member_.session_id);
  // Stopped before the capture is read, so that lines logged during the stop are searched as well.
  vzm_uninit();
  std::string captured = capture ? testing::internal::GetCapturedStderr() : std::string();
  // The block is searched from byte 10 on, that is 99 letters k: a readable run without the zero
  // byte that precedes it.
  expect_no_secret(captured, {password_, digest_, double_digest, sent[0].encrypted_password,
                              member_.session_id, member_.login_block.substr(10)});
}

TEST_F(MemberTest, WrongPasswordFailsAndANewLoginIsAccepted) {
  start();
  ASSERT_EQ(vzm_member_set_callback_func(on_member_event), 0);
  ASSERT_EQ(login(member_.account, py_md5("wrong")), 0);
  std::pair<int32_t, int32_t> failed{};
  ASSERT_TRUE(g_events.wait_for(1, &failed));
  EXPECT_EQ(failed.second, MemberService::kWrongPassword);
  vzm_member_info info{};
  EXPECT_EQ(vzm_member_get_info(&info), MEMBER_ERR_WRONG_STATE);
  // A refused login ends there: neither the user information nor the VIP request may follow.
  EXPECT_EQ(commands(main_), std::vector<uint16_t>{1});
  g_events.clear();
  ASSERT_EQ(login(member_.account, digest_), 0);
  ASSERT_TRUE(g_events.wait_for(0));
  EXPECT_EQ(vzm_member_get_info(&info), 0);
}

TEST_F(MemberTest, UnsetHostsAnswerAtOnceAndSendNothing) {
  start(false);
  ASSERT_EQ(vzm_member_set_callback_func(on_member_event), 0);
  // Calls the interface directly, because login() would take this very answer as a reason to retry
  // for 30 seconds.
  EXPECT_EQ(vzm_member_encode_login("alice", digest_.c_str()), MEMBER_ERR_CANNOT_SEND);
  EXPECT_EQ(vzm_member_encode_login(nullptr, digest_.c_str()), 1624);
  EXPECT_EQ(vzm_member_set_callback_func(nullptr), 1624);
  EXPECT_TRUE(main_.requests().empty());
  EXPECT_TRUE(g_events.all().empty());
}

TEST_F(MemberTest, WithoutACallbackTheLoginStillEnds) {
  start();
  ASSERT_EQ(login(member_.account, digest_), 0);
  vzm_member_info info{};
  // With no callback set there is no event to wait for, so the end of the login is seen by polling
  // until the member's data can be read.
  auto deadline = Clock::now() + std::chrono::seconds(60);
  while (vzm_member_get_info(&info) != 0 && Clock::now() < deadline) usleep(20000);
  EXPECT_EQ(uint64_t{info._user_id}, member_.user_id);
  EXPECT_TRUE(g_events.all().empty());
}

TEST_F(MemberTest, AccountCutMemberNumberAsNameAndKeyFromSettings) {
  // The service knows the account by 63 letters while the login passes 70, so the login succeeds
  // just when the name is cut to 63.
  member_.account = std::string(63, 'a');
  member_.name_flag = 0;
  // This is 2^64 - 5, which would read as -5 if printed signed. With name_flag at 0 the number
  // stands in for the name, and _name_kind becomes 1.
  member_.member_number = 18446744073709551611ull;  // shown unsigned
  member_.user_id = uint64_t(-5);                   // its picture starts with '-'
  main_.add_member(member_);
  // Replaces the built-in key through the settings; py_rsa below gets the same two values, so a
  // client that ignored the settings would not match.
  extra_cfg_ = "member.rsa_modulus=D1B9C4F0A3E5877B2C6D1E0F9A8B7C6D\nmember.rsa_exponent=3\n";
  start();
  ASSERT_EQ(vzm_member_set_callback_func(on_member_event), 0);
  ASSERT_EQ(login(std::string(70, 'a'), digest_), 0);
  ASSERT_TRUE(g_events.wait_for(0));
  ASSERT_TRUE(g_events.wait_for(2));
  EXPECT_EQ(main_.requests()[0].account.size(), 63u);
  EXPECT_EQ(main_.requests()[0].encrypted_password,
            py_rsa(py_md5(digest_), kPadding, "D1B9C4F0A3E5877B2C6D1E0F9A8B7C6D", "3"));
  vzm_member_info info{};
  ASSERT_EQ(vzm_member_get_info(&info), 0);
  EXPECT_EQ(info._name_kind, 1u);
  EXPECT_STREQ(info._name, "18446744073709551611");
  EXPECT_TRUE(fs::exists(download_ + "/-5.jpg"));
}

// The picture saved before the VIP answer: event 2 first, and the record names the file.
TEST_F(MemberTest, PictureBeforeTheVipAnswer) {
  main_.set_override([](const qvtest::MemberRequest &q) -> std::optional<MemberService::Reply> {
    // Holds back the VIP answer until the picture event is recorded, for at most 30 seconds.
    // Returning nullopt then lets the service give its normal answer.
    if (q.command == 19) g_events.wait_for(2, nullptr, 30);
    return std::nullopt;
  });
  start();
  ASSERT_EQ(vzm_member_set_callback_func(on_member_event), 0);
  ASSERT_EQ(login(member_.account, digest_), 0);
  ASSERT_TRUE(g_events.wait_for(0));
  auto seen = g_events.all();
  // Event 0 is the last of the two, so having waited for it means both are in the list and their
  // order can be compared.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], std::make_pair(2, 0));
  EXPECT_EQ(seen[1], std::make_pair(0, 0));
  vzm_member_info info{};
  ASSERT_EQ(vzm_member_get_info(&info), 0);
  EXPECT_EQ(std::string(info._picture_path), download_ + "/123456789.jpg");
}

// Without a download folder the login succeeds without a picture.
TEST_F(MemberTest, NoPictureFolder) {
  start(true, 0, 0, false);
  ASSERT_EQ(vzm_member_set_callback_func(on_member_event), 0);
  ASSERT_EQ(login(member_.account, digest_), 0);
  ASSERT_TRUE(g_events.wait_for(0));
  EXPECT_EQ(vzm_member_get_picture(), nullptr);
  EXPECT_EQ(main_.picture_requests(), 0u);
  // Gives an unwanted picture event one second to turn up.
  EXPECT_FALSE(g_events.wait_for(2, nullptr, 1));
}

// Failing exchanges: what the servers answer, and the event that ends the login.
struct FailCase {
  // Also becomes the last part of the test's name, so it may hold letters and digits but no
  // spaces, and must differ from case to case.
  const char *name;
  // Called for each request. It returns a reply to send in place of the normal one, or nullopt to
  // let the service answer as usual, which is how the steps before the failing one succeed.
  std::function<std::optional<MemberService::Reply>(const qvtest::MemberRequest &,
                                                    const MemberService &)>
      answer;
  // The code that must arrive with event 1.
  int32_t code;
};

// A keep value at or beyond the message's length returns it whole, so a case that wants a damaged
// message has to stay below that length.
std::string cut(const std::string &message, size_t keep) {
  return message.substr(0, keep);
}

class MemberFailTest : public MemberTest, public ::testing::WithParamInterface<int> {};

// The list is a static inside the function, so it is built on first use. It is needed both while
// the suite is being registered and by the running tests, which keep references into it.
const std::vector<FailCase> &fail_cases() {
  using Reply = MemberService::Reply;
  using Req = qvtest::MemberRequest;
  static const std::vector<FailCase> cases = {
      {"VipNonZero",
       [](const Req &q, const MemberService &) -> std::optional<Reply> {
         // A well-formed VIP answer with a result other than 0: the server's number, 7, is handed
         // on unchanged as the event's code, unlike the damaged answers below, which give 1424.
         if (q.command != 19) return std::nullopt;
         return Reply{
             200, qvtest::member_message(q.sequence, 19, qvtest::MemberFields().i16(7).bytes())};
       },
       7},
      {"LoginAnswerCut",
       [](const Req &q, const MemberService &) -> std::optional<Reply> {
         if (q.command != 1) return std::nullopt;
         // Ends after the account name. The member number, name flag, session id and login block
         // that a full answer goes on with are missing.
         qvtest::MemberFields f;
         f.i8(0).i64(1).str("alice");
         return Reply{200, qvtest::member_message(q.sequence, 1, f.bytes())};
       },
       1424},
      {"LoginBlockLongerThanTheAnswer",
       [](const Req &q, const MemberService &) -> std::optional<Reply> {
         if (q.command != 1) return std::nullopt;
         qvtest::MemberFields f;
         // Announces a login block of 400 bytes but carries just a short string after it. The
         // length has to be checked against what is left of the answer before anything is copied.
         f.i8(0).i64(1).str("alice").i64(2).i8(1).str("S").i32(400).str("xx");
         return Reply{200, qvtest::member_message(q.sequence, 1, f.bytes())};
       },
       1424},
      {"UserInfoCut",
       [](const Req &q, const MemberService &) -> std::optional<Reply> {
         if (q.command != 3) return std::nullopt;
         return Reply{200, cut(qvtest::member_message(
                                   q.sequence, 3, qvtest::MemberFields().i8(0).str("n").bytes()),
                               27)};
       },
       1424},
      {"VipCut",
       [](const Req &q, const MemberService &) -> std::optional<Reply> {
         if (q.command != 19) return std::nullopt;
         return Reply{200, qvtest::member_message(q.sequence, 19,
                                                  qvtest::MemberFields().i16(0).i8(1).bytes())};
       },
       1424},
      {"HeaderOnly",
       [](const Req &q, const MemberService &) -> std::optional<Reply> {
         if (q.command != 1) return std::nullopt;
         return Reply{200, std::string(12, '\0')};
       },
       1424},
      {"ServerErrorThenEmptyPortal",
       [](const Req &q, const MemberService &) -> std::optional<Reply> {
         // A 500 from the login server does not end the login: the client turns to the portal with
         // command 23. An empty list there leaves nothing to try.
         if (q.command == 1) return Reply{500, "oops"};
         if (q.command == 23)
           return Reply{
               200, qvtest::member_message(q.sequence, 23, qvtest::MemberFields().i32(0).bytes())};
         return std::nullopt;
       },
       MEMBER_ERR_NO_SERVER},
      {"ServerErrorThenPortalDown",
       [](const Req &q, const MemberService &) -> std::optional<Reply> {
         if (q.command == 1 || q.command == 23) return Reply{503, {}};
         return std::nullopt;
       },
       MEMBER_ERR_NO_SERVER},
      {"ClosedThenMalformedPortal",
       [](const Req &q, const MemberService &) -> std::optional<Reply> {
         if (q.command == 1) return Reply{200, {}, true};
         // The portal does answer here, with one entry whose address cannot be parsed. This counts
         // as a malformed message, 1424, and not as a lack of servers.
         if (q.command == 23)
           return Reply{200,
                        qvtest::member_message(
                            q.sequence, 23,
                            qvtest::MemberFields().i32(1).str("not an address").i16(80).bytes())};
         return std::nullopt;
       },
       1424},
      {"UserInfoSixThenEmptyPortal",
       [](const Req &q, const MemberService &) -> std::optional<Reply> {
         // Result 6 is not reported as the code 6. It sends the client to the portal just as an
         // HTTP error would, here in the user information step.
         if (q.command != 3) return std::nullopt;
         return Reply{200,
                      qvtest::member_message(q.sequence, 3, qvtest::MemberFields().i8(6).bytes())};
       },
       MEMBER_ERR_NO_SERVER},
      {"VipDownThenEmptyVipPortal",
       [](const Req &q, const MemberService &) -> std::optional<Reply> {
         if (q.command == 19) return Reply{502, {}};
         return std::nullopt;
       },
       MEMBER_ERR_NO_SERVER},
      {"UnknownAccount",
       [](const Req &q, const MemberService &) -> std::optional<Reply> {
         if (q.command != 1) return std::nullopt;
         return Reply{200,
                      qvtest::member_message(q.sequence, 1, qvtest::MemberFields().i8(2).bytes())};
       },
       MemberService::kNoSuchAccount},
  };
  return cases;
}

// The parameter is an index into fail_cases(), not the case itself.
TEST_P(MemberFailTest, EndsInFailureEvent) {
  const FailCase &c = fail_cases()[size_t(GetParam())];
  SCOPED_TRACE(c.name);
  MemberService *service = &main_;
  main_.set_override(
      [&c, service](const qvtest::MemberRequest &q) { return c.answer(q, *service); });
  start();
  ASSERT_EQ(vzm_member_set_callback_func(on_member_event), 0);
  ASSERT_EQ(login(member_.account, digest_), 0);
  std::pair<int32_t, int32_t> failed{};
  ASSERT_TRUE(g_events.wait_for(1, &failed));
  EXPECT_EQ(failed.second, c.code);
  // Just a look at the list: the failure has been reported, and a success must not be there as
  // well.
  EXPECT_FALSE(g_events.wait_for(0, nullptr, 0));
  vzm_member_info info{};
  EXPECT_EQ(vzm_member_get_info(&info), MEMBER_ERR_WRONG_STATE);
  // A failed login can be followed by a new one.
  main_.set_override(nullptr);
  // Drops the failure of the first login, so that what is recorded from here on belongs to the
  // second.
  g_events.clear();
  ASSERT_EQ(login(member_.account, digest_), 0);
  ASSERT_TRUE(g_events.wait_for(0)) << "the next login did not succeed";
}

// The end of Range is exclusive: 12 cases give the indexes 0 to 11. A case added to the list is
// picked up without a change here.
INSTANTIATE_TEST_SUITE_P(Cases, MemberFailTest, ::testing::Range(0, int(fail_cases().size())),
                         [](const ::testing::TestParamInfo<int> &info) {
                           return std::string(fail_cases()[size_t(info.param)].name);
                         });

// The manager stops while a login waits for its answer: no success, nothing left behind.
TEST_F(MemberTest, StopWhileTheLoginRuns) {
  std::mutex lock;
  std::condition_variable released_cv;
  bool released = false;
  main_.set_override([&](const qvtest::MemberRequest &) -> std::optional<MemberService::Reply> {
    std::unique_lock<std::mutex> hold(lock);
    released_cv.wait_for(hold, std::chrono::seconds(30), [&] { return released; });
    return std::nullopt;
  });
  start();
  ASSERT_EQ(vzm_member_set_callback_func(on_member_event), 0);
  ASSERT_EQ(login(member_.account, digest_), 0);
  auto deadline = Clock::now() + std::chrono::seconds(30);
  while (main_.requests().empty() && Clock::now() < deadline) usleep(10000);
  // The request has arrived and its answer is held back, so the login is certain to be in progress
  // when the manager is stopped.
  ASSERT_EQ(main_.requests().size(), 1u);
  // Has to return while the server is still silent; the answer is released after it.
  EXPECT_EQ(vzm_uninit(), 0);
  {
    std::lock_guard<std::mutex> hold(lock);
    // Set under the lock that the waiting side uses to check it, so the wake-up cannot fall
    // between its check and its sleep.
    released = true;
  }
  released_cv.notify_all();
  // The stop clears the small HTTP jobs with -1, which ends the login as failed: never more.
  for (auto &e : g_events.all()) EXPECT_EQ(e.first, 1) << e.second;
  // A new start has forgotten the member.
  start();
  vzm_member_info info{};
  EXPECT_EQ(vzm_member_get_info(&info), MEMBER_ERR_WRONG_STATE);
}

// Result 6 from the login server and every server its portal lists ends in -103 with index 0
// and count 1; the next login asks the login server by name, then the portal again.
TEST_F(MemberTest, ResultSixEverywhereEndsInNoServer) {
  MemberService listed[2];
  std::vector<std::pair<std::string, uint16_t>> entries;
  // Answers login requests alone; the portal request and others get the normal answer.
  auto six = [](const qvtest::MemberRequest &q) -> std::optional<MemberService::Reply> {
    if (q.command != 1) return std::nullopt;
    return MemberService::Reply{
        200, qvtest::member_message(q.sequence, 1, qvtest::MemberFields().i8(6).bytes())};
  };
  for (auto &s : listed) {
    ASSERT_TRUE(s.start());
    s.set_override(six);
    entries.emplace_back("127.0.0.1", s.port());
  }
  MemberService portal;
  ASSERT_TRUE(portal.start());
  portal.set_portal(entries);
  main_.set_override(six);
  start(true, portal.port());
  ASSERT_EQ(vzm_member_set_callback_func(on_member_event), 0);
  ASSERT_EQ(login(member_.account, digest_), 0);
  std::pair<int32_t, int32_t> failed{};
  ASSERT_TRUE(g_events.wait_for(1, &failed));
  EXPECT_EQ(failed.second, MEMBER_ERR_NO_SERVER);
  // The login server is asked once. After the portal's answer the login goes on with the listed
  // servers and does not come back to this one.
  EXPECT_EQ(commands(main_), std::vector<uint16_t>{1});
  ASSERT_EQ(portal.requests().size(), 1u);
  const qvtest::MemberRequest asked = portal.requests()[0];
  EXPECT_TRUE(asked.fields_ok);
  EXPECT_EQ(asked.kind, 3);
  EXPECT_EQ(asked.server_host, "127.0.0.1");
  EXPECT_EQ(asked.slot0_address, "0.0.0.0");
  EXPECT_EQ(asked.slot0_port, 0);
  for (auto &s : listed) EXPECT_EQ(commands(s), std::vector<uint16_t>{1});
  // While the listed servers were tried the table held slot 0 and their two entries; giving up
  // puts it back to slot 0 alone, so that the next login starts with the named server.
  member_server_table t = login_table();
  EXPECT_EQ(t.index, 0);
  EXPECT_EQ(t.count, 1);

  // Needed here: the failure of the first login is still recorded, and the wait for event 1 would
  // otherwise return before the second login had ended.
  g_events.clear();
  ASSERT_EQ(login(member_.account, digest_), 0);
  ASSERT_TRUE(g_events.wait_for(1, &failed));
  EXPECT_EQ(commands(main_), (std::vector<uint16_t>{1, 1}));
  EXPECT_EQ(portal.requests().size(), 2u);
}

// A portal listing 20 servers fills slots 1 to 16; the login goes on at slot 1.
TEST_F(MemberTest, PortalOfTwentyFillsSixteenSlots) {
  MemberService slot1;
  ASSERT_TRUE(slot1.start());
  slot1.add_member(member_);
  slot1.set_picture(picture_bytes());
  std::vector<std::pair<std::string, uint16_t>> entries;
  entries.emplace_back("127.0.0.1", slot1.port());
  // Entries 2 to 20 get the ports 9002 to 9020, so an entry's port tells its position. No service
  // is started for them, as the login succeeds at entry 1.
  for (int i = 2; i <= 20; ++i) entries.emplace_back("127.0.0." + std::to_string(i), 9000 + i);
  MemberService portal;
  ASSERT_TRUE(portal.start());
  portal.set_portal(entries);
  // Fails the login step but leaves the others alone, because main_ is also the VIP server.
  main_.set_override([](const qvtest::MemberRequest &q) -> std::optional<MemberService::Reply> {
    if (q.command == 1) return MemberService::Reply{500, {}};
    return std::nullopt;
  });
  start(true, portal.port());
  ASSERT_EQ(vzm_member_set_callback_func(on_member_event), 0);
  ASSERT_EQ(login(member_.account, digest_), 0);
  ASSERT_TRUE(g_events.wait_for(0));
  // The user information is asked from the server that accepted the login, not from the configured
  // one.
  EXPECT_EQ(commands(slot1), (std::vector<uint16_t>{1, 3}));
  EXPECT_EQ(commands(main_), (std::vector<uint16_t>{1, 19}));  // the VIP server by name
  member_server_table t = login_table();
  // Slot 0 for the named server plus 16 listed ones. Entry 16, with port 9016, is in the last
  // slot, and entries 17 to 20 are dropped.
  EXPECT_EQ(t.count, 17);
  EXPECT_EQ(t.index, 1);
  EXPECT_EQ(t.slots[16].port, 9016);
}

// The arithmetic, against Python.

TEST(MemberArithmetic, PowerMatchesPython) {
  std::mt19937_64 rng(11);
  // Builds a number of exactly the given count of digits; a leading zero is turned into 1, which
  // also keeps the modulus from being 0.
  auto hex = [&rng](int digits) {
    std::string s;
    for (int i = 0; i < digits; ++i) s.push_back("0123456789ABCDEF"[rng() % 16]);
    if (s[0] == '0') s[0] = '1';
    return s;
  };
  std::string script =
      "import sys\n"
      "a=sys.argv[1:]\n"
      "print(\" \".join(\"%X\" % pow(int(a[i],16),int(a[i+1],16),int(a[i+2],16)) for i in "
      "range(0,len(a),3)))";
  std::vector<std::string> args;
  std::vector<std::string> ours;
  // Hex digits of base, exponent and modulus, six random triples for each row. The widest modulus
  // has 256 digits, or 1024 bits. In the last row the base can exceed the modulus, and a modulus
  // of 1 must give 0.
  const int widths[][3] = {{24, 5, 32}, {60, 20, 64}, {250, 8, 256}, {8, 3, 9}, {1, 1, 1}};
  for (auto &w : widths)
    for (int k = 0; k < 6; ++k) {
      std::string b = hex(w[0]), e = hex(w[1]), n = hex(w[2]);
      args.insert(args.end(), {b, e, n});
      big_int bb, ee, nn, r;
      ASSERT_EQ(big_int_from_hex(&bb, b.c_str(), uint32_t(b.size())), 0);
      ASSERT_EQ(big_int_from_hex(&ee, e.c_str(), uint32_t(e.size())), 0);
      ASSERT_EQ(big_int_from_hex(&nn, n.c_str(), uint32_t(n.size())), 0);
      ASSERT_EQ(big_int_powmod(&r, &bb, &ee, &nn), 0);
      char text[300];
      ASSERT_EQ(big_int_to_hex(&r, text, sizeof text), 0);
      ours.push_back(text);
    }
  // All 30 triples go to Python in one run. Its %X prints no leading zeros, so big_int_to_hex must
  // not print them either.
  std::string expected = python(script, args);
  std::string got;
  for (auto &s : ours) got += (got.empty() ? "" : " ") + s;
  EXPECT_EQ(got, expected);
}

TEST(MemberArithmetic, BigIntEdges) {
  big_int a, b, r;
  big_int_set_u64(&a, 5);
  big_int_set_u64(&b, 9);
  big_int_sub(&r, &a, &b);
  EXPECT_TRUE(big_int_is_zero(&r));  // below zero becomes 0
  char text[16];
  // Zero is written as a single digit and not as an empty text.
  EXPECT_EQ(big_int_to_hex(&r, text, sizeof text), 0);
  EXPECT_STREQ(text, "0");
  EXPECT_EQ(big_int_to_hex(&r, text, 8), -1);     // not longer than 8 bytes a limb
  EXPECT_EQ(big_int_from_hex(&a, "0x1G", 4), 0);  // non-digits count as 0
  // The digits 0, x, 1, G are read as 0, 0, 1, 0, which is hex 0010. The value's lowest limb is
  // w[1], not w[0].
  EXPECT_EQ(a.w[1], 0x0010u);
  std::string wide(281, 'F');
  // A number of 281 digits is refused instead of being cut to fit.
  EXPECT_EQ(big_int_from_hex(&a, wide.c_str(), uint32_t(wide.size())), 1424);
  uint32_t rest = 0;
  big_int_set_u64(&a, 0xFFFFFFFFFFFFFFFFull);
  EXPECT_EQ(big_int_div_u32(&r, &a, 10, &rest), 0);
  // The dividend is 18446744073709551615, which leaves 5 when divided by 10.
  EXPECT_EQ(rest, 5u);
  EXPECT_EQ(big_int_div_u32(&r, &a, 0, &rest), 1624);
  big_int_set_u64(&b, 0);
  EXPECT_EQ(big_int_powmod(&r, &a, &a, &b), 1624);
}

TEST(MemberArithmetic, PasswordChainMatchesPython) {
  // Room for 32, 32 and 64 hex digits, each with its terminator.
  char digest[33], twice[33], encrypted[65];
  // The length counts bytes: in UTF-8 the umlaut takes two, making 9. Python encodes its argument
  // the same way, so both sides hash the same bytes.
  ASSERT_EQ(encode_password_by_md5("pässword", uint32_t(strlen("pässword")), digest), 0);
  EXPECT_EQ(std::string(digest), py_md5("pässword"));
  ASSERT_EQ(member_double_md5(digest, twice), 0);
  EXPECT_EQ(std::string(twice), py_md5(digest));
  member_set_padding_source(fixed_padding);
  ASSERT_EQ(member_rsa(twice, MEMBER_RSA_MODULUS, MEMBER_RSA_EXPONENT, encrypted), 0);
  EXPECT_EQ(std::string(encrypted), py_rsa(twice, kPadding));
  // A small key gives blocks of few digits: each is still 32 characters, led by zeros.
  ASSERT_EQ(member_rsa(twice, "FFF1", "3", encrypted), 0);
  EXPECT_EQ(std::string(encrypted), py_rsa(twice, kPadding, "FFF1", "3"));
  // A remainder modulo FFF1 has at most 4 hex digits, so at least the first 28 of the 32
  // characters are zeros.
  EXPECT_EQ(std::string(encrypted).substr(0, 28), std::string(28, '0'));
  EXPECT_EQ(member_rsa(twice, "", "3", encrypted), 1624);
  // A modulus of 40 digits could give results that do not fit a block of 32 characters, so it is
  // refused, as the empty one is.
  std::string too_wide(40, 'F');
  EXPECT_EQ(member_rsa(twice, too_wide.c_str(), "3", encrypted), 1624);
  member_set_padding_source(nullptr);
  // The system's padding: different from call to call, always 64 digits.
  char again[65];
  // Both calls get the same digest and key, so a difference between the two results can come from
  // the padding alone.
  ASSERT_EQ(member_rsa(twice, MEMBER_RSA_MODULUS, MEMBER_RSA_EXPONENT, encrypted), 0);
  ASSERT_EQ(member_rsa(twice, MEMBER_RSA_MODULUS, MEMBER_RSA_EXPONENT, again), 0);
  EXPECT_EQ(strlen(encrypted), 64u);
  EXPECT_NE(std::string(encrypted), std::string(again));
}

TEST(MemberArithmetic, LevelTables) {
  struct Row {
    uint32_t points, level, next, rank, days;
    const char *title;
  };
  // The days are the missing points divided by a daily rate that depends on the VIP rank, rounded
  // up. At rank 0 a rate of 70 fits all three rows: 200 points take 3 days, 300 take 5, and
  // 99840499 take 1426293. A single missing point still takes one day.
  const Row rows[] = {
      {0, 0, 200, 0, 3, "列兵"},
      {199, 0, 200, 7, 1, "列兵"},
      {200, 1, 500, 0, 5, "列兵"},
      {500, 2, 900, 1, 5, "少尉"},
      {1999, 4, 2000, 2, 1, "上尉"},
      {2000, 5, 2700, 3, 7, "少校"},
      {159499, 54, 159500, 6, 1, "大元帅"},
      {159500, 55, 99999999, 0, 1426293, "全球联军司令"},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.points);
    EXPECT_EQ(get_member_level(r.points), r.level);
    // get_member_account gives the points at which a level begins, so the next level is asked for.
    // Beyond level 55 there is none, and 99999999 is returned instead.
    EXPECT_EQ(get_member_account(r.level + 1), r.next);
    EXPECT_EQ(get_update_days(r.points, r.rank), r.days);
    EXPECT_STREQ(get_member_military_title(r.level), r.title);
  }
  EXPECT_EQ(get_member_account(55), 159500u);
  EXPECT_EQ(get_member_account(1), 200u);
  // Levels on both sides of a change of title, such as 11 and 12 or 31 and 32. Level 99 lies above
  // the highest level reached by points and still gets the last title.
  const std::pair<uint32_t, const char *> titles[] = {
      {8, "大校"},  {11, "大校"}, {12, "少将"}, {16, "中将"},   {31, "中将"},
      {32, "上将"}, {36, "大将"}, {42, "元帅"}, {48, "大元帅"}, {99, "全球联军司令"}};
  for (auto &t : titles) EXPECT_STREQ(get_member_military_title(t.first), t.second) << t.first;
}

}  // namespace
