// The catalogue stand-in (testing/catalogue_fixture/serve.py) started for one test on
// 127.0.0.1: its address, faults set per path, its request log and its counters.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "script_server.h"

namespace cattest {

// One line of the server's request log.
struct LoggedRequest {
  std::string method, path, query, ims;
  bool gzip = false;
  int status = 0;
  std::string decoded;  // a push registration's body, decoded (hex)
};

// The colour the stand-in paints into the picture of a path (zlib's CRC-32 of the path: red in
// the low byte).
inline uint32_t picture_colour(const std::string &path) {
  uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : path) {
    c ^= b;
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return ~c;
}
// Whether a screen pixel (0xRRGGBB) shows that colour.
inline bool shows_picture_colour(uint32_t pixel, uint32_t colour, int tolerance = 24) {
  int r = (pixel >> 16) & 0xFF, g = (pixel >> 8) & 0xFF, b = pixel & 0xFF;
  int er = colour & 0xFF, eg = (colour >> 8) & 0xFF, eb = (colour >> 16) & 0xFF;
  return std::abs(r - er) <= tolerance && std::abs(g - eg) <= tolerance &&
         std::abs(b - eb) <= tolerance;
}

class CatalogueServer {
 public:
  ~CatalogueServer() { stop(); }

  // Starts the server over a folder of its own; false when it does not come up in 30 seconds.
  bool start(const std::string &work, const std::string &pictures = "", int port = 0) {
    port_file_ = work + "/port";
    log_ = work + "/requests.jsonl";
    std::vector<std::string> args = {"python3", VANTOR_CATALOGUE_SERVER, "--port-file", port_file_,
                                     "--log", log_};
    if (port != 0) {
      args.push_back("--port");
      args.push_back(std::to_string(port));
    }
    if (!pictures.empty()) {
      args.push_back("--pictures");
      args.push_back(pictures);
    }
    if (!docs_.empty()) {
      args.push_back("--docs");
      args.push_back(docs_);
    } else if (!demo_) {
      args.push_back("--fixture");
    }
    if (!clips_.empty()) {
      args.push_back("--clips");
      args.push_back(clips_);
    }
    return process_.start(args, port_file_);
  }

  void stop() { process_.stop(); }

  // Documents made beforehand (gen_catalogue.py --out) in place of the server's own; set before
  // start.
  void set_docs(const std::string &docs) { docs_ = docs; }
  // The demo catalogue that `make run` shows (the server's default) in place of the parsers'
  // fixture documents; set before start.
  void use_demo_catalogue() { demo_ = true; }
  // Film addresses (".mp4") answered from the clips of this folder; set before start.
  void set_clips(const std::string &clips) { clips_ = clips; }

  int port() const { return process_.port(); }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port()) + "/"; }

  // POSTs a control request ("/_fault", "/_touch"); the answer's body.
  std::string control(const std::string &path, const std::string &json) {
    return exchange("POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                    std::to_string(json.size()) + "\r\nConnection: close\r\n\r\n" + json);
  }
  std::string stats() {
    return exchange("GET /_stats HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  }
  int max_in_flight() {
    std::smatch m;
    std::string s = stats();
    return std::regex_search(s, m, std::regex("\"max_in_flight\": (\\d+)")) ? std::stoi(m[1]) : -1;
  }
  // The most picture requests (".jpg", ".png") the server was answering at once.
  int max_pictures_in_flight() {
    std::smatch m;
    std::string s = stats();
    return std::regex_search(s, m, std::regex("\"max_pictures_in_flight\": (\\d+)"))
               ? std::stoi(m[1])
               : -1;
  }

  std::vector<LoggedRequest> requests() const {
    std::vector<LoggedRequest> out;
    std::ifstream in(log_);
    std::string line;
    auto field = [](const std::string &l, const char *key) {
      std::smatch m;
      std::regex re(std::string("\"") + key + "\": \"((?:[^\"\\\\]|\\\\.)*)\"");
      return std::regex_search(l, m, re) ? m[1].str() : std::string();
    };
    while (std::getline(in, line)) {
      LoggedRequest r;
      r.method = field(line, "method");
      r.path = field(line, "path");
      r.query = field(line, "query");
      r.ims = field(line, "ims");
      r.gzip = line.find("\"gzip\": true") != std::string::npos;
      r.decoded = field(line, "decoded");
      std::smatch m;
      if (std::regex_search(line, m, std::regex("\"status\": (\\d+)"))) r.status = std::stoi(m[1]);
      out.push_back(r);
    }
    return out;
  }
  // Requests whose path holds the text.
  std::vector<LoggedRequest> requests_to(const std::string &part) const {
    std::vector<LoggedRequest> out;
    for (auto &r : requests())
      if (r.path.find(part) != std::string::npos) out.push_back(r);
    return out;
  }

 private:
  std::string exchange(const std::string &request) { return process_.exchange(request); }

  testscript::ScriptProcess process_;
  std::string port_file_, log_;
  std::string docs_;
  std::string clips_;
  bool demo_ = false;
};

}  // namespace cattest
