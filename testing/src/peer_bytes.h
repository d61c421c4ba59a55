// Peer-protocol bytes written by hand, little-endian as peers write them, and the hex text the
// serving peer (testing/p2p_peer) prints and reads file ids in. Header only: the serving peer
// builds it in without linking the test helpers.
#pragma once
#include <cstdint>
#include <cstdlib>
#include <string>

namespace qvtest {

struct LeBytes {
  std::string s;
  LeBytes &i8(int v) {
    s.push_back(static_cast<char>(v));
    return *this;
  }
  LeBytes &i32(int64_t v) {
    for (int i = 0; i < 4; ++i)
      s.push_back(static_cast<char>((static_cast<uint64_t>(v) >> (8 * i)) & 0xFF));
    return *this;
  }
  LeBytes &i64(uint64_t v) {
    for (int i = 0; i < 8; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    return *this;
  }
  LeBytes &raw(const std::string &b) {
    s += b;
    return *this;
  }
};

inline std::string hex(const std::string &b) {
  static const char *d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) {
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

inline std::string unhex(const std::string &h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(static_cast<char>(strtoul(h.substr(i, 2).c_str(), nullptr, 16)));
  return out;
}

}  // namespace qvtest
