// GBK <-> UTF-8 conversion of a mixed Chinese and ASCII text: the base library's converters
// beside glibc's iconv (CP936) on the same text, in one run.
#include <benchmark/benchmark.h>
#include <iconv.h>

#include <random>
#include <string>
#include <vector>

#include "common/qv_charset.h"

namespace {

// About 4 KiB of GBK: common hanzi (GB2312 level 1 and 2) with a space or digit now and then,
// like the file names and titles the client converts.
const std::string &gbk_text() {
  // The function-local static is built on the first call and reused afterwards, so each benchmark
  // reads the same text. The fixed seed gives the same bytes in every run.
  static const std::string text = [] {
    std::mt19937 rng(2024);
    std::uniform_int_distribution<int> lead(0xB0, 0xF7);
    std::uniform_int_distribution<int> trail(0xA1, 0xFE);
    std::uniform_int_distribution<int> ascii(0x30, 0x39);
    std::string t;
    // The length is tested only before a whole character is added, so the text may pass 4096 by a
    // byte but never ends in half a pair.
    while (t.size() < 4096) {
      if (t.size() % 16 == 0) {
        t += static_cast<char>(ascii(rng));
        continue;
      }
      int l = lead(rng);
      int r = trail(rng);
      if (l == 0xD7 && r >= 0xFA) continue;  // unassigned
      t += static_cast<char>(l);
      t += static_cast<char>(r);
    }
    return t;
  }();
  return text;
}

const std::string &utf8_text() {
  static const std::string text = [] {
    const std::string &gbk = gbk_text();
    int32_t size = 0;
    // The first call has no destination and only measures. The second gets the measured size plus
    // one for the terminator and leaves the text's length in size, which the resize then applies
    // to drop the spare byte.
    qv_gbk_2_utf8(gbk.c_str(), static_cast<int32_t>(gbk.size()), nullptr, &size);
    std::string out(static_cast<size_t>(size) + 1, '\0');
    size += 1;
    qv_gbk_2_utf8(gbk.c_str(), static_cast<int32_t>(gbk.size()), out.data(), &size);
    out.resize(static_cast<size_t>(size));
    return out;
  }();
  return text;
}

using TextCall = int32_t (*)(const char *, int32_t, char *, int32_t *);

void run_ours(benchmark::State &state, TextCall call, const std::string &in) {
  // Twice the input is enough both ways: a two-byte GBK character in this text takes three bytes
  // in UTF-8, a digit stays one byte, and the way back shrinks. The extra 16 leave room for the
  // terminator.
  std::vector<char> out(in.size() * 2 + 16);
  for (auto _ : state) {
    // The call overwrites size with the length it wrote, so the full room has to be set again on
    // each pass.
    int32_t size = static_cast<int32_t>(out.size());
    if (call(in.c_str(), static_cast<int32_t>(in.size()), out.data(), &size) != 0) {
      state.SkipWithError("conversion failed");
      break;
    }
    benchmark::DoNotOptimize(out.data());
  }
  // Counts input bytes, as run_iconv does. The two directions have inputs of different length, so
  // compare figures only within one direction.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}

void run_iconv(benchmark::State &state, const char *to, const char *from, const std::string &in) {
  iconv_t cd = iconv_open(to, from);
  std::vector<char> out(in.size() * 2 + 16);
  for (auto _ : state) {
    // A call with null buffers puts the descriptor back in its initial state, so one descriptor
    // serves all passes and iconv_open stays outside the timed loop.
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    // iconv moves both pointers and lowers both counts as it works, so all four are set afresh on
    // each pass. The cast only satisfies its non-const parameter; the input bytes are not written.
    char *src = const_cast<char *>(in.data());
    size_t src_left = in.size();
    char *dst = out.data();
    size_t dst_left = out.size();
    if (iconv(cd, &src, &src_left, &dst, &dst_left) == static_cast<size_t>(-1)) {
      state.SkipWithError("iconv failed");
      break;
    }
    benchmark::DoNotOptimize(out.data());
  }
  iconv_close(cd);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}

void BM_GbkToUtf8_Ours(benchmark::State &state) {
  run_ours(state, qv_gbk_2_utf8, gbk_text());
}
void BM_GbkToUtf8_Iconv(benchmark::State &state) {
  run_iconv(state, "UTF-8", "CP936", gbk_text());
}
void BM_Utf8ToGbk_Ours(benchmark::State &state) {
  run_ours(state, qv_utf8_2_gbk, utf8_text());
}
void BM_Utf8ToGbk_Iconv(benchmark::State &state) {
  run_iconv(state, "CP936", "UTF-8", utf8_text());
}

BENCHMARK(BM_GbkToUtf8_Ours);
BENCHMARK(BM_GbkToUtf8_Iconv);
BENCHMARK(BM_Utf8ToGbk_Ours);
BENCHMARK(BM_Utf8ToGbk_Iconv);

}  // namespace

BENCHMARK_MAIN();
