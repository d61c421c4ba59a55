/*
 * Answers the member protocol over HTTP for tests. A request reaches handle(), which serves the
 * picture for a GET and otherwise parses the body into a MemberRequest, records it, and takes the
 * reply from the test's override or, failing that, from answer(). FieldReader and MemberFields are
 * the two directions of one little-endian encoding. The members, portal entries, override, picture
 * and recorded requests are guarded by lock_, since a test may change or read them while the
 * server's threads work.
 */
#include "member_service.h"

#include <cstring>

namespace qvtest {

namespace {

// Appends the low `bytes` bytes of v, lowest first: 100 in 4 bytes becomes 64 00 00 00 in
// hexadecimal.
void put_le(std::string &out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(char((v >> (8 * i)) & 0xFF));
}

// Reads little-endian fields; any read past the end marks the reading failed.
struct FieldReader {
  // Held by reference, so the string must outlive the reader.
  const std::string &data;
  size_t at;
  bool ok = true;

  // Once ok is false, each later read gives 0 or an empty string and `at` stays put, so a caller
  // can read a whole list of fields and test ok once at the end.
  uint64_t le(int bytes) {
    if (!ok || at + size_t(bytes) > data.size()) {
      ok = false;
      return 0;
    }
    uint64_t v = 0;
    // The uint8_t cast keeps a byte of 0x80 or more from being sign-extended over the higher
    // bytes.
    for (int i = 0; i < bytes; ++i) v |= uint64_t(uint8_t(data[at + size_t(i)])) << (8 * i);
    at += size_t(bytes);
    return v;
  }
  std::string str() {
    int32_t count = int32_t(le(4));
    // A count of zero fails like a negative one, so an empty string in a request makes its fields
    // count as malformed.
    if (!ok || count <= 0 || at + size_t(count) > data.size()) {
      ok = false;
      return {};
    }
    std::string s = data.substr(at, size_t(count));
    at += size_t(count);
    return s;
  }
};

std::string http_answer(int32_t status, const std::string &body,
                        const std::string &type = "application/octet-stream") {
  return "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Error") +
         "\r\nContent-Type: " + type + "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

}  // namespace

MemberFields &MemberFields::i8(int8_t v) {
  put_le(bytes_, uint8_t(v), 1);
  return *this;
}
MemberFields &MemberFields::i16(int16_t v) {
  put_le(bytes_, uint16_t(v), 2);
  return *this;
}
MemberFields &MemberFields::i32(int32_t v) {
  put_le(bytes_, uint32_t(v), 4);
  return *this;
}
MemberFields &MemberFields::i64(uint64_t v) {
  put_le(bytes_, v, 8);
  return *this;
}
// A 4-byte count, then the raw bytes with no terminator: "abc" becomes 03 00 00 00 61 62 63.
MemberFields &MemberFields::str(const std::string &s) {
  put_le(bytes_, uint32_t(s.size()), 4);
  bytes_ += s;
  return *this;
}

std::string member_message(uint32_t sequence, uint16_t command, const std::string &body) {
  std::string out;
  put_le(out, 100, 4);
  put_le(out, sequence, 4);
  // The length word leaves out the first 12 bytes (version, sequence and itself): a 5-byte body
  // makes a 25-byte message with the length word 13.
  put_le(out, uint32_t(20 + body.size() - 12), 4);
  put_le(out, 0, 4);
  put_le(out, 0, 2);
  put_le(out, command, 2);
  return out + body;
}

// Returns false only for a message shorter than the header. Wrong framing or bad fields still
// return true and show in framing_ok and fields_ok, so a test can look at what was sent.
bool parse_member_request(const std::string &message, MemberRequest *out) {
  *out = MemberRequest{};
  out->message = message;
  FieldReader r{message, 0};
  out->version = uint32_t(r.le(4));
  out->sequence = uint32_t(r.le(4));
  uint32_t length_word = uint32_t(r.le(4));
  uint32_t zero1 = uint32_t(r.le(4));
  uint16_t zero2 = uint16_t(r.le(2));
  out->command = uint16_t(r.le(2));
  // Past this check the message has at least 20 bytes, so the size() - 12 below cannot wrap
  // around.
  if (!r.ok) return false;
  out->framing_ok =
      out->version == 100 && length_word == message.size() - 12 && zero1 == 0 && zero2 == 0;
  // The reads follow the order of the fields in the message; swapping two of them would misread
  // the rest.
  switch (out->command) {
    case 1:
      out->account = r.str();
      out->login_kind = int8_t(r.le(1));
      out->zero_word = int32_t(r.le(4));
      out->client_kind = int8_t(r.le(1));
      out->version_text = r.str();
      out->encrypted_password = r.str();
      out->peer_id = r.str();
      out->double_digest = r.str();
      break;
    case 3:
    case 9:
      out->user_id = r.le(8);
      out->session_id = r.str();
      out->flag = int8_t(r.le(1));
      out->version_text = r.str();
      break;
    case 19:
      out->user_id = r.le(8);
      out->flag = int8_t(r.le(1));
      out->version_text = r.str();
      break;
    case 23:
      out->flag = int8_t(r.le(1));
      out->version_text = r.str();
      out->server_host = r.str();
      out->slot0_address = r.str();
      out->slot0_port = int16_t(r.le(2));
      out->kind = int32_t(r.le(4));
      break;
    // The layout of other commands is not known here, so fields_ok stays false.
    default:
      return true;
  }
  // Bytes left over after the last field are an error too, not just missing ones.
  out->fields_ok = r.ok && r.at == message.size();
  return true;
}

bool MemberService::start() {
  server_.set_handler([this](const std::string &request) { return handle(request); });
  return server_.start();
}

void MemberService::stop() {
  server_.stop();
}

// Adding an account that is already there replaces its member.
void MemberService::add_member(const Member &member) {
  std::lock_guard<std::mutex> hold(lock_);
  members_[member.account] = member;
}

void MemberService::set_portal(const std::vector<std::pair<std::string, uint16_t>> &entries,
                               std::optional<int32_t> count_word) {
  std::lock_guard<std::mutex> hold(lock_);
  portal_ = entries;
  portal_count_ = count_word;
}

void MemberService::set_override(Override override_fn) {
  std::lock_guard<std::mutex> hold(lock_);
  override_ = std::move(override_fn);
}

void MemberService::set_picture(const std::string &bytes) {
  std::lock_guard<std::mutex> hold(lock_);
  picture_ = bytes;
}

std::string MemberService::picture_url(uint64_t user_id) const {
  return server_.url("/icon/" + std::to_string(user_id) + ".jpg");
}

std::vector<MemberRequest> MemberService::requests() const {
  std::lock_guard<std::mutex> hold(lock_);
  return requests_;
}

size_t MemberService::picture_requests() const {
  std::lock_guard<std::mutex> hold(lock_);
  return picture_requests_;
}

// Takes no lock itself: answer() calls it while holding lock_, which is not recursive.
std::string MemberService::login_answer(const Member &m, uint32_t sequence) const {
  MemberFields f;
  f.i8(0).i64(m.user_id).str(m.account).i64(m.member_number).i8(int8_t(m.name_flag));
  f.str(m.session_id).str(m.login_block).str(picture_url(m.user_id));
  return member_message(sequence, 1, f.bytes());
}

std::string MemberService::user_info_answer(const Member &m, uint32_t sequence) {
  MemberFields f;
  f.i8(0).str(m.nick_name).i32(m.points).i8(int8_t(m.level)).i32(m.member_figure);
  f.i8(1).str("a").str("b").str("c").i8(2).i8(3).i32(4).i32(5).str("d");
  return member_message(sequence, 3, f.bytes());
}

// The result code is 16 bits wide here, against 8 bits in the login and user information answers.
std::string MemberService::vip_answer(const Member &m, uint32_t sequence) {
  MemberFields f;
  f.i16(0).i8(int8_t(m.vip_flag)).i32(7).i16(m.vip_rank).i32(8).i32(9).str("e");
  f.str(m.expiry_date).i8(1).i8(2).i32(10);
  return member_message(sequence, 19, f.bytes());
}

// Builds the normal answer from the stored members; refusals also go out with HTTP 200 and carry
// their code in the body. lock_ is held throughout, because by_id points into members_.
MemberService::Reply MemberService::answer(const MemberRequest &q) {
  std::lock_guard<std::mutex> hold(lock_);
  const Member *by_id = nullptr;
  for (auto &entry : members_)
    if (entry.second.user_id == q.user_id) by_id = &entry.second;
  MemberFields f;
  switch (q.command) {
    case 1: {
      auto it = members_.find(q.account);
      if (it == members_.end())
        return {200, member_message(q.sequence, 1, f.i8(kNoSuchAccount).bytes())};
      // The encrypted password is 64 upper-case hexadecimal digits; the digest must match.
      bool hex = q.encrypted_password.size() == 64 &&
                 q.encrypted_password.find_first_not_of("0123456789ABCDEF") == std::string::npos;
      if (!hex || q.double_digest != it->second.double_digest)
        return {200, member_message(q.sequence, 1, f.i8(kWrongPassword).bytes())};
      return {200, login_answer(it->second, q.sequence)};
    }
    case 3:
      if (by_id == nullptr || q.session_id != by_id->session_id)
        return {200, member_message(q.sequence, 3, f.i8(kBadSession).bytes())};
      return {200, user_info_answer(*by_id, q.sequence)};
    case 19:
      if (by_id == nullptr)
        return {200, member_message(q.sequence, 19, f.i16(kBadSession).bytes())};
      return {200, vip_answer(*by_id, q.sequence)};
    case 9:
      return {200, member_message(q.sequence, 9, f.i8(0).bytes())};
    case 23: {
      // The count word can be set apart from the number of entries, so a test can send a portal
      // answer whose count is wrong.
      f.i32(portal_count_ ? *portal_count_ : int32_t(portal_.size()));
      for (auto &entry : portal_) f.str(entry.first).i16(int16_t(entry.second));
      return {200, member_message(q.sequence, 23, f.bytes())};
    }
    default:
      return {400, {}};
  }
}

HttpTestServer::Reply MemberService::handle(const std::string &request) {
  HttpTestServer::Reply reply;
  size_t head_end = request.find("\r\n\r\n");
  // The path is not looked at: any GET counts as a picture request, even when no picture is set
  // and the answer is 404.
  if (request.compare(0, 4, "GET ") == 0) {
    std::lock_guard<std::mutex> hold(lock_);
    ++picture_requests_;
    reply.bytes =
        picture_.empty() ? http_answer(404, {}) : http_answer(200, picture_, "image/jpeg");
    return reply;
  }
  MemberRequest q;
  std::string body = head_end == std::string::npos ? std::string() : request.substr(head_end + 4);
  // The result is not needed: a message with a short header leaves command 0, is recorded all the
  // same, and gets HTTP 400 from answer().
  parse_member_request(body, &q);
  // The override is copied under the lock and called outside it, so it may call methods that lock,
  // such as requests() or add_member(), without deadlock.
  Override override_fn;
  {
    std::lock_guard<std::mutex> hold(lock_);
    requests_.push_back(q);
    override_fn = override_;
  }
  std::optional<Reply> own;
  if (override_fn) own = override_fn(q);
  Reply r = own ? *own : answer(q);
  if (r.close) {
    reply.close_at = 0;
    return reply;
  }
  reply.bytes = http_answer(r.http_status, r.body);
  return reply;
}

}  // namespace qvtest
