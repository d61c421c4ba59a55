// The identities a server hub hands out for a file, computed the way the engine checks them:
// the content id (CID) from three 20 KiB samples, the block hashes (BCIDs) at the block size the
// file's length picks, and the GCID over the BCIDs. Shared by the tests that script hub answers.
#pragma once
#include <openssl/sha.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "scripted_server.h"
#include "server_message_fixture.h"

namespace fileids {

inline std::string sha1(const char *bytes, size_t size) {
  unsigned char out[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char *>(bytes), size, out);
  return std::string(reinterpret_cast<char *>(out), SHA_DIGEST_LENGTH);
}

inline std::string sha1(const std::string &bytes) {
  return sha1(bytes.data(), bytes.size());
}

inline uint32_t block_size_for(uint64_t size) {
  if (size <= (128ull << 20)) return 256u << 10;
  if (size <= (256ull << 20)) return 512u << 10;
  if (size <= (512ull << 20)) return 1u << 20;
  return 2u << 20;
}

inline std::string bcids_of(const std::string &data) {
  uint32_t bs = block_size_for(data.size());
  std::string out;
  for (size_t at = 0; at < data.size(); at += bs)
    out += sha1(data.data() + at, std::min<size_t>(bs, data.size() - at));
  return out;
}

inline std::string cid_of(const std::string &data) {
  if (data.size() <= 61440) return sha1(data);
  size_t s = data.size();
  return sha1(data.substr(0, 20480) + data.substr(s / 3, 20480) + data.substr(s - 20480, 20480));
}

}  // namespace fileids

namespace enginetest {

using fileids::bcids_of;
using fileids::block_size_for;
using fileids::cid_of;
using fileids::sha1;

// The sequence number of a hub query (after its first word).
inline uint32_t seq_of(const qvtest::ScriptedRequest &r) {
  return qvtest::MsgReader(r.body, 4).u32();
}

}  // namespace enginetest
