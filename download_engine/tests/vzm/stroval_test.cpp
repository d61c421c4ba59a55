// The portable-storage client: the body codec beside OpenSSL, the answer parsers on hostile
// documents, the file-reference map across starts, and the client's actions through the real
// manager and engine against the service stand-in on 127.0.0.1 (login, account and user tree,
// listings, commits, upload queries, logout).
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "farlo_server.h"
#include "http_test_server.h"
#include "interface/qv_network.h"
#include "nginx_server.h"
#include "stroval_server.h"
#include "temp_dir.h"
#include "vzm/stroval/stroval_impl.h"
#include "vzm/stroval/stroval_protocol.h"
#include "vzm/tree_manager/tree_manager.h"
#include "vzm/vz_interface.h"
#include "vzm/vz_task_manager.h"
#include "vzm/wz_asyn_frame.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The codec under test takes the whole cookie line, the test server's helpers the bare value. Both
// constants must hold the same key, or the two sides cipher differently.
const char k_key[] = "jump-key-1";
const char k_cookie[] = "Cookie: sessionid=jump-key-1";
const char k_stroval_decl[] = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n";

std::string unhex(const std::string &h) {
  std::string out;
  // Takes two digits at a time; a single digit left at the end is dropped.
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(char(std::stoi(h.substr(i, 2), nullptr, 16)));
  return out;
}

std::string read_text(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened reads as an empty string, so comparing it with the expected text
  // fails the test and does not stop it.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// ---- Codec ----

TEST(StrovalCodecTest, SizesPaddingAndOpenSslVectors) {
  // Vectors from `openssl enc -aes-128-ecb -K $(printf jump-key-1 | openssl md5 -binary | xxd -p)`.
  std::string body = "0123456789abcdef0123456789abcdef";
  // The text is the same 16 bytes twice. ECB ciphers equal blocks alike, so the expected bytes
  // repeat after the first 16, and the third block is padding alone because 32 is already a
  // multiple of 16.
  ASSERT_EQ(sv_encrypt_buffer(k_cookie, &body), 0);
  EXPECT_EQ(body, unhex("ad68f8be52d335e1b7e329aebd787236ad68f8be52d335e1b7e329aebd787236"
                        "9630ba301a68273295f97c56d856019a"));
  // Thirteen bytes take a pad of three and so fit in one block.
  std::string hello = "hello stroval";
  ASSERT_EQ(sv_encrypt_buffer(k_cookie, &hello), 0);
  EXPECT_EQ(hello, unhex("8268537e78ec29a8ad5be612e8973278"));
  ASSERT_EQ(sv_decrypt_buffer(k_cookie, &hello), 0);
  EXPECT_EQ(hello, "hello stroval");

  // 32 and 33 bytes both give 48; each decrypts back and matches OpenSSL's EVP.
  for (size_t n : {1, 15, 16, 31, 32, 33, 1000}) {
    std::string plain(n, 'x');
    // The pattern begins with a zero byte, so a codec that took the body for a C string would fail
    // at n = 1 already.
    for (size_t i = 0; i < n; ++i) plain[i] = char(i * 7);
    std::string c = plain;
    ASSERT_EQ(sv_encrypt_buffer(k_cookie, &c), 0);
    // A length that is a multiple of 16 gains a whole block of padding: 15 bytes give 16, but 16
    // give 32.
    EXPECT_EQ(c.size(), (n / 16 + 1) * 16) << n;
    EXPECT_EQ(c, qvtest::stroval_encrypt(k_key, plain)) << n;
    ASSERT_EQ(sv_decrypt_buffer(k_cookie, &c), 0);
    EXPECT_EQ(c, plain);
  }
  // Not a multiple of 16, empty, no session value, too long.
  std::string a31(31, 'a'), empty;
  EXPECT_EQ(sv_decrypt_buffer(k_cookie, &a31), SV_ERR_DECRYPT);
  EXPECT_EQ(sv_decrypt_buffer(k_cookie, &empty), SV_ERR_DECRYPT);
  std::string a32(32, 'a');
  EXPECT_EQ(sv_decrypt_buffer("Cookie: sessionid=", &a32), SV_ERR_DECRYPT);
  // A length of exactly SV_ANSWER_SIZE is expected to fail, not just one above it.
  std::string big(SV_ANSWER_SIZE, 'a');
  EXPECT_EQ(sv_decrypt_buffer(k_cookie, &big), SV_ERR_DECRYPT);
  std::string e0;
  EXPECT_EQ(sv_encrypt_buffer(k_cookie, &e0), SV_ERR_ENCRYPT);
  std::string e1 = "x";
  EXPECT_EQ(sv_encrypt_buffer("Cookie: nothing", &e1), SV_ERR_ENCRYPT);
  // With a limit that is a multiple of 16, limit - 15 bytes pad out to exactly the limit. The
  // plain text is still shorter, so it is the padded size that has to be checked.
  std::string long_body(SV_BODY_SIZE - 15, 'x');
  EXPECT_EQ(sv_encrypt_buffer(k_cookie, &long_body), SV_ERR_ENCRYPT);
}

// Every pad byte is checked: a wrong one anywhere in the pad, a pad of 0 or of 17, fail.
TEST(StrovalCodecTest, WrongPaddingAnywhereIsRefused) {
  auto cipher_raw = [](std::string block) {  // 16 bytes, no padding added: encrypt, drop the pad
    std::string c = qvtest::stroval_encrypt(k_key, block);
    // A 16-byte block comes back as 32 bytes, the second half being the helper's own padding. ECB
    // ciphers each block by itself, so the first half still deciphers alone and ends in the pad
    // the test chose.
    return c.substr(0, 16);
  };
  // Twelve bytes of text and a proper pad of four bytes of value 4. This must pass first, so that
  // the failures below can be put down to the changed byte.
  std::string good(12, 'p');
  good += std::string(4, '\x04');
  std::string c = cipher_raw(good);
  ASSERT_EQ(sv_decrypt_buffer(k_cookie, &c), 0);
  EXPECT_EQ(c, std::string(12, 'p'));
  // Places 12 to 14 are the pad bytes before the last. Place 15 is left out because it gives the
  // pad's length, and changing it would test another rule.
  for (size_t at = 12; at < 15; ++at) {
    std::string bad = good;
    bad[at] = '\x05';
    std::string x = cipher_raw(bad);
    EXPECT_EQ(sv_decrypt_buffer(k_cookie, &x), SV_ERR_DECRYPT) << at;
  }
  // The last byte gives the pad's length, which has to lie between 1 and 16.
  for (char last : {'\x00', '\x11'}) {
    std::string bad = std::string(15, 'p') + last;
    std::string x = cipher_raw(bad);
    EXPECT_EQ(sv_decrypt_buffer(k_cookie, &x), SV_ERR_DECRYPT) << int(last);
  }
}

TEST(StrovalCodecTest, GzipRules) {
  // The header and trailer of gzip take 18 bytes by themselves, so two bytes of text cannot get
  // shorter. The encoder reports that as an error and does not send a longer body.
  std::string tiny = "ab";
  EXPECT_EQ(sv_encode_buffer(&tiny), SV_ERR_COMPRESS);  // gzip is not shorter
  std::string text(500, 'z');
  ASSERT_EQ(sv_encode_buffer(&text), 0);
  ASSERT_EQ(sv_decode_buffer(&text), 0);
  EXPECT_EQ(text, std::string(500, 'z'));
  std::string junk = "not gzip at all";
  EXPECT_EQ(sv_decode_buffer(&junk), SV_ERR_DECOMPRESS);
  // The compressed form is tiny; it is the inflated size that meets the limit. The decoder
  // therefore has to watch its output and cannot go by the size of its input.
  std::string huge = qvtest::gzip_bytes(std::string(SV_ANSWER_SIZE, 'a'));
  EXPECT_EQ(sv_decode_buffer(&huge), SV_ERR_DECOMPRESS);  // reaches 32 KiB
  // Nine bytes without repeats take more than nine as gzip, so inflating them makes the buffer
  // shorter. The decoder is expected to refuse output that is not longer than its input, even from
  // a valid gzip stream.
  std::string random = "\x01\x02\x03\x04\x05\x06\x07\x08\x09";
  std::string gz = qvtest::gzip_bytes(random);  // grows, not shrinks, when inflated? no: smaller
  EXPECT_EQ(sv_decode_buffer(&gz), SV_ERR_DECOMPRESS);
}

TEST(StrovalCodecTest, QueryDocumentAndEscaping) {
  SV_ACTION a;
  // Holds all five characters that XML escapes, so the expected document below shows each
  // replacement once.
  a._remote_path = "/a&b/'x\"<y>.txt";
  a._transaction_id = "T1";
  SV_CLIENT_FACTS c;
  c._user_id = 42;
  c._session_id = "S1";
  ASSERT_EQ(sv_build_req_query(c, &a), 0);
  // Compared byte for byte, line ends and tabs included, so a change in the layout written by the
  // client fails here too.
  EXPECT_EQ(a._body,
            std::string(k_stroval_decl) +
                "<Stroval version=\"1.0\" device=\"Apple Stroval 1.0\">\r\n\t\t<Command "
                "type=\"query_req\">\r\n\t\t<Request userid=\"42\" sessionid=\"S1\" "
                "transaction_id=\"T1\">\r\n\t\t<node path=\"/a&amp;b/&apos;x&quot;&lt;y&gt;.txt\" "
                "/>\r\n\t\t</Request>\r\n\t\t</Command>\r\n\t\t</Stroval>\r\n");
  // Stat and play: the same form without a transaction id.
  struct {
    // Both builders share one signature, and their documents differ in the command type alone, so
    // one loop checks the two.
    int32_t (*build)(const SV_CLIENT_FACTS &, SV_ACTION *);
    const char *type;
  } node_docs[] = {{sv_build_req_stat, "stat_req"}, {sv_build_req_playvod, "playvod_req"}};
  for (auto &d : node_docs) {
    SV_ACTION n;
    n._remote_path = "/films/a&b.mkv";
    ASSERT_EQ(d.build(c, &n), 0) << d.type;
    EXPECT_EQ(n._body,
              std::string(k_stroval_decl) +
                  "<Stroval version=\"1.0\" device=\"Apple Stroval 1.0\">\r\n\t\t<Command "
                  "type=\"" +
                  d.type +
                  "\">\r\n\t\t<Request userid=\"42\" sessionid=\"S1\">\r\n\t\t<node "
                  "path=\"/films/a&amp;b.mkv\" />\r\n\t\t</Request>\r\n\t\t</Command>\r\n\t\t"
                  "</Stroval>\r\n");
    // Each & grows to the five bytes of &amp;, so 1020 of them need 5100. The builder has to hand
    // on the error of the escape step.
    n._remote_path = std::string(1020, '&');
    EXPECT_EQ(d.build(c, &n), SV_ERR_ESCAPE) << d.type;
  }
  std::string out;
  // The limit is on the escaped length. 1019 + 5 = 1024 fails, 1018 + 5 = 1023 passes, and 1018 +
  // 6 for &quot; is 1024 again and fails.
  EXPECT_EQ(sv_xml_entity_ref_replace(std::string(1019, 'a') + "&", &out), SV_ERR_ESCAPE);
  EXPECT_EQ(sv_xml_entity_ref_replace(std::string(1018, 'a') + "&", &out), 0);
  EXPECT_EQ(sv_xml_entity_ref_replace(std::string(1018, 'a') + "\"", &out), SV_ERR_ESCAPE);
}

// ---- Parsers ----

// An answer document. Its message (read and not used) makes even a short answer grow when
// gunzipped, as every compressed answer must.
std::string doc(const std::string &type, const std::string &inside,
                const std::string &status = "200") {
  // The parts go in without escaping, so `inside` can be any markup, broken or not. `status` is
  // the service's own code inside the document, apart from the HTTP status of the reply that
  // carries it.
  return std::string(k_stroval_decl) + "<Stroval><Command type=\"" + type + "\" status=\"" +
         status + "\" message=\"" + std::string(120, '.') + "\">" + inside + "</Command></Stroval>";
}

std::string cid_hex(int seed) {
  uint8_t id[20];
  // Seed 1 gives the bytes 13, 14 and so on up to 32. For the small seeds used here the first byte
  // grows with the seed, so the ids differ and sort in seed order, which the reference file test
  // relies on.
  for (int i = 0; i < 20; ++i) id[i] = uint8_t(seed * 13 + i);
  return sv_hex(id);
}

std::string node(const std::string &name, int type, const std::string &extra = "") {
  // Type 1 is a file and 2 a folder. The gcid is made from the length of the name, so "a" and "b"
  // share one. `extra` goes in as further attributes, such as a cid. The upper-case icon name has
  // to give the same application type as a lower-case one, 4 in the listing case below.
  return "<node name=\"" + name + "\" type=\"" + std::to_string(type) +
         "\" revision=\"3\" last_modified=\"100\" num_files=\"0\" num_dirs=\"0\" size=\"77\" "
         "dcid=\"d-" +
         name + "\" gcid=\"" + cid_hex(int(name.size())) + "\" url=\"http://u/" + name +
         "\" icon=\"x.MKV\" " + extra + "/>";
}

struct ParseCase {
  // Also the key by which the loop finds a case's further checks. Renaming a case without changing
  // the comparison below drops those checks with no failure.
  const char *what;
  int32_t kind;
  std::string text;
  // What the action's _result must hold, not what the parser returns.
  int32_t result;
};

TEST(StrovalParseTest, AnswersAndHostileAnswers) {
  std::string three = node("a", 1) + node("b", 2) + node("c", 1);
  // The outcome of a bad status depends on the kind. A login's 403 and a delete's 500 are passed
  // on as they are, while a copy's 500 becomes SV_ERR_WRONG_ANSWER. In the same way, status 7 of
  // an action element is the result for an add but SV_ERR_BAD_VALUE for a new folder. The
  // num_nodes of 2147483648 is one more than a signed 32-bit number holds.
  std::vector<ParseCase> cases = {
      {"list ok", SV_KIND_LIST,
       doc("list_resp",
           "<Response num_nodes=\"2\" total_nodes=\"3\" dcid=\"D\">" + three + "</Response>"),
       0},
      {"wrong root", SV_KIND_LIST,
       std::string(k_stroval_decl) + "<Other><Command type=\"list_resp\" status=\"200\"/></Other>",
       SV_ERR_WRONG_ANSWER},
      {"wrong type", SV_KIND_LOGIN, doc("list_resp", ""), SV_ERR_WRONG_ANSWER},
      {"no status", SV_KIND_ACCOUNT,
       std::string(k_stroval_decl) + "<Stroval><Command type=\"account_resp\"/></Stroval>",
       SV_ERR_NO_STATUS},
      {"cut", SV_KIND_LOGOUT, std::string(k_stroval_decl) + "<Stroval><Command type=\"logo",
       SV_ERR_NO_STATUS},
      {"num_nodes 2^31", SV_KIND_LIST,
       doc("list_resp", "<Response num_nodes=\"2147483648\" total_nodes=\"1\" dcid=\"D\">" +
                            node("a", 1) + "</Response>"),
       SV_ERR_BAD_VALUE},
      {"num_nodes huge", SV_KIND_LIST,
       doc("list_resp", "<Response num_nodes=\"100000\" total_nodes=\"1\" dcid=\"D\"/>"),
       SV_ERR_BAD_VALUE},
      {"bad cid", SV_KIND_LIST,
       doc("list_resp", "<Response num_nodes=\"1\" total_nodes=\"1\" dcid=\"D\">" +
                            node("a", 1, "cid=\"XYZ\"") + "</Response>"),
       SV_ERR_BAD_VALUE},
      {"bad props", SV_KIND_LIST,
       doc("list_resp",
           "<Response num_nodes=\"1\" total_nodes=\"1\" dcid=\"D\"><node name=\"a\"><props "
           "other=\"1\"/></node></Response>"),
       SV_ERR_BAD_VALUE},
      {"empty name", SV_KIND_LIST,
       doc("list_resp",
           "<Response num_nodes=\"1\" total_nodes=\"1\" dcid=\"D\"><node name=\"\"/></Response>"),
       SV_ERR_BAD_VALUE},
      {"login no session", SV_KIND_LOGIN, doc("login_resp", "<Response sessionid=\"\"/>"),
       SV_ERR_BAD_VALUE},
      {"login 403", SV_KIND_LOGIN, doc("login_resp", "<Response sessionid=\"S\"/>", "403"), 403},
      {"account no cookie", SV_KIND_ACCOUNT,
       doc("account_resp",
           "<Response cookie=\"\" total_space=\"5\" used_space=\"0\" ref_page=\"r\" "
           "is_vip=\"true\"/>"),
       SV_ERR_BAD_VALUE},
      {"copy 500", SV_KIND_COPY, doc("commit_resp", "", "500"), SV_ERR_WRONG_ANSWER},
      {"remove 500", SV_KIND_DELETE, doc("commit_resp", "", "500"), 500},
      {"add action status", SV_KIND_ADD,
       doc("commit_resp",
           "<Response><action path=\"/x\" status=\"7\" need_upload=\"true\" nodeid=\"n\" "
           "transaction_id=\"t\"/></Response>"),
       7},
      {"makedir action status", SV_KIND_MAKE_DIR,
       doc("commit_resp", "<Response><action path=\"/x\" status=\"7\"/></Response>"),
       SV_ERR_BAD_VALUE},
      {"query bad cid", SV_KIND_QUERY,
       doc("query_resp",
           "<Response><node path=\"/x\" status=\"4\" progress=\"1\" speed=\"1\" gcid=\"00\" "
           "cid=\"00\" size=\"1\" revision=\"1\"/></Response>"),
       SV_ERR_BAD_VALUE},
      {"play status", SV_KIND_PLAY,
       doc("playvod_resp",
           "<Response><node path=\"/x\" status=\"9\" video_time=\"1\" "
           "remain_time=\"1\"/></Response>"),
       9},
      {"unknown_resp", SV_KIND_STAT, doc("unknown_resp", ""), 0},
      {"stat file ok", SV_KIND_STAT,
       doc("stat_resp",
           "<Response><node path=\"/f.mp3\" status=\"0\" type=\"1\" revision=\"4\" "
           "gcid=\"" +
               cid_hex(1) + "\" cid=\"" + cid_hex(2) +
               "\" size=\"9000000000\" last_modified=\"2013-01-01 10:00:00\" "
               "url=\"http://f\" icon=\"f.mp3\" has_thumbnail=\"true\" "
               "thumbnail_url=\"http://t\"><props application_type=\"2\"/></node>"
               "</Response>"),
       0},
      {"stat folder ok", SV_KIND_STAT,
       doc("stat_resp",
           "<Response><node path=\"/d\" status=\"0\" type=\"2\" revision=\"1\" gcid=\"" +
               cid_hex(1) +
               "\" size=\"0\" has_thumbnail=\"false\" dcid=\"D7\" num_files=\"3\" "
               "num_dirs=\"1\"/></Response>"),
       0},
      {"stat node status", SV_KIND_STAT,
       doc("stat_resp", "<Response><node path=\"/f\" status=\"404\"/></Response>"), 404},
      {"stat file without cid", SV_KIND_STAT,
       doc("stat_resp",
           "<Response><node path=\"/f\" status=\"0\" type=\"1\" revision=\"1\" "
           "gcid=\"" +
               cid_hex(1) + "\" size=\"1\" cid=\"\"/></Response>"),
       SV_ERR_BAD_VALUE},
      {"stat thumbnail without address", SV_KIND_STAT,
       doc("stat_resp",
           "<Response><node path=\"/f\" status=\"0\" type=\"1\" "
           "has_thumbnail=\"true\" thumbnail_url=\"\"/></Response>"),
       SV_ERR_BAD_VALUE},
      {"stat folder without dcid", SV_KIND_STAT,
       doc("stat_resp",
           "<Response><node path=\"/d\" status=\"0\" type=\"2\" "
           "dcid=\"\"/></Response>"),
       SV_ERR_BAD_VALUE},
      {"stat props other", SV_KIND_STAT,
       doc("stat_resp",
           "<Response><node path=\"/f\" status=\"0\"><props "
           "size=\"1\"/></node></Response>"),
       SV_ERR_BAD_VALUE},
      {"play ok", SV_KIND_PLAY,
       doc("playvod_resp", "<Response><node path=\"/x\" status=\"0\" gcid=\"" + cid_hex(3) +
                               "\" cid=\"" + cid_hex(4) +
                               "\" size=\"10\" vod_url=\"http://v/x.mp4\" video_time=\"600\" "
                               "remain_time=\"30\" trans_state=\"2\" bit_rate=\"\" "
                               "fram_rate=\"25\"/></Response>"),
       0},
      {"play bad cid", SV_KIND_PLAY,
       doc("playvod_resp", "<Response><node path=\"/x\" status=\"0\" gcid=\"12\" cid=\"" +
                               cid_hex(4) +
                               "\" size=\"10\" video_time=\"1\" remain_time=\"1\"/></Response>"),
       SV_ERR_BAD_VALUE},
      {"not xml", SV_KIND_LIST, "\x01\x02garbage", SV_ERR_NO_STATUS},
  };
  for (const ParseCase &c : cases) {
    SV_ACTION a;
    a._kind = c.kind;
    int32_t ret;
    // Listings are parsed from a file, the other kinds from memory, so the case's kind also picks
    // the entry point.
    if (c.kind == SV_KIND_LIST) {
      qvtest::TempDir dir;
      std::string path = dir.path() + "/answer.xml";
      // The stream is a temporary that closes at the end of this statement, so the whole text is
      // on disk before the parser opens the file.
      std::ofstream(path, std::ios::binary) << c.text;
      ret = sv_parse_resp_list_xml_file(dir.path(), path, &a);
    } else {
      ret = sv_parse_resp_buffer(c.text, &a);
    }
    // An answer that was read and refused still returns 0, and the verdict is in _result. The
    // return value is for failures before the parse, as the tests of ciphered answers show.
    EXPECT_EQ(ret, 0) << c.what;
    EXPECT_EQ(a._result, c.result) << c.what;
    if (std::string(c.what) == "stat file ok") {
      EXPECT_EQ(a._stat._folder, 0);
      EXPECT_EQ(a._stat._revision, 4);
      // Above 2^32, so a size kept in 32 bits anywhere on the way would show here.
      EXPECT_EQ(a._stat._size, 9000000000ull);
      EXPECT_EQ(sv_hex(a._stat._cid), cid_hex(2));
      EXPECT_EQ(a._stat._app_type, 2);  // props after the icon's 3
      EXPECT_EQ(a._stat._has_thumbnail, 1);
      EXPECT_EQ(a._stat._thumbnail_url, "http://t");
    }
    if (std::string(c.what) == "stat folder ok") {
      EXPECT_EQ(a._stat._folder, 1);
      EXPECT_EQ(a._stat._dcid, "D7");
      EXPECT_EQ(a._stat._num_files, 3);
      EXPECT_EQ(a._stat._num_dirs, 1);
    }
    if (std::string(c.what) == "play ok") {
      EXPECT_EQ(a._url, "http://v/x.mp4");
      EXPECT_EQ(a._video_time, 600);
      EXPECT_EQ(a._remain_time, 30);
      EXPECT_EQ(a._trans_state, 2);
      // The answer gives bit_rate as an empty string, which is read as 0 and does not fail the
      // answer.
      EXPECT_EQ(a._bit_rate, 0);
      EXPECT_EQ(a._frame_rate, 25);
      EXPECT_EQ(a._size, 10u);
      EXPECT_EQ(sv_hex(a._gcid), cid_hex(3));
    }
    if (std::string(c.what) == "list ok") {
      // num_nodes is 2, so the third node given is left out, while _total still takes total_nodes,
      // which is 3. The ASSERT also keeps the indexing below within the vector.
      ASSERT_EQ(a._entries.size(), 2u);
      EXPECT_EQ(a._entries[0]._name, "a");
      EXPECT_EQ(a._entries[0]._folder, 0);
      EXPECT_EQ(a._entries[1]._folder, 1);
      EXPECT_EQ(a._entries[0]._app_type, 4);
      EXPECT_EQ(a._total, 3);
      EXPECT_EQ(a._dcid, "D");
    }
  }
}

// The per-kind readers take their own kind only.
TEST(StrovalParseTest, PerKindReaders) {
  SV_ACTION a;
  a._kind = SV_KIND_LOGIN;
  // The document is of the reader's own type; it is the action's kind, login, that does not match.
  EXPECT_EQ(sv_parse_resp_stat_xml(doc("stat_resp", ""), &a), SV_ERR_WRONG_ANSWER);
  // The same action goes on to its proper reader, so the refusal before must not have spoiled it.
  EXPECT_EQ(sv_parse_resp_login_xml(doc("login_resp", "<Response sessionid=\"S\"/>"), &a), 0);
  EXPECT_EQ(a._result, 0);
  EXPECT_EQ(a._session_id, "S");
}

TEST(StrovalParseTest, AccountFigures) {
  struct {
    const char *total, *used;
    // Expected figures in units of 1024 bytes, rounded down, except that an amount above zero
    // counts as at least 1. So 5000 gives 4, 1025 gives 1, 500 gives 1 as well and 0 stays 0.
    uint32_t kt, ku;
  } rows[] = {{"500", "0", 1, 0},
              {"5000", "500", 4, 1},
              {"1025", "1025", 1, 1},
              {"10485760", "2048", 10240, 2}};
  for (auto &r : rows) {
    SV_ACTION a;
    a._kind = SV_KIND_ACCOUNT;
    ASSERT_EQ(sv_parse_resp_buffer(
                  doc("account_resp", std::string("<Response cookie=\"c\" total_space=\"") +
                                          r.total + "\" used_space=\"" + r.used +
                                          "\" ref_page=\"p\" is_vip=\"true\"><vip level=\"3\" "
                                          "is_year=\"false\" expire=\"2030\"/></Response>"),
                  &a),
              0);
    EXPECT_EQ(a._result, 0);
    EXPECT_EQ(a._total_space, r.kt) << r.total;
    EXPECT_EQ(a._used_space, r.ku) << r.used;
    EXPECT_EQ(a._vip, 1);
    EXPECT_EQ(a._vip_level, 3);
  }
}

// Cipher and gzip undone before the parse; failures give their codes.
TEST(StrovalParseTest, CipheredAnswers) {
  // The long run of one letter makes the gzip form much shorter than the text, which the decoder
  // asks of every compressed answer.
  std::string plain = doc("logout_resp", "<Response message=\"" + std::string(200, 'm') + "\"/>");
  SV_ACTION a;
  a._kind = SV_KIND_LOGOUT;
  // The two flags say which layers to take off: first the cipher, with the key from the cookie,
  // then gzip. The answer below is built the other way round, gzip inside and cipher outside.
  a._zip = 1;
  a._cookie_flag = 1;
  a._cookie = k_cookie;
  ASSERT_EQ(sv_parse_resp_buffer(qvtest::stroval_encrypt(k_key, qvtest::gzip_bytes(plain)), &a), 0);
  EXPECT_EQ(a._result, 0);
  EXPECT_EQ(a._status, 200);
  // 31 bytes are not whole cipher blocks, so this fails before gzip is tried. The next one
  // deciphers well and fails at the gzip step, which gives the other code.
  EXPECT_EQ(sv_parse_resp_buffer(std::string(31, 'x'), &a), SV_ERR_DECRYPT);
  EXPECT_EQ(sv_parse_resp_buffer(qvtest::stroval_encrypt(k_key, "not gzip, just text"), &a),
            SV_ERR_DECOMPRESS);
  // A listing file: decrypted and gunzipped in place.
  qvtest::TempDir dir;
  std::string path = dir.path() + "/l.xml";
  std::ofstream(path, std::ios::binary) << qvtest::stroval_encrypt(
      k_key, qvtest::gzip_bytes(
                 doc("list_resp", "<Response num_nodes=\"1\" total_nodes=\"1\" dcid=\"D\">" +
                                      node("a", 1) + "</Response>")));
  SV_ACTION l;
  l._kind = SV_KIND_LIST;
  l._zip = l._cookie_flag = 1;
  l._cookie = k_cookie;
  ASSERT_EQ(sv_parse_resp_list_xml_file(dir.path(), path, &l), 0);
  EXPECT_EQ(l._result, 0);
  EXPECT_EQ(l._entries.size(), 1u);
  // Opening the stream again cuts the file to nothing, so the parsed listing of the step before
  // does not remain behind the new bytes.
  std::ofstream(path, std::ios::binary) << std::string(31, 'x');
  EXPECT_EQ(sv_parse_resp_list_xml_file(dir.path(), path, &l), SV_ERR_DECRYPT);
  std::ofstream(path, std::ios::binary) << qvtest::stroval_encrypt(k_key, "plain, not gzip");
  // The file route has its own code for a gzip failure; the buffer route gave SV_ERR_DECOMPRESS
  // for the same fault.
  EXPECT_EQ(sv_parse_resp_list_xml_file(dir.path(), path, &l), SV_ERR_FILE_DECOMPRESS);
  // After a failed decompression the temporary file must be gone, or it would lie in the user's
  // folder from then on.
  EXPECT_FALSE(fs::exists(dir.path() + "/" SV_LIST_FOLDER "/" SV_LIST_TEMP));
}

// ---- The client through the manager ----

struct StrovalCalls {
  // Guards the fields below, which the callbacks fill while the test thread waits.
  std::mutex lock;
  std::condition_variable changed;
  // One entry for each callback, in the order they came. The tests count them from the start of
  // the test, so a callback too many or too few upsets the later waits.
  std::vector<int32_t> results;
  std::vector<vzm_stroval_list_entry> entries;
  int32_t total = -1;
  vzm_stroval_account_result account{};
  vzm_stroval_play_result play{};

  // The caller must hold the lock. The callbacks store their data first and note the result last
  // under the same hold, so a test woken by the count finds the data of that callback in place.
  void note(int32_t r) {
    results.push_back(r);
    changed.notify_all();
  }
  // n is the total since the object was made, not a number of further callbacks. The condition is
  // tested before sleeping, so one that came early is not missed, and on a timeout the answer is
  // false.
  bool wait(size_t n, int seconds = 60) {
    std::unique_lock<std::mutex> hold(lock);
    return changed.wait_for(hold, std::chrono::seconds(seconds),
                            [&] { return results.size() >= n; });
  }
  int32_t last() {
    std::lock_guard<std::mutex> hold(lock);
    // Needs at least one result, so call it after a wait that succeeded.
    return results.back();
  }
};

void on_list(const vzm_stroval_list_result *r) {
  StrovalCalls *c = static_cast<StrovalCalls *>(r->_user_data);
  std::lock_guard<std::mutex> hold(c->lock);
  // Copied, because the test reads them after the callback has returned. With a null array the
  // count is ignored and the list becomes empty, so a failed listing does not keep the entries of
  // the one before.
  c->entries.assign(r->_entries, r->_entries + (r->_entries ? r->_entry_count : 0));
  c->total = r->_total_count;
  c->note(r->_result);
}
void on_path(const vzm_stroval_path_result *r) {
  StrovalCalls *c = static_cast<StrovalCalls *>(r->_user_data);
  std::lock_guard<std::mutex> hold(c->lock);
  c->note(r->_result);
}
// The plain form, with no result struct; the tests use it for new folders, copies, moves and
// deletes.
void on_result(void *user, int32_t result) {
  StrovalCalls *c = static_cast<StrovalCalls *>(user);
  std::lock_guard<std::mutex> hold(c->lock);
  c->note(result);
}
void on_account(const vzm_stroval_account_result *r) {
  StrovalCalls *c = static_cast<StrovalCalls *>(r->_user_data);
  std::lock_guard<std::mutex> hold(c->lock);
  c->account = *r;
  c->note(r->_result);
}

void on_play(const vzm_stroval_play_result *r) {
  StrovalCalls *c = static_cast<StrovalCalls *>(r->_user_data);
  std::lock_guard<std::mutex> hold(c->lock);
  c->play = *r;
  c->note(r->_result);
}

class StrovalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The engine and the network belong to the whole process, so what an earlier test left is
    // dropped before the manager starts in this test's own folder.
    ivz_set_engine(nullptr);
    qv_uninit_network();
    ASSERT_EQ(vzm_init(dir_.path().c_str(), uint32_t(dir_.path().size())), 0);
    ASSERT_TRUE(server_.start());
  }
  void TearDown() override {
    // The manager stops before the network it uses. The folder and the server are members of the
    // fixture and are destroyed after this, so both are still there while the manager shuts down.
    vzm_uninit();
    qv_uninit_network();
  }
  void use_server() {
    // Without a host setting the client refuses to send, as NoHostSendsNothing checks.
    ASSERT_EQ(vzm_settings_set_str_item(SV_HOST_KEY, "127.0.0.1"), 0);
    ASSERT_EQ(vzm_settings_set_int_item(SV_PORT_KEY, server_.port()), 0);
    // The session is set through the manager's queue, where the client's state is used, and not
    // from the test thread. The lambda returns 0 because the call hands back a number.
    wz_post_waited([] {
      sv_set_session(42, k_key);
      return 0;
    });
  }
  // Posts an action made by make(); the first request starts the network and the engine, so -1
  // is retried while they come up.
  int32_t post(std::function<SV_ACTION *()> make, const std::string &document) {
    // After 20 seconds the last -1 is returned and the test's own check fails. Any code other than
    // -1 ends the loop at once.
    auto deadline = Clock::now() + std::chrono::seconds(20);
    int32_t ret;
    // make() runs again for each try, so an action that was refused is not posted a second time.
    while ((ret = wz_post_waited([&] { return sv_post_action(make(), document); })) == -1 &&
           Clock::now() < deadline)
      usleep(20000);
    return ret;
  }
  static SV_ACTION *action(int32_t kind, const std::string &path, int32_t folder,
                           StrovalCalls *calls, void *callback) {
    // The callback is passed as void * because its type depends on the kind, so the compiler
    // cannot check the pair. In these tests list goes with on_list, login and account with
    // on_account, add with on_path, and the other commits with on_result.
    SV_ACTION *a = new SV_ACTION;
    a->_kind = kind;
    a->_remote_path = path;
    a->_folder = folder;
    a->_zip = 1;
    a->_cookie_flag = 1;
    a->_user_data = calls;
    a->_callback = callback;
    return a;
  }
  // Lists the first ten entries of the root into calls.
  int32_t list_root(StrovalCalls *calls) {
    return post(
        [calls] {
          SV_ACTION *a = action(SV_KIND_LIST, "/", 1, calls, reinterpret_cast<void *>(on_list));
          a->_count = 10;
          return a;
        },
        request("list_req"));
  }
  static std::string request(const std::string &type) {
    return std::string(k_stroval_decl) +
           "<Stroval version=\"1.0\" device=\"Apple Stroval 1.0\"><Command type=\"" + type +
           "\"><Request userid=\"42\" sessionid=\"S9\"/></Command></Stroval>\r\n";
  }
  static qvtest::StrovalServer::Answer answer(const std::string &xml, int status = 200) {
    // `status` here is the HTTP status of the reply; the service's own code is in the document.
    qvtest::StrovalServer::Answer a;
    a.xml = xml;
    a.status = status;
    return a;
  }
  // Manager-thread facts.
  uint32_t node_id(const std::string &path, int32_t folder) {
    // Gives 0 when the path has no node, so the tests take 0 as "not in the tree". The folder flag
    // is part of the lookup.
    return uint32_t(wz_post_waited([&] {
      uint32_t id = 0;
      return sv_get_tree_node_id(path.c_str(), folder, &id) == 0 ? int32_t(id) : 0;
    }));
  }
  std::vector<std::string> child_names(const std::string &path) {
    std::vector<std::string> names;
    // The walk runs on the manager's thread while this one waits, so `names` needs no lock.
    wz_post_waited([&] {
      uint32_t id = 0;
      if (sv_get_tree_node_id(path.c_str(), 1, &id) != 0) return 0;
      uint32_t child = 0;
      // `child` starts at 0, so a folder without children skips the loop and gives an empty list.
      trm_get_first_child_impl(sv_tree_id(), id, &child);
      while (child != 0) {
        char name[512] = "";
        trm_get_name_impl(sv_tree_id(), child, name);
        names.push_back(name);
        // Set back to 0 in each round, so the walk ends both when the call fails and when it finds
        // no further brother.
        uint32_t next = 0;
        if (trm_get_next_brother_impl(sv_tree_id(), child, &next) != 0) break;
        child = next;
      }
      return 0;
    });
    return names;
  }
  void login(StrovalCalls *calls) {
    // One login sends two requests, login_req and then account_req, and calls back once with the
    // account's figures. Both answers must therefore be in place before the post. The wait for 1
    // needs a `calls` that has noted nothing yet.
    server_.set_answers("login_req", {answer(doc("login_resp", "<Response sessionid=\"S9\"/>"))});
    server_.set_answers(
        "account_req",
        {answer(doc("account_resp",
                    "<Response cookie=\"ck\" total_space=\"10485760\" used_space=\"2048\" "
                    "ref_page=\"http://ref\" is_vip=\"false\"><vip level=\"1\" is_year=\"false\" "
                    "expire=\"2030-01-01\"/></Response>"))});
    ASSERT_EQ(post(
                  [&] {
                    return action(SV_KIND_LOGIN, "", 0, calls,
                                  reinterpret_cast<void *>(on_account));
                  },
                  request("login_req")),
              0);
    ASSERT_TRUE(calls->wait(1));
    ASSERT_EQ(calls->last(), 0);
  }

  qvtest::TempDir dir_;
  qvtest::StrovalServer server_;
};

TEST_F(StrovalTest, NoHostSendsNothing) {
  // With a session set, the host is the one thing lacking, so the refusals below are due to it.
  wz_post_waited([] {
    sv_set_session(42, k_key);
    return 0;
  });
  StrovalCalls calls;
  // Posted straight and not through post(), which would take the -1 for a network still starting
  // and try again for 20 seconds.
  EXPECT_EQ(wz_post_waited([&] {
              return sv_post_action(action(SV_KIND_LIST, "/", 1, &calls, nullptr),
                                    request("list_req"));
            }),
            -1);
  EXPECT_EQ(wz_post_waited([&] { return sv_account(&calls, on_account, 0); }), -1);
  // There has been no login, so the client is not in a state it can log out from.
  EXPECT_EQ(wz_post_waited([] { return sv_logout(); }), SV_ERR_STATE);
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(StrovalTest, LoginAccountListsCommitsQueryLogout) {
  use_server();
  StrovalCalls calls;
  login(&calls);
  // sv_state reads 2 once login and account are both answered; at the end of this test the logout
  // takes it through 3 back to 0.
  EXPECT_EQ(wz_post_waited([] { return sv_state(); }), 2);
  // The answer gives bytes: 10485760 / 1024 = 10240, and 2048 / 1024 = 2.
  EXPECT_EQ(calls.account._total_space, 10240u);
  EXPECT_EQ(calls.account._used_space, 2u);
  EXPECT_STREQ(calls.account._cookie, "ck");
  EXPECT_STREQ(calls.account._ref_page, "http://ref");
  // The client's data file carries the user id set by use_server.
  EXPECT_TRUE(fs::exists(dir_.path() + "/stroval_42.dat"));
  // The account request as the client wrote it, ciphered under the jump key.
  auto reqs = server_.requests();
  ASSERT_EQ(reqs.size(), 2u);
  // Two session values are in play. The body is ciphered under the jump key from use_server, while
  // the document names S9, the session that the login answer gave.
  EXPECT_EQ(reqs[1].session, k_key);
  EXPECT_EQ(reqs[1].xml,
            std::string(k_stroval_decl) +
                "<Stroval version=\"1.0\" device=\"Apple Stroval 1.0\">\r\n\t\t<Command "
                "type=\"account_req\">\r\n\t\t<Request userid=\"42\" sessionid=\"S9\" "
                "/>\r\n\t\t</Command>\r\n\t\t</Stroval>\r\n");
  EXPECT_NE(reqs[1].head.find("/wireless_interface"), std::string::npos);

  // A listing of the root: num_nodes 2 with three nodes stores two.
  server_.set_answers(
      "list_req",
      {answer(doc("list_resp", "<Response num_nodes=\"2\" total_nodes=\"3\" dcid=\"D\">" +
                                   node("docs", 2) + node("b.mkv", 1) + node("c", 1) +
                                   "</Response>")),
       answer(doc("list_resp", "", "304")), answer(doc("list_resp", "", "404"))});
  // The three answers set above serve the three calls of this helper in turn: the root, the root
  // again out of the tree and, after the commits, /docs.
  auto list = [&](const std::string &path, int first, int count, int sort, int reverse) {
    return post(
        [&] {
          SV_ACTION *a = action(SV_KIND_LIST, path, 1, &calls, reinterpret_cast<void *>(on_list));
          a->_first = first;
          a->_count = count;
          a->_sort = sort;
          a->_reverse = reverse;
          return a;
        },
        request("list_req"));
  };
  ASSERT_EQ(list("/", 0, 10, 0, 0), 0);
  ASSERT_TRUE(calls.wait(2));
  EXPECT_EQ(calls.last(), 0);
  EXPECT_EQ(calls.total, 3);
  ASSERT_EQ(calls.entries.size(), 2u);
  // The tree keeps the order of the answer, and "c" is not in it because it came after the two
  // nodes announced.
  EXPECT_EQ(child_names("/"), (std::vector<std::string>{"docs", "b.mkv"}));
  EXPECT_NE(node_id("/docs", 1), 0u);
  EXPECT_NE(node_id("/b.mkv", 0), 0u);

  // 304: from the tree, from entry 1, by name, reversed.
  ASSERT_EQ(list("/", 1, 10, 0, 1), 0);
  ASSERT_TRUE(calls.wait(3));
  EXPECT_EQ(calls.last(), 0);
  // Forward the order is docs, then b.mkv. Reversed, b.mkv has place 0 and docs place 1, so a
  // listing from 1 holds docs alone.
  ASSERT_EQ(calls.entries.size(), 1u);
  EXPECT_STREQ(calls.entries[0]._name, "docs");
  EXPECT_EQ(calls.entries[0]._folder, 1u);

  // Commits.
  server_.set_answers(
      "commit_req",
      {
          answer(
              doc("commit_resp",
                  "<Response><action path=\"/docs/n.txt\" status=\"0\"/></Response>")),  // mkdir?
                                                                                         // no: add
      });
  auto commit = [&](int kind, const std::string &path, int folder, const std::string &xml, void *cb,
                    const std::string &target = "") {
    // Replaces the answers set before, so each commit gets the one passed with it.
    server_.set_answers("commit_req", {answer(xml)});
    size_t before = server_.requests().size();
    (void)before;
    return post(
        [&] {
          SV_ACTION *a = action(kind, path, folder, &calls, cb);
          // Of the commits below, copy and move give a target; for the others it stays empty.
          a->_target = target;
          return a;
        },
        request("commit_req"));
  };
  // Callbacks so far: the login and two listings. Each step below raises it by one before waiting,
  // so a step added in between needs its own ++n.
  size_t n = 3;
  ASSERT_EQ(
      commit(SV_KIND_MAKE_DIR, "/docs/sub", 1,
             doc("commit_resp", "<Response><action path=\"/docs/sub\" status=\"0\"/></Response>"),
             reinterpret_cast<void *>(on_result)),
      0);
  ASSERT_TRUE(calls.wait(++n));
  EXPECT_EQ(calls.last(), 0);
  EXPECT_NE(node_id("/docs/sub", 1), 0u);
  ASSERT_EQ(commit(SV_KIND_ADD, "/docs/a.txt", 0,
                   doc("commit_resp",
                       "<Response><action path=\"/docs/a.txt\" status=\"0\" need_upload=\"true\" "
                       "nodeid=\"N1\" transaction_id=\"T7\" url=\"http://up\"/></Response>"),
                   reinterpret_cast<void *>(on_path)),
            0);
  ASSERT_TRUE(calls.wait(++n));
  // A result of 1 is no failure: the service took the entry but still wants the content, as
  // need_upload says. The node is in the tree already.
  EXPECT_EQ(calls.last(), 1);  // still to upload
  EXPECT_NE(node_id("/docs/a.txt", 0), 0u);
  EXPECT_EQ(child_names("/docs"), (std::vector<std::string>{"sub", "a.txt"}));
  ASSERT_EQ(commit(SV_KIND_COPY, "/docs/a.txt", 0, doc("commit_resp", "", "500"),
                   reinterpret_cast<void *>(on_result), "/docs/b.txt"),
            0);
  ASSERT_TRUE(calls.wait(++n));
  // For a copy the status 500 is turned into this code; the same status on the delete below comes
  // through as 500.
  EXPECT_EQ(calls.last(), SV_ERR_WRONG_ANSWER);
  ASSERT_EQ(
      commit(SV_KIND_COPY, "/docs/a.txt", 0,
             doc("commit_resp", "<Response><action path=\"/docs/a.txt\" status=\"0\"/></Response>"),
             reinterpret_cast<void *>(on_result), "/docs/sub/c.txt"),
      0);
  ASSERT_TRUE(calls.wait(++n));
  EXPECT_EQ(calls.last(), 0);
  EXPECT_NE(node_id("/docs/sub/c.txt", 0), 0u);
  ASSERT_EQ(commit(SV_KIND_MOVE, "/docs/sub/c.txt", 0,
                   doc("commit_resp",
                       "<Response><action path=\"/docs/sub/c.txt\" status=\"0\"/></Response>"),
                   reinterpret_cast<void *>(on_result), "/docs/d.txt"),
            0);
  ASSERT_TRUE(calls.wait(++n));
  EXPECT_EQ(calls.last(), 0);
  // A move takes the old node out and puts the new one in, where the copy above left its source
  // alone.
  EXPECT_EQ(node_id("/docs/sub/c.txt", 0), 0u);
  EXPECT_NE(node_id("/docs/d.txt", 0), 0u);
  ASSERT_EQ(commit(SV_KIND_DELETE, "/docs/d.txt", 0, doc("commit_resp", "", "500"),
                   reinterpret_cast<void *>(on_result)),
            0);
  ASSERT_TRUE(calls.wait(++n));
  EXPECT_EQ(calls.last(), 500);
  // A delete the service refused must leave the node, or the tree would no longer match the
  // service.
  EXPECT_NE(node_id("/docs/d.txt", 0), 0u);
  ASSERT_EQ(commit(SV_KIND_DELETE, "/docs/d.txt", 0,
                   doc("commit_resp",
                       "<Response><action path=\"/docs/d.txt\" status=\"404\"/></Response>"),
                   reinterpret_cast<void *>(on_result)),
            0);
  ASSERT_TRUE(calls.wait(++n));
  // A 404 for the path means the service no longer has it, which is what a delete wants. It counts
  // as success and the node goes.
  EXPECT_EQ(calls.last(), 0);
  EXPECT_EQ(node_id("/docs/d.txt", 0), 0u);

  // An upload query answered 2 asks again with its transaction id; 4 fills the node.
  std::string gcid = cid_hex(9), cid = cid_hex(8);
  server_.set_answers(
      "query_req",
      {answer(doc("query_resp",
                  "<Response><node path=\"/docs/a.txt\" status=\"2\" progress=\"10\" "
                  "speed=\"5\"/></Response>")),
       answer(doc("query_resp",
                  "<Response><node path=\"/docs/a.txt\" status=\"4\" progress=\"10000\" "
                  "speed=\"5\" gcid=\"" +
                      gcid + "\" cid=\"" + cid +
                      "\" size=\"1234\" revision=\"5\" url=\"http://dl\"/></Response>"))});
  std::string local = dir_.path() + "/a.txt";
  std::ofstream(local) << "a";
  ASSERT_EQ(
      wz_post_waited([&] { return sv_query("/docs/a.txt", local.c_str(), "T7", &calls, on_path); }),
      0);
  // Two answers but one callback: the first, with status 2, just leads to another query.
  ASSERT_TRUE(calls.wait(++n));
  EXPECT_EQ(calls.last(), 0);
  std::vector<std::string> query_xml;
  for (auto &r : server_.requests())
    if (r.type == "query_req") query_xml.push_back(r.xml);
  ASSERT_EQ(query_xml.size(), 2u);
  // The second query repeats the first exactly, so the transaction id is kept from one to the
  // next.
  EXPECT_EQ(query_xml[0], query_xml[1]);
  EXPECT_NE(query_xml[0].find("transaction_id=\"T7\""), std::string::npos);
  EXPECT_EQ(wz_post_waited([] { return int32_t(sv_map_size()); }), 1);
  std::string ref = read_text(dir_.path() + "/" SV_REF_FILE);
  // The first line names the client's folder, and each further line pairs a gcid with a local
  // path. The file is already written here, while the manager is still running.
  EXPECT_EQ(ref, "system_path=" + dir_.path() + "\n" + gcid + ";" + local + "\n");

  // 404 on a folder listing deletes its node.
  ASSERT_EQ(list("/docs", 0, 10, 0, 0), 0);
  ASSERT_TRUE(calls.wait(++n));
  // The third list answer. Unlike the 404 on a delete, this one is handed to the caller as the
  // result, though the node is dropped as well.
  EXPECT_EQ(calls.last(), 404);
  EXPECT_EQ(node_id("/docs", 1), 0u);

  // Logout.
  server_.set_answers("logout_req", {answer(doc("logout_resp", ""))});
  ASSERT_EQ(wz_post_waited([] { return sv_logout(); }), 0);
  EXPECT_EQ(wz_post_waited([] { return sv_state(); }), 3);
  // Logout has no callback, so its end is found by asking for the state, for 30 seconds at most;
  // the check after the loop fails if that was not enough.
  auto deadline = Clock::now() + std::chrono::seconds(30);
  while (wz_post_waited([] { return sv_state(); }) != 0 && Clock::now() < deadline) usleep(20000);
  EXPECT_EQ(wz_post_waited([] { return sv_state(); }), 0);
  EXPECT_EQ(wz_post_waited([] { return int32_t(sv_session_id().size()); }), 0);
}

// Listings answered 304 come from the tree: folders first, then files by the sort kind, from the
// first entry asked, forward or reversed.
TEST_F(StrovalTest, ListingsFromTheTree) {
  use_server();
  StrovalCalls calls;
  login(&calls);
  auto n = [](const std::string &name, int type, int size) {
    // The time is 1000 - size, so sorting by time gives the files in the opposite order of sorting
    // by size, and mixing up the two sort kinds shows.
    return "<node name=\"" + name + "\" type=\"" + std::to_string(type) +
           "\" revision=\"1\" last_modified=\"" + std::to_string(1000 - size) +
           "\" num_files=\"0\" num_dirs=\"0\" size=\"" + std::to_string(size) + "\" dcid=\"x\"/>";
  };
  server_.set_answers(
      "list_req",
      {answer(doc("list_resp", "<Response num_nodes=\"5\" total_nodes=\"5\" dcid=\"D\">" +
                                   n("e", 1, 50) + n("d", 2, 0) + n("c", 1, 10) + n("b", 1, 30) +
                                   n("a", 1, 20) + "</Response>")),
       answer(doc("list_resp", "", "304"))});
  // The login has used up the first callback. The 304 is the last answer set, and the listings
  // after the first all count on getting it.
  size_t count = 1;
  auto names = [&](int first, int number, int sort, int reverse) {
    // EXPECT and not ASSERT, because ASSERT can stand only in a function that returns void and
    // this one returns the text.
    EXPECT_EQ(post(
                  [&] {
                    SV_ACTION *a =
                        action(SV_KIND_LIST, "/", 1, &calls, reinterpret_cast<void *>(on_list));
                    a->_first = first;
                    a->_count = number;
                    a->_sort = sort;
                    a->_reverse = reverse;
                    return a;
                  },
                  request("list_req")),
              0);
    EXPECT_TRUE(calls.wait(++count));
    std::lock_guard<std::mutex> hold(calls.lock);
    // Result and names in one string, so one comparison covers both: "0:ce" is success with the
    // entries c and e.
    std::string out = std::to_string(calls.results.back()) + ":";
    for (auto &e : calls.entries) out += e._name;
    return out;
  };
  EXPECT_EQ(names(0, 10, 0, 0), "0:edcba");  // the answer's order
  EXPECT_EQ(child_names("/"), (std::vector<std::string>{"e", "d", "c", "b", "a"}));
  // The folder d comes first, then the files by size: c 10, a 20, b 30, e 50.
  EXPECT_EQ(names(0, 10, 1, 0), "0:dcabe");  // by size
  EXPECT_EQ(names(0, 10, 0, 0), "0:dabce");  // by name
  EXPECT_EQ(names(3, 10, 0, 0), "0:ce");     // first entry 3 of 5, count 10: 2 entries
  // Reversal turns the whole order round, folders included: dcabe becomes ebacd, and its first two
  // are e and b.
  EXPECT_EQ(names(0, 2, 1, 1), "0:eb");      // by size, reversed
  EXPECT_EQ(names(0, 10, 2, 0),
            "0:deb"
            "ac");                                                        // by time (1000 - size)
  // Five children have the places 0 to 4, so 5 is refused. No names follow the code, since on_list
  // replaced the entries of the listing before.
  EXPECT_EQ(names(5, 10, 0, 0), "1624:");                                 // beyond the last child
  EXPECT_EQ(names(0, 10, 3, 0), std::to_string(SV_ERR_BAD_VALUE) + ":");  // no such sort
}

// Many actions in flight at once: the engine thread records their answers while the dispatch
// tick walks and empties the list (run under ThreadSanitizer by `make tsan`).
TEST_F(StrovalTest, ManyActionsInFlight) {
  use_server();
  StrovalCalls calls;
  server_.set_answers("account_req",
                      {answer(doc("account_resp",
                                  "<Response cookie=\"ck\" total_space=\"4096\" "
                                  "used_space=\"1\" ref_page=\"r\" is_vip=\"false\"/>"))});
  const size_t k = 24;
  // Only the first goes through post(), which waits for the network and the engine to come up.
  // Once it is accepted, the others are posted without a retry and must be taken at once.
  ASSERT_EQ(post(
                [&] {
                  return action(SV_KIND_ACCOUNT, "", 0, &calls,
                                reinterpret_cast<void *>(on_account));
                },
                request("account_req")),
            0);
  for (size_t i = 1; i < k; ++i)
    ASSERT_EQ(wz_post_waited([&] { return sv_account(&calls, on_account, 0); }), 0);
  ASSERT_TRUE(calls.wait(k));
  for (int32_t r : calls.results) EXPECT_EQ(r, 0);
  // 4096 bytes in units of 1024.
  EXPECT_EQ(calls.account._total_space, 4u);
  auto deadline = Clock::now() + std::chrono::seconds(30);
  // Gives the list up to 30 seconds to empty; the check after the loop makes a timeout fail.
  while (wz_post_waited([] { return int32_t(sv_pending_actions()); }) != 0 &&
         Clock::now() < deadline)
    usleep(20000);
  EXPECT_EQ(wz_post_waited([] { return int32_t(sv_pending_actions()); }), 0);
}

// A download action over a real engine task from nginx: the finished one records its local copy
// (node and reference map), a failed one leaves no file.
TEST_F(StrovalTest, DownloadActions) {
  qvtest::TempDir root, dl;
  std::string film(300000, '\0');
  // 131 is odd, so the pattern takes all 256 byte values before it repeats, and a piece written a
  // little off its place changes the file.
  for (size_t i = 0; i < film.size(); ++i) film[i] = char(i * 131 + 17);
  std::ofstream(root.file("film.bin"), std::ios::binary) << film;
  qvtest::NginxServer nginx;
  ASSERT_TRUE(nginx.start(root.path()));
  use_server();
  StrovalCalls calls;
  login(&calls);
  std::string gcid = cid_hex(5);
  server_.set_answers(
      "list_req",
      {answer(doc("list_resp",
                  "<Response num_nodes=\"2\" total_nodes=\"2\" dcid=\"D\">"
                  "<node name=\"film.bin\" type=\"1\" revision=\"2\" last_modified=\"9\" "
                  "num_files=\"0\" num_dirs=\"0\" size=\"300000\" dcid=\"x\" gcid=\"" +
                      gcid + "\" url=\"" + nginx.url("/film.bin") +
                      "\"/><node name=\"gone.bin\" type=\"1\" revision=\"1\" "
                      "last_modified=\"9\" num_files=\"0\" num_dirs=\"0\" size=\"5\" "
                      "dcid=\"y\"/></Response>"))});
  // The download goes by the node of the remote path, so the listing has to put the files into the
  // tree first. The last check of this test shows the refusal without a node.
  ASSERT_EQ(list_root(&calls), 0);
  ASSERT_TRUE(calls.wait(2));
  ASSERT_EQ(calls.last(), 0);
  ASSERT_EQ(calls.entries.size(), 2u);
  EXPECT_EQ(calls.entries[0]._downloadable, 1u);

  std::string url = nginx.url("/film.bin");
  ASSERT_EQ(wz_post_waited([&] {
              return sv_download("/film.bin", url.c_str(), dl.path().c_str(), "film.bin", &calls,
                                 on_path);
            }),
            0);
  ASSERT_TRUE(calls.wait(3));
  EXPECT_EQ(calls.last(), 0);
  EXPECT_EQ(read_text(dl.path() + "/film.bin"), film);
  std::string ref = read_text(dir_.path() + "/" SV_REF_FILE);
  // The line pairs the gcid from the listing with the full path of the saved file; the download
  // itself was not given a gcid.
  EXPECT_NE(ref.find(gcid + ";" + dl.path() + "/film.bin\n"), std::string::npos) << ref;

  // A download whose folder is a plain file cannot write: the engine fails the task, the client
  // calls back with its code and leaves no file.
  std::string blocked = dl.path() + "/blocked";
  std::ofstream(blocked) << "f";
  int32_t started = wz_post_waited([&] {
    return sv_download("/gone.bin", url.c_str(), blocked.c_str(), "gone.bin", &calls, on_path);
  });
  // The download is accepted, and the failure comes later through the callback. That is why it
  // adds a fourth result.
  ASSERT_EQ(started, 0);
  ASSERT_TRUE(calls.wait(4));
  EXPECT_NE(calls.last(), 0);
  EXPECT_FALSE(fs::exists(blocked + "/gone.bin"));
  EXPECT_EQ(wz_post_waited([] { return int32_t(sv_pending_actions()); }), 0);
  // A remote path that is not a file of the tree starts nothing.
  EXPECT_EQ(wz_post_waited([&] {
              return sv_download("/nothing", url.c_str(), dl.path().c_str(), "n.bin", &calls,
                                 on_path);
            }),
            SV_ERR_NO_NODE);
}

// An upload: its pieces go to the add answer's address on the stand-in; once all are taken it
// queries the stored copy, whose answer calls back. A refused piece fails the upload.
TEST_F(StrovalTest, UploadActions) {
  use_server();
  StrovalCalls calls;
  login(&calls);
  server_.set_answers("commit_req",
                      {answer(doc("commit_resp",
                                  "<Response><action path=\"/up.bin\" status=\"0\" "
                                  "need_upload=\"true\" nodeid=\"N\" transaction_id=\"T5\" "
                                  "url=\"x\"/></Response>"))});
  ASSERT_EQ(post(
                [&] {
                  return action(SV_KIND_ADD, "/up.bin", 0, &calls,
                                reinterpret_cast<void *>(on_path));
                },
                request("commit_req")),
            0);
  ASSERT_TRUE(calls.wait(2));
  // 1 means that the service wants the content, as for the add in the test above.
  ASSERT_EQ(calls.last(), 1);
  std::string gcid = cid_hex(3);
  server_.set_answers(
      "query_req", {answer(doc("query_resp",
                               "<Response><node path=\"/up.bin\" status=\"4\" progress=\"10000\" "
                               "speed=\"0\" gcid=\"" +
                                   gcid + "\" cid=\"" + gcid +
                                   "\" size=\"2500000\" revision=\"1\"/></Response>"))});
  std::string local = dir_.path() + "/up.bin";
  // As many bytes as the query answer above gives for the size.
  std::string data(2500000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = char(i * 7 + 3);
  std::ofstream(local, std::ios::binary) << data;
  std::string url = "http://127.0.0.1:" + std::to_string(server_.port()) + "/upload";
  ASSERT_EQ(wz_post_waited([&] {
              return sv_upload("/up.bin", local.c_str(), "T5", url.c_str(), &calls, on_path);
            }),
            0);
  ASSERT_TRUE(calls.wait(3));
  EXPECT_EQ(calls.last(), 0);
  std::string joined;
  for (auto &p : server_.upload_pieces()) {
    // p.first is the offset of the piece. It must equal the number of bytes joined so far, so a
    // gap, an overlap or a wrong order fails here before the contents are compared.
    EXPECT_EQ(p.first, joined.size());
    joined += p.second;
  }
  EXPECT_EQ(joined, data);
  size_t queries = 0;
  for (auto &r : server_.requests())
    if (r.type == "query_req") {
      ++queries;
      EXPECT_NE(r.xml.find("transaction_id=\"T5\""), std::string::npos);
    }
  // Status 4 ends the upload at the first query, and the query carries the transaction id given to
  // sv_upload.
  EXPECT_EQ(queries, 1u);
  EXPECT_NE(read_text(dir_.path() + "/" SV_REF_FILE).find(gcid + ";" + local), std::string::npos);

  // From here on the pieces are refused, and the HTTP status becomes the result of the upload.
  server_.set_upload_status(500);
  ASSERT_EQ(wz_post_waited([&] {
              return sv_upload("/up.bin", local.c_str(), "T6", url.c_str(), &calls, on_path);
            }),
            0);
  ASSERT_TRUE(calls.wait(4));
  EXPECT_EQ(calls.last(), 500);
  EXPECT_EQ(wz_post_waited([] { return int32_t(sv_pending_actions()); }), 0);
  vzm_stroval_upload_info info{};
  EXPECT_EQ(wz_post_waited([&] { return sv_get_upload_task_info(1, &info); }),
            SV_ERR_NO_UPLOAD_TASK);
}

TEST_F(StrovalTest, FailedLoginAndHostileAnswers) {
  use_server();
  StrovalCalls calls;
  // The answer does carry a session id, but the status of 403 has to win, so the client stays
  // logged out.
  server_.set_answers("login_req",
                      {answer(doc("login_resp", "<Response sessionid=\"S\"/>", "403"))});
  ASSERT_EQ(post(
                [&] {
                  return action(SV_KIND_LOGIN, "", 0, &calls, reinterpret_cast<void *>(on_account));
                },
                request("login_req")),
            0);
  ASSERT_TRUE(calls.wait(1));
  EXPECT_EQ(wz_post_waited([] { return sv_state(); }), 0);
  // A 31-byte answer; pad bytes of 0 and 17; an HTTP failure.
  qvtest::StrovalServer::Answer raw31 = answer(std::string(31, 'x'));
  // Raw answers are sent as they stand. The two below are ciphered here already, cut to one block
  // so that the last byte of the text serves as the pad length.
  raw31.raw = true;
  qvtest::StrovalServer::Answer pad0 =
      answer(qvtest::stroval_encrypt(k_key, std::string(15, 'a') + '\x00').substr(0, 16));
  pad0.raw = true;
  qvtest::StrovalServer::Answer pad17 =
      answer(qvtest::stroval_encrypt(k_key, std::string(15, 'a') + '\x11').substr(0, 16));
  pad17.raw = true;
  server_.set_answers("account_req", {raw31, pad0, pad17, answer("", 500)});
  // Posted without a retry, as the login has brought the network up already.
  for (int i = 0; i < 4; ++i)
    ASSERT_EQ(wz_post_waited([&] { return sv_account(&calls, on_account, 0); }), 0);
  ASSERT_TRUE(calls.wait(5));
  // Leaves out the login's own result. The four requests are in flight together and may end in any
  // order, so the results are sorted before the comparison.
  std::vector<int32_t> got(calls.results.begin() + 1, calls.results.end());
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<int32_t>{500, SV_ERR_DECRYPT, SV_ERR_DECRYPT, SV_ERR_DECRYPT}));
}

// Stat and play requests written by the client; thumbnails fetched from nginx into the picture
// file, a missing one leaving none.
TEST_F(StrovalTest, StatPlayAndThumbnail) {
  qvtest::TempDir root, pics;
  std::string picture(50000, '\0');
  for (size_t i = 0; i < picture.size(); ++i) picture[i] = char(i * 29 + 5);
  std::ofstream(root.file("thumb.jpg"), std::ios::binary) << picture;
  qvtest::NginxServer nginx;
  ASSERT_TRUE(nginx.start(root.path()));
  // A picture cut short: 20,000 of the 100,000 bytes announced, then the connection closes.
  qvtest::HttpTestServer cut;
  qvtest::HttpTestServer::Reply reply;
  // The length announced is five times what is sent, so the client can tell from the headers that
  // the picture is not whole.
  reply.bytes = "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + picture.substr(0, 20000);
  reply.cuts = {reply.bytes.size() - 10000};
  cut.set_reply("/cut.jpg", reply);
  ASSERT_TRUE(cut.start());
  use_server();
  StrovalCalls calls;
  login(&calls);
  auto file = [](const std::string &name, const std::string &thumb) {
    // An empty address also sets has_thumbnail to false, which gives the entry without a picture
    // for the refusals below.
    return "<node name=\"" + name +
           "\" type=\"1\" revision=\"1\" last_modified=\"9\" num_files=\"0\" num_dirs=\"0\" "
           "size=\"10\" dcid=\"x\" has_thumbnail=\"" +
           (thumb.empty() ? "false" : "true") + "\" thumbnail_url=\"" + thumb + "\"/>";
  };
  server_.set_answers(
      "list_req",
      {answer(doc("list_resp", "<Response num_nodes=\"5\" total_nodes=\"5\" dcid=\"D\">" +
                                   file("film.mp4", nginx.url("/thumb.jpg")) +
                                   file("cut.mp4", cut.url("/cut.jpg")) +
                                   file("lost.mp4", nginx.url("/missing.jpg")) +
                                   file("plain.txt", "") +
                                   "<node name=\"dir\" type=\"2\" revision=\"1\" "
                                   "last_modified=\"9\" num_files=\"0\" num_dirs=\"0\" "
                                   "size=\"0\" dcid=\"y\"/></Response>"))});
  ASSERT_EQ(list_root(&calls), 0);
  ASSERT_TRUE(calls.wait(2));
  ASSERT_EQ(calls.last(), 0);
  // The login and the listing have called back.
  size_t n = 2;

  // Thumbnails: fetched whole; a 404 leaves no picture; no address, a folder, no node.
  std::string pic = pics.path() + "/film.jpg", lost = pics.path() + "/lost.jpg";
  ASSERT_EQ(wz_post_waited(
                [&] { return sv_get_file_thumbnail("/film.mp4", pic.c_str(), &calls, on_path); }),
            0);
  ASSERT_TRUE(calls.wait(++n));
  EXPECT_EQ(calls.last(), 0);
  EXPECT_EQ(read_text(pic), picture);
  ASSERT_EQ(wz_post_waited(
                [&] { return sv_get_file_thumbnail("/lost.mp4", lost.c_str(), &calls, on_path); }),
            0);
  ASSERT_TRUE(calls.wait(++n));
  EXPECT_EQ(calls.last(), 404);
  // The error reply must not be kept as if it were the picture.
  EXPECT_FALSE(fs::exists(lost));
  // Uses the path of the failed fetch again, which the check above found free, so a file found
  // there afterwards could come from this one alone.
  ASSERT_EQ(wz_post_waited(
                [&] { return sv_get_file_thumbnail("/cut.mp4", lost.c_str(), &calls, on_path); }),
            0);
  ASSERT_TRUE(calls.wait(++n));
  EXPECT_NE(calls.last(), 0);
  EXPECT_FALSE(fs::exists(lost));
  struct {
    const char *path;
    int32_t code;
  } refused[] = {
      {"/plain.txt", SV_ERR_BAD_VALUE}, {"/dir", SV_ERR_IS_FOLDER}, {"/none.mp4", SV_ERR_NO_NODE}};
  // These are refused by the return value alone. They call nothing back and leave n as it is,
  // which the count after the stat confirms.
  for (auto &r : refused)
    EXPECT_EQ(wz_post_waited(
                  [&] { return sv_get_file_thumbnail(r.path, lost.c_str(), &calls, on_path); }),
              r.code)
        << r.path;

  // Play: the address and figures, then a node status as the result.
  server_.set_answers(
      "playvod_req",
      {answer(doc("playvod_resp",
                  "<Response><node path=\"/film.mp4\" status=\"0\" gcid=\"" + cid_hex(3) +
                      "\" cid=\"" + cid_hex(4) +
                      "\" size=\"10\" vod_url=\"http://vod/film.mp4\" video_time=\"600\" "
                      "remain_time=\"30\" trans_state=\"2\" bit_rate=\"800\" "
                      "fram_rate=\"25\"/></Response>")),
       answer(doc("playvod_resp",
                  "<Response><node path=\"/film.mp4\" status=\"3\" video_time=\"0\" "
                  "remain_time=\"0\"/></Response>"))});
  ASSERT_EQ(wz_post_waited([&] { return sv_playvod("/film.mp4", &calls, on_play); }), 0);
  ASSERT_TRUE(calls.wait(++n));
  EXPECT_EQ(calls.last(), 0);
  EXPECT_STREQ(calls.play._url, "http://vod/film.mp4");
  EXPECT_EQ(calls.play._video_time, 600);
  EXPECT_EQ(calls.play._remain_time, 30);
  EXPECT_EQ(calls.play._trans_state, 2);
  EXPECT_EQ(calls.play._bit_rate, 800);
  // The answer spells the attribute fram_rate. Documents in these tests have to keep that
  // spelling, as this value is read from it.
  EXPECT_EQ(calls.play._frame_rate, 25);
  ASSERT_EQ(wz_post_waited([&] { return sv_playvod("/film.mp4", &calls, on_play); }), 0);
  ASSERT_TRUE(calls.wait(++n));
  // The node's own status is handed on as the result, although the command status is 200.
  EXPECT_EQ(calls.last(), 3);

  // Stat: sent, answered and read, and nothing called back.
  server_.set_answers("stat_req",
                      {answer(doc("stat_resp",
                                  "<Response><node path=\"/dir\" status=\"0\" type=\"2\" "
                                  "revision=\"1\" gcid=\"" +
                                      cid_hex(1) +
                                      "\" size=\"0\" dcid=\"y\" num_files=\"0\" "
                                      "num_dirs=\"0\"/></Response>"))});
  ASSERT_EQ(wz_post_waited([] { return sv_stat("/dir", 1); }), 0);
  // sv_stat takes no callback, so its end is seen from the pending actions going back to 0.
  auto deadline = Clock::now() + std::chrono::seconds(30);
  while (wz_post_waited([] { return int32_t(sv_pending_actions()); }) != 0 &&
         Clock::now() < deadline)
    usleep(20000);
  EXPECT_EQ(wz_post_waited([] { return int32_t(sv_pending_actions()); }), 0);
  EXPECT_EQ(calls.results.size(), n);
  // Refused before anything is sent, which is why the list of documents below holds one stat_req.
  EXPECT_EQ(wz_post_waited([] { return sv_stat("", 0); }), SV_ERR_BAD_PATH);

  // The documents as the service got them, ciphered under the jump key.
  std::vector<std::string> sent;
  // The requests ran one after another, so their order is fixed. Each must be ciphered under the
  // jump key, though the documents name S9.
  for (auto &r : server_.requests())
    if (r.type == "playvod_req" || r.type == "stat_req") {
      EXPECT_EQ(r.session, k_key);
      sent.push_back(r.xml);
    }
  auto expect = [](const std::string &type, const std::string &path) {
    return std::string(k_stroval_decl) +
           "<Stroval version=\"1.0\" device=\"Apple Stroval 1.0\">\r\n\t\t<Command type=\"" + type +
           "\">\r\n\t\t<Request userid=\"42\" sessionid=\"S9\">\r\n\t\t<node path=\"" + path +
           "\" />\r\n\t\t</Request>\r\n\t\t</Command>\r\n\t\t</Stroval>\r\n";
  };
  EXPECT_EQ(sent, (std::vector<std::string>{expect("playvod_req", "/film.mp4"),
                                            expect("playvod_req", "/film.mp4"),
                                            expect("stat_req", "/dir")}));
}

// ---- Reference file across starts ----

TEST(StrovalRefFileTest, LoadSkipsMissingAndBadLinesAndRewrites) {
  qvtest::TempDir dir;
  ivz_set_engine(nullptr);
  // No file: nothing loaded, nothing written at stop.
  ASSERT_EQ(vzm_init(dir.path().c_str(), uint32_t(dir.path().size())), 0);
  EXPECT_EQ(wz_post_waited([] { return int32_t(sv_map_size()); }), 0);
  vzm_uninit();
  // An empty map writes no file, neither at the start nor at the stop.
  EXPECT_FALSE(fs::exists(dir.path() + "/" SV_REF_FILE));

  std::string f1 = dir.path() + "/one.bin", f3 = dir.path() + "/three.bin";
  std::ofstream(f1) << "1";
  std::ofstream(f3) << "3";
  std::string g1 = cid_hex(1), g2 = cid_hex(2), g3 = cid_hex(3);
  // Five lines, of which two can be kept: g2 names a file that does not exist, and one line has no
  // reference in it. The g3 line stands before g1 on purpose, and the folder named on the first
  // line is an old one.
  std::ofstream(dir.path() + "/" SV_REF_FILE) << "system_path=/old\n"
                                              << g3 << ";" << f3 << "\n"
                                              << g2 << ";" << dir.path() << "/gone.bin\n"
                                              << "not a reference line\n"
                                              << g1 << ";" << f1 << "\n";
  ASSERT_EQ(vzm_init(dir.path().c_str(), uint32_t(dir.path().size())), 0);
  EXPECT_EQ(wz_post_waited([] { return int32_t(sv_map_size()); }), 2);
  // The kept lines come in gcid order, g1 before g3, and the first line names the present folder
  // in place of the old one.
  std::string expect =
      "system_path=" + dir.path() + "\n" + g1 + ";" + f1 + "\n" + g3 + ";" + f3 + "\n";
  // Read before the stop, so it is the start itself that rewrites the file. The stop must then
  // leave the same text.
  EXPECT_EQ(read_text(dir.path() + "/" SV_REF_FILE), expect);
  vzm_uninit();
  EXPECT_EQ(read_text(dir.path() + "/" SV_REF_FILE), expect);
  EXPECT_FALSE(fs::exists(dir.path() + "/" SV_REF_FILE ".tmp"));
}

// A child adds references one after another (each add rewrites the file) and is killed with
// SIGKILL at random moments: the next start always finds a whole file, the old or the new.
TEST(StrovalRefFileTest, KillDuringSavesLeavesAWholeFile) {
  qvtest::TempDir dir;
  std::string local = dir.path() + "/copy.bin";
  std::ofstream(local) << "x";
  // A fixed seed gives the same delays in each run, though the point in a save that they hit still
  // varies.
  std::mt19937 rng(40);
  size_t last = 0;
  // The rounds share one folder, so from the second on each child starts from the file that a
  // killed one left.
  for (int round = 0; round < 8; ++round) {
    int fds[2];
    // The child writes a byte to this pipe once its first save is done, so the parent's delay
    // starts from there.
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(fds[0]);
      // The child alone starts the manager; the parent just reads the file. An early failure
      // leaves by _exit, so the child does not run the parent's clean-up or go on into the other
      // tests.
      ivz_set_engine(nullptr);
      if (vzm_init(dir.path().c_str(), uint32_t(dir.path().size())) != 0) _exit(20);
      for (int i = 0;; ++i) {
        uint8_t gcid[20] = {};
        // Round and counter together make a new id for each add, up to 65536 in a round: i = 256
        // gives the bytes 1 and 0. A repeated id would not add a line, and the count below could
        // not grow.
        gcid[0] = uint8_t(round);
        gcid[1] = uint8_t(i >> 8);
        gcid[2] = uint8_t(i);
        wz_post_waited([&] { return sv_add_file_to_map(gcid, local.c_str()); });
        if (i == 0 && write(fds[1], "s", 1) != 1) _exit(21);  // the first save is done
      }
    }
    // The parent drops its copy of the write end, so a child that exits early ends the poll below
    // and does not keep it waiting for the full minute.
    close(fds[1]);
    // Killed at a random moment after its first save (the start's own time varies with load).
    pollfd p{fds[0], POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 60000), 1) << round;
    close(fds[0]);
    // From 0 up to just under 100 milliseconds, while the child goes on saving.
    usleep(rng() % 100000);
    kill(pid, SIGKILL);
    int status = 0;
    // Once this returns the child is gone, so nothing writes to the file while it is read.
    waitpid(pid, &status, 0);
    std::string text = read_text(dir.path() + "/" SV_REF_FILE);
    // rfind from place 0 tests whether the text begins with this line. A file cut short at the
    // front or left empty fails here, and one cut at the end fails on the last newline.
    ASSERT_EQ(text.rfind("system_path=" + dir.path() + "\n", 0), 0u) << round;
    ASSERT_EQ(text.back(), '\n');
    size_t lines = 0, at = text.find('\n') + 1;
    while (at < text.size()) {
      size_t end = text.find('\n', at);
      uint8_t gcid[20];
      std::string path;
      // Each line must parse by itself and name the one local file, so half-written or
      // run-together lines are caught.
      ASSERT_TRUE(sv_parse_ref_line(text.substr(at, end - at).c_str(), gcid, &path));
      EXPECT_EQ(path, local);
      ++lines;
      at = end + 1;
    }
    EXPECT_GE(lines, last);  // what an earlier round saved is never lost
    last = lines;
  }
  // Makes sure that reference lines were checked at all: a file with nothing but its first line
  // would pass the loop above unread.
  EXPECT_GT(last, 0u);
}

}  // namespace
