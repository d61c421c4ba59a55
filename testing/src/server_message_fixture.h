// The far end of the engine's server messages, for tests: a reader and a builder of their
// little-endian fields, and the message cipher (key MD5 of the first 8 bytes, AES-128-ECB with
// PKCS#7 padding over everything from offset 12) done with OpenSSL, so the engine's own code is
// checked against an independent implementation. Header only: its users link OpenSSL::Crypto.
#pragma once
#include <openssl/evp.h>
#include <openssl/md5.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

namespace qvtest {

// Reads fields in order; every read past the end throws, so a test sees a short message.
class MsgReader {
 public:
  explicit MsgReader(const std::string &data, size_t at = 0) : data_(data), at_(at) {}
  int64_t i8() { return static_cast<int8_t>(take(1)[0]); }
  int64_t i16() { return static_cast<int16_t>(le(2)); }
  int64_t i32() { return static_cast<int32_t>(le(4)); }
  uint32_t u32() { return static_cast<uint32_t>(le(4)); }
  uint64_t i64() { return le(8); }
  std::string bytes(size_t n) { return take(n); }
  std::string blob() {
    int64_t n = i32();
    if (n < 0) throw std::runtime_error("negative blob count");
    return take(static_cast<size_t>(n));
  }
  size_t left() const { return data_.size() - at_; }
  size_t at() const { return at_; }

 private:
  std::string take(size_t n) {
    if (n > left()) throw std::runtime_error("read past the end");
    std::string out = data_.substr(at_, n);
    at_ += n;
    return out;
  }
  uint64_t le(size_t n) {
    std::string b = take(n);
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i)
      v |= static_cast<uint64_t>(static_cast<uint8_t>(b[i])) << (8 * i);
    return v;
  }
  std::string data_;
  size_t at_;
};

// Appends fields.
class MsgBuilder {
 public:
  MsgBuilder &i8(int64_t v) { return le(static_cast<uint64_t>(v), 1); }
  MsgBuilder &i16(int64_t v) { return le(static_cast<uint64_t>(v), 2); }
  MsgBuilder &i32(int64_t v) { return le(static_cast<uint64_t>(v), 4); }
  MsgBuilder &i64(uint64_t v) { return le(v, 8); }
  MsgBuilder &bytes(const std::string &b) {
    out_ += b;
    return *this;
  }
  MsgBuilder &blob(const std::string &b) {
    i32(static_cast<int64_t>(b.size()));
    return bytes(b);
  }
  const std::string &str() const { return out_; }
  size_t size() const { return out_.size(); }

 private:
  MsgBuilder &le(uint64_t v, size_t n) {
    for (size_t i = 0; i < n; ++i) out_ += static_cast<char>((v >> (8 * i)) & 0xFF);
    return *this;
  }
  std::string out_;
};

// Long header (20 bytes) and short header (13 bytes) in front of a body; the length word counts
// everything after offset 12.
inline std::string long_message(int32_t version, uint32_t seq, int16_t command,
                                const std::string &body) {
  MsgBuilder m;
  m.i32(version).i32(seq).i32(static_cast<int64_t>(8 + body.size())).i32(0).i16(0).i16(command);
  return m.str() + body;
}
inline std::string short_message(int32_t version, uint32_t seq, int8_t command,
                                 const std::string &body) {
  MsgBuilder m;
  m.i32(version).i32(seq).i32(static_cast<int64_t>(1 + body.size())).i8(command);
  return m.str() + body;
}

inline std::string message_key(const std::string &message) {
  unsigned char key[16];
  EVP_Digest(message.data(), 8, key, nullptr, EVP_md5(), nullptr);
  return std::string(reinterpret_cast<char *>(key), 16);
}

// OpenSSL's encryption of a plain message: the length word becomes the ciphertext's length.
inline std::string openssl_encrypt(const std::string &plain) {
  std::string key = message_key(plain);
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr,
                     reinterpret_cast<const unsigned char *>(key.data()), nullptr);
  std::string out(plain.size() - 12 + 16, '\0');
  int n = 0;
  int tail = 0;
  EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char *>(out.data()), &n,
                    reinterpret_cast<const unsigned char *>(plain.data() + 12),
                    static_cast<int>(plain.size() - 12));
  EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char *>(out.data()) + n, &tail);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<size_t>(n + tail));
  std::string head = plain.substr(0, 12);
  uint32_t len = static_cast<uint32_t>(out.size());
  for (int i = 0; i < 4; ++i) head[8 + i] = static_cast<char>((len >> (8 * i)) & 0xFF);
  return head + out;
}

// OpenSSL's decryption; throws on a bad padding or a length that is no whole block.
inline std::string openssl_decrypt(const std::string &message) {
  if (message.size() < 28 || (message.size() - 12) % 16 != 0) {
    throw std::runtime_error("not an encrypted message");
  }
  std::string key = message_key(message);
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  EVP_DecryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr,
                     reinterpret_cast<const unsigned char *>(key.data()), nullptr);
  std::string out(message.size(), '\0');
  int n = 0;
  int tail = 0;
  EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char *>(out.data()), &n,
                    reinterpret_cast<const unsigned char *>(message.data() + 12),
                    static_cast<int>(message.size() - 12));
  int ok = EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char *>(out.data()) + n, &tail);
  EVP_CIPHER_CTX_free(ctx);
  if (ok != 1) throw std::runtime_error("bad padding");
  out.resize(static_cast<size_t>(n + tail));
  return message.substr(0, 12) + out;
}

}  // namespace qvtest
