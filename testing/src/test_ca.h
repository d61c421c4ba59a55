// A certificate authority made for a test with the openssl command line, in a temporary folder:
// its certificate (the CA file given to the client through its setting) and server certificates
// it signs for given names and addresses, valid now or long expired, plus self-signed ones.
// Keys are P-256, so making them takes a few milliseconds.
//
// CutProxy: a TCP relay on 127.0.0.1 in front of a server that passes everything the client
// sends but only the first `cut` bytes of each answer, then closes the connection (a handshake
// cut short at a chosen point).
#pragma once
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "temp_dir.h"

namespace qvtest {

struct TestCert {
  std::string cert;  // PEM file: the certificate
  std::string key;   // PEM file: its key
};

class TestCa {
 public:
  // Makes the CA. false when openssl fails (error() tells why).
  bool make();
  // The CA's certificate (PEM file).
  const std::string &ca_file() const { return ca_file_; }
  // A server certificate for `san` ("IP:127.0.0.1,DNS:media.test"), signed by the CA; `expired`
  // gives one whose validity ended years ago. Empty paths on failure.
  TestCert issue(const std::string &name, const std::string &san, bool expired = false);
  // A certificate that signs itself (no CA), for `san`.
  TestCert self_signed(const std::string &name, const std::string &san);
  const std::string &error() const { return error_; }

 private:
  bool run(const std::string &command);
  TempDir dir_;
  std::string ca_file_;
  std::string error_;
};

class CutProxy {
 public:
  CutProxy() = default;
  ~CutProxy();
  CutProxy(const CutProxy &) = delete;
  CutProxy &operator=(const CutProxy &) = delete;
  // Relays to 127.0.0.1:upstream; each answer is cut after `cut` bytes.
  bool start(uint16_t upstream, size_t cut);
  void stop();
  uint16_t port() const { return port_; }
  uint32_t connections() const { return connections_.load(); }

 private:
  void serve();
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  uint16_t upstream_ = 0;
  size_t cut_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<uint32_t> connections_{0};
  std::thread thread_;
};

}  // namespace qvtest
