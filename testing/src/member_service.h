// A stand-in for the membership service on 127.0.0.1: one HTTP server that reads the member
// protocol's requests (a 20-byte header, version 100, then little-endian fields with int32-counted
// strings) from POST bodies, checks their bytes, records them, and answers as the service does:
// login, user information, VIP login, logout and portal queries, plus the members' pictures by
// GET. Several instances play the login server, the portal, the VIP server and the servers a
// portal lists. A test can replace any answer (a result code, a cut or malformed body, an HTTP
// error, a closed connection).
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "http_test_server.h"

namespace qvtest {

// Builds member-protocol bodies.
class MemberFields {
 public:
  MemberFields &i8(int8_t v);
  MemberFields &i16(int16_t v);
  MemberFields &i32(int32_t v);
  MemberFields &i64(uint64_t v);
  MemberFields &str(const std::string &s);
  const std::string &bytes() const { return bytes_; }

 private:
  std::string bytes_;
};

// The 20-byte header (version 100, sequence, length after offset 12, zeros, command) and body.
std::string member_message(uint32_t sequence, uint16_t command, const std::string &body);

// A request as the service read it.
struct MemberRequest {
  uint32_t version = 0;
  uint32_t sequence = 0;
  uint16_t command = 0;
  bool framing_ok = false;  // version 100, the length word right, the zero words zero
  bool fields_ok = false;   // the command's fields read exactly to the end
  std::string message;      // the whole request body as sent
  // Fields, by command (1 login, 3 user information, 19 VIP login, 9 logout, 23 portal).
  std::string account, version_text, encrypted_password, peer_id, double_digest, session_id,
      server_host, slot0_address;
  int8_t login_kind = -1, client_kind = -1, flag = -1;
  int32_t zero_word = -1, kind = 0;
  uint64_t user_id = 0;
  int16_t slot0_port = -1;
};

bool parse_member_request(const std::string &message, MemberRequest *out);

class MemberService {
 public:
  struct Member {
    std::string account;
    std::string double_digest;  // MD5 hex of the MD5 hex of the password
    uint64_t user_id = 0;
    uint64_t member_number = 0;
    uint8_t name_flag = 1;
    std::string session_id;
    std::string login_block;
    std::string nick_name;
    int32_t points = 0;
    uint8_t level = 0;
    int32_t member_figure = 0;
    uint8_t vip_flag = 0;
    int16_t vip_rank = 0;
    std::string expiry_date;
  };
  // An answer of our own: the body with HTTP 200, another status, or a closed connection.
  struct Reply {
    int32_t http_status = 200;
    std::string body;
    bool close = false;
  };
  // Called for each request; nullopt gives the service's normal answer.
  using Override = std::function<std::optional<Reply>(const MemberRequest &)>;

  // Result codes of the normal answers.
  static constexpr int8_t kWrongPassword = 3;
  static constexpr int8_t kNoSuchAccount = 2;
  static constexpr int8_t kBadSession = 5;

  // The server's threads read the members and pictures: they stop before those go.
  ~MemberService() { stop(); }
  bool start();
  void stop();
  uint16_t port() const { return server_.port(); }
  void add_member(const Member &member);
  // The portal's answer: the count word (entries.size() unless given) and the entries.
  void set_portal(const std::vector<std::pair<std::string, uint16_t>> &entries,
                  std::optional<int32_t> count_word = std::nullopt);
  void set_override(Override override_fn);
  void set_picture(const std::string &bytes);
  std::string picture_url(uint64_t user_id) const;
  std::vector<MemberRequest> requests() const;
  size_t picture_requests() const;

  // Normal answers, for tests that build variations.
  std::string login_answer(const Member &m, uint32_t sequence) const;
  static std::string user_info_answer(const Member &m, uint32_t sequence);
  static std::string vip_answer(const Member &m, uint32_t sequence);

 private:
  HttpTestServer::Reply handle(const std::string &request);
  Reply answer(const MemberRequest &request);

  HttpTestServer server_;
  mutable std::mutex lock_;
  std::map<std::string, Member> members_;  // by account
  std::vector<std::pair<std::string, uint16_t>> portal_;
  std::optional<int32_t> portal_count_;
  Override override_;
  std::string picture_;
  std::vector<MemberRequest> requests_;
  size_t picture_requests_ = 0;
};

}  // namespace qvtest
