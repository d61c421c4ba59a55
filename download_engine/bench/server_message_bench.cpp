// Building, encrypting and decrypting a server-hub query (command 2001, about 140 bytes) with
// our writers, MD5 and AES beside the same writers with OpenSSL's EVP doing the MD5 key and the
// AES-128-ECB cipher with PKCS#7 padding, in one run.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstring>

#include "common/qv_bytebuffer.h"
#include "res_query/server_message.h"

namespace {

// Each timed round builds a query under a new sequence number, encrypts it and decrypts it again.
// Both benchmarks call the same build, so they differ only in the key and cipher steps. The last
// decrypted byte goes to DoNotOptimize, which keeps the compiler from dropping the work.
const char kUrl[] = "http://example.com/films/2013/some-film-name.mkv";

// The 2001 fields from offset 12 on, written with the cursor writers. The total.
uint32_t build(char *buffer, uint32_t seq) {
  int32_t url_len = static_cast<int32_t>(sizeof(kUrl) - 1);
  // The body length is fixed before anything is written, since it goes into the header. It counts
  // the URL three times: with 48 characters, 60 + 96 + 16 + 48 + 8 = 228, and the 12 bytes ahead
  // of it make 240. A field added below must be added here too, as left starts at exactly this
  // total.
  int32_t length = 60 + 2 * url_len + 16 + url_len + 8;
  char *cursor = buffer;
  int32_t left = 12 + length;
  sm_set_long_header(&cursor, &left, SERVER_MSG_VERSION_LONG, seq, length, 2001);
  qv_set_int8(&cursor, &left, 2);
  sm_set_blob(&cursor, &left, kUrl, url_len);
  qv_set_int32_to_lt(&cursor, &left, 0);
  qv_set_int64_to_lt(&cursor, &left, 0);
  sm_set_blob(&cursor, &left, kUrl, url_len);
  qv_set_int32_to_lt(&cursor, &left, 20);
  qv_set_int8(&cursor, &left, 20);
  sm_set_blob(&cursor, &left, "020000000001003V", 16);
  sm_set_ipv4(&cursor, &left, 0x0500000A);
  qv_set_int8(&cursor, &left, 0x6A);
  qv_set_int32_to_lt(&cursor, &left, 1);
  qv_set_int8(&cursor, &left, 0);
  sm_set_blob(&cursor, &left, kUrl, url_len);
  sm_set_blob(&cursor, &left, "12345678", 8);
  qv_set_int32_to_lt(&cursor, &left, 0x10000000);
  return static_cast<uint32_t>(12 + length);
}

void BM_Ours(benchmark::State &state) {
  char buffer[512];
  uint32_t seq = 0;
  for (auto _ : state) {
    uint32_t length = build(buffer, seq++);
    aes_encrypt(buffer, sizeof(buffer), &length);
    aes_decrypt(buffer, &length);
    benchmark::DoNotOptimize(buffer[length - 1]);
  }
}

void BM_OpenSslEvp(benchmark::State &state) {
  char buffer[512];
  char out[512];
  uint32_t seq = 0;
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  for (auto _ : state) {
    uint32_t length = build(buffer, seq++);
    unsigned char key[16];
    // The key is the MD5 of the first 8 bytes. Encryption starts at offset 12 and leaves them
    // clear, so the digest before decryption yields the same key.
    EVP_Digest(buffer, 8, key, nullptr, EVP_md5(), nullptr);
    int n = 0;
    int tail = 0;
    EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key, nullptr);
    EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char *>(out), &n,
                      reinterpret_cast<unsigned char *>(buffer + 12),
                      static_cast<int>(length - 12));
    // Final writes the padded last block behind the n bytes already out: of 228 body bytes Update
    // emits 224, and the remaining 4 plus 12 of padding make 16, so cipher is 240.
    EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char *>(out) + n, &tail);
    int cipher = n + tail;
    memcpy(buffer + 12, out, static_cast<size_t>(cipher));
    EVP_Digest(buffer, 8, key, nullptr, EVP_md5(), nullptr);
    EVP_DecryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key, nullptr);
    EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char *>(out), &n,
                      reinterpret_cast<unsigned char *>(buffer + 12), cipher);
    // With padding on, Update holds back the last block. Final strips its padding and returns 4
    // bytes, so n + tail is 228 again.
    EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char *>(out) + n, &tail);
    benchmark::DoNotOptimize(out[n + tail - 1]);
  }
  EVP_CIPHER_CTX_free(ctx);
}

BENCHMARK(BM_Ours);
BENCHMARK(BM_OpenSslEvp);

}  // namespace

BENCHMARK_MAIN();
