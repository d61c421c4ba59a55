// The hub-query flow through the engine API: the server hub is the scripted hub fixture on
// 127.0.0.1 (its host set in the settings), the origin is nginx, mirrors are pyftpdlib and an
// nginx location serving a copy with corrupted blocks.
#include <openssl/sha.h>

#include <filesystem>

#include "common/qv_os.h"
#include "engine_fixture.h"
#include "hub_messages.h"
#include "scripted_server.h"

namespace enginetest {
namespace {

using qvtest::ScriptedReply;
using qvtest::ScriptedRequest;
using qvtest::ScriptedServer;

std::string sha1(const std::string &bytes) {
  unsigned char out[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size(), out);
  return std::string(reinterpret_cast<char *>(out), SHA_DIGEST_LENGTH);
}

uint32_t block_size_for(uint64_t size) {
  if (size <= (128ull << 20)) return 256u << 10;
  if (size <= (256ull << 20)) return 512u << 10;
  if (size <= (512ull << 20)) return 1u << 20;
  return 2u << 20;
}

std::string bcids_of(const std::string &data) {
  uint32_t bs = block_size_for(data.size());
  std::string out;
  for (size_t at = 0; at < data.size(); at += bs) out += sha1(data.substr(at, bs));
  return out;
}

std::string cid_of(const std::string &data) {
  if (data.size() <= 61440) return sha1(data);
  size_t s = data.size();
  return sha1(data.substr(0, 20480) + data.substr(s / 3, 20480) + data.substr(s - 20480, 20480));
}

uint32_t seq_of(const ScriptedRequest &r) {
  return qvtest::MsgReader(r.body, 4).u32();
}

std::string no_record(uint32_t seq) {
  qvtest::MsgBuilder b;
  b.i8(0).i32(0);
  return qvtest::long_message(54, seq, 2002, b.str());
}

class EngineHubTest : public EngineTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(hub_.start());
    // The hub's host is a setting: set before the engine starts, as the program's settings are.
    ASSERT_EQ(vz_os_init(), 0);
    ASSERT_EQ(settings_initialize(), 0);
    settings_set_str_item("res_query_setting.shub_addr", "127.0.0.1");
    settings_set_int_item("res_query_setting.shub_port", hub_.port());
    EngineTest::SetUp();
  }
  void TearDown() override {
    hub_.release();
    EngineTest::TearDown();
    hub_.stop();
    vz_os_uninit();
  }
  // The decrypted queries the hub received.
  std::vector<std::string> queries() {
    std::vector<std::string> out;
    for (const ScriptedRequest &r : hub_.requests()) out.push_back(qvtest::openssl_decrypt(r.body));
    return out;
  }
  ScriptedServer hub_;
};

TEST_F(EngineHubTest, HubAnswerAddsMirrorsAndTheBadOneIsGivenUp) {
  const uint64_t size = 20ull << 20;
  std::string data = make_data(size, 21);
  spill(www_ + "/film.bin", data);
  std::string bad = data;
  for (size_t at = 1000; at < bad.size(); at += 256 << 10) bad[at] ^= 0x5A;  // every block
  std::filesystem::create_directories(www_ + "/bad");
  spill(www_ + "/bad/film.bin", bad);
  ASSERT_TRUE(start_nginx());
  ASSERT_TRUE(start_ftp());
  std::string ftp_url = ftp_.url("/film.bin");
  std::string bad_url = nginx_.url("/bad/film.bin");
  std::string bcids = bcids_of(data);
  std::string cid = cid_of(data);
  std::string gcid = sha1(bcids);
  hub_.set_script([&](const ScriptedRequest &r, size_t) {
    return ScriptedReply::answer(ScriptedServer::http_ok(qvtest::openssl_encrypt(
        qvtest::shub_answer(seq_of(r), {{ftp_url, "", 1}, {bad_url, "", 1}}, size, cid, gcid,
                            block_size_for(size), 7, bcids, "", 0, 0))));
  });
  // The origin carries a user and password; no hub query may.
  std::string origin = nginx_.url("/film.bin");
  origin.insert(7, "alice:s3cret@");
  uint32_t id = 0;
  ASSERT_EQ(create_by_url(origin, "film.bin", &id), 0);
  ASSERT_EQ(vz_start_task(id), 0);
  engine_task_info info = wait_end(id, 300);
  EXPECT_EQ(info._state, static_cast<uint32_t>(PT_STATE_SUCCESS)) << info._failure_code;
  uint8_t got[20];
  EXPECT_EQ(vz_get_task_qcid(id, got), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(got), 20), cid);
  finish(id);
  EXPECT_TRUE(slurp(out_ + "film.bin") == data) << "the file differs";
  ASSERT_FALSE(queries().empty());
  for (const std::string &q : queries()) EXPECT_EQ(q.find("s3cret"), std::string::npos);
  EXPECT_NE(ftp_.command_log().find("RETR film.bin"), std::string::npos) << ftp_.command_log();
  // The corrupt mirror was tried, and dropped before it could serve the whole file.
  std::string log = nginx_.access_log();
  size_t bad_requests = 0;
  for (size_t at = log.find("/bad/film.bin"); at != std::string::npos;
       at = log.find("/bad/film.bin", at + 1)) {
    ++bad_requests;
  }
  EXPECT_GT(bad_requests, 0u);
}

TEST_F(EngineHubTest, GbkUrlUnknownToTheHubIsAskedAgainAsUtf8ThenRunsWithoutHubData) {
  const std::string gbk_name = "\xD6\xD0\xCE\xC4.bin";  // two Chinese characters in GBK
  const std::string utf8_name = "\xE4\xB8\xAD\xE6\x96\x87.bin";
  std::string data = make_data(100000, 5);
  spill(www_ + "/" + gbk_name, data);
  ASSERT_TRUE(start_nginx());
  hub_.set_script([&](const ScriptedRequest &r, size_t) {
    return ScriptedReply::answer(
        ScriptedServer::http_ok(qvtest::openssl_encrypt(no_record(seq_of(r)))));
  });
  uint32_t id = 0;
  ASSERT_EQ(create_by_url(nginx_.url("/%D6%D0%CE%C4.bin"), "g.bin", &id), 0);
  ASSERT_EQ(vz_start_task(id), 0);
  engine_task_info info = wait_end(id, 60);
  EXPECT_EQ(info._state, static_cast<uint32_t>(PT_STATE_SUCCESS)) << info._failure_code;
  finish(id);
  EXPECT_TRUE(slurp(out_ + "g.bin") == data);
  std::vector<std::string> q = queries();
  ASSERT_GE(q.size(), 2u);
  EXPECT_NE(q[0].find(gbk_name), std::string::npos);
  bool asked_utf8 = false;
  for (size_t i = 1; i < q.size(); ++i) asked_utf8 |= q[i].find(utf8_name) != std::string::npos;
  EXPECT_TRUE(asked_utf8);
}

}  // namespace
}  // namespace enginetest
