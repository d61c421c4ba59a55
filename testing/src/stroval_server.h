// A stand-in for the portable-storage service on 127.0.0.1: it takes the client's POSTs to
// "/wireless_interface", undoes their cipher (AES-128-ECB with PKCS #7 padding, keyed by the MD5
// digest of the "Cookie: sessionid=" value, through OpenSSL) and gzip, records the documents,
// and answers each command type with the document the test set for it, gzip'd and ciphered the
// same way unless the answer says otherwise.
//
// Threads: the server's own; the answers are read under its lock.
#pragma once
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "http_test_server.h"

namespace qvtest {

// AES-128-ECB with PKCS #7 padding under MD5(key text), by OpenSSL's EVP; nullopt on failure.
std::string stroval_encrypt(const std::string &key_text, const std::string &plain);
std::optional<std::string> stroval_decrypt(const std::string &key_text, const std::string &data);

class StrovalServer {
 public:
  struct Request {
    std::string head;
    std::string session;  // the cookie's session value
    std::string xml;      // the plain document (empty when it could not be undone)
    std::string type;     // the Command type
  };
  struct Answer {
    int status = 200;
    std::string xml;  // the document (or the raw body when raw)
    bool gzip = true;
    bool cipher = true;
    bool raw = false;  // xml is sent as it stands
  };

  StrovalServer() = default;
  ~StrovalServer() { stop(); }
  StrovalServer(const StrovalServer &) = delete;
  StrovalServer &operator=(const StrovalServer &) = delete;

  bool start();
  void stop() { http_.stop(); }
  uint16_t port() const { return http_.port(); }
  // The answers to a Command type ("query_req", ...), one per request in turn; the last stays.
  void set_answers(const std::string &type, std::vector<Answer> answers);
  std::vector<Request> requests() const;
  bool wait_for_posts(size_t count) const { return http_.wait_for_requests(count); }
  // Upload pieces: POSTs to "/upload?offset=<n>&size=<total>" are kept by offset and answered
  // with upload_status (200 by default).
  std::map<uint64_t, std::string> upload_pieces() const;
  void set_upload_status(int status);

 private:
  HttpTestServer::Reply handle(const std::string &request);

  HttpTestServer http_;
  mutable std::mutex lock_;
  std::map<std::string, std::vector<Answer>> answers_;
  std::vector<Request> requests_;
  std::map<uint64_t, std::string> pieces_;
  int upload_status_ = 200;
};

}  // namespace qvtest
