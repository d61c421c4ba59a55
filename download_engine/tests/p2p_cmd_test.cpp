// The peer commands: every command this program writes against hand-written bytes, on TCP and
// behind the reliable-UDP reserve, and the readers against commands as peers of each version
// write them.
#include "p2p_data_pipe/p2p_cmd.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "common/qv_bytebuffer.h"
#include "peer_bytes.h"

namespace {
namespace p2p_cmd_test {

// Little-endian bytes written by hand.
using B = qvtest::LeBytes;

// Exactly 20 characters, and the peer id below exactly 16, because the tests copy them with
// fixed-size memcpy calls and write those same counts in front of them on the wire.
const std::string kGcid = "GCIDGCIDGCIDGCIDGCID";
const std::string kPeer = "ABCDEF123456003V";

class P2pCmdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bytebuffer_init();
    // Each device is all zeros but for its type, so a builder under test can rely on nothing else
    // in it.
    tcp_._device_type = PTL_DEVICE_TCP;
    udt_._device_type = PTL_DEVICE_UDT;
  }
  // The command a builder made, without the reserve, and checks the reserve's size.
  template <typename F>
  std::string built(ptl_device *device, F build) {
    char *buffer = nullptr;
    uint32_t length = 0;
    // EXPECT, not ASSERT, since ASSERT cannot be used in a function that returns a value.
    // Execution goes on after a failure, so the null check below is what keeps a failed build from
    // being read; it yields an empty string, which matches no expected command.
    EXPECT_EQ(build(&buffer, &length, device), 0);
    if (buffer == nullptr) return std::string();
    uint32_t reserve = device->_device_type == PTL_DEVICE_UDT ? PTL_UDT_RESERVED : 0;
    // The length a builder reports includes the reserve. Were it left out, the UDT string would
    // come out PTL_UDT_RESERVED bytes short and fail the comparison.
    std::string out(buffer + reserve, length - reserve);
    ptl_free_cmd_buffer(buffer);
    return out;
  }
  ptl_device tcp_{};
  ptl_device udt_{};
};

TEST_F(P2pCmdTest, EveryCommandWrittenMatchesHandWrittenBytes) {
  HANDSHAKE_CMD hs{};
  hs._connection_id = 0x80ABCDEFu;
  memcpy(hs._gcid, kGcid.data(), 20);
  hs._file_size = 0x0102030405ull;
  memcpy(hs._peerid, kPeer.data(), 16);
  strcpy(hs._address, "10.0.0.7");
  hs._tcp_port = 3077;
  hs._public_flag = 0;
  B h;
  // The body length counts the type byte (100) but not the 8 bytes of version and length before
  // it. It is 117 fixed bytes plus the address, here 8 characters, so 125, and the whole command
  // is 133 bytes.
  h.i32(62).i32(117 + 8).i8(100).i32(0x80ABCDEFu).i8(1).i32(20).raw(kGcid).i64(0x0102030405ull);
  h.i8(1).i32(16).raw(kPeer).i32(8).raw("10.0.0.7").i32(3077).i32(339967).i64(0).i64(0).i8(0);
  h.i32(0).i32(0).i32(0).i32(0).i32(105).i32(4).i8(0).i32(0);
  ASSERT_EQ(h.s.size(), 125u + 8u);

  HANDSHAKE_RESP_CMD resp{};
  resp._result = 105;
  memcpy(resp._peerid, kPeer.data(), 16);
  resp._public_flag = 1;
  B r;
  r.i32(62).i32(72).i8(101).i8(105).i32(16).raw(kPeer).i32(339967).i64(0).i64(0).i8(1);
  r.i32(0).i32(0).i32(0).i32(0).i32(105).i32(4).i8(0).i32(0);
  ASSERT_EQ(r.s.size(), 80u);

  // The position is in bytes: 5 units of 16384 make 81920.
  REQUEST_CMD req{5ull * 16384, 16384};
  B q;
  q.i32(62).i32(48).i8(106).i8(1).i64(5ull * 16384).i64(16384).i32(8192).i8(5);
  for (int i = 0; i < 6; ++i) q.i32(0);
  q.i8(0);
  ASSERT_EQ(q.s.size(), 56u);

  struct Case {
    const char *name;
    std::string want;
    // std::function lets the lambdas that bind a command struct share one table with the plain
    // builders that need none.
    std::function<int32_t(char **, uint32_t *, ptl_device *)> build;
  } cases[] = {
      {"handshake", h.s,
       [&](char **b, uint32_t *l, ptl_device *d) { return build_handshake_cmd(b, l, d, &hs); }},
      {"handshake response", r.s,
       [&](char **b, uint32_t *l, ptl_device *d) {
         return build_handshake_resp_cmd(b, l, d, &resp);
       }},
      {"interested", B().i32(62).i32(10).i8(102).i8(1).i32(0).i32(-1).s, build_interested_cmd},
      {"interested response", B().i32(62).i32(6).i8(103).i8(0).i32(0).s, build_interested_resp_cmd},
      {"keepalive", B().i32(62).i32(1).i8(105).s, build_keepalive_cmd},
      {"request", q.s,
       [&](char **b, uint32_t *l, ptl_device *d) { return build_request_cmd(b, l, d, &req); }},
      {"cancel", B().i32(62).i32(1).i8(108).s, build_cancel_cmd},
      {"cancel response", B().i32(62).i32(1).i8(109).s, build_cancel_resp_cmd},
      {"fin response", B().i32(62).i32(1).i8(116).s, build_fin_resp_cmd},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(built(&tcp_, c.build), c.want) << c.name;
    EXPECT_EQ(built(&udt_, c.build), c.want) << c.name << " (reliable UDP)";
  }
}

// A handshake as a peer of the given version writes it, with `extra` bytes in its last group.
std::string peer_handshake(int version, const std::string &extra, int peerid_len = 16,
                           const std::string &addr = "192.168.1.9") {
  // The body is built first so that its size is known when the header is written; the 1 added to
  // it at the end is the type byte. Each version test adds the fields that version brought, so
  // version 55 gets the four zero words but no capability, while 58 gets the capability but not
  // the word after it.
  B b;
  b.i32(0x80000001u).i8(1).i32(20).raw(kGcid).i64(123456789).i8(1).i32(peerid_len);
  // With a count of 17 a 17th byte is really sent, so the fields after it stay aligned and the
  // count itself is the only thing wrong.
  b.raw(peerid_len == 16 ? kPeer : kPeer + "Z").i32(static_cast<int64_t>(addr.size())).raw(addr);
  b.i32(3077).i32(339967);
  if (version > 51) b.i64(0).i64(0).i8(1);
  if (version > 54) b.i32(0).i32(0).i32(0).i32(0);
  if (version > 57) b.i32(0x41);
  if (version > 58) b.i32(4);
  if (version > 60) b.i8(0).i32(static_cast<int64_t>(extra.size())).raw(extra);
  return B().i32(version).i32(static_cast<int64_t>(b.s.size()) + 1).i8(100).raw(b.s).s;
}

TEST_F(P2pCmdTest, HandshakeReaderByVersion) {
  struct Case {
    int version;
    std::string extra;
    uint32_t capability;
  } cases[] = {{62, "", 0x41},
               {62, "seven b", 0x41},
               {62, std::string(300, 'x'), 0x41},
               {61, "", 0x41},
               {59, "", 0x41},
               {58, "", 0x41},
               {55, "", 0},
               {52, "", 0}};
  for (const Case &c : cases) {
    std::string bytes = peer_handshake(c.version, c.extra);
    HANDSHAKE_CMD cmd;
    ASSERT_EQ(extract_handshake_cmd(bytes.data(), static_cast<uint32_t>(bytes.size()), &cmd), 0)
        << c.version << " extra " << c.extra.size();
    EXPECT_EQ(std::string(reinterpret_cast<char *>(cmd._gcid), 20), kGcid);
    EXPECT_EQ(cmd._file_size, 123456789u);
    // Built from a plain char pointer, so this also requires the reader to leave a terminator
    // after the 16 bytes.
    EXPECT_EQ(std::string(cmd._peerid), kPeer);
    EXPECT_STREQ(cmd._address, "192.168.1.9");
    EXPECT_EQ(cmd._tcp_port, 3077u);
    EXPECT_EQ(cmd._capability, c.capability) << c.version;
    // Versions up to 60 do not send the last group, so there is no extra length to compare.
    if (c.version > 60) {
      EXPECT_EQ(cmd._extra_len, c.extra.size());
    }
  }
  // What this program writes reads back as written.
  HANDSHAKE_CMD hs{};
  hs._connection_id = 0x81234567u;
  memcpy(hs._gcid, kGcid.data(), 20);
  hs._file_size = 99;
  memcpy(hs._peerid, kPeer.data(), 16);
  strcpy(hs._address, "127.0.0.1");
  hs._tcp_port = 4000;
  char *buffer = nullptr;
  uint32_t length = 0;
  // Built for TCP, where there is no reserve, so the buffer can go to the reader from its first
  // byte.
  ASSERT_EQ(build_handshake_cmd(&buffer, &length, &tcp_, &hs), 0);
  HANDSHAKE_CMD back;
  EXPECT_EQ(extract_handshake_cmd(buffer, length, &back), 0);
  EXPECT_EQ(back._connection_id, 0x81234567u);
  // The test sets no capability in hs; 105 is what the builder test above expects on the wire too.
  EXPECT_EQ(back._capability, 105u);
  EXPECT_EQ(back._extra_len, 0u);
  // Every truncation of it is malformed.
  for (uint32_t cut = 0; cut < length; ++cut) {
    // The bytes past the cut are still in the buffer, so the reader has to go by the length it is
    // given.
    EXPECT_EQ(extract_handshake_cmd(buffer, cut, &back), P2P_ERR_MALFORMED) << cut;
  }
  ptl_free_cmd_buffer(buffer);
  // Wrong counts.
  std::string bad = peer_handshake(62, "", 17);
  HANDSHAKE_CMD cmd;
  EXPECT_EQ(extract_handshake_cmd(bad.data(), static_cast<uint32_t>(bad.size()), &cmd),
            P2P_ERR_MALFORMED);
  // The count agrees with the bytes sent, so the refusal comes from the address being too long,
  // not from data running out.
  bad = peer_handshake(62, "", 16, "an address of 24 chars!!");
  EXPECT_EQ(extract_handshake_cmd(bad.data(), static_cast<uint32_t>(bad.size()), &cmd),
            P2P_ERR_MALFORMED);
}

TEST_F(P2pCmdTest, HandshakeResponseResultsAndPeerIdCount) {
  auto resp = [](int version, int result, int peerid_len) {
    B b;
    b.i8(result).i32(peerid_len).raw(std::string(static_cast<size_t>(peerid_len), 'P'));
    b.i32(339967).i64(0).i64(0).i8(1).i32(0).i32(0).i32(0).i32(0).i32(7).i32(4).i8(0).i32(2);
    b.raw("ab");
    return B().i32(version).i32(static_cast<int64_t>(b.s.size()) + 1).i8(101).raw(b.s).s;
  };
  struct Case {
    int version, result, peerid_len;
    // The two rows with a 17-byte peer id fix the order of the checks: a nonzero result is
    // reported before the peer id count is looked at, and only result 0 gets as far as the
    // malformed count.
    int32_t want;
  } cases[] = {{62, 0, 16, 0},
               {62, 106, 16, P2P_ERR_HANDSHAKE_BUSY},
               {62, 1, 16, P2P_ERR_HANDSHAKE_REFUSED},
               {62, 106, 17, P2P_ERR_HANDSHAKE_BUSY},  // nothing read after the result
               {62, 0, 17, P2P_ERR_MALFORMED}};
  for (const Case &c : cases) {
    std::string bytes = resp(c.version, c.result, c.peerid_len);
    HANDSHAKE_RESP_CMD cmd;
    EXPECT_EQ(extract_handshake_resp_cmd(bytes.data(), static_cast<uint32_t>(bytes.size()), &cmd),
              c.want)
        << c.result << " " << c.peerid_len;
    if (c.want == 0) {
      EXPECT_EQ(cmd._public_flag, 1);
      EXPECT_EQ(cmd._capability, 7u);
    }
  }
}

TEST_F(P2pCmdTest, InterestedResponseEntries) {
  B b;
  b.i8(0).i32(3).i8(0x00);                                  // {0, 0}
  // The low half of the first byte is the number of start bytes and the high half the number of
  // length bytes. 0x32 means 2 then 3, so 34 12 gives 0x1234 and 01 02 03 gives 0x030201; 0x00 has
  // no bytes at all and 0x88 has 8 of each.
  b.i8(0x32).i8(0x34).i8(0x12).i8(0x01).i8(0x02).i8(0x03);  // start 0x1234, length 0x030201
  b.i8(0x88).i64(1ull << 40).i64(7);                        // full width
  std::string bytes = B().i32(62).i32(static_cast<int64_t>(b.s.size()) + 1).i8(103).raw(b.s).s;
  INTERESTED_RESP_CMD cmd;
  ASSERT_EQ(extract_interested_resp_cmd(bytes.data(), static_cast<uint32_t>(bytes.size()), &cmd),
            0);
  ASSERT_EQ(cmd._range_count, 3);
  uint64_t want[3][2] = {{0, 0}, {0x1234, 0x030201}, {1ull << 40, 7}};
  for (auto &w : want) {
    // Starting from 1 shows that the reader writes the zeros of the {0, 0} entry itself.
    uint64_t start = 1, length = 1;
    // Each call moves the cursor and lowers the bytes left, so the entries must be read in order.
    ASSERT_EQ(p2p_read_range_entry(&cmd._cursor, &cmd._left, &start, &length), 0);
    EXPECT_EQ(start, w[0]);
    EXPECT_EQ(length, w[1]);
  }
  // An entry cut short is the byte reader's 1424; a missing count is malformed.
  char *cursor = bytes.data() + 15;  // the 0x32 entry
  // The entry needs 6 bytes. With 4, the first byte and the 2 start bytes fit, and the length has
  // 1 of its 3.
  int32_t left = 4;
  uint64_t s = 0, l = 0;
  EXPECT_EQ(p2p_read_range_entry(&cursor, &left, &s, &l), P2P_ERR_FIELD_SHORT);
  // The count takes bytes 10 to 13, so 12 bytes hold only half of it.
  EXPECT_EQ(extract_interested_resp_cmd(bytes.data(), 12, &cmd), P2P_ERR_MALFORMED);
}

TEST_F(P2pCmdTest, RequestResponseByVersionAndHeaderChecks) {
  std::string data(100, 'd');
  // The declared body is 139 bytes, but the string stops after the data length, 22 bytes in: the
  // reader must succeed without the data having arrived.
  std::string v62 = B().i32(62).i32(1 + 1 + 12 + 100 + 25).i8(107).i8(0).i64(16384).i32(100).s;
  // Version 53 sends neither position nor length, so the data size has to come from the header:
  // 102 less the type and result bytes.
  std::string v53 = B().i32(53).i32(2 + 100).i8(107).i8(0).s;
  std::string refused = B().i32(62).i32(2).i8(107).i8(3).s;
  REQUEST_RESP_CMD cmd;
  ASSERT_EQ(extract_request_resp_cmd(v62.data(), static_cast<uint32_t>(v62.size()), &cmd), 0);
  EXPECT_EQ(cmd._position, 16384u);
  EXPECT_EQ(cmd._data_len, 100u);
  ASSERT_EQ(extract_request_resp_cmd(v53.data(), static_cast<uint32_t>(v53.size()), &cmd), 0);
  EXPECT_EQ(cmd._data_len, 100u);  // the body length minus 2
  EXPECT_EQ(extract_request_resp_cmd(refused.data(), 10, &cmd), P2P_ERR_REQUEST_REFUSED);
  // Cut at 15, the 8-byte position that begins at byte 10 has only 5 bytes.
  EXPECT_EQ(extract_request_resp_cmd(v62.data(), 15, &cmd), P2P_ERR_MALFORMED);

  struct Case {
    int32_t version, body;
    // The edges of what is accepted: version 51 and up, and a body from 1, the type byte alone, to
    // 65528, which with the 8 header bytes makes 65536. Negative values must be refused before
    // they are used as unsigned sizes; a body of -9 plus 8 would wrap to a huge total.
    int32_t want;
  } headers[] = {{62, 1, 0},      {51, 1, 0},  {50, 1, -1},  {62, 65528, 0},
                 {62, 65529, -1}, {62, 0, -1}, {62, -9, -1}, {-1, 5, -1}};
  for (const Case &c : headers) {
    std::string h = B().i32(c.version).i32(c.body).i8(105).s;
    P2P_CMD_HEADER out;
    uint32_t total = 0;
    // The check is given no length, so a caller must already hold the whole header.
    EXPECT_EQ(p2p_check_cmd_header(h.data(), &out, &total), c.want) << c.version << " " << c.body;
    if (c.want == 0) {
      EXPECT_EQ(total, static_cast<uint32_t>(c.body) + 8);
    }
  }
}

}  // namespace p2p_cmd_test
}  // namespace
