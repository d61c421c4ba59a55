// The portable-storage stand-in: OpenSSL for the cipher, zlib for gzip.
#include "stroval_server.h"

#include <openssl/evp.h>
#include <openssl/md5.h>

#include "farlo_server.h"

namespace qvtest {

namespace {

// Derives the AES-128 key: an MD5 digest is 16 bytes, just the size of that key. `EVP_Digest`
// writes straight into `key`, so the caller must supply all 16 bytes.
void md5_key(const std::string &text, unsigned char key[16]) {
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), key, &n, EVP_md5(), nullptr);
}

// The match starts at a line break, so the request line is never taken for a field and a name
// inside another value does not count. The comparison is case-sensitive, and an absent field gives
// "".
std::string header_value(const std::string &head, const std::string &name) {
  size_t at = head.find("\r\n" + name + ":");
  if (at == std::string::npos) return "";
  at += name.size() + 3;
  while (at < head.size() && head[at] == ' ') ++at;
  // On the last field no line break follows, so `find` gives npos; the count is then huge and
  // `substr` clamps it to the end of `head`.
  return head.substr(at, head.find("\r\n", at) - at);
}

}  // namespace

std::string stroval_encrypt(const std::string &key_text, const std::string &plain) {
  unsigned char key[16];
  md5_key(key_text, key);
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  // Padding adds 1 to 16 bytes, so 32 spare bytes are ample. A plain text of 20 bytes gives 16
  // from the update and 16 from the final call, and `out` shrinks to 32.
  std::string out(plain.size() + 32, '\0');
  int n = 0, m = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key, nullptr);
  EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char *>(out.data()), &n,
                    reinterpret_cast<const unsigned char *>(plain.data()), int(plain.size()));
  EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char *>(out.data()) + n, &m);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(size_t(n + m));
  return out;
}

std::optional<std::string> stroval_decrypt(const std::string &key_text, const std::string &data) {
  unsigned char key[16];
  md5_key(key_text, key);
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  std::string out(data.size() + 32, '\0');
  int n = 0, m = 0;
  EVP_DecryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key, nullptr);
  // The final call checks the padding, so a wrong key normally shows up here, as does data that is
  // not a multiple of 16 bytes. The context is freed before the result is tested, so both outcomes
  // release it.
  bool ok = EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char *>(out.data()), &n,
                              reinterpret_cast<const unsigned char *>(data.data()),
                              int(data.size())) == 1 &&
            EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char *>(out.data()) + n, &m) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return std::nullopt;
  out.resize(size_t(n + m));
  return out;
}

bool StrovalServer::start() {
  // The handler is set before the server starts, so the first request already finds it.
  http_.set_handler([this](const std::string &request) { return handle(request); });
  return http_.start();
}

void StrovalServer::set_answers(const std::string &type, std::vector<Answer> answers) {
  std::lock_guard<std::mutex> hold(lock_);
  // Replaces the whole list for this type. The turn is counted from the recorded requests, so a
  // new list does not restart it.
  answers_[type] = std::move(answers);
}

std::vector<StrovalServer::Request> StrovalServer::requests() const {
  std::lock_guard<std::mutex> hold(lock_);
  return requests_;
}

std::map<uint64_t, std::string> StrovalServer::upload_pieces() const {
  std::lock_guard<std::mutex> hold(lock_);
  return pieces_;
}

void StrovalServer::set_upload_status(int status) {
  std::lock_guard<std::mutex> hold(lock_);
  upload_status_ = status;
}

HttpTestServer::Reply StrovalServer::handle(const std::string &request) {
  Request r;
  size_t end = request.find("\r\n\r\n");
  r.head = request.substr(0, end);
  std::string body = end == std::string::npos ? "" : request.substr(end + 4);
  // Uploads are answered here and return early, so they never enter `requests_`. The prefix is 20
  // characters long, and `stoull` stops at the "&" after the offset.
  if (r.head.rfind("POST /upload?offset=", 0) == 0) {
    uint64_t offset = std::stoull(r.head.substr(20));
    int status;
    {
      std::lock_guard<std::mutex> hold(lock_);
      status = upload_status_;
      // The status is read and the piece stored under one lock, so a piece is kept exactly when
      // its reply says 200. A piece sent again for the same offset replaces the former one.
      if (status == 200) pieces_[offset] = body;
    }
    HttpTestServer::Reply reply;
    reply.bytes = "HTTP/1.1 " + std::to_string(status) +
                  " X\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
    return reply;
  }
  std::string cookie = header_value(r.head, "Cookie");
  // The engine's HTTP client joins its own cookies to the line: the session value is the
  // "sessionid=" pair, wherever it stands.
  size_t sid = cookie.find("sessionid=");
  // With "sessionid=abc; x=1" `sid` is 0 and the ";" is at 13, so 13 - 0 - 10 = 3 characters are
  // taken.
  if (sid != std::string::npos)
    r.session = cookie.substr(sid + 10, cookie.find(';', sid) - sid - 10);
  std::optional<std::string> plain = body;
  // The cipher comes off before gzip, the reverse of the order used for answers below. Without a
  // session value the body is taken as plain; if a step fails, `xml` and `type` stay empty but the
  // request is still recorded and answered.
  if (!r.session.empty()) plain = stroval_decrypt(r.session, body);
  if (plain && header_value(r.head, "Content-Encoding") == "gzip") plain = gunzip_bytes(*plain);
  if (plain) r.xml = *plain;
  size_t at = r.xml.find("<Command type=\"");
  if (at != std::string::npos) r.type = r.xml.substr(at + 15, r.xml.find('"', at + 15) - at - 15);

  // The fallback for a type with no answers: 404 with an empty body, raw so that it is neither
  // compressed nor ciphered.
  Answer a;
  a.status = 404;
  a.raw = true;
  {
    std::lock_guard<std::mutex> hold(lock_);
    size_t n = 0;
    // Counts earlier requests of this type before the new one is added. With two answers, the
    // first request gets index 0, the second 1, and later ones stay at 1.
    for (const Request &q : requests_) n += q.type == r.type;
    auto it = answers_.find(r.type);
    if (it != answers_.end() && !it->second.empty())
      a = it->second[std::min(n, it->second.size() - 1)];
    requests_.push_back(r);
  }
  std::string out = a.xml;
  if (!a.raw) {
    if (a.gzip) out = gzip_bytes(out);
    // Compression has to come first, since ciphered bytes hardly shrink and the client undoes the
    // cipher first.
    if (a.cipher) out = stroval_encrypt(r.session, out);
  }
  HttpTestServer::Reply reply;
  reply.bytes = "HTTP/1.1 " + std::to_string(a.status) +
                " X\r\nContent-Length: " + std::to_string(out.size()) +
                "\r\nConnection: close\r\n\r\n" + out;
  return reply;
}

}  // namespace qvtest
