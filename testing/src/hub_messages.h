// Answers of the engine's hubs, built field by field as the hubs send them: the server hub's
// 2002 (long header), the peer hub's 60 and the tracker's 236 (short header), the CDN manager's
// page, and the statistics collectors' answers. Header only; see server_message_fixture.h.
#pragma once
#include <string>
#include <vector>

#include "server_message_fixture.h"

namespace qvtest {

struct HubServerEntry {
  std::string url;
  std::string ref;
  int8_t kind = 1;
  int32_t url_count = -1;  // a count other than url.size() (e.g. a zero byte inside)
};

struct HubPeerEntry {
  std::string peerid;  // 16 characters
  uint32_t ip = 0;     // network order
  uint16_t tcp = 0;
  uint16_t udp = 0;
  int8_t peer_byte = 0;
  int32_t capability = 0;
  bool one_byte_capability = false;  // the short form: one capability byte after the TCP port
};

inline std::string ipv4_bytes(uint32_t ip) {
  return std::string(reinterpret_cast<char *>(&ip), 4);
}

// 2002 with result 1 and every field; the fields the engine reads are given.
inline std::string shub_answer(uint32_t seq, const std::vector<HubServerEntry> &servers,
                               uint64_t size, const std::string &cid, const std::string &gcid,
                               uint32_t block_size, uint32_t hub_info, const std::string &bcids,
                               const std::string &suffix, int32_t word2, int8_t byte2) {
  MsgBuilder b;
  b.i8(1).i64(size).blob(cid).i64(0).i32(static_cast<int64_t>(servers.size()));
  for (const HubServerEntry &s : servers) {
    MsgBuilder e;
    if (s.url_count >= 0) {
      e.i32(s.url_count).bytes(s.url);
    } else {
      e.blob(s.url);
    }
    e.blob(s.ref).i32(0).i8(0).i32(0).i8(0).i8(0).i8(0).i32(0).i8(0).i32(0).i8(0).i8(s.kind);
    b.i32(static_cast<int64_t>(e.size())).bytes(e.str());
  }
  b.i8(0).blob(gcid).i32(block_size).i32(hub_info).i8(0).blob(bcids).bytes(std::string(4, '\0'));
  b.i32(1).i32(word2).i32(3).i32(4).i32(5).i8(0).i32(0);
  b.i8(1).i8(byte2).i8(3).i8(4).i8(5).blob(suffix).i32(0).i8(0).i8(0);
  return long_message(54, seq, 2002, b.str());
}

inline std::string peer_entry(const HubPeerEntry &p) {
  MsgBuilder e;
  e.blob(p.peerid).i32(2).bytes("xx").bytes(ipv4_bytes(p.ip)).i16(p.tcp);
  if (p.one_byte_capability) {
    e.i8(static_cast<int8_t>(p.capability));
  } else {
    e.i16(p.udp).i8(p.peer_byte).i8(0).i32(p.capability).bytes("tail");
  }
  return e.str();
}

inline std::string phub_answer(uint32_t seq, const std::vector<HubPeerEntry> &peers,
                               const std::string &cid, uint64_t size, const std::string &gcid) {
  MsgBuilder b;
  b.i8(0).blob(cid).i64(size).blob(gcid).i8(0).i32(static_cast<int64_t>(peers.size()));
  for (const HubPeerEntry &p : peers) {
    std::string e = peer_entry(p);
    b.i32(static_cast<int64_t>(e.size())).bytes(e);
  }
  b.i32(0).i16(0);
  return short_message(65, seq, 60, b.str());
}

inline std::string tracker_answer(uint32_t seq, const std::vector<HubPeerEntry> &peers,
                                  int32_t tracker_value) {
  MsgBuilder b;
  b.i8(0).i32(static_cast<int64_t>(peers.size()));
  for (const HubPeerEntry &p : peers) {
    b.blob(p.peerid)
        .bytes(ipv4_bytes(p.ip))
        .i16(p.tcp)
        .i16(p.udp)
        .i8(p.peer_byte)
        .i8(0)
        .i32(p.capability);
  }
  b.i32(0).i32(tracker_value).i16(0);
  return short_message(65, seq, 236, b.str());
}

// The statistics collectors' answers: five int32 {version, seq, length, command, result} for the
// embedded hub; 4102 with its interval; a long header and a result byte for the others.
inline std::string emb_answer(uint32_t seq, int32_t command) {
  return MsgBuilder().i32(1000).i32(seq).i32(8).i32(command).i32(0).str();
}
inline std::string emb_interval_answer(uint32_t seq, int32_t interval) {
  return MsgBuilder().i32(1000).i32(seq).i32(12).i32(4102).i32(0).i32(interval).str();
}
inline std::string long_result_answer(uint32_t seq, int16_t command) {
  return long_message(54, seq, command, std::string(1, '\0'));
}

}  // namespace qvtest
