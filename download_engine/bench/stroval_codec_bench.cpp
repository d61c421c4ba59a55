// The portable-storage body cipher: our MD5 key and AES-128-ECB with PKCS #7 padding, encrypting
// and decrypting a request-sized body (1 KiB) and a large answer (16 KiB), beside OpenSSL's EVP
// doing the same MD5 key and cipher, in one run.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <string>

#include "vzm/stroval/stroval_protocol.h"

namespace {

// Both benchmarks build the same plaintext with body(), then encrypt and decrypt it once per
// iteration, so their throughput figures compare directly. The key text is kept twice, inside a
// cookie line for the sv_ calls and bare for EVP, and the two must stay equal for both sides to do
// the same work.
const char kCookie[] = "Cookie: sessionid=bench-jump-key";
const char kKey[] = "bench-jump-key";

std::string body(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = char(i * 31 + 7);
  return s;
}

void BM_Ours(benchmark::State &state) {
  const std::string plain = body(size_t(state.range(0)));
  std::string buffer;
  for (auto _ : state) {
    // Each iteration starts again from the plaintext, because both calls work in place on the
    // string; this copy is part of the measured time.
    buffer = plain;
    sv_encrypt_buffer(kCookie, &buffer);
    sv_decrypt_buffer(kCookie, &buffer);
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0) * 2);
}

void BM_OpenSslEvp(benchmark::State &state) {
  const std::string plain = body(size_t(state.range(0)));
  // Padding adds 1 to 16 bytes and a decrypt update may write one block more than its input: 1024
  // bytes encrypt to 1040, and 1040 + 16 is exactly 1024 + 32.
  std::string cipher(plain.size() + 32, '\0'), back(plain.size() + 32, '\0');
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  for (auto _ : state) {
    unsigned char key[16];
    EVP_Digest(kKey, sizeof(kKey) - 1, key, nullptr, EVP_md5(), nullptr);
    int n = 0, m = 0;
    EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key, nullptr);
    EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char *>(cipher.data()), &n,
                      reinterpret_cast<const unsigned char *>(plain.data()), int(plain.size()));
    EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char *>(cipher.data()) + n, &m);
    int length = n + m;
    // Hashed a second time because each sv_ call is handed the cookie afresh.
    EVP_Digest(kKey, sizeof(kKey) - 1, key, nullptr, EVP_md5(), nullptr);
    EVP_DecryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key, nullptr);
    EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char *>(back.data()), &n,
                      reinterpret_cast<const unsigned char *>(cipher.data()), length);
    EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char *>(back.data()) + n, &m);
    benchmark::DoNotOptimize(back.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  // Times 2 because every byte is encrypted and then decrypted.
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0) * 2);
}

}  // namespace

BENCHMARK(BM_Ours)->Arg(1024)->Arg(16000);
BENCHMARK(BM_OpenSslEvp)->Arg(1024)->Arg(16000);
BENCHMARK_MAIN();
