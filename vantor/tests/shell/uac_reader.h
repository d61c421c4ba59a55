// Reads the records of the reporter's user-action file back: each record's action, source and
// payload, in file order.
#pragma once
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace shelltest {

struct UacRecord {
  int32_t action;
  int32_t source;
  std::string payload;
};

inline int32_t le32(const std::string &s, size_t at) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= uint32_t(uint8_t(s.at(at + i))) << (8 * i);
  return int32_t(v);
}

inline std::vector<UacRecord> read_uac(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<UacRecord> out;
  size_t pos = 16;
  while (pos + 16 <= bytes.size()) {
    size_t end = pos + 12 + size_t(le32(bytes, pos + 8));
    size_t at = pos + 16;
    at += 4 + size_t(le32(bytes, at));  // version text
    at += 4 + size_t(le32(bytes, at));  // peer id
    at += 4;                            // time
    UacRecord r{};
    r.action = le32(bytes, at);
    r.source = le32(bytes, at + 4);
    size_t length = size_t(le32(bytes, at + 8));
    r.payload = bytes.substr(at + 12, length);
    out.push_back(r);
    pos = end;
  }
  return out;
}

}  // namespace shelltest
