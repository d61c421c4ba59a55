// The push service's stand-in (testing/push_fixture/serve.py) started for one test on 127.0.0.1:
// its address, messages sent through it, and the tokens it gave.
#pragma once
#include <regex>
#include <string>
#include <vector>

#include "script_server.h"

namespace pushtest {

class PushServer {
 public:
  ~PushServer() { stop(); }

  bool start(const std::string &work) {
    std::string port_file = work + "/push_port";
    return process_.start({"python3", VANTOR_PUSH_SERVER, "--port-file", port_file, "--log",
                           work + "/push_requests.jsonl"},
                          port_file);
  }
  void stop() { process_.stop(); }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(process_.port()) + "/"; }

  // Sends a message (a JSON object of alert, badge, sound, token) to every registered device;
  // the answer ("sent N").
  std::string send(const std::string &json) {
    return process_.exchange("POST /send HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                             std::to_string(json.size()) + "\r\nConnection: close\r\n\r\n" + json);
  }

  // The tokens of the devices that registered, in no particular order.
  std::vector<std::string> tokens() {
    std::string answer =
        process_.exchange("GET /_devices HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    std::vector<std::string> out;
    std::regex re("\"token\": \"([0-9a-f]+)\"");
    for (std::sregex_iterator it(answer.begin(), answer.end(), re), end; it != end; ++it)
      out.push_back((*it)[1].str());
    return out;
  }

 private:
  testscript::ScriptProcess process_;
};

}  // namespace pushtest
