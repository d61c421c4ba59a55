// A stand-in for the cloud (offline-download) service on 127.0.0.1: it takes the client's
// gzip-compressed XML requests (POST "/", "Content-Encoding: gzip"), decompresses and records
// them, and answers each command from the model the test sets, as the service does: the XML
// answer gzip-compressed, with Content-Length. Screenshot answers point at pictures it serves
// itself ("/shot/small/<GCID>.jpg", "/shot/big/<GCID>.jpg").
//
// A test can replace the answer of a command (any bytes, any status, gzip or not, cut short) to
// show the client's handling of errors and malformed answers.
//
// Threads: the server's own; the model is read under its lock, so a test may change it between
// requests.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "http_test_server.h"

namespace qvtest {

// gzip (one member) and its inverse, through zlib; the inverse answers nullopt for bad data.
std::string gzip_bytes(const std::string &data);
std::optional<std::string> gunzip_bytes(const std::string &data);

class FarloServer {
 public:
  // One request as the service sees it.
  struct Request {
    std::string head;      // the HTTP request head
    std::string xml;       // the decompressed body
    std::string command;   // the Command element's id
    bool gzip_ok = false;  // "Content-Encoding: gzip" and a body that decompresses
  };
  // A replaced answer: the body bytes as sent (gzip them with gzip_bytes when wanted).
  struct Answer {
    int status = 200;
    std::string body;
    size_t close_at = std::string::npos;  // the connection is cut after this many body bytes
  };

  FarloServer() = default;
  // Stops serving before the model goes away.
  ~FarloServer() { stop(); }
  FarloServer(const FarloServer &) = delete;
  FarloServer &operator=(const FarloServer &) = delete;

  bool start();
  void stop() { http_.stop(); }
  uint16_t port() const { return http_.port(); }

  // The model. Task-list entries and BT files are the attribute texts of their elements
  // (e.g. "id=\"5\" restype=\"1\" ..."); the answer holds those from the request's offset, at
  // most its num, with list_num and total_num to match.
  void set_tasks(std::vector<std::string> tasks, uint64_t max_store, uint64_t available);
  void set_bt_files(uint64_t bt_task_id, std::vector<std::string> files);
  // The play answer for a GCID (40 hex digits): the elements inside Command, as written.
  void set_play_answer(const std::string &gcid, std::string elements);
  // A picture the service has, by GCID (upper-case hex); others are answered with ret 2.
  void set_picture(const std::string &gcid, std::string jpeg, int32_t section_type = 0);
  // Replaces the answer of every request with this Command id (empty answer: back to the model).
  void set_answer(const std::string &command, std::optional<Answer> answer);
  // Every answer (POSTs and pictures) is held back this long after its first byte (0: none).
  void set_delay_ms(uint32_t delay_ms);
  // The answer's "g" for a picture: by default the GCID asked for.
  void set_shot_g(std::function<std::string(const std::string &gcid)> g);

  std::vector<Request> requests() const;
  // GET targets of picture downloads.
  std::vector<std::string> picture_gets() const;
  // Blocks until `count` POSTs have come (false after ten seconds).
  bool wait_for_posts(size_t count) const;

  // The value of an attribute of the first element with this name in an XML text.
  static std::string attribute(const std::string &xml, const std::string &element,
                               const std::string &name);

 private:
  HttpTestServer::Reply handle(const std::string &request);
  std::string answer_xml(const Request &request);

  HttpTestServer http_;
  mutable std::mutex lock_;
  std::vector<std::string> tasks_;
  uint64_t max_store_ = 0;
  uint64_t available_ = 0;
  std::map<uint64_t, std::vector<std::string>> bt_files_;
  std::map<std::string, std::string> play_;
  struct Picture {
    std::string jpeg;
    int32_t section_type;
  };
  std::map<std::string, Picture> pictures_;
  std::map<std::string, Answer> answers_;
  std::function<std::string(const std::string &)> shot_g_;
  uint32_t delay_ms_ = 0;
  std::vector<Request> requests_;
  std::vector<std::string> picture_gets_;
};

}  // namespace qvtest
