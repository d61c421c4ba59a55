// Server messages: the cipher against OpenSSL, its edge cases, and the field writers.
#include "res_query/server_message.h"

#include <gtest/gtest.h>

#include <string>

#include "server_message_fixture.h"

namespace {
namespace server_message_test {

using qvtest::MsgBuilder;

std::string encrypt_ours(std::string plain) {
  std::string buffer = plain + std::string(16, '\0');
  uint32_t length = static_cast<uint32_t>(plain.size());
  EXPECT_EQ(aes_encrypt(buffer.data(), static_cast<uint32_t>(buffer.size()), &length), 0);
  buffer.resize(length);
  return buffer;
}

TEST(ServerMessageTest, EncryptionMatchesOpenSslForEveryPaddingLength) {
  for (size_t body = 0; body <= 40; ++body) {
    std::string plain =
        qvtest::long_message(54, 7 + static_cast<uint32_t>(body), 2001, std::string(body, 'x'));
    std::string ours = encrypt_ours(plain);
    EXPECT_EQ(ours, qvtest::openssl_encrypt(plain)) << body;
    EXPECT_EQ(qvtest::openssl_decrypt(ours),
              plain.substr(0, 8) + ours.substr(8, 4) + plain.substr(12))
        << body;
    uint32_t length = static_cast<uint32_t>(ours.size());
    ASSERT_EQ(aes_decrypt(ours.data(), &length), 0);
    EXPECT_EQ(ours.substr(12, length - 12), plain.substr(12));
  }
}

TEST(ServerMessageTest, PaddingEdgeCases) {
  // 16 plain bytes after offset 12: a whole padding block, length word 32, 44 bytes.
  std::string plain = qvtest::short_message(65, 1, 59, std::string(15, 'a'));
  std::string ours = encrypt_ours(plain);
  ASSERT_EQ(ours.size(), 44u);
  EXPECT_EQ(qvtest::MsgReader(ours, 8).i32(), 32);
  // 5 plain bytes: one block ending in eleven bytes of value 11.
  plain = qvtest::short_message(65, 2, 59, std::string(4, 'b'));
  ours = encrypt_ours(plain);
  ASSERT_EQ(ours.size(), 28u);
  uint32_t length = 28;
  ASSERT_EQ(aes_decrypt(ours.data(), &length), 0);
  EXPECT_EQ(length, 17u);
  EXPECT_EQ(ours.substr(17), std::string(11, '\x0b'));
  // Consecutive sequence numbers give different ciphertexts for the same body.
  std::string a = encrypt_ours(qvtest::long_message(54, 10, 2001, "same"));
  std::string b = encrypt_ours(qvtest::long_message(54, 11, 2001, "same"));
  EXPECT_NE(a.substr(12), b.substr(12));
}

TEST(ServerMessageTest, DecryptTakesOddLengthsAsPlainAndRefusesBadPadding) {
  std::string plain(40, 'p');  // 40 - 12 = 28: not whole blocks
  std::string copy = plain;
  uint32_t length = 40;
  EXPECT_EQ(aes_decrypt(copy.data(), &length), 0);
  EXPECT_EQ(length, 40u);
  EXPECT_EQ(copy, plain);
  std::string empty(12, 'e');
  length = 12;
  EXPECT_EQ(aes_decrypt(empty.data(), &length), -1);
  EXPECT_EQ(aes_decrypt(nullptr, &length), -1);
  // Last plaintext byte 0 or 17: a bad padding.
  for (char last : {'\x00', '\x11'}) {
    std::string msg = qvtest::long_message(54, 3, 2002, std::string(7, 'z') + last);
    ASSERT_EQ((msg.size() - 12) % 16, 0u);
    // Encrypt the 16 plain bytes as they are (no padding added) with our block cipher path:
    // OpenSSL's padding would make them valid, so pad-less output comes from ours with one
    // block cut off.
    std::string enc = encrypt_ours(msg);
    enc.resize(enc.size() - 16);  // drops the padding block: the last byte is now `last`
    length = static_cast<uint32_t>(enc.size());
    EXPECT_EQ(aes_decrypt(enc.data(), &length), -1) << static_cast<int>(last);
  }
}

TEST(ServerMessageTest, EncryptRefusesSmallBuffers) {
  std::string msg = qvtest::long_message(54, 1, 2001, "abc");
  uint32_t length = static_cast<uint32_t>(msg.size());
  EXPECT_EQ(aes_encrypt(msg.data(), static_cast<uint32_t>(msg.size()) + 15, &length), -1);
  EXPECT_EQ(aes_encrypt(nullptr, 100, &length), -1);
  EXPECT_EQ(server_msg_encrypted_length(0), 28u);
  EXPECT_EQ(server_msg_encrypted_length(15), 28u);
  EXPECT_EQ(server_msg_encrypted_length(16), 44u);
}

TEST(ServerMessageTest, SequenceCountersAreSeparateAndConsecutive) {
  uint32_t a = server_msg_next_seq(SERVER_MSG_SEQ_TRACKER);
  uint32_t b = server_msg_next_seq(SERVER_MSG_SEQ_TRACKER);
  EXPECT_EQ(b, a + 1);
  uint32_t c = server_msg_next_seq(SERVER_MSG_SEQ_CDN_MANAGER);
  EXPECT_EQ(server_msg_next_seq(SERVER_MSG_SEQ_TRACKER), b + 1);
  EXPECT_EQ(server_msg_next_seq(SERVER_MSG_SEQ_CDN_MANAGER), c + 1);
}

TEST(ServerMessageTest, HeaderAndBlobWritersAreByteExact) {
  char buffer[64] = {};
  char *cursor = buffer;
  int32_t left = sizeof(buffer);
  ASSERT_EQ(sm_set_long_header(&cursor, &left, 54, 0x01020304, 0x30, 2001), 0);
  ASSERT_EQ(sm_set_blob(&cursor, &left, "ab", 2), 0);
  ASSERT_EQ(sm_set_blob(&cursor, &left, nullptr, 0), 0);
  std::string expected = MsgBuilder()
                             .i32(54)
                             .i32(0x01020304)
                             .i32(0x30)
                             .i32(0)
                             .i16(0)
                             .i16(2001)
                             .blob("ab")
                             .blob("")
                             .str();
  EXPECT_EQ(std::string(buffer, static_cast<size_t>(cursor - buffer)), expected);
  char tight[5];
  cursor = tight;
  left = 5;
  EXPECT_EQ(sm_set_blob(&cursor, &left, "ab", 2), QV_ERR_BUFFER_NOT_ENOUGH);
  EXPECT_EQ(left, 5);
}

}  // namespace server_message_test
}  // namespace
