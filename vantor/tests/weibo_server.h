// The microblog services' stand-in (testing/weibo_fixture/serve.py) started for one test on
// 127.0.0.1 over TLS with a certificate of a test CA made here by openssl; the same port answers
// plain HTTP (Tencent's posts). `configure` points the client at it: the hosts and "tls.ca_file"
// in the user defaults, the application keys in the secrets file of the current data root.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "cloud_account.h"
#include "platform/folders.h"
#include "platform/user_defaults.h"
#include "script_server.h"
#include "weibo.h"

#ifndef VANTOR_WEIBO_SERVER
#define VANTOR_WEIBO_SERVER ""
#endif

namespace weibotest {

// The application credentials the stand-in expects (formats of the real ones).
inline constexpr const char *kSinaKey = "3816497025";
inline constexpr const char *kSinaSecret = "6a1f0c9e2b7d48a3f5e0c1b9d2a7e4f6";
inline constexpr const char *kTencentKey = "801123456";
inline constexpr const char *kTencentSecret = "c3e8a1f04b9d27e6a5f1c0d8b3e7a92f";

class WeiboServer {
 public:
  ~WeiboServer() { stop(); }

  // Makes the CA and the server certificate in work and starts the server; false when either
  // fails or the server does not come up in 30 seconds.
  bool start(const std::string &work) {
    work_ = work;
    std::string script =
        "cd '" + work +
        "' && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 "
        "-subj /CN=WeiboTestCA && openssl req -newkey rsa:2048 -nodes -keyout server.key "
        "-out server.csr -subj /CN=127.0.0.1 && printf 'subjectAltName=IP:127.0.0.1\\n' > "
        "ext.cnf && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial "
        "-out server.pem -days 2 -extfile ext.cnf";
    if (std::system(("(" + script + ") >/dev/null 2>&1").c_str()) != 0) return false;
    std::string port_file = work + "/port";
    // Debian's interpreter: python3-oauthlib lives there.
    std::vector<std::string> args = {"/usr/bin/python3",
                                     VANTOR_WEIBO_SERVER,
                                     "--port-file",
                                     port_file,
                                     "--cert",
                                     work + "/server.pem",
                                     "--key",
                                     work + "/server.key",
                                     "--sina-key",
                                     kSinaKey,
                                     "--sina-secret",
                                     kSinaSecret,
                                     "--tencent-key",
                                     kTencentKey,
                                     "--tencent-secret",
                                     kTencentSecret};
    return process_.start(args, port_file);
  }

  void stop() { process_.stop(); }

  int port() const { return process_.port(); }
  std::string host() const { return "127.0.0.1:" + std::to_string(port()); }
  std::string ca_file() const { return work_ + "/ca.pem"; }

  // Sets the hosts and the CA in the user defaults and the application keys in the secrets file
  // of the current data root (which must be set: LUMBRA_HOME).
  void configure() const {
    auto &d = platform::UserDefaults::standard();
    d.set_string("weibo.sina_host", host());
    d.set_string("weibo.tencent_host", host());
    d.set_string("tls.ca_file", ca_file());
    platform::make_folders(platform::library_folder() + "/Preferences");
    platform::UserDefaults secrets(cloud_secrets_path(), 0600);
    secrets.load();
    secrets.set_string(WEIBO_SINA_APP_KEY, kSinaKey);
    secrets.set_string(WEIBO_SINA_APP_SECRET, kSinaSecret);
    secrets.set_string(WEIBO_TENCENT_APP_KEY, kTencentKey);
    secrets.set_string(WEIBO_TENCENT_APP_SECRET, kTencentSecret);
  }
  // Removes what `configure` set in the user defaults.
  static void unconfigure() {
    auto &d = platform::UserDefaults::standard();
    d.remove("weibo.sina_host");
    d.remove("weibo.tencent_host");
    d.remove("tls.ca_file");
  }

  // Every request so far: a list of objects with "service" ("sina", "tencent"), "step"
  // ("authorize", "access_token", "update", "upload", "request_token", "add", "add_pic"),
  // "method", "path", "tls", "status", and as they apply "fields" (the text parameters without
  // tokens and signatures), "token_ok", "signature_ok", "multipart", "pic" {"filename",
  // "content_type", "size", "png", "hex"} and "issued" (what the server handed out: "code",
  // "access_token", "oauth_token", "oauth_token_secret", "oauth_verifier").
  nlohmann::json log() { return nlohmann::json::parse(exchange("GET /_log"), nullptr, false); }
  // Entries of one step.
  std::vector<nlohmann::json> log_of(const std::string &service, const std::string &step) {
    std::vector<nlohmann::json> out;
    nlohmann::json all = log();
    if (!all.is_array()) return out;
    for (auto &e : all)
      if (e.value("service", "") == service && e.value("step", "") == step) out.push_back(e);
    return out;
  }
  // The next post (either service) answers with this status.
  void fail_next_post(int status) { exchange("POST /_fail?status=" + std::to_string(status)); }

 private:
  std::string exchange(const std::string &line) {
    return process_.exchange(line +
                             " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\nConnection: "
                             "close\r\n\r\n");
  }

  std::string work_;
  testscript::ScriptProcess process_;
};

}  // namespace weibotest
