// MD5, SHA-1 and AES-128 throughput beside OpenSSL's (through its EVP interface), in one run.
// The ratio of the bytes/s figures of a pair is the comparison.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <vector>

#include "common/aes.h"
#include "common/md5.h"
#include "common/sha1.h"

namespace {

// A linear congruential generator that wraps modulo 2^32, so both sides of a pair hash or encrypt
// identical bytes. Bits 16 to 23 are taken because the low bits of such a generator repeat after
// short periods. The first step gives x = 0x41C67EA6, hence the byte 0xC6.
std::vector<uint8_t> input(size_t n) {
  std::vector<uint8_t> v(n);
  uint32_t x = 1;
  for (auto &b : v) {
    x = x * 1103515245u + 12345u;
    b = uint8_t(x >> 16);
  }
  return v;
}

void BM_Md5_Ours(benchmark::State &state) {
  auto data = input(size_t(state.range(0)));
  uint8_t digest[16];
  MD5_CTX ctx;
  // The context is initialized once, outside the timing. From the second pass on, md5_update
  // continues from whatever state md5_finish left, unlike the OpenSSL loop, which initializes on
  // every pass.
  md5_initialize(&ctx);
  for (auto _ : state) {
    md5_update(&ctx, data.data(), uint32_t(data.size()));
    md5_finish(&ctx, digest);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

// range(1): 1 with the processor's SHA extensions where present, 0 the portable code.
void BM_Sha1_Ours(benchmark::State &state) {
  // The switch takes no context, so it is set at the start of each run, before sha1_initialize,
  // rather than left as an earlier run had it.
  sha1_set_hardware(int32_t(state.range(1)));
  auto data = input(size_t(state.range(0)));
  uint8_t digest[20];
  SHA1_CTX ctx;
  sha1_initialize(&ctx);
  for (auto _ : state) {
    sha1_update(&ctx, data.data(), uint32_t(data.size()));
    sha1_finish(&ctx, digest);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

// Shared by both OpenSSL digests; md picks the algorithm. The context is allocated once and
// reused, but EVP_DigestInit_ex has to run on every pass, since a finished context accepts no more
// data until it is initialized again. EVP_MAX_MD_SIZE makes the buffer large enough for either
// result.
void openssl_digest(benchmark::State &state, const EVP_MD *md) {
  auto data = input(size_t(state.range(0)));
  uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_MD_CTX *ctx = EVP_MD_CTX_new();
  for (auto _ : state) {
    EVP_DigestInit_ex(ctx, md, nullptr);
    EVP_DigestUpdate(ctx, data.data(), data.size());
    EVP_DigestFinal_ex(ctx, digest, &len);
    benchmark::DoNotOptimize(digest);
  }
  EVP_MD_CTX_free(ctx);
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void BM_Md5_OpenSSL(benchmark::State &state) {
  openssl_digest(state, EVP_md5());
}
void BM_Sha1_OpenSSL(benchmark::State &state) {
  openssl_digest(state, EVP_sha1());
}

// Used by both implementations in both directions. Its 16 bytes match the length given to aes_init
// and the AES-128 cipher chosen in openssl_aes.
const uint8_t kKey[16] = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6,
                          0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};

// One block at a time over the buffer (ECB), as the callers chain it themselves.
// range(1): 1 with the processor's AES instructions where present, 0 the portable code.
void BM_Aes128Encrypt_Ours(benchmark::State &state) {
  aes_set_hardware(int32_t(state.range(1)));
  auto data = input(size_t(state.range(0)));
  AES_CTX ctx;
  aes_init(&ctx, 16, kKey);
  for (auto _ : state) {
    // The blocks are replaced in place, so each pass encrypts the output of the one before. The
    // bound admits whole blocks only: 16 KiB gives 1024 calls.
    for (size_t i = 0; i + 16 <= data.size(); i += 16) aes_cipher(&ctx, &data[i], &data[i]);
    // Makes the compiler treat the buffer as read by others, so the block writes can't be dropped.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

// The input was never encrypted, which doesn't matter here: a block cipher decrypts any 16 bytes,
// and no result is checked.
void BM_Aes128Decrypt_Ours(benchmark::State &state) {
  aes_set_hardware(int32_t(state.range(1)));
  auto data = input(size_t(state.range(0)));
  AES_CTX ctx;
  aes_init(&ctx, 16, kKey);
  for (auto _ : state) {
    for (size_t i = 0; i + 16 <= data.size(); i += 16) aes_invcipher(&ctx, &data[i], &data[i]);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void openssl_aes(benchmark::State &state, int encrypt) {
  auto data = input(size_t(state.range(0)));
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  // The key schedule is set up once outside the timing, as in the loops over aes_cipher. ECB takes
  // no initialization vector, hence the null.
  EVP_CipherInit_ex(ctx, EVP_aes_128_ecb(), nullptr, kKey, nullptr, encrypt);
  // With padding on, a decrypting context holds back the last block until the final call.
  // Switching it off lets each update process the full buffer, so passes can follow each other
  // without a final call.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  int len = 0;
  for (auto _ : state) {
    EVP_CipherUpdate(ctx, data.data(), &len, data.data(), int(data.size()));
    benchmark::ClobberMemory();
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void BM_Aes128Encrypt_OpenSSL(benchmark::State &state) {
  openssl_aes(state, 1);
}
void BM_Aes128Decrypt_OpenSSL(benchmark::State &state) {
  openssl_aes(state, 0);
}

// 256 KiB is the block that the engine checks; 64 bytes shows the per-message cost.
BENCHMARK(BM_Md5_Ours)->Arg(64)->Arg(256 << 10);
BENCHMARK(BM_Md5_OpenSSL)->Arg(64)->Arg(256 << 10);
// The second number arrives as range(1). The portable code runs only at the large size, 256 << 10
// = 262144 bytes; its OpenSSL partner takes just the size.
BENCHMARK(BM_Sha1_Ours)->Args({64, 1})->Args({256 << 10, 1})->Args({256 << 10, 0});
BENCHMARK(BM_Sha1_OpenSSL)->Arg(64)->Arg(256 << 10);
BENCHMARK(BM_Aes128Encrypt_Ours)->Args({16 << 10, 1})->Args({16 << 10, 0});
BENCHMARK(BM_Aes128Encrypt_OpenSSL)->Arg(16 << 10);
BENCHMARK(BM_Aes128Decrypt_Ours)->Args({16 << 10, 1})->Args({16 << 10, 0});
BENCHMARK(BM_Aes128Decrypt_OpenSSL)->Arg(16 << 10);

}  // namespace

BENCHMARK_MAIN();
