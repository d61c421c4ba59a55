// The transfer layer's datagrams: every builder against bytes written out by hand, every reader
// against each truncation of a well-formed datagram, and the dispatcher's refusals.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "common/mempool_old.h"
#include "p2p_transfer_layer/ptl_cmd_builder.h"
#include "p2p_transfer_layer/ptl_cmd_extractor.h"
#include "p2p_transfer_layer/ptl_internal.h"

namespace {
namespace ptl_cmd_test {

// Both ids must stay exactly 16 characters long: the tests copy 16 bytes with memcpy, and the
// expected datagrams put 10000000, a little-endian 16, in front of each id.
const char kId[] = "ABCDEFGHIJKLMNOP";
const char kId2[] = "PEERBBBBBBBB003V";

// Hex digits (spaces ignored) to bytes; "<id>" and "<id2>" stand for the two peer ids.
std::string bytes(std::string hex) {
  std::string out;
  for (size_t i = 0; i < hex.size();) {
    // The order of the two id checks does not matter, since the fourth character differs: "<id2>"
    // gives "<id2", which is not equal to "<id>".
    if (hex.compare(i, 4, "<id>") == 0) {
      out += kId;
      i += 4;
    } else if (hex.compare(i, 5, "<id2>") == 0) {
      out += kId2;
      i += 5;
    } else if (hex[i] == ' ') {
      ++i;
    } else {
      // Digits are taken in pairs from the current position, so each group needs an even number of
      // them. In "123 4" the second pair would be "3 ", which stoi reads as 3. A character that is
      // not a hex digit at the start of a pair makes stoi throw.
      out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
      i += 2;
    }
  }
  return out;
}

// Runs a builder (a call that writes b and n) and gives its bytes.
#define BUILT(call)             \
  ([&] {                        \
    char *b = nullptr;          \
    uint32_t n = 0;             \
    EXPECT_EQ(call, 0);         \
    std::string out(b, n);      \
    qv_free(b);                 \
    return out;                 \
  }())

// Fields that a case leaves unset are zero through the braces of its initialiser, which is where
// the runs of 00 in the expected bytes come from.
TEST(PtlCmdBuilder, EveryCommandMatchesHandWrittenBytes) {
  GET_PEERSN_CMD peersn{};
  memcpy(peersn._peerid, kId, 16);
  // The names b and n are the locals that BUILT declares inside its lambda, so the call must spell
  // them this way. The expected bytes are the version, 0x3b or 59, as four little-endian bytes,
  // then one command byte, then the counted id.
  EXPECT_EQ(BUILT(ptl_build_get_peersn_cmd(&b, &n, &peersn)),
            bytes("3b000000 00 10000000 <id>"));
  GET_MYSN_CMD mysn{};
  memcpy(mysn._peerid, kId, 16);
  EXPECT_EQ(BUILT(ptl_build_get_mysn_cmd(&b, &n, &mysn)),
            bytes("3b000000 01 10000000 <id> 00000000"));
  // The flag decides the length: with 0 the datagram ends after the flag, and with 1 a second
  // counted id follows it.
  mysn._leaving = 1;
  memcpy(mysn._left_peerid, kId2, 16);
  EXPECT_EQ(BUILT(ptl_build_get_mysn_cmd(&b, &n, &mysn)),
            bytes("3b000000 01 10000000 <id> 01000000 10000000 <id2>"));
  PING_SN_CMD ping{};
  memcpy(ping._peerid, kId, 16);
  EXPECT_EQ(BUILT(ptl_build_ping_sn_cmd(&b, &n, &ping)),
            bytes("3b000000 02 10000000 <id> 00000000 0000 00000000 00000000"));
  ICALLSOMEONE_CMD icall{};
  memcpy(icall._peerid, kId, 16);
  memcpy(icall._remote_peerid, kId2, 16);
  icall._virtual_port = 0x1234;
  EXPECT_EQ(BUILT(ptl_build_icallsomeone_cmd(&b, &n, &icall)),
            bytes("3b000000 03 10000000 <id> 10000000 <id2> 3412 00000000 0000 00000000 "
                  "00000000"));
  PUNCH_HOLE_CMD punch{};
  memcpy(punch._peerid, kId, 16);
  punch._own_virtual_port = 0x1234;
  punch._remote_virtual_port = 0x5678;
  EXPECT_EQ(BUILT(ptl_build_punch_hole_cmd(&b, &n, &punch)),
            bytes("3b000000 05 10000000 <id> 3412 7856"));
  BROKER2_REQ_CMD broker{};
  broker._broker_seq = 0x12345678;
  broker._ip = 0x0100007F;  // 127.0.0.1 in network order
  broker._tcp_port = 1080;
  memcpy(broker._peerid, kId, 16);
  // The address already lies in memory as 7f 00 00 01 and goes out in that order, while the port
  // is written low byte first: 1080 is 0x0438, hence 3804.
  EXPECT_EQ(BUILT(ptl_build_broker2_req_cmd(&b, &n, &broker)),
            bytes("3b000000 82 78563412 7f000001 3804 10000000 <id>"));
  UDP_BROKER_REQ_CMD udp{};
  udp._broker_seq = 0x12345678;
  udp._ip = 0x0100007F;
  udp._udp_port = 3027;
  memcpy(udp._remote_peerid, kId2, 16);
  memcpy(udp._peerid, kId, 16);
  // The remote id comes before the sender's own here, the reverse of the order in the 03 command
  // above.
  EXPECT_EQ(BUILT(ptl_build_udp_broker_req_cmd(&b, &n, &udp)),
            bytes("3b000000 86 78563412 7f000001 d30b 10000000 <id2> 10000000 <id>"));
  TRANSFER_LAYER_CONTROL_RESP_CMD resp{1};
  // This command has a length between version and command byte. It counts what follows it: one
  // command byte and a four-byte result make 5.
  EXPECT_EQ(BUILT(ptl_build_transfer_layer_control_resp_cmd(&b, &n, &resp)),
            bytes("3b000000 05000000 85 01000000"));

  // Command 132 ends with the FNV-1a hash of its first 13 bytes.
  TRANSFER_LAYER_CONTROL_CMD control{0x12345678, 0};
  // The length 0d counts the bytes after itself, 1 for the command, 4 for the sequence and 8 for
  // the hash. That it equals the 13 bytes hashed here is a coincidence.
  std::string head = bytes("3b000000 0d000000 84 78563412");
  uint64_t hash = 0xcbf29ce484222325ull;
  // The cast matters where char is signed: 0x84 would otherwise be sign-extended and flip the
  // upper 56 bits of the hash. The multiplication is meant to wrap at 64 bits.
  for (char c : head) hash = (hash ^ static_cast<uint8_t>(c)) * 0x100000001b3ull;
  std::string tail;
  // The hash is appended low byte first, like the other integers of the datagram.
  for (int i = 0; i < 8; ++i) tail.push_back(static_cast<char>(hash >> (8 * i)));
  EXPECT_EQ(BUILT(ptl_build_transfer_layer_control_cmd(&b, &n, &control)), head + tail);
  // Published FNV-1a test vectors.
  EXPECT_EQ(ptl_header_hash("", 0), 0xcbf29ce484222325ull);
  EXPECT_EQ(ptl_header_hash("a", 1), 0xaf63dc4c8601ec8cull);
}

// One row of the truncation table. The lambda in read hides the command struct's type, so that
// readers with different outputs fit one signature; shortage is the code expected for any length
// below the full one.
struct ReaderCase {
  const char *name;
  std::string datagram;
  std::function<int32_t(const char *, uint32_t)> read;
  int32_t shortage;
};

TEST(PtlCmdExtractor, EveryTruncationIsRefusedWithItsCode) {
  const std::vector<ReaderCase> cases = {
      {"someone calls you",
       bytes("3b000000 04 10000000 <id> 7f000001 d30b 3412 00000000 d40b d50b"),
       [](const char *d, uint32_t n) {
         // The parsed struct is dropped, because this table checks return codes only.
         SOMEONECALLYOU_CMD c;
         return ptl_extract_someonecallyou_cmd(d, n, &c);
       },
       -1},
      {"punch hole", bytes("3b000000 05 10000000 <id> 3412 7856"),
       [](const char *d, uint32_t n) {
         PUNCH_HOLE_CMD c;
         return ptl_extract_punch_hole_cmd(d, n, &c);
       },
       -1},
      {"logout", bytes("3b000000 0b 10000000 <id>"),
       [](const char *d, uint32_t n) {
         SN2NN_LOGOUT_CMD c;
         return ptl_extract_sn2nn_logout_cmd(d, n, &c);
       },
       -1},
      {"tcp broker", bytes("3b000000 83 78563412 7f000001 3804"),
       [](const char *d, uint32_t n) {
         BROKER2_CMD c;
         return ptl_extract_broker2_cmd(d, n, &c);
       },
       -1},
      {"udp broker", bytes("3b000000 87 78563412 7f000001 d30b 10000000 <id>"),
       [](const char *d, uint32_t n) {
         UDP_BROKER_CMD c;
         return ptl_extract_udp_broker_cmd(d, n, &c);
       },
       -1},
      {"i call someone response",
       bytes("3b000000 fc 10000000 <id> 10000000 <id2> 01 7f000001 d30b 3412 00000000 d40b d50b"),
       [](const char *d, uint32_t n) {
         ICALLSOMEONE_RESP_CMD c;
         return ptl_extract_icallsomeone_resp_cmd(d, n, &c);
       },
       -1},
      {"ping response", bytes("3b000000 fd 10000000 <id>"),
       [](const char *d, uint32_t n) {
         PING_SN_RESP_CMD c;
         return ptl_extract_ping_sn_resp_cmd(d, n, &c);
       },
       -1},
      {"my super node", bytes("3b000000 fe 00 01 0000 01000000 10000000 <id> 7f000001 d30b"),
       [](const char *d, uint32_t n) {
         GET_MYSN_RESP_CMD c;
         return ptl_extract_get_mysn_resp_cmd(d, n, &c);
       },
       -1},
      {"peer super node",
       bytes("3b000000 ff 00 01 00000000 10000000 <id> 7f000001 d30b 10000000 <id2> 00000000"),
       [](const char *d, uint32_t n) {
         // A short datagram gives 11276 from this reader, where the other rows expect -1.
         GET_PEERSN_RESP_CMD c;
         return ptl_extract_get_peersn_resp_cmd(d, n, &c);
       },
       11276},
      {"control", bytes("3b000000 0d000000 84 78563412 0102030405060708"),
       [](const char *d, uint32_t n) {
         // The hash bytes simply count from 01 to 08 and the full datagram must still read as 0,
         // so this row pins the layout and not the hash value.
         TRANSFER_LAYER_CONTROL_CMD c;
         return ptl_extract_transfer_layer_control_cmd(d, n, &c);
       },
       -1},
      {"control response", bytes("3b000000 05000000 85 01000000"),
       [](const char *d, uint32_t n) {
         TRANSFER_LAYER_CONTROL_RESP_CMD c;
         return ptl_extract_transfer_layer_control_resp_cmd(d, n, &c);
       },
       -1},
  };
  for (const ReaderCase &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.read(c.datagram.data(), static_cast<uint32_t>(c.datagram.size())), 0);
    for (size_t len = 0; len < c.datagram.size(); ++len) {
      // The prefix is copied so that the removed bytes are out of reach; in the full buffer, a
      // reader that ignored its length would still find valid data.
      std::string cut = c.datagram.substr(0, len);
      EXPECT_EQ(c.read(cut.data(), static_cast<uint32_t>(len)), c.shortage) << "length " << len;
    }
  }
}

TEST(PtlCmdExtractor, FieldsAndTheirEdgeCases) {
  // A version-58 node sends no third port.
  std::string v58 =
      bytes("3a000000 fc 10000000 <id> 10000000 <id2> 01 7f000001 d30b 3412 00000000 d40b");
  ICALLSOMEONE_RESP_CMD icall;
  // The version decides whether 60 bytes are enough: they are a whole datagram for version 58, but
  // the version 59 one in the table above has 62 and is refused when cut to 60. ASSERT stops the
  // test here, since the fields below are filled only on success.
  ASSERT_EQ(ptl_extract_icallsomeone_resp_cmd(v58.data(), v58.size(), &icall), 0);
  EXPECT_EQ(icall._udp_port, 3027);
  EXPECT_EQ(icall._virtual_port, 0x1234);
  EXPECT_EQ(icall._udp_port2, 3028);
  // The struct was not initialised, so the reader itself has to write this 0 for the absent port.
  EXPECT_EQ(icall._udp_port3, 0);
  EXPECT_EQ(icall._ip, 0x0100007Fu);
  // A count of 0 carries no super node and is not the reader's to refuse.
  std::string none = bytes("3b000000 fe 00 01 0000 00000000");
  GET_MYSN_RESP_CMD mysn;
  EXPECT_EQ(ptl_extract_get_mysn_resp_cmd(none.data(), none.size(), &mysn), 0);
  EXPECT_EQ(mysn._count, 0);
  // A wrong id count is -1 wherever it is.
  std::string count15 = bytes("3b000000 fd 0f000000 <id>");
  PING_SN_RESP_CMD ping;
  // The count says 15 while all 16 id bytes are present, so the datagram has its full length and
  // only the count is wrong.
  EXPECT_EQ(ptl_extract_ping_sn_resp_cmd(count15.data(), count15.size(), &ping), -1);
  std::string peersn15 =
      bytes("3b000000 ff 00 01 00000000 0f000000 <id> 7f000001 d30b 10000000 <id2> 00000000");
  GET_PEERSN_RESP_CMD peersn;
  // This reader's shortage code is 11276, so -1 here shows that a bad count is told apart from
  // missing bytes.
  EXPECT_EQ(ptl_extract_get_peersn_resp_cmd(peersn15.data(), peersn15.size(), &peersn), -1);
}

TEST(PtlCmdHandler, VersionTypeAndShortDatagrams) {
  // Version 0x31 is 49. Command 05 is a known one, so the refusal with 17708 comes from the
  // version, while the next two cases have version 59 and fail on the command with 17808.
  std::string old = bytes("31000000 05 00");
  EXPECT_EQ(ptl_handle_recv_cmd(old.data(), old.size(), 0x0100007F, 1), 17708);
  std::string unknown = bytes("3b000000 c8 00");
  EXPECT_EQ(ptl_handle_recv_cmd(unknown.data(), unknown.size(), 0x0100007F, 1), 17808);
  std::string sent_only = bytes("3b000000 82 00");  // a request this node only sends
  EXPECT_EQ(ptl_handle_recv_cmd(sent_only.data(), sent_only.size(), 0x0100007F, 1), 17808);
  // These two commands are accepted and return 0, unlike the unknown c8 above.
  for (const char *ignored : {"3b000000 09 00", "3b000000 6f 00"}) {
    std::string d = bytes(ignored);
    EXPECT_EQ(ptl_handle_recv_cmd(d.data(), d.size(), 0x0100007F, 1), 0);
  }
  // Four bytes hold a version but no command byte. The result is 0 and not 17708, although version
  // 0 is older than the refused 49, so the length has to be checked before the version.
  std::string four = bytes("00000000");
  EXPECT_EQ(ptl_handle_recv_cmd(four.data(), four.size(), 0x0100007F, 1), 0);
}

}  // namespace ptl_cmd_test
}  // namespace

#undef BUILT
