// The chunked decoder over random streams in random cuts and with random room, against a plain
// decoder of the same rules: whenever the plain one accepts a stream, the pipe's decoder gives
// exactly its data; it never writes beyond the room it was given.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "http_data_pipe/http_chunked.h"

namespace {

// Hex digits (at most 8), blanks, an optional extension, "\r\n" or "\n"; data; a line end.
bool plain_decode(const std::string &in, std::string *out, bool *done) {
  size_t at = 0;
  *done = false;
  while (at < in.size()) {
    size_t line = at, digits = 0;
    uint32_t size = 0;
    while (at < in.size() && isxdigit(static_cast<unsigned char>(in[at]))) {
      if (++digits > 8) return false;
      size =
          size * 16 + static_cast<uint32_t>(strtoul(std::string(1, in[at]).c_str(), nullptr, 16));
      ++at;
    }
    if (digits == 0) return at >= in.size();
    while (at < in.size() && (in[at] == ' ' || in[at] == '\t')) ++at;
    if (at - line > 10) return false;
    if (at < in.size() && in[at] == ';') {
      size_t end = in.find('\n', at);
      if (end == std::string::npos) return in.size() - at - 1 <= 1024;
      if (end - at - 1 > 1024) return false;
      at = end + 1;
    } else {
      if (at < in.size() && in[at] == '\r') ++at;
      if (at >= in.size()) return true;
      if (in[at] != '\n') return false;
      ++at;
    }
    if (size == 0) {
      *done = true;
      return true;
    }
    size_t n = in.size() - at < size ? in.size() - at : size;
    out->append(in, at, n);
    at += n;
    if (n < size) return true;
    if (at < in.size() && in[at] == '\r') ++at;
    if (at >= in.size()) return true;
    if (in[at] != '\n') return false;
    ++at;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return 0;
  const uint32_t cut = data[0] % 32 + 1;
  const uint32_t room_step = data[1] % 64;
  std::string stream(reinterpret_cast<const char *>(data + 2), size - 2);
  std::string expected;
  bool plain_done = false;
  const bool plain_ok = plain_decode(stream, &expected, &plain_done);

  HTTP_CHUNKED c;
  http_chunked_init(&c);
  std::string got;
  int32_t ret = 0;
  for (size_t at = 0; at < stream.size() && ret == 0; at += cut) {
    std::string piece = stream.substr(at, cut);
    // Room varies; waiting bytes are taken before more comes, as the pipe does.
    char out[128 + 8];
    memset(out + room_step, 0xA5, sizeof(out) - room_step);
    uint32_t made = 0;
    char taken[8];
    uint32_t t = http_chunked_take_waiting(&c, taken, sizeof(taken));
    got.append(taken, t);
    if (c._waiting != 0) abort();
    ret = http_chunked_parse(&c, piece.data(), static_cast<uint32_t>(piece.size()), out, room_step,
                             &made);
    if (made > room_step) abort();
    for (size_t i = room_step; i < sizeof(out); ++i) {
      if (static_cast<uint8_t>(out[i]) != 0xA5) abort();
    }
    got.append(out, made);
  }
  char taken[8];
  got.append(taken, http_chunked_take_waiting(&c, taken, sizeof(taken)));
  if (ret == 0 && plain_ok) {
    if (got != expected) abort();
    if (http_chunked_is_done(&c) != (plain_done ? 1 : 0)) abort();
  }
  if (ret != 0 && ret != 9251 && ret != 9247) abort();
  return 0;
}
